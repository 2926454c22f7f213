#include "library/db_queues.hpp"

#include <filesystem>
#include <system_error>

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "library/detail/db_sql.hpp"

namespace dl::library {

using records::QueuedDownload;
using records::QueuedUpload;
using sql::collect;
using sql::prepare;
using sql::size_on_disk;
using sql::Stmt;

namespace {

Result<std::vector<std::string>, DbError> list_ids(LibraryDb& db, const char* text) {
  DL_DB_GET(stmt, prepare(db, text));
  return collect<std::string>(stmt, [](const Stmt& row) { return row.text(0); });
}

Result<void, DbError> run_one(LibraryDb& db, const char* text, std::string_view key) {
  DL_DB_GET(stmt, prepare(db, text));
  stmt.bind(1, key);
  DL_DB_GET(changed, stmt.run());
  (void)changed;
  return Ok{};
}

// Runs `fill` between BEGIN DEFERRED and COMMIT; any failure rolls back.
template <typename F>
Result<void, DbError> replace_in_transaction(LibraryDb& db, F fill) {
  sqlite3* c = db.connection.get();
  DL_DB_TRY(sql::exec(c, "BEGIN DEFERRED"));
  auto r = fill();
  if (r) r = sql::exec(c, "COMMIT");
  if (!r && !sqlite3_get_autocommit(c)) sql::exec(c, "ROLLBACK").ignore();
  return r;
}

}  // namespace

Result<std::vector<QueuedUpload>, DbError> load_upload_queue(LibraryDb& db) {
  DL_DB_GET(stmt, prepare(db,
                          "SELECT recording_id, title, guild_id, status, held_reason, "
                          "held_details, upload_id, auto, error FROM upload_queue "
                          "ORDER BY position ASC"));
  return collect<QueuedUpload>(stmt, [](const Stmt& row) -> Result<QueuedUpload, DbError> {
    QueuedUpload u;
    DL_DB_GET(id, row.text(0));
    DL_DB_GET(title, row.text(1));
    DL_DB_GET(guild, row.opt_integer(2));
    DL_DB_GET(status, row.text(3));
    DL_DB_GET(reason, row.opt_text(4));
    DL_DB_GET(details, row.opt_text(5));
    DL_DB_GET(upload_id, row.opt_text(6));
    DL_DB_GET(automatic, row.integer(7));
    DL_DB_GET(error, row.opt_text(8));
    u.id = std::move(id);
    u.title = std::move(title);
    u.guild_id = guild;
    u.status = std::move(status);
    u.held_reason = std::move(reason);
    if (details) {
      auto value = json::parse(*details);
      if (value && !value->is_null()) u.held_details = std::move(*value);
    }
    u.upload_id = std::move(upload_id);
    u.auto_upload = automatic != 0;
    u.error = std::move(error);
    return u;
  });
}

Result<void, DbError> save_upload_queue(LibraryDb& db, const std::vector<QueuedUpload>& items) {
  return replace_in_transaction(db, [&]() -> Result<void, DbError> {
    DL_DB_TRY(sql::exec(db.connection.get(), "DELETE FROM upload_queue"));
    DL_DB_GET(stmt, prepare(db,
                            "INSERT INTO upload_queue (recording_id, title, guild_id, status, "
                            "held_reason, held_details, upload_id, auto, error, position) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    std::int64_t position = 0;
    for (const QueuedUpload& u : items) {
      stmt.reset();
      std::optional<std::string> details;
      if (u.held_details) details = json::to_text(*u.held_details);
      stmt.bind(1, std::string_view(u.id));
      stmt.bind(2, std::string_view(u.title));
      stmt.bind(3, u.guild_id);
      stmt.bind(4, std::string_view(u.status));
      stmt.bind(5, u.held_reason);
      stmt.bind(6, details);
      stmt.bind(7, u.upload_id);
      stmt.bind(8, std::int64_t{u.auto_upload ? 1 : 0});
      stmt.bind(9, u.error);
      stmt.bind(10, position++);
      DL_DB_TRY(stmt.run());
    }
    return Ok{};
  });
}

Result<std::vector<records::ResumableUpload>, DbError> list_resumable_uploads(LibraryDb& db) {
  DL_DB_GET(stmt, prepare(db,
                          "SELECT id, title, cloud_record_id, upload_id, upload_offset, file_path "
                          "FROM recordings WHERE upload_id IS NOT NULL "
                          "AND cloud_record_id IS NOT NULL AND file_path IS NOT NULL"));
  std::vector<records::ResumableUpload> out;
  for (;;) {
    DL_DB_GET(row, stmt.step());
    if (!row) return out;
    DL_DB_GET(id, stmt.text(0));
    DL_DB_GET(title, stmt.text(1));
    DL_DB_GET(record_id, stmt.text(2));
    DL_DB_GET(upload_id, stmt.text(3));
    DL_DB_GET(offset, stmt.opt_integer(4));
    DL_DB_GET(path, stmt.text(5));
    const auto total = size_on_disk(path);
    if (!total) continue;  // the video is gone
    out.push_back({std::move(id), std::move(title), std::move(record_id), std::move(upload_id),
                   offset.value_or(0), *total});
  }
}

Result<std::vector<std::string>, DbError> list_pending_aborts(LibraryDb& db) {
  return list_ids(db, "SELECT upload_id FROM pending_aborts ORDER BY rowid");
}

Result<std::vector<std::string>, DbError> list_pending_cloud_deletes(LibraryDb& db) {
  return list_ids(db, "SELECT cloud_id FROM pending_cloud_deletes ORDER BY rowid");
}

Result<void, DbError> add_pending_abort(LibraryDb& db, std::string_view upload_id) {
  return run_one(db, "INSERT OR IGNORE INTO pending_aborts (upload_id) VALUES (?1)", upload_id);
}

Result<void, DbError> remove_pending_abort(LibraryDb& db, std::string_view upload_id) {
  return run_one(db, "DELETE FROM pending_aborts WHERE upload_id = ?1", upload_id);
}

Result<void, DbError> add_pending_cloud_delete(LibraryDb& db, std::string_view cloud_id) {
  return run_one(db, "INSERT OR IGNORE INTO pending_cloud_deletes (cloud_id) VALUES (?1)",
                 cloud_id);
}

Result<void, DbError> remove_pending_cloud_delete(LibraryDb& db, std::string_view cloud_id) {
  return run_one(db, "DELETE FROM pending_cloud_deletes WHERE cloud_id = ?1", cloud_id);
}

namespace {

// The integer stored under `key` in app_state; none when absent or unreadable.
Result<std::optional<std::int64_t>, DbError> app_state_integer(LibraryDb& db, std::string_view key) {
  DL_DB_GET(stmt, prepare(db, "SELECT value FROM app_state WHERE key = ?1"));
  stmt.bind(1, key);
  DL_DB_GET(row, stmt.step());
  if (!row) return std::optional<std::int64_t>{};
  auto text = stmt.text(0);
  if (!text) return std::optional<std::int64_t>{};
  return parse_decimal<std::int64_t>(*text);
}

}  // namespace

Result<std::optional<std::int64_t>, DbError> get_upload_queue_owner(LibraryDb& db) {
  return app_state_integer(db, "upload_queue_owner");
}

Result<std::optional<std::int64_t>, DbError> get_library_created_at(LibraryDb& db) {
  return app_state_integer(db, "library_created_at");
}

Result<void, DbError> set_upload_queue_owner(LibraryDb& db, std::int64_t user_id) {
  return run_one(db,
                 "INSERT INTO app_state (key, value) VALUES ('upload_queue_owner', ?1) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 std::to_string(user_id));
}

Result<std::optional<std::string>, DbError> get_recording_upload_id(LibraryDb& db,
                                                                    std::string_view id) {
  DL_DB_GET(stmt, prepare(db, "SELECT upload_id FROM recordings WHERE id = ?1"));
  stmt.bind(1, id);
  DL_DB_GET(row, stmt.step());
  if (!row) return std::optional<std::string>{};
  return stmt.opt_text(0);
}

Result<std::optional<std::pair<std::string, std::string>>, DbError> get_download_part(
    LibraryDb& db, std::string_view cloud_id) {
  using Part = std::pair<std::string, std::string>;
  DL_DB_GET(stmt,
            prepare(db, "SELECT local_id, target_path FROM download_parts WHERE cloud_id = ?1"));
  stmt.bind(1, cloud_id);
  DL_DB_GET(row, stmt.step());
  if (!row) return std::optional<Part>{};
  DL_DB_GET(local, stmt.text(0));
  DL_DB_GET(target, stmt.text(1));
  return std::optional<Part>(Part{std::move(local), std::move(target)});
}

Result<void, DbError> put_download_part(LibraryDb& db, std::string_view cloud_id,
                                        std::string_view local_id, std::string_view target_path) {
  DL_DB_GET(stmt, prepare(db,
                          "INSERT OR REPLACE INTO download_parts (cloud_id, local_id, target_path) "
                          "VALUES (?1, ?2, ?3)"));
  stmt.bind(1, cloud_id);
  stmt.bind(2, local_id);
  stmt.bind(3, target_path);
  DL_DB_GET(changed, stmt.run());
  (void)changed;
  return Ok{};
}

Result<void, DbError> delete_download_part(LibraryDb& db, std::string_view cloud_id) {
  return run_one(db, "DELETE FROM download_parts WHERE cloud_id = ?1", cloud_id);
}

std::string download_part_file(const std::string& target_path) {
  const std::filesystem::path target(target_path);
  std::string name = target.filename().string();
  if (name.empty() || !dl::is_valid_utf8(name)) name = "video.mp4";
  return (target.parent_path() / ("download." + name + ".part")).string();
}

Result<std::vector<QueuedDownload>, DbError> load_download_queue(LibraryDb& db) {
  DL_DB_GET(stmt, prepare(db,
                          "SELECT q.cloud_id, q.title, q.size_bytes, q.status, q.error, "
                          "COALESCE(p.target_path, q.save_to), q.save_to FROM download_queue q "
                          "LEFT JOIN download_parts p ON p.cloud_id = q.cloud_id "
                          "ORDER BY q.position ASC"));
  return collect<QueuedDownload>(stmt, [](const Stmt& row) -> Result<QueuedDownload, DbError> {
    QueuedDownload d;
    DL_DB_GET(cloud_id, row.text(0));
    DL_DB_GET(title, row.text(1));
    DL_DB_GET(size, row.opt_integer(2));
    DL_DB_GET(status, row.text(3));
    DL_DB_GET(error, row.opt_text(4));
    DL_DB_GET(target, row.opt_text(5));
    DL_DB_GET(save_to, row.opt_text(6));
    d.cloud_id = std::move(cloud_id);
    d.title = std::move(title);
    d.size_bytes = size;
    d.status = std::move(status);
    d.error = std::move(error);
    if (target) d.received = size_on_disk(download_part_file(*target)).value_or(0);
    d.save_to = std::move(save_to);
    return d;
  });
}

Result<void, DbError> save_download_queue(LibraryDb& db, const std::vector<QueuedDownload>& items) {
  return replace_in_transaction(db, [&]() -> Result<void, DbError> {
    DL_DB_TRY(sql::exec(db.connection.get(), "DELETE FROM download_queue"));
    DL_DB_GET(stmt, prepare(db,
                            "INSERT OR REPLACE INTO download_queue (cloud_id, title, size_bytes, "
                            "status, error, position, save_to) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    std::int64_t position = 0;
    for (const QueuedDownload& d : items) {
      stmt.reset();
      stmt.bind(1, std::string_view(d.cloud_id));
      stmt.bind(2, std::string_view(d.title));
      stmt.bind(3, d.size_bytes);
      stmt.bind(4, std::string_view(d.status));
      stmt.bind(5, d.error);
      stmt.bind(6, position++);
      stmt.bind(7, d.save_to);
      DL_DB_TRY(stmt.run());
    }
    return Ok{};
  });
}

}  // namespace dl::library
