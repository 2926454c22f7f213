// A FIFO asynchronous mutex around one value: a task awaits the lock without
// blocking its thread, and the lock passes to waiters strictly in the order
// they started waiting.
//
//   AsyncMutex<std::optional<ActiveRecording>> active;
//   auto guard = co_await active.lock();
//   (*guard)->reset();   // the lock is released (handed on) when guard dies
//
// Cancelling a waiting lock() (awaitable_operators, cancellation signals) takes
// the task out of the queue without ever granting it the lock; the lock ends
// with boost::system::system_error(operation_aborted).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/parker.hpp"

namespace dl::runtime {

namespace detail {

class AsyncLockCore {
 public:
  boost::asio::awaitable<void> acquire();
  bool try_acquire();
  // Hands the lock to the first live waiter, or frees it.
  void release();

 private:
  std::mutex mutex_;
  bool locked_ = false;            // guarded by mutex_
  std::deque<ParkerPtr> waiters_;  // guarded by mutex_
};

}  // namespace detail

template <typename T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (core_ != nullptr) core_->release();
    }
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncMutex;
    Guard(detail::AsyncLockCore* core, T* value) : core_(core), value_(value) {}
    detail::AsyncLockCore* core_;
    T* value_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock (behind every earlier waiter). Any task may call it.
  boost::asio::awaitable<Guard> lock() {
    co_await core_.acquire();
    co_return Guard(&core_, &value_);
  }
  // The lock at once, or none when it is held or others wait for it.
  std::optional<Guard> try_lock() {
    if (!core_.try_acquire()) return std::nullopt;
    return Guard(&core_, &value_);
  }

 private:
  detail::AsyncLockCore core_;
  T value_;  // guarded by core_
};

}  // namespace dl::runtime
