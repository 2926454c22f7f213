// Statement helpers shared by the library's database files. Internal to
// src/library: other modules use the operations in db*.hpp.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace dl::library::sql

// Returns the error of a Result<_, DbError> expression from the enclosing function.
#define DL_DB_TRY(expr)                                \
  do {                                                 \
    auto dl_db_r_ = (expr);                            \
    if (!dl_db_r_) return ::dl::Err{dl_db_r_.error()}; \
  } while (0)
