#include "commands/folder_dialog.hpp"

#include <memory>
#include <mutex>

#include "base/utf8.hpp"
#include "platform/dialog/dialog.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread.hpp"

namespace dl::commands {
namespace {

std::mutex g_mutex;
FolderDialog g_dialog;  // guarded by g_mutex; empty: the system's

// The system's folder chooser.
FolderAnswer system_folder(const std::string& title) {
  static const std::shared_ptr<platform::Dialogs> dialogs = platform::make_system_dialogs();
  platform::FileDialog dialog;
  dialog.kind = platform::FileDialog::Kind::ChooseFolder;
  dialog.title = title;
  auto chosen = dialogs->pick(dialog);
  if (!chosen.shown()) return {.folder = std::nullopt, .shown = false};
  if (!chosen) return {};
  return {.folder = utf8_lossy(chosen->string())};
}

}  // namespace

void set_folder_dialog(FolderDialog dialog) {
  std::lock_guard lock(g_mutex);
  g_dialog = std::move(dialog);
}

runtime::Task<FolderAnswer> pick_folder(std::string title) {
  std::function<FolderAnswer(const std::string&)> dialog;
  {
    std::lock_guard lock(g_mutex);
    if (g_dialog) {
      dialog = [replaced = g_dialog](const std::string& shown) {
        return FolderAnswer{.folder = replaced(shown)};
      };
    } else {
      dialog = &system_folder;
    }
  }
  auto [sender, receiver] = runtime::oneshot::channel<FolderAnswer>();
  auto thread = runtime::spawn_thread(
      {.name = "dl-dialog"},
      [dialog = std::move(dialog), title = std::move(title),
       sender = std::make_shared<decltype(sender)>(std::move(sender))] {
        (void)sender->send(dialog(title));
      });
  if (!thread) co_return FolderAnswer{};
  thread->detach();
  auto chosen = co_await receiver.recv();
  if (!chosen) co_return FolderAnswer{};
  co_return std::move(*chosen);
}

}  // namespace dl::commands
