#include "library/db_exec.hpp"

#include "library/detail/db_sql.hpp"

namespace dl::library {

Result<std::int64_t, DbError> run_statement(LibraryDb& db, const char* text,
                                            const std::vector<SqlValue>& params) {
  auto stmt = sql::Stmt::prepare(db.connection.get(), text);
  if (!stmt) return Err(stmt.error());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      stmt->bind(idx, *n);
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      stmt->bind(idx, std::string_view(*s));
    } else {
      stmt->bind_null(idx);
    }
  }
  return stmt->run();
}

Result<std::int64_t, DbError> query_integer(LibraryDb& db, const char* text) {
  auto stmt = sql::Stmt::prepare(db.connection.get(), text);
  if (!stmt) return Err(stmt.error());
  auto row = stmt->step();
  if (!row) return Err(row.error());
  if (!*row) return Err(DbError{0, "no row"});
  return stmt->integer(0);
}

}  // namespace dl::library
