// The orchestrator's writes into the rows of its recordings, kept in the
// order they were made until the library takes them. Another program's
// lock, a full or read-only drive or a damaged file keeps them waiting
// (library::is_transient): they are tried again, in order, at the next
// flush, while the recording they belong to goes on and stops on time. A
// write the library refuses for good is dropped with its warning.
//
// Used by the orchestrator's task only (one caller at a time).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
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
  explicit RowWrites(runtime::Locked<library::LibraryDb> library);
  // Says which writes were never taken.
  ~RowWrites();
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
  bool empty() const { return queue_.empty(); }

 private:
  runtime::Locked<library::LibraryDb> library_;
  std::deque<RowWrite> queue_;
  bool said_ = false;  // the cause of the wait was logged
  std::string said_title_;
};

}  // namespace dl::orchestrator::detail
