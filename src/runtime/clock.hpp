// Clocks and sleepers. Every component that waits takes a Clock, so that
// tests run minutes of waiting in milliseconds on a VirtualClock.
//
//   Clock& clock = dl::runtime::system_clock();   // the real one
//   VirtualClock clock;                            // tests: time moves on advance()
//
// The awaitable sleeps and time-outs on a Clock are in runtime/sleep.hpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

namespace dl::runtime {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;
using TimerId = std::uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time: for deadlines and elapsed times.
  virtual SteadyTime now() const = 0;
  // Wall-clock time: for time stamps shown or stored.
  virtual WallTime wall_now() const = 0;

  // Arranges for `on_due` to run once, on some thread of the clock's choosing,
  // when now() reaches `deadline`. A deadline already reached may run it before
  // schedule() returns, on the calling thread. `on_due` must be short and must
  // not block: it hands work elsewhere (the sleeps post to their executor).
  virtual TimerId schedule(SteadyTime deadline, std::function<void()> on_due) = 0;
  // Withdraws a timer. True when it had not started to run: it never will.
  // False when it already ran, is running, or was withdrawn before.
  virtual bool cancel(TimerId id) = 0;

  // Blocks the calling thread until now() reaches `deadline`. For plain
  // threads only: never call it on a runtime worker thread.
  virtual void block_until(SteadyTime deadline);
};

// The process's real clock (steady_clock and system_clock). Its timers run on
// one internal thread, "dl-timer", started on first use. Thread-safe.
Clock& system_clock();

// A clock that moves only when told to. Starts at a fixed steady time and at
// `wall_start` (default 2026-01-01T00:00:00Z); both move together. Thread-safe.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(WallTime wall_start = default_wall_start());

  SteadyTime now() const override;
  WallTime wall_now() const override;
  TimerId schedule(SteadyTime deadline, std::function<void()> on_due) override;
  bool cancel(TimerId id) override;

  // Moves time forward by `by`, running every timer that falls due, in deadline
  // order (equal deadlines in scheduling order) on the calling thread; while a
  // timer runs, now() is its deadline. Timers scheduled by those callbacks
  // within the window run too. Afterwards now() is the old now() plus `by`.
  void advance(Duration by);

  // The number of timers waiting to fire.
  std::size_t pending_timers() const;
  // Blocks until at least `count` timers are waiting (a task has reached its
  // sleep), or `real_limit` of real time has passed. True when reached.
  bool wait_for_timers(std::size_t count,
                       std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

  static WallTime default_wall_start();

 private:
  struct Key {
    SteadyTime deadline;
    TimerId id;  // ids grow, so equal deadlines keep scheduling order
    bool operator<(const Key& other) const {
      return deadline != other.deadline ? deadline < other.deadline : id < other.id;
    }
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // signalled when timers are added
  SteadyTime now_;                           // guarded by mutex_
  const SteadyTime steady_start_;
  const WallTime wall_start_;
  TimerId next_id_ = 1;                                // guarded by mutex_
  std::map<Key, std::function<void()>> timers_;        // guarded by mutex_
  std::unordered_map<TimerId, SteadyTime> deadlines_;  // guarded by mutex_
};

// A blocking sleep for plain threads (never on runtime worker threads).
void blocking_sleep_until(Clock& clock, SteadyTime deadline);

}  // namespace dl::runtime
