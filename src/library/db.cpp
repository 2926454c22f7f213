#include "library/db.hpp"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "library/db_recordings.hpp"
#include "library/detail/db_sql.hpp"
#include "log/log.hpp"
#include "records/pull.hpp"

namespace dl::library {

namespace fs = std::filesystem;
using sql::Stmt;

namespace {

constexpr const char* kLog = "dusklanterns::library::db";

constexpr const char* kCreateRecordings = R"(CREATE TABLE IF NOT EXISTS recordings (
  id TEXT PRIMARY KEY,
  content_type TEXT NOT NULL DEFAULT 'raid',
  title TEXT NOT NULL,
  encounter_id INTEGER,
  difficulty INTEGER,
  pull_number INTEGER NOT NULL DEFAULT 1,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  success INTEGER,
  file_path TEXT,
  deaths INTEGER NOT NULL DEFAULT 0,
  deaths_json TEXT,
  mplus_json TEXT,
  roster_json TEXT,
  boss_hp_json TEXT,
  aborted INTEGER NOT NULL DEFAULT 0,
  interrupts_json TEXT,
  permanent INTEGER NOT NULL DEFAULT 0,
  recorder TEXT,
  bosses_json TEXT,
  wcl_url TEXT,
  meter_events_json TEXT,
  spans_json TEXT,
  cloud_record_id TEXT,
  content_hash TEXT,
  public_hash TEXT
);)";

// Columns that very old files lack, then the ones later versions added; a
// duplicate-column failure means the column is already there.
constexpr const char* kAddedColumnsStep2[] = {
    "deaths INTEGER NOT NULL DEFAULT 0",
    "deaths_json TEXT",
    "mplus_json TEXT",
    "roster_json TEXT",
    "boss_hp_json TEXT",
    "aborted INTEGER NOT NULL DEFAULT 0",
    "interrupts_json TEXT",
    "permanent INTEGER NOT NULL DEFAULT 0",
    "recorder TEXT",
    "bosses_json TEXT",
    "wcl_url TEXT",
    "meter_events_json TEXT",
    "spans_json TEXT",
    "cloud_record_id TEXT",
    "advanced_logging INTEGER",
    "content_hash TEXT",
    "public_hash TEXT",
};
constexpr const char* kAddedColumnsStep4[] = {
    "upload_offset INTEGER", "recorder_tech_json TEXT", "source_recording_id TEXT",
    "lowest_hp_pct INTEGER", "file_size INTEGER",       "pvp_json TEXT",
    "recorder_guid TEXT",
};
constexpr const char* kAddedColumnsStep7[] = {
    "spans_schema_version INTEGER",
    "spans_phases_hash INTEGER",
    "lead_in_ms INTEGER",
    "game_version TEXT",
    "fight_started_at INTEGER",
    "fight_ended_at INTEGER",
    "log_path TEXT",
    "log_start INTEGER",
    "log_end INTEGER",
    "log_pre INTEGER",
    "video_broken INTEGER",
    "stage_hp_pct INTEGER",
    "analysis_error TEXT",
    "analysis_error_detail TEXT",
    "analysis_attempts INTEGER NOT NULL DEFAULT 0",
    "analysis_attempt_at INTEGER",
};

constexpr const char* kCreateUploadQueue = R"(CREATE TABLE IF NOT EXISTS upload_queue (
  recording_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  guild_id INTEGER,
  status TEXT NOT NULL,
  held_reason TEXT,
  held_details TEXT,
  upload_id TEXT,
  auto INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  position INTEGER NOT NULL
))";

void add_columns_ignoring_failures(sqlite3* db, const char* table, const char* const* defs,
                                   std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = std::string("ALTER TABLE ") + table + " ADD COLUMN " + defs[i];
    sql::exec(db, text.c_str()).ignore();
  }
}

std::optional<std::uintmax_t> file_size_of(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

std::string utc_stamp() {
  const time_t now = ::time(nullptr);
  struct tm tm_utc {};
  ::gmtime_r(&now, &tm_utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm_utc);
  return buf;
}

// "<stem>.db.v" for "<stem>.db": the file name with its extension replaced by "db.v".
fs::path with_backup_extension(const fs::path& path, const std::string& tail) {
  fs::path out = path;
  out.replace_extension("db.v" + tail);
  return out;
}

// Backs `path` up before a migration from `old` and prunes older backups.
// Returns the new backup's path; failures are logged and give none.
std::optional<fs::path> back_up_before_migrating(const fs::path& path, std::int64_t old) {
  const fs::path backup = with_backup_extension(path, std::to_string(old) + "-" + utc_stamp());
  std::error_code ec;
  fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    DL_WARN(kLog, "could not back up the library before migrating: {}", ec.message());
    return std::nullopt;
  }
  DL_INFO(kLog, "library schema v{} backed up to {} before migrating", old, backup.string());

  const std::string prefix = with_backup_extension(path.filename(), "").string();
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  fs::directory_iterator it(folder, ec);
  if (ec) return backup;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    if (name.rfind(prefix, 0) != 0 || entry.filename() == backup.filename()) continue;
    std::error_code rm_ec;
    fs::remove(entry, rm_ec);
    if (rm_ec) {
      DL_WARN(kLog, "library: could not remove old backup {}: {}", name, rm_ec.message());
    } else {
      DL_INFO(kLog, "library: removed old backup {}", name);
    }
  }
  return backup;
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<std::int64_t, DbError> read_user_version(Connection& connection) {
  auto stmt = Stmt::prepare(connection.get(), "PRAGMA user_version");
  if (!stmt) return Err{stmt.error()};
  auto row = stmt->step();
  if (!row) return Err{row.error()};
  if (!*row) return std::int64_t{0};
  return stmt->integer(0);
}

Result<std::vector<std::pair<std::string, std::int64_t>>, DbError> library_row_counts(
    LibraryDb& db) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const char* table : {"recordings", "upload_queue", "pending_aborts", "pending_cloud_deletes",
                            "app_state", "download_queue", "download_parts"}) {
    auto stmt = Stmt::prepare(db.connection.get(), std::string("SELECT COUNT(*) FROM ") + table);
    if (!stmt) return Err{stmt.error()};
    auto row = stmt->step();
    if (!row) return Err{row.error()};
    auto n = stmt->integer(0);
    if (!n) return Err{n.error()};
    out.emplace_back(table, *n);
  }
  return out;
}

Result<bool, DbError> column_exists(LibraryDb& db, std::string_view table,
                                    std::string_view column) {
  // The table-valued form of PRAGMA table_info takes the table name as a parameter.
  auto stmt = Stmt::prepare(db.connection.get(), "SELECT name FROM pragma_table_info(?1)");
  if (!stmt) return Err{stmt.error()};
  stmt->bind(1, table);
  for (;;) {
    auto row = stmt->step();
    if (!row) return Err{row.error()};
    if (!*row) return false;
    auto name = stmt->text(0);
    if (!name) return Err{name.error()};
    if (*name == column) return true;
  }
}

std::int64_t drop_old_meter_events(Connection& connection) {
  auto stmt = Stmt::prepare(
      connection.get(),
      "UPDATE recordings SET meter_events_json = NULL WHERE meter_events_json IS NOT NULL");
  if (!stmt) return 0;
  auto changed = stmt->run();
  if (!changed) return 0;
  if (*changed > 0) sql::exec(connection.get(), "VACUUM").ignore();
  return *changed;
}

Result<void, DbError> backfill_lowest_hp_pct(Connection& connection) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto stmt = Stmt::prepare(connection.get(),
                              "SELECT id, boss_hp_json FROM recordings "
                              "WHERE boss_hp_json IS NOT NULL AND lowest_hp_pct IS NULL");
    if (!stmt) return Err{stmt.error()};
    for (;;) {
      auto row = stmt->step();
      if (!row) return Err{row.error()};
      if (!*row) break;
      auto id = stmt->text(0);
      if (!id) return Err{id.error()};
      auto text = stmt->text(1);
      if (!text) return Err{text.error()};
      rows.emplace_back(std::move(*id), std::move(*text));
    }
  }
  auto update =
      Stmt::prepare(connection.get(), "UPDATE recordings SET lowest_hp_pct = ?1 WHERE id = ?2");
  if (!update) return Err{update.error()};
  for (const auto& [id, text] : rows) {
    std::optional<std::int64_t> lowest;
    auto samples = json::from_text<std::vector<records::HpSample>>(text);
    if (samples && !samples->empty()) {
      lowest = std::min_element(samples->begin(), samples->end(), [](const auto& a, const auto& b) {
                 return a.hp < b.hp;
               })->hp;
    }
    update->reset();
    update->bind(1, lowest);
    update->bind(2, std::string_view(id));
    DL_DB_TRY(update->run());
  }
  return Ok{};
}

Result<void, DbError> backfill_file_sizes(Connection& connection) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto stmt = Stmt::prepare(connection.get(),
                              "SELECT id, file_path FROM recordings "
                              "WHERE file_path IS NOT NULL AND file_size IS NULL");
    if (!stmt) return Err{stmt.error()};
    for (;;) {
      auto row = stmt->step();
      if (!row) return Err{row.error()};
      if (!*row) break;
      auto id = stmt->text(0);
      if (!id) return Err{id.error()};
      auto path = stmt->text(1);
      if (!path) return Err{path.error()};
      rows.emplace_back(std::move(*id), std::move(*path));
    }
  }
  auto update =
      Stmt::prepare(connection.get(), "UPDATE recordings SET file_size = ?1 WHERE id = ?2");
  if (!update) return Err{update.error()};
  for (const auto& [id, path] : rows) {
    const auto size = file_size_of(path);
    if (!size) continue;
    update->reset();
    update->bind(1, static_cast<std::int64_t>(*size));
    update->bind(2, std::string_view(id));
    DL_DB_TRY(update->run());
  }
  return Ok{};
}

Result<void, DbError> backfill_clip_recorders(Connection& connection) {
  return sql::exec(connection.get(),
                   "UPDATE recordings SET "
                   "recorder = (SELECT s.recorder FROM recordings s "
                   "WHERE s.id = recordings.source_recording_id), "
                   "recorder_guid = (SELECT s.recorder_guid FROM recordings s "
                   "WHERE s.id = recordings.source_recording_id) "
                   "WHERE content_type = 'clip' AND recorder IS NULL "
                   "AND source_recording_id IS NOT NULL");
}

void shrink_migration_backup(const fs::path& backup) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(backup.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Connection connection(raw);  // closes also a handle whose open failed
  if (rc != SQLITE_OK) return;
  (void)drop_old_meter_events(connection);
}

Result<void, DbError> migrate_download_tables(LibraryDb& db) {
  sqlite3* c = db.connection.get();
  auto has_restored = column_exists(db, "recordings", "restored_at");
  if (!has_restored) return Err{has_restored.error()};
  if (!*has_restored)
    DL_DB_TRY(sql::exec(c, "ALTER TABLE recordings ADD COLUMN restored_at INTEGER"));
  DL_DB_TRY(sql::exec(c,
                      "CREATE TABLE IF NOT EXISTS download_queue (cloud_id TEXT PRIMARY KEY, "
                      "title TEXT NOT NULL, size_bytes INTEGER, status TEXT NOT NULL, "
                      "error TEXT, position INTEGER NOT NULL)"));
  auto has_save_to = column_exists(db, "download_queue", "save_to");
  if (!has_save_to) return Err{has_save_to.error()};
  if (!*has_save_to) DL_DB_TRY(sql::exec(c, "ALTER TABLE download_queue ADD COLUMN save_to TEXT"));
  return sql::exec(c,
                   "CREATE TABLE IF NOT EXISTS download_parts (cloud_id TEXT PRIMARY KEY, "
                   "local_id TEXT NOT NULL, target_path TEXT NOT NULL)");
}

// The light rosters (roster_index_json): the writer's text of each stored
// roster without talents. Every write of roster_json writes it too or leaves
// it empty; an empty one is read from the roster text and filled at the next
// open.
Result<void, DbError> migrate_roster_index(LibraryDb& db) {
  sqlite3* c = db.connection.get();
  auto has_column = column_exists(db, "recordings", "roster_index_json");
  if (!has_column) return Err{has_column.error()};
  if (*has_column) return Ok{};
  return sql::exec(c, "ALTER TABLE recordings ADD COLUMN roster_index_json TEXT");
}

Result<std::int64_t, DbError> backfill_roster_index(Connection& connection) {
  sqlite3* c = connection.get();
  std::vector<std::int64_t> rowids;
  {
    DL_DB_GET(stmt, Stmt::prepare(c,
                                  "SELECT rowid FROM recordings "
                                  "WHERE roster_json IS NOT NULL AND roster_index_json IS NULL"));
    DL_DB_GET(found, sql::collect<std::int64_t>(stmt, [](Stmt& row) { return row.integer(0); }));
    rowids = std::move(found);
  }
  if (rowids.empty()) return std::int64_t{0};
  // One transaction: a library of thousands of recordings is filled in one write.
  DL_DB_TRY(sql::exec(c, "BEGIN"));
  auto fill = [&]() -> Result<std::int64_t, DbError> {
    DL_DB_GET(read, Stmt::prepare(c, "SELECT roster_json FROM recordings WHERE rowid = ?1"));
    DL_DB_GET(update,
              Stmt::prepare(c, "UPDATE recordings SET roster_index_json = ?1 WHERE rowid = ?2"));
    for (const std::int64_t rowid : rowids) {
      read.reset();
      read.bind(1, rowid);
      auto row = read.step();
      if (!row) return Err{row.error()};
      if (!*row) continue;
      auto text = read.opt_view(0);
      if (!text) return Err{text.error()};
      if (!*text) continue;
      const std::string light = roster_index_text(**text);
      update.reset();
      update.bind(1, std::string_view(light));
      update.bind(2, rowid);
      DL_DB_TRY(update.run());
    }
    return static_cast<std::int64_t>(rowids.size());
  }();
  if (!fill) {
    sql::exec(c, "ROLLBACK").ignore();
    return fill;
  }
  DL_DB_TRY(sql::exec(c, "COMMIT"));
  return fill;
}

Result<void, DbError> migrate_library_schema(LibraryDb& db) {
  sqlite3* c = db.connection.get();
  // 1-2: the recordings table and the columns older files lack.
  DL_DB_TRY(sql::exec(c, kCreateRecordings));
  add_columns_ignoring_failures(c, "recordings", kAddedColumnsStep2, std::size(kAddedColumnsStep2));

  // 3: the upload id (formerly tus_location) always mirrors the cloud id.
  auto has_tus = column_exists(db, "recordings", "tus_location");
  if (!has_tus) return Err{has_tus.error()};
  auto has_upload_id = column_exists(db, "recordings", "upload_id");
  if (!has_upload_id) return Err{has_upload_id.error()};
  if (!*has_upload_id) {
    DL_DB_TRY(sql::exec(c, *has_tus
                               ? "ALTER TABLE recordings RENAME COLUMN tus_location TO upload_id"
                               : "ALTER TABLE recordings ADD COLUMN upload_id TEXT"));
  }
  DL_DB_TRY(sql::exec(c,
                      "UPDATE recordings SET upload_id = cloud_record_id "
                      "WHERE upload_id IS NOT NULL AND upload_id IS NOT cloud_record_id"));

  // 4-7: later columns and value fix-ups.
  add_columns_ignoring_failures(c, "recordings", kAddedColumnsStep4, std::size(kAddedColumnsStep4));
  sql::exec(c,
            "UPDATE recordings SET content_hash = NULL, public_hash = NULL "
            "WHERE content_hash IS NOT NULL AND length(content_hash) = 64")
      .ignore();
  sql::exec(c,
            "UPDATE recordings SET content_type='manual' "
            "WHERE content_type='raid' AND title='Manuelle Aufnahme'")
      .ignore();
  add_columns_ignoring_failures(c, "recordings", kAddedColumnsStep7, std::size(kAddedColumnsStep7));

  // 8-10: the upload queue; held_by folds into held_reason.
  DL_DB_TRY(sql::exec(c, kCreateUploadQueue));
  for (const char* column : {"held_reason", "held_details", "upload_id"}) {
    auto has = column_exists(db, "upload_queue", column);
    if (!has) return Err{has.error()};
    if (!*has) {
      const std::string text =
          std::string("ALTER TABLE upload_queue ADD COLUMN ") + column + " TEXT";
      DL_DB_TRY(sql::exec(c, text.c_str()));
    }
  }
  auto has_held_by = column_exists(db, "upload_queue", "held_by");
  if (!has_held_by) return Err{has_held_by.error()};
  if (*has_held_by) {
    DL_DB_TRY(
        sql::exec(c, "UPDATE upload_queue SET held_reason = held_by WHERE held_reason IS NULL"));
    DL_DB_TRY(sql::exec(c, "ALTER TABLE upload_queue DROP COLUMN held_by"));
  }

  // 11: the small tables; the old part-etag table is retired.
  DL_DB_TRY(sql::exec(c, "CREATE TABLE IF NOT EXISTS pending_aborts (upload_id TEXT PRIMARY KEY)"));
  DL_DB_TRY(
      sql::exec(c, "CREATE TABLE IF NOT EXISTS pending_cloud_deletes (cloud_id TEXT PRIMARY KEY)"));
  DL_DB_TRY(sql::exec(
      c, "CREATE TABLE IF NOT EXISTS app_state (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
  // When this library began, in epoch milliseconds (whole seconds): the
  // start-up sweep leaves alone what was written before it.
  DL_DB_TRY(sql::exec(c,
                      "INSERT OR IGNORE INTO app_state (key, value) VALUES ('library_created_at', "
                      "CAST(CAST(strftime('%s', 'now') AS INTEGER) * 1000 AS TEXT))"));
  DL_DB_TRY(sql::exec(c, "DROP TABLE IF EXISTS upload_part_etags"));

  // 12-13.
  DL_DB_TRY(backfill_lowest_hp_pct(db.connection));
  DL_DB_TRY(backfill_file_sizes(db.connection));
  DL_DB_TRY(backfill_clip_recorders(db.connection));
  DL_DB_TRY(migrate_download_tables(db));

  // 14: the light rosters of the library list. Rows without one are read from
  // their roster text, so a failed fill only costs time.
  DL_DB_TRY(migrate_roster_index(db));
  if (auto filled = backfill_roster_index(db.connection); !filled) {
    DL_WARN(kLog, "library: could not store the light rosters: {}", filled.error().message);
  }
  return Ok{};
}

namespace {

bool busy_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}
bool damage_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

bool is_busy(const DbError& error) { return busy_code(error.code); }

bool is_transient(const DbError& error) {
  switch (error.code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

BusyWait::BusyWait(LibraryDb& db, std::chrono::milliseconds wait) : db_(db) {
  (void)sqlite3_busy_timeout(db_.connection.get(), static_cast<int>(wait.count()));
}

BusyWait::~BusyWait() {
  (void)sqlite3_busy_timeout(db_.connection.get(), static_cast<int>(db_.usual_busy_wait.count()));
}

OpenFault classify_open_failure(const fs::path& path, const DbError& error) {
  if (busy_code(error.code)) return OpenFault::Busy;
  if (damage_code(error.code)) return OpenFault::Damaged;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return OpenFault::Unavailable;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  Connection connection(raw);
  if (rc != SQLITE_OK) {
    return busy_code(rc) ? OpenFault::Busy : damage_code(rc) ? OpenFault::Damaged
                                                               : OpenFault::Unavailable;
  }
  (void)sqlite3_busy_timeout(raw, 5000);
  sqlite3_stmt* stmt = nullptr;
  int step = sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &stmt, nullptr);
  OpenFault fault = OpenFault::Unavailable;
  if (step == SQLITE_OK) {
    step = sqlite3_step(stmt);
    if (step == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      const bool intact = text != nullptr && std::string_view(reinterpret_cast<const char*>(text)) == "ok";
      fault = intact ? OpenFault::Unavailable : OpenFault::Damaged;
    }
  }
  if (step != SQLITE_ROW && step != SQLITE_DONE) {
    const int code = sqlite3_extended_errcode(raw);
    fault = busy_code(code) ? OpenFault::Busy : damage_code(code) ? OpenFault::Damaged
                                                                   : OpenFault::Unavailable;
  }
  sqlite3_finalize(stmt);
  return fault;
}

Result<std::unique_ptr<LibraryDb>, DbError> open_library_db(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // An empty file (and no log of writes beside it) is what a truncated
  // library looks like: never quietly a new library over it.
  if (const auto size = file_size_of(path); size && *size == 0) {
    const auto wal = file_size_of(fs::path(path.string() + "-wal"));
    if (!wal || *wal == 0) {
      return Err{DbError{SQLITE_NOTADB, "the library file is empty (0 bytes)"}};
    }
  }

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  auto db = std::make_unique<LibraryDb>();
  db->connection = Connection(raw);
  if (rc != SQLITE_OK) return Err{sql::last_error(raw, rc)};
  if (const int busy = sqlite3_busy_timeout(raw, static_cast<int>(kLibraryBusyWait.count())); busy != SQLITE_OK) {
    return Err{sql::last_error(raw, busy)};
  }
  // The list reads walk every row's pages: read them through a mapping of
  // the file instead of one system call and copy per page (nothing stored
  // changes; SQLite falls back to plain reads where mapping fails).
  (void)sqlite3_exec(raw, "PRAGMA mmap_size = 268435456", nullptr, nullptr, nullptr);
  auto old = read_user_version(db->connection);
  if (!old) return Err{old.error()};

  std::optional<fs::path> backup;
  if (*old <= 4) {
    const auto size = file_size_of(path);
    if (size && *size > 0) backup = back_up_before_migrating(path, *old);
  }

  DL_DB_TRY(migrate_library_schema(*db));
  if (*old > 4) return db;

  const std::int64_t dropped = drop_old_meter_events(db->connection);
  if (dropped > 0)
    DL_INFO(kLog, "library: dropped the old meter events of {} recording(s)", dropped);
  if (backup) shrink_migration_backup(*backup);
  const std::string stamp = "PRAGMA user_version = " + std::to_string(kLibrarySchemaVersion);
  DL_DB_TRY(sql::exec(raw, stamp.c_str()));
  return db;
}

}  // namespace dl::library
