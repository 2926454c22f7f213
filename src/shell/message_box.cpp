#include "shell/message_box.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "log/log.hpp"

extern char** environ;

namespace dl::shell {
namespace {

constexpr const char* kTarget = "dusklanterns";

std::optional<std::filesystem::path> on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

class LoggedMessageBox final : public MessageBox {
 public:
  MessageAnswer ask(MessageLevel, const std::string& title, const std::string& text,
                    const std::string&, const std::string&) override {
    DL_WARN(kTarget, "message box (no dialog available): {}: {}", title, text);
    return MessageAnswer::NoDialog;
  }
};

class ZenityMessageBox final : public MessageBox {
 public:
  explicit ZenityMessageBox(std::filesystem::path zenity) : zenity_(std::move(zenity)) {}

  MessageAnswer ask(MessageLevel level, const std::string& title, const std::string& text,
                    const std::string& first, const std::string& second) override {
    const char* icon = level == MessageLevel::Error     ? "dialog-error"
                       : level == MessageLevel::Warning ? "dialog-warning"
                                                        : "dialog-information";
    std::vector<std::string> args{zenity_.string(),      "--question",
                                  "--no-markup",         "--icon-name=" + std::string(icon),
                                  "--title=" + title,    "--text=" + text,
                                  "--ok-label=" + first, "--cancel-label=" + second};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      return LoggedMessageBox().ask(level, title, text, first, second);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return MessageAnswer::First;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return MessageAnswer::Second;
    return MessageAnswer::Dismissed;
  }

 private:
  std::filesystem::path zenity_;
};

}  // namespace

std::unique_ptr<MessageBox> make_system_message_box() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool has_display = (display && *display) || (wayland && *wayland);
  if (has_display) {
    if (auto zenity = on_path("zenity")) return std::make_unique<ZenityMessageBox>(*zenity);
  }
  return std::make_unique<LoggedMessageBox>();
}

}  // namespace dl::shell
