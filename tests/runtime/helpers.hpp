// Helpers shared by the runtime tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/panic.hpp"
#include "runtime/runtime.hpp"

namespace dl::runtime::testing {

// Starts `task` on `runtime`; the future gets its value (or what it threw).
template <typename T>
std::future<T> start(Runtime& runtime, Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  auto body = [](Task<T> inner, std::shared_ptr<std::promise<T>> out) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        out->set_value();
      } else {
        out->set_value(co_await std::move(inner));
      }
    } catch (...) {
      out->set_exception(std::current_exception());
    }
  };
  boost::asio::co_spawn(runtime.executor(), body(std::move(task), promise), boost::asio::detached);
  return future;
}

// Collects the panics reported while it lives, instead of writing them out.
struct ReportedPanic {
  std::string thread;
  std::string message;
};

class PanicRecorder {
 public:
  PanicRecorder() : previous_(dl::log::take_panic_hook()) {
    dl::log::set_panic_hook([this](const dl::log::PanicInfo& info) {
      std::lock_guard lock(mutex_);
      panics_.push_back({dl::log::thread_name(), dl::log::panic_message(info)});
      reported_.notify_all();
    });
  }
  ~PanicRecorder() { dl::log::set_panic_hook(std::move(previous_)); }

  std::vector<ReportedPanic> panics() const {
    std::lock_guard lock(mutex_);
    return panics_;
  }

  // The panics once at least `count` were reported (or after a generous real
  // limit, so that a missing report fails instead of hanging).
  std::vector<ReportedPanic> wait_for(std::size_t count) const {
    std::unique_lock lock(mutex_);
    reported_.wait_for(lock, std::chrono::seconds(60), [&] { return panics_.size() >= count; });
    return panics_;
  }

 private:
  dl::log::PanicHook previous_;
  mutable std::mutex mutex_;
  mutable std::condition_variable reported_;
  std::vector<ReportedPanic> panics_;  // guarded by mutex_
};

}  // namespace dl::runtime::testing
