// The dialogs the export picker shows: the system's unless a test set others.
#pragma once

#include <memory>

#include "commands/command_error.hpp"
#include "platform/dialog/dialog.hpp"

namespace dl::commands {

// null: the system's dialogs again. Any thread.
void set_export_dialogs(std::shared_ptr<platform::Dialogs> dialogs);
std::shared_ptr<platform::Dialogs> export_dialogs();

// The failure of a picker whose dialog could not be shown; the page offers a
// typed path for it.
inline CommandError no_dialog_error() { return CommandError::backend(platform::kNoFileDialog); }

}  // namespace dl::commands
