// The paths the user chose in the export save dialog during this run: at
// most 8, newest last, no two equal. A video export writes only to one of
// them. Behind its own lock; any thread.
#pragma once

#include <string>

namespace dl::commands {

// Moves `path` to the newest place (adding it when new), dropping the oldest
// beyond 8.
void remember_export_target(const std::string& path);
// Whether `path` was chosen (byte for byte).
bool is_chosen_export_target(const std::string& path);

}  // namespace dl::commands
