// Blocking locks that notice failures.
//
// A guard created while no exception was unwinding, and destroyed while one is
// (std::uncaught_exceptions() grew), marks its lock poisoned: the holder failed
// inside, so the guarded value may be half-updated. From then on lock() returns
// PoisonError until clear_poison().
//
//   PoisonableMutex<LibraryDb> db(open());
//   auto guard = db.lock();
//   if (!guard) return Err(fmt::format("db lock: {}", guard.error().text()));
//   (*guard)->execute(...);
//
// These are plain blocking locks: hold them briefly and never across a
// co_await (use AsyncMutex from runtime/async_mutex.hpp for that).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace dl::runtime {

struct PoisonError {
  // "poisoned lock: another task failed inside"
  std::string text() const { return "poisoned lock: another task failed inside"; }
};

namespace detail {

// Marks `flag` when the owning scope ends by an exception that started after
// the guard was created.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>* flag) noexcept
      : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(PoisonOnUnwind&& other) noexcept
      : flag_(std::exchange(other.flag_, nullptr)), exceptions_(other.exceptions_) {}
  PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
  ~PoisonOnUnwind() {
    if (flag_ != nullptr && std::uncaught_exceptions() > exceptions_) {
      flag_->store(true, std::memory_order_release);
    }
  }

 private:
  std::atomic<bool>* flag_;
  int exceptions_;
};

}  // namespace detail

// A mutual-exclusion lock around one value of type T.
template <typename T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex& owner, std::unique_lock<std::timed_mutex> lock)
        : value_(&owner.value_), lock_(std::move(lock)), poison_(&owner.poisoned_) {}
    T* value_;
    std::unique_lock<std::timed_mutex> lock_;
    // Declared after lock_, so destroyed first: the mark is set before the
    // lock is released.
    detail::PoisonOnUnwind poison_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the lock is free. Err(PoisonError) when a holder failed inside
  // (the lock is then not held).
  Result<Guard, PoisonError> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return Err(PoisonError{});
    return Guard(*this, std::move(lock));
  }

  // As lock(), but waits at most `wait` for another holder: none when it
  // kept the lock that long, or when the lock is poisoned (is_poisoned()
  // tells the two apart).
  std::optional<Guard> try_lock_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(wait)) return std::nullopt;
    if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return Guard(*this, std::move(lock));
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // Declares the value sound again.
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  std::timed_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mutex_
};

// A lock that admits many readers or one writer around one value of type T.
// Only a writer that fails inside poisons it: readers cannot leave the value
// half-updated. A poisoned lock refuses readers and writers alike.
template <typename T>
class PoisonableRwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    friend class PoisonableRwLock;
    ReadGuard(const T* value, std::shared_lock<std::shared_mutex> lock)
        : value_(value), lock_(std::move(lock)) {}
    const T* value_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class PoisonableRwLock;
    WriteGuard(PoisonableRwLock& owner, std::unique_lock<std::shared_mutex> lock)
        : value_(&owner.value_), lock_(std::move(lock)), poison_(&owner.poisoned_) {}
    T* value_;
    std::unique_lock<std::shared_mutex> lock_;
    detail::PoisonOnUnwind poison_;  // after lock_, as in PoisonableMutex::Guard
  };

  PoisonableRwLock() = default;
  explicit PoisonableRwLock(T value) : value_(std::move(value)) {}
  PoisonableRwLock(const PoisonableRwLock&) = delete;
  PoisonableRwLock& operator=(const PoisonableRwLock&) = delete;

  // Shared access; blocks while a writer holds the lock. Err when poisoned.
  Result<ReadGuard, PoisonError> read() const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return Err(PoisonError{});
    return ReadGuard(&value_, std::move(lock));
  }
  // Exclusive access; blocks while anyone holds the lock. Err when poisoned.
  Result<WriteGuard, PoisonError> write() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return Err(PoisonError{});
    return WriteGuard(*this, std::move(lock));
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mutex_
};

}  // namespace dl::runtime
