#include "orchestrator/detail/row_writes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "library/db.hpp"
#include "log/log.hpp"

namespace dl::orchestrator::detail {
namespace {

constexpr const char* kTarget = "dusklanterns::orchestrator";

}  // namespace

namespace {

// Every RowWrites alive, for the app's exit.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<RowWrites*>& registry() {
  static std::vector<RowWrites*> all;
  return all;
}

}  // namespace

RowWrites::RowWrites(runtime::Locked<library::LibraryDb> library, std::filesystem::path kept,
                     std::function<void(const std::string&)> unwritable)
    : library_(std::move(library)), kept_(std::move(kept)), unwritable_(std::move(unwritable)) {
  std::lock_guard lock(registry_mutex());
  registry().push_back(this);
}

RowWrites::~RowWrites() {
  {
    std::lock_guard lock(registry_mutex());
    std::erase(registry(), this);
  }
  end();
}

void RowWrites::end() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return;
  unwritable_ = nullptr;  // the windows may be gone by now
  (void)flush(std::chrono::milliseconds(500));
  if (queue_.empty()) return;
  const std::size_t waiting = queue_.size();
  const std::string first = queue_.front().title;
  const std::size_t kept = keep_waiting();
  if (kept == waiting) {
    DL_WARN(kTarget,
            "the library never took {} write(s), the first of the row of '{}': kept in {} for "
            "the next start",
            waiting, first, kept_.string());
    return;
  }
  DL_ERROR(kTarget, "the library never took {} write(s), the first of the row of '{}' — {} lost",
           waiting, first, waiting - kept);
}

void keep_all_row_writes() {
  std::lock_guard lock(registry_mutex());
  for (RowWrites* writes : registry()) writes->end();
}

std::size_t RowWrites::keep_waiting() {
  if (kept_.empty()) return 0;
  auto opened = library::open_library_db(kept_);
  if (!opened) {
    DL_WARN(kTarget, "cannot keep the waiting rows in {}: {}", kept_.string(),
            opened.error().message);
    return 0;
  }
  sqlite3* c = (*opened)->connection.get();
  std::size_t landed = 0;
  for (RowWrite& write : queue_) {
    // A write into a row the library took earlier changes nothing here: lost.
    const sqlite3_int64 before = sqlite3_total_changes64(c);
    if (auto done = write.run(**opened); done && sqlite3_total_changes64(c) > before) ++landed;
  }
  queue_.clear();
  return landed;
}

void RowWrites::push(RowWrite write) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(write));
}

bool RowWrites::empty() const {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

Flushed RowWrites::flush(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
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
          if (unwritable_) unwritable_(done.error().message);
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
  std::lock_guard lock(mutex_);
  bool inserted_here = false;
  std::erase_if(queue_, [&](const RowWrite& write) {
    if (write.id != id) return false;
    inserted_here = inserted_here || write.what == "insert";
    return true;
  });
  return inserted_here;
}

}  // namespace dl::orchestrator::detail
