#include "library/detail/db_sql.hpp"

#include <fmt/format.h>

namespace dl::library::sql {

DbError last_error(sqlite3* db, int code) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return DbError{code, msg != nullptr ? msg : sqlite3_errstr(code)};
}

Result<void, DbError> exec(sqlite3* db, const char* text) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, text, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Ok{};
  DbError err{rc, msg != nullptr ? msg : sqlite3_errstr(rc)};
  sqlite3_free(msg);
  return Err{std::move(err)};
}

Result<Stmt, DbError> Stmt::prepare(sqlite3* db, std::string_view text) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err{last_error(db, rc)};
  }
  return Stmt(db, stmt);
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Stmt::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

void Stmt::bind_null(int idx) { note_bind(sqlite3_bind_null(stmt_, idx)); }
void Stmt::bind(int idx, std::int64_t v) { note_bind(sqlite3_bind_int64(stmt_, idx, v)); }
void Stmt::bind(int idx, std::string_view v) {
  note_bind(sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Stmt::bind(int idx, const std::optional<std::int64_t>& v) {
  if (v)
    bind(idx, *v);
  else
    bind_null(idx);
}
void Stmt::bind(int idx, const std::optional<std::string>& v) {
  if (v)
    bind(idx, std::string_view(*v));
  else
    bind_null(idx);
}

Result<bool, DbError> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return Err{last_error(db_, bind_rc_)};
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err{last_error(db_, rc)};
}

Result<std::int64_t, DbError> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return Err{r.error()};
    if (!*r) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

namespace {
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}
}  // namespace

DbError Stmt::invalid_type(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return DbError{
      0, fmt::format("Invalid column type {} at index: {}, name: {}",
                     type_name(sqlite3_column_type(stmt_, col)), col, name != nullptr ? name : "")};
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<std::string, DbError> Stmt::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return Err{invalid_type(col)};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p != nullptr ? p : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::optional<std::string>, DbError> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>{};
  auto r = text(col);
  if (!r) return Err{r.error()};
  return std::optional<std::string>(std::move(*r));
}

Result<std::string_view, DbError> Stmt::view(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return Err{invalid_type(col)};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return p != nullptr ? std::string_view(p, n) : std::string_view();
}

Result<std::optional<std::string_view>, DbError> Stmt::opt_view(int col) const {
  if (is_null(col)) return std::optional<std::string_view>{};
  auto r = view(col);
  if (!r) return Err{r.error()};
  return std::optional<std::string_view>(*r);
}

Result<std::int64_t, DbError> Stmt::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return Err{invalid_type(col)};
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>, DbError> Stmt::opt_integer(int col) const {
  if (is_null(col)) return std::optional<std::int64_t>{};
  auto r = integer(col);
  if (!r) return Err{r.error()};
  return std::optional<std::int64_t>(*r);
}

}  // namespace dl::library::sql
