/*
 * Runs set-up SQL on the library's own connection; a failure reports SQLite's message with the
 * SQL, and ends only this helper, not the calling test.
 */
#include "db_helpers.hpp"

#include <sqlite3.h>

namespace dl::library::testing {

void exec_sql(LibraryDb& db, const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db.connection.get(), sql.c_str(), nullptr, nullptr, &msg);
  ASSERT_EQ(rc, SQLITE_OK) << (msg != nullptr ? msg : "") << " in " << sql;
  sqlite3_free(msg);
}

}  // namespace dl::library::testing
