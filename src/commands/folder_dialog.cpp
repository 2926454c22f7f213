#include "commands/folder_dialog.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread.hpp"

extern char** environ;

namespace dl::commands {
namespace {

constexpr std::string_view kTarget = "dusklanterns::commands";

std::mutex g_mutex;
FolderDialog g_dialog;  // guarded by g_mutex; empty: zenity

// zenity's directory chooser; its standard output is the folder and a line
// end, exit status 0 on a choice.
std::optional<std::string> zenity_folder(const std::string& title) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string title_arg = "--title=" + title;
  char program[] = "zenity";
  char selection[] = "--file-selection";
  char directory[] = "--directory";
  char* argv[] = {program, selection, directory, title_arg.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    DL_WARN(kTarget, "folder dialog unavailable: zenity could not be started");
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return utf8_lossy(text);
}

}  // namespace

void set_folder_dialog(FolderDialog dialog) {
  std::lock_guard lock(g_mutex);
  g_dialog = std::move(dialog);
}

runtime::Task<std::optional<std::string>> pick_folder(std::string title) {
  FolderDialog dialog;
  {
    std::lock_guard lock(g_mutex);
    dialog = g_dialog ? g_dialog : FolderDialog(&zenity_folder);
  }
  auto [sender, receiver] = runtime::oneshot::channel<std::optional<std::string>>();
  auto thread = runtime::spawn_thread(
      {.name = "dl-dialog"},
      [dialog = std::move(dialog), title = std::move(title),
       sender = std::make_shared<decltype(sender)>(std::move(sender))] {
        (void)sender->send(dialog(title));
      });
  if (!thread) co_return std::nullopt;
  thread->detach();
  auto chosen = co_await receiver.recv();
  if (!chosen) co_return std::nullopt;
  co_return std::move(*chosen);
}

}  // namespace dl::commands
