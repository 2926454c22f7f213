// The orchestrator's writes into the rows of its recordings, kept in the
// order they were made until the library takes them. Another program's
// lock, a full or read-only drive or a damaged file keeps them waiting
// (library::is_transient): they are tried again, in order, at the next
// flush, while the recording they belong to goes on and stops on time. A
// write the library refuses for good is dropped with its warning. Writes
// still waiting when the orchestrator ends are kept in a library file of
// their own in the data folder, which the next start adds to the library.
//
// Used by the orchestrator's task; the app's exit may end it from another
// thread (keep_all_row_writes), so every operation holds its own lock.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "library/db.hpp"
#include "runtime/cells.hpp"

namespace dl::orchestrator::detail {

// One write of a recording's row: statements run with the db lock held.
struct RowWrite {
  std::string id;     // the row
  std::string title;  // the recording's title, for the log
  std::string what;   // "insert", "finish", ...: "DB {what} failed: " when refused for good
  std::function<Result<void, library::DbError>(library::LibraryDb&)> run;
  // Run once `run` succeeded, after the db lock was let go; may be empty.
  std::function<void()> then;
};

// What a flush did.
struct Flushed {
  bool waiting = false;      // writes still wait
  bool landed_late = false;  // writes that had waited for the library landed
};

class RowWrites {
 public:
  // `kept`: where waiting writes go at the end (empty: nowhere).
  // `unwritable` is told once per wait why a damaged, read-only or full
  // library keeps the writes out (not for another program's lock).
  explicit RowWrites(runtime::Locked<library::LibraryDb> library, std::filesystem::path kept = {},
                     std::function<void(const std::string&)> unwritable = {});
  ~RowWrites();  // ends as end() does
  RowWrites(const RowWrites&) = delete;
  RowWrites& operator=(const RowWrites&) = delete;

  // Queues `write` behind the waiting ones (nothing runs yet).
  void push(RowWrite write);
  // Runs the waiting writes in order, each waiting at most `wait` for the db
  // lock and as long for another connection's lock; stops at the first that
  // a passing cause keeps out (said once while they wait).
  Flushed flush(std::chrono::milliseconds wait);
  // Drops the waiting writes of `id`; true when its insert was among them
  // (the row was never written).
  bool drop(const std::string& id);
  bool empty() const;
  // Tries the waiting writes once more, then keeps them in `kept`; says
  // which were lost. Later writes wait as before.
  void end();

 private:
  // Runs the waiting writes into the file `kept_`; how many landed there.
  std::size_t keep_waiting();

  // Held by every operation; recursive: a write's `then` may queue another.
  mutable std::recursive_mutex mutex_;
  runtime::Locked<library::LibraryDb> library_;
  std::filesystem::path kept_;
  std::function<void(const std::string&)> unwritable_;
  std::deque<RowWrite> queue_;
  bool said_ = false;  // the cause of the wait was logged
  std::string said_title_;
};

// Ends every RowWrites alive (the app's exit: the process ends without
// destroying them).
void keep_all_row_writes();

}  // namespace dl::orchestrator::detail
