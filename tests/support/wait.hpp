// Waiting for a condition in tests: never a fixed time, always the event
// itself, with a generous limit that only a hang reaches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace dl::testing {

// Checks `done` every few milliseconds until it holds (true) or `limit`
// passes (false).
template <typename Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs `on_expiry` once `limit` passes unless it is destroyed first: the
// limit of a blocking wait that has none of its own.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::function<void()> on_expiry)
      : thread_([this, limit, on_expiry = std::move(on_expiry)] {
          std::unique_lock lock(mutex_);
          if (!cancelled_.wait_for(lock, limit, [this] { return done_; })) on_expiry();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cancelled_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cancelled_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace dl::testing
