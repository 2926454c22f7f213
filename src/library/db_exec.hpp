// One statement with numbered parameters on the library, for callers outside
// the library that run the few fixed statements of their own Parts (start-up
// repairs). The caller holds the "db lock".
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "library/db.hpp"

namespace dl::library {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// Runs `text` to its end with `params` bound to ?1, ?2, ...; the rows changed.
// Does not move the revision counter.
Result<std::int64_t, DbError> run_statement(LibraryDb& db, const char* text,
                                            const std::vector<SqlValue>& params);

// The first column of the first row of `text` (no parameters) as an integer.
Result<std::int64_t, DbError> query_integer(LibraryDb& db, const char* text);

}  // namespace dl::library
