// The library cell that `AppState::db` holds, opened from its file.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "runtime/cells.hpp"

namespace dl::library {
struct LibraryDb;
}

namespace dl::commands {

// Opens (creating and migrating) the library at `path` behind the "db lock".
// Err: the database's message.
Result<runtime::Locked<library::LibraryDb>, std::string> open_library_cell(
    const std::filesystem::path& path);

}  // namespace dl::commands
