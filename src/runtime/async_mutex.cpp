#include "runtime/async_mutex.hpp"

namespace dl::runtime::detail {

bool AsyncLockCore::try_acquire() {
  std::lock_guard lock(mutex_);
  drop_finished(waiters_);
  if (locked_ || !waiters_.empty()) return false;
  locked_ = true;
  return true;
}

boost::asio::awaitable<void> AsyncLockCore::acquire() {
  if (try_acquire()) co_return;
  // A successful wake is the hand-over: release() keeps locked_ set for us.
  auto enqueue = [this](const ParkerPtr& parker) {
    std::lock_guard lock(mutex_);
    drop_finished(waiters_);
    if (!locked_ && waiters_.empty()) {
      // A wait cancelled before it was queued must not take the lock.
      if (parker->wake()) locked_ = true;
    } else {
      waiters_.push_back(parker);
    }
  };
  co_await park(enqueue);
}

void AsyncLockCore::release() {
  std::lock_guard lock(mutex_);
  if (!wake_one(waiters_)) locked_ = false;
}

}  // namespace dl::runtime::detail
