// The paths the user chose in the export save dialog during this run: at
// most 8, newest last, no two equal. A video export writes only to one of
// them. Behind its own lock; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dl::commands {

// Moves `path` to the newest place (adding it when new), dropping the oldest
// beyond 8.
void remember_export_target(const std::string& path);
// Whether `path` was chosen (byte for byte).
bool is_chosen_export_target(const std::string& path);

// A new file's path typed where no save dialog exists: absolute, with
// `extension` (".mp4") added when it has none, in an existing folder this
// user may write, and no file of that name yet. The path to use, or the
// reason in words: "not an absolute path", "the folder does not exist",
// "the folder cannot be written", "a file of that name exists".
Result<std::filesystem::path, std::string> typed_save_target(std::string_view typed,
                                                             std::string_view extension);

}  // namespace dl::commands
