// A limit for log lines that anyone outside can cause as often as they like.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>


namespace dl::log {

// At most one line a second for a message anyone outside can cause as often
// as they like (a refused connection): admit() says whether this one is
// written and, when it is, how many were held back since the last one.
// Thread-safe.
class Throttle {
 public:
  explicit Throttle(std::chrono::steady_clock::duration every = std::chrono::seconds(1))
      : every_(every) {}
  std::optional<std::uint64_t> admit(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < every_) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    const std::uint64_t held = held_;
    held_ = 0;
    return held;
  }

 private:
  std::mutex mutex_;
  const std::chrono::steady_clock::duration every_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t held_ = 0;
};

// " (N more since the last line)" for N > 0, else nothing.
inline std::string held_back_text(std::uint64_t held) {
  return held == 0 ? std::string() : fmt::format(" ({} more since the last line)", held);
}

}  // namespace dl::log
