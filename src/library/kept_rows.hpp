// Recording rows the library could not take before the app ended (another
// program's lock, a damaged or read-only file) are kept in a small library
// of their own in the data folder and added to the library at the next start.
// The caller holds the "db lock" of `db`.
#pragma once

#include <cstddef>
#include <filesystem>

#include "base/result.hpp"
#include "library/db.hpp"

namespace dl::library {

// The file, in the data folder, that holds the kept rows.
std::filesystem::path kept_rows_path(const std::filesystem::path& data_dir);

// Adds the rows of `kept` that `db` does not hold yet (by id; the columns
// both have, by name) and removes `kept` once they are in. No file: 0.
// Err: `kept` cannot be read or `db` not written; the file then stays.
Result<std::size_t, DbError> take_kept_rows(LibraryDb& db, const std::filesystem::path& kept);

}  // namespace dl::library
