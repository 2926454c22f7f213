// An application handle that keeps the events sent to the windows, from any
// thread, and can answer as if no window were open.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_handle.hpp"

namespace dl::test {

class SentEvents final : public AppHandle {
 public:
  using Event = std::pair<std::string, std::string>;  // name, payload

  // Keeps the event also when failing.
  Result<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    if (failing_) return Err(std::string("no window"));
    return Ok();
  }

  // Every event so far, oldest first.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of the events named `event`, oldest first.
  std::vector<std::string> payloads(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }
  // Every event as "name payload", oldest first.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(events_.size());
    for (const auto& [name, payload] : events_) out.push_back(name + " " + payload);
    return out;
  }
  // Every event so far; the next call starts from none.
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // From now on (or again not) emit answers "no window".
  void fail(bool failing = true) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  bool failing_ = false;
};

}  // namespace dl::test
