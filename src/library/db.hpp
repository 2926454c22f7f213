// The library database: the one SQLite file ("library.db") that holds the
// recordings, the transfer queues, the pending clean-ups and the app state.
//
// Every operation of the library runs on the caller's thread, with the caller
// holding the "db lock" for the whole operation (transactions included); no
// operation takes a lock itself or keeps a statement past its return.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

struct sqlite3;

namespace dl::library {

inline constexpr int kLibrarySchemaVersion = 5;

// An error of the database layer: SQLite's result code (or 0 for a value that
// could not be read as its column's type) and the message shown to the user.
struct DbError {
  int code = 0;
  std::string message;
  bool operator==(const DbError&) const = default;
};

// The one SQLite connection. Closes on destruction; not copyable.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// How long a statement waits for a lock another connection holds.
inline constexpr std::chrono::milliseconds kLibraryBusyWait{5000};

// The library handle: the revision counter (starts at 1; moves with every
// successful change of a recording row; may be read without the db lock) and
// the connection.
struct LibraryDb {
  std::atomic<std::uint64_t> revision{1};
  Connection connection;
  // The wait for another connection's lock outside a BusyWait; a test may
  // lengthen it (and the connection's busy timeout with it).
  std::chrono::milliseconds usual_busy_wait = kLibraryBusyWait;

  void bump_revision() { revision.fetch_add(1, std::memory_order_relaxed); }
};

// Opens (creating folder and file when missing) the library at `path`, backs an
// old file (schema 4 or less, non-empty) up beside it, migrates the schema,
// runs the back-fills and stamps schema 5 on a file that was at 4 or less; a
// newer number is left as it is. Failure: the database error, with no
// connection left open; the file is never renamed or deleted.
Result<std::unique_ptr<LibraryDb>, DbError> open_library_db(const std::filesystem::path& path);

// Whether `error` is another connection's lock (SQLITE_BUSY or SQLITE_LOCKED).
bool is_busy(const DbError& error);
// Whether `error` may pass: a lock, a full or read-only drive, an I/O error, a
// file that cannot be opened or reads as damaged now. Not: a constraint, a
// type or a statement error, which the same write meets again.
bool is_transient(const DbError& error);

// Sets how long the connection waits for another connection's lock while it
// lives; the connection's usual wait comes back after.
class BusyWait {
 public:
  BusyWait(LibraryDb& db, std::chrono::milliseconds wait);
  ~BusyWait();
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;

 private:
  LibraryDb& db_;
};

// Why a library could not be opened.
enum class OpenFault {
  Busy,        // another connection holds a lock (SQLITE_BUSY or SQLITE_LOCKED)
  Damaged,     // the file is no database or fails SQLite's integrity check
  Unavailable  // anything else (permissions, a folder in its place, a full disk)
};
// Classifies the failure `error` of open_library_db on `path`: busy errors
// as Busy; otherwise the file is checked read-only ("PRAGMA quick_check"), and
// only a file that is not a database or fails the check is Damaged. Changes
// nothing on disk.
OpenFault classify_open_failure(const std::filesystem::path& path, const DbError& error);

// The schema steps; every step guards itself, so they run on every open.
// Failure: the first fatal error; steps before it stay applied.
Result<void, DbError> migrate_library_schema(LibraryDb& db);
Result<void, DbError> migrate_download_tables(LibraryDb& db);
// The column roster_index_json and the trigger that clears it whenever
// roster_json changes; a trigger of another light-form format is replaced and
// every light form is cleared with it.
Result<void, DbError> migrate_roster_index(LibraryDb& db);

// Whether `table` has a column named exactly `column` (case-sensitive).
Result<bool, DbError> column_exists(LibraryDb& db, std::string_view table, std::string_view column);

// Clears meter_events_json in every row and vacuums when any row changed.
// Returns the number of rows changed; 0 on any failure. Never fails.
std::int64_t drop_old_meter_events(Connection& connection);

// Open-time back-fills; they never move the revision counter. Failure: the
// first SQLite error; rows updated before it keep their values.
Result<void, DbError> backfill_lowest_hp_pct(Connection& connection);
Result<void, DbError> backfill_file_sizes(Connection& connection);
Result<void, DbError> backfill_clip_recorders(Connection& connection);
// Stores the light form of every roster that lacks one, in one transaction
// (rolled back on failure). Result: the number of rows filled.
Result<std::int64_t, DbError> backfill_roster_index(Connection& connection);

// Clears the meter events of a fresh migration backup on a connection of its
// own; every failure is ignored.
void shrink_migration_backup(const std::filesystem::path& backup);

// The number of rows of each of the seven tables, in schema order.
Result<std::vector<std::pair<std::string, std::int64_t>>, DbError> library_row_counts(
    LibraryDb& db);

// PRAGMA user_version of the connection.
Result<std::int64_t, DbError> read_user_version(Connection& connection);

}  // namespace dl::library
