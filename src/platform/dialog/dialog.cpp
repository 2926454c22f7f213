#include "platform/dialog/dialog.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "log/log.hpp"
#include "log/panic.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread.hpp"

extern char** environ;

namespace dl::platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::dialog";

std::optional<fs::path> on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

class LoggedDialogs final : public Dialogs {
 public:
  explicit LoggedDialogs(std::string why) : why_(std::move(why)) {}
  std::optional<fs::path> pick(const FileDialog& dialog) override {
    DL_WARN(kTarget, "file dialog \"{}\" not shown ({}); answered as cancelled", dialog.title,
            why_);
    return std::nullopt;
  }

 private:
  std::string why_;
};

class ZenityDialogs final : public Dialogs {
 public:
  explicit ZenityDialogs(fs::path program) : program_(std::move(program)) {}

  std::optional<fs::path> pick(const FileDialog& dialog) override {
    std::vector<std::string> args{program_.string(), "--file-selection",
                                  "--title=" + dialog.title};
    if (dialog.kind == FileDialog::Kind::ChooseFolder) args.emplace_back("--directory");
    if (dialog.kind == FileDialog::Kind::SaveFile) {
      args.emplace_back("--save");
      args.emplace_back("--confirm-overwrite");
      if (!dialog.suggested_name.empty()) args.emplace_back("--filename=" + dialog.suggested_name);
    }
    if (dialog.filter) {
      std::string filter = "--file-filter=" + dialog.filter->first + " | *." + dialog.filter->second;
      for (const auto& extension : dialog.more_extensions) filter += " *." + extension;
      args.push_back(std::move(filter));
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
      ::close(pipe_fds[0]);
      DL_WARN(kTarget, "file dialog \"{}\" not shown (zenity could not start)", dialog.title);
      return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // 0: chosen; 1: cancelled or closed; anything else: the dialog failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty()) return std::nullopt;
    return fs::path(out);
  }

 private:
  fs::path program_;
};

}  // namespace

std::unique_ptr<Dialogs> make_zenity_dialogs(fs::path program) {
  return std::make_unique<ZenityDialogs>(std::move(program));
}

std::unique_ptr<Dialogs> make_system_dialogs() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(display && *display) && !(wayland && *wayland)) {
    return std::make_unique<LoggedDialogs>("no display");
  }
  if (auto zenity = on_path("zenity")) return make_zenity_dialogs(*zenity);
  return std::make_unique<LoggedDialogs>("zenity is not installed");
}

runtime::Task<std::optional<fs::path>> pick_on_thread(std::shared_ptr<Dialogs> dialogs,
                                                      FileDialog dialog) {
  auto [sender, receiver] = runtime::oneshot::channel<std::optional<fs::path>>();
  // std::function copies its callable: the sender is shared.
  auto shared_sender =
      std::make_shared<runtime::oneshot::Sender<std::optional<fs::path>>>(std::move(sender));
  auto job = [dialogs = std::move(dialogs), dialog = std::move(dialog), shared_sender] {
    // A receiver gone by now (the command ended) drops the answer.
    (void)shared_sender->send(dialogs->pick(dialog));
  };
  auto thread = runtime::spawn_thread({.name = ""}, std::move(job));
  if (!thread) dl::panic("failed to spawn thread");
  thread->detach();
  auto answer = co_await receiver.recv();
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace dl::platform
