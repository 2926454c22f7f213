// The export targets the user confirmed in the export dialog during this run:
// the 8 most recent distinct path texts, oldest first, kept in memory only.
// An export writes only to one of them. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dl::commands {

// Moves `path` to the newest place (dropping an equal entry and the oldest
// beyond 8).
void remember_export_path(std::string path);

// Byte-for-byte equality with a remembered entry.
bool is_remembered_export_path(std::string_view path);

// The entries, oldest first (for tests and diagnostics).
std::vector<std::string> remembered_export_paths();

}  // namespace dl::commands
