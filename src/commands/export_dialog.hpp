// The dialogs the export picker shows: the system's unless a test set others.
#pragma once

#include <memory>

#include "platform/dialog/dialog.hpp"

namespace dl::commands {

// null: the system's dialogs again. Any thread.
void set_export_dialogs(std::shared_ptr<platform::Dialogs> dialogs);
std::shared_ptr<platform::Dialogs> export_dialogs();

}  // namespace dl::commands
