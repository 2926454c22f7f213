// The native folder-picking dialog of the pickers. The dialog runs on a
// thread of its own and hands its answer to the waiting command through a
// one-shot channel; nothing is stored. By default it is the platform's
// folder chooser (the desktop portal, zenity or kdialog); tests replace it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace dl::commands {

// Blocking: the chosen folder (text, invalid UTF-8 replaced) or none on
// cancel. Runs on the dialog thread.
using FolderDialog = std::function<std::optional<std::string>(const std::string& title)>;

// Replaces the dialog for the whole process; an empty function restores the
// system's. Any thread.
void set_folder_dialog(FolderDialog dialog);

// What the folder dialog answered: the folder, none on a cancel, and
// `shown` false when the system has no dialog to show.
struct FolderAnswer {
  std::optional<std::string> folder;
  bool shown = true;
};

// Shows the dialog titled `title` on a new thread and waits for it without
// blocking the runtime. No folder on cancel or when the thread ends without
// an answer.
runtime::Task<FolderAnswer> pick_folder(std::string title);

}  // namespace dl::commands
