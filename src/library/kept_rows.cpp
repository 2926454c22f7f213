#include "library/kept_rows.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "library/detail/db_sql.hpp"

namespace dl::library {
namespace {

// The columns of `schema`.recordings, in table order.
Result<std::vector<std::string>, DbError> columns_of(sqlite3* c, const char* schema) {
  auto stmt = sql::Stmt::prepare(c, std::string("PRAGMA ") + schema + ".table_info(recordings)");
  if (!stmt) return Err(stmt.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Err(row.error());
    if (!*row) break;
    auto name = stmt->text(1);
    if (!name) return Err(name.error());
    out.push_back(std::move(*name));
  }
  return out;
}

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

std::filesystem::path kept_rows_path(const std::filesystem::path& data_dir) {
  return data_dir / "library-kept.db";
}

Result<std::size_t, DbError> take_kept_rows(LibraryDb& db, const std::filesystem::path& kept) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(kept, ec)) return std::size_t{0};
  sqlite3* c = db.connection.get();
  {
    auto attach = sql::Stmt::prepare(c, "ATTACH DATABASE ?1 AS kept");
    if (!attach) return Err(attach.error());
    attach->bind(1, std::string_view(kept.string()));
    if (auto done = attach->run(); !done) return Err(done.error());
  }
  auto added = [&]() -> Result<std::size_t, DbError> {
    auto ours = columns_of(c, "main");
    if (!ours) return Err(ours.error());
    auto theirs = columns_of(c, "kept");
    if (!theirs) return Err(theirs.error());
    // By name: the two files may have been made by different versions.
    std::string list;
    for (const std::string& name : *ours) {
      bool shared = false;
      for (const std::string& other : *theirs) shared = shared || other == name;
      if (!shared) continue;
      if (!list.empty()) list += ", ";
      list += quoted(name);
    }
    if (list.empty()) return std::size_t{0};
    const std::string text = "INSERT OR IGNORE INTO main.recordings (" + list + ") SELECT " + list +
                             " FROM kept.recordings";
    auto insert = sql::Stmt::prepare(c, text);
    if (!insert) return Err(insert.error());
    auto changed = insert->run();
    if (!changed) return Err(changed.error());
    return static_cast<std::size_t>(*changed);
  }();
  (void)sql::exec(c, "DETACH DATABASE kept");
  if (!added) return added;
  if (*added > 0) db.bump_revision();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(kept.string() + suffix, ec);
  }
  return added;
}

}  // namespace dl::library
