// Statement helpers shared by the library's database files. Internal to
// src/library: other modules use the operations in db*.hpp.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "library/db.hpp"

namespace dl::library::sql {

// The connection's last error as a DbError.
DbError last_error(sqlite3* db, int code);

// Runs text without parameters (one or more statements).
Result<void, DbError> exec(sqlite3* db, const char* text);

// A prepared statement; finalized on destruction. Binding errors are kept and
// returned by the next step.
class Stmt {
 public:
  static Result<Stmt, DbError> prepare(sqlite3* db, std::string_view text);
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_), bind_rc_(other.bind_rc_) {
    other.stmt_ = nullptr;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  void bind_null(int idx);
  void bind(int idx, std::int64_t v);
  void bind(int idx, std::string_view v);
  void bind(int idx, const std::optional<std::int64_t>& v);
  void bind(int idx, const std::optional<std::string>& v);

  // true: a row is ready; false: done.
  Result<bool, DbError> step();
  // Steps to the end; returns the rows changed.
  Result<std::int64_t, DbError> run();
  void reset();

  // Column reads with storage-class checks (NULL in a required column and a
  // value of another class are invalid-column-type errors).
  Result<std::string, DbError> text(int col) const;
  Result<std::optional<std::string>, DbError> opt_text(int col) const;
  // The same without a copy: the view lasts until the next step or reset.
  Result<std::string_view, DbError> view(int col) const;
  Result<std::optional<std::string_view>, DbError> opt_view(int col) const;
  Result<std::int64_t, DbError> integer(int col) const;
  Result<std::optional<std::int64_t>, DbError> opt_integer(int col) const;
  bool is_null(int col) const;

 private:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  DbError invalid_type(int col) const;
  void note_bind(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_rc_ = SQLITE_OK;
};

// `auto var = <value of expr>`, or returns its error from the function.
#define DL_DB_GET(var, expr)                   \
  auto var##_r_ = (expr);                      \
  if (!var##_r_) return Err{var##_r_.error()}; \
  auto var = std::move(*var##_r_)

inline Result<Stmt, DbError> prepare(LibraryDb& db, std::string_view text) {
  return Stmt::prepare(db.connection.get(), text);
}

// Collects every row of a statement through `map`; the first failure wins.
template <typename T, typename F>
Result<std::vector<T>, DbError> collect(Stmt& stmt, F map) {
  std::vector<T> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return Err{row.error()};
    if (!*row) return out;
    Result<T, DbError> item = map(stmt);
    if (!item) return Err{item.error()};
    out.push_back(std::move(*item));
  }
}

// Runs a statement that changes rows and moves the library's revision on.
inline Result<void, DbError> run_counted(LibraryDb& db, Stmt& stmt) {
  auto r = stmt.run();
  if (!r) return Err{r.error()};
  db.bump_revision();
  return Ok{};
}

// A list column's text; NULL for an empty list.
template <typename T, typename W>
std::optional<std::string> list_text(const std::vector<T>& list, W writer) {
  if (list.empty()) return std::nullopt;
  std::string out;
  writer(out, list);
  return out;
}

// An integer column read as a flag.
inline std::optional<bool> flag(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return *v != 0;
}

// The size of the file at `path`; nullopt when it cannot be read.
inline std::optional<std::int64_t> size_on_disk(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

}  // namespace dl::library::sql

// Returns the error of a Result<_, DbError> expression from the enclosing function.
#define DL_DB_TRY(expr)                                \
  do {                                                 \
    auto dl_db_r_ = (expr);                            \
    if (!dl_db_r_) return ::dl::Err{dl_db_r_.error()}; \
  } while (0)
