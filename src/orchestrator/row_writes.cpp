#include "orchestrator/detail/row_writes.hpp"

#include <algorithm>
#include <utility>

#include "log/log.hpp"

namespace dl::orchestrator::detail {
namespace {

constexpr const char* kTarget = "dusklanterns::orchestrator";

}  // namespace

RowWrites::RowWrites(runtime::Locked<library::LibraryDb> library) : library_(std::move(library)) {}

RowWrites::~RowWrites() {
  if (queue_.empty()) return;
  DL_ERROR(kTarget, "the library never took {} write(s), the first of the row of '{}' — lost",
           queue_.size(), queue_.front().title);
}

void RowWrites::push(RowWrite write) { queue_.push_back(std::move(write)); }

Flushed RowWrites::flush(std::chrono::milliseconds wait) {
  Flushed flushed;
  const bool had_waited = said_;
  while (!queue_.empty()) {
    RowWrite& next = queue_.front();
    if (library_->is_poisoned()) {
      // A poisoned lock skips the statements that need it.
      queue_.pop_front();
      continue;
    }
    std::optional<Result<void, library::DbError>> ran;
    if (auto guard = library_->try_lock_for(wait)) {
      library::LibraryDb& db = **guard;
      library::BusyWait briefly(db, wait);
      ran.emplace(next.run(db));
    }
    if (!ran) {
      // Another task of this process holds the library: try again later.
      flushed.waiting = true;
      return flushed;
    }
    const Result<void, library::DbError>& done = *ran;
    if (done) {
      std::function<void()> then = std::move(next.then);
      queue_.pop_front();
      if (then) then();
      continue;
    }
    if (library::is_transient(done.error())) {
      if (!said_) {
        said_ = true;
        said_title_ = next.title;
        if (library::is_busy(done.error())) {
          DL_WARN(kTarget, "library locked by another program: the row of '{}' follows later ({})",
                  next.title, done.error().message);
        } else {
          DL_ERROR(kTarget,
                   "the library cannot be written ({}): the row of '{}' is kept and written once "
                   "it can",
                   done.error().message, next.title);
        }
      }
      flushed.waiting = true;
      return flushed;
    }
    DL_WARN(kTarget, "DB {} failed: {}", next.what, done.error().message);
    queue_.pop_front();
  }
  if (had_waited) {
    DL_INFO(kTarget, "library free again: the row of '{}' is written", said_title_);
    flushed.landed_late = true;
  }
  said_ = false;
  return flushed;
}

bool RowWrites::drop(const std::string& id) {
  bool inserted_here = false;
  std::erase_if(queue_, [&](const RowWrite& write) {
    if (write.id != id) return false;
    inserted_here = inserted_here || write.what == "insert";
    return true;
  });
  return inserted_here;
}

}  // namespace dl::orchestrator::detail
