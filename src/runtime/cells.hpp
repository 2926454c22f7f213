// The kinds of cell that shared application state is built from. Each cell is
// an atomically counted shared reference, so a command and a background task
// that hold the same cell always see one value.
//
//   struct AppState {
//     Shared<RecorderBackend> recorder;           // reached without a lock
//     Locked<LibraryDb> db;                       // blocking lock, poisoned on failure
//     AsyncLocked<std::optional<Active>> active;  // awaited without blocking a thread
//     ReadWrite<EncounterDb> encounter_db;        // many readers or one writer
//     Atomic<std::uint32_t> speed_limit_kbps;     // relaxed loads and stores
//   };
//   AppState state{.db = make_locked(std::move(db)), ...};
//
// AsyncLocked needs runtime/async_mutex.hpp where it is locked; declaring one
// needs only this header.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "runtime/sync.hpp"

namespace dl::runtime {

template <typename T>
class AsyncMutex;  // runtime/async_mutex.hpp

template <typename T>
using Shared = std::shared_ptr<T>;
template <typename T>
using Locked = std::shared_ptr<PoisonableMutex<T>>;
template <typename T>
using AsyncLocked = std::shared_ptr<AsyncMutex<T>>;
template <typename T>
using ReadWrite = std::shared_ptr<PoisonableRwLock<T>>;
template <typename T>
using Atomic = std::shared_ptr<std::atomic<T>>;

template <typename T>
Locked<T> make_locked(T value) {
  return std::make_shared<PoisonableMutex<T>>(std::move(value));
}
// REQUIRES: runtime/async_mutex.hpp is included where this is instantiated.
template <typename T>
AsyncLocked<T> make_async_locked(T value) {
  return std::make_shared<AsyncMutex<T>>(std::move(value));
}
template <typename T>
ReadWrite<T> make_read_write(T value) {
  return std::make_shared<PoisonableRwLock<T>>(std::move(value));
}
template <typename T>
Atomic<T> make_atomic(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

}  // namespace dl::runtime
