// Internal to the capture layer: the thread, stop flag, sink mutex and result
// shared by every capture session implementation.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/capture/capture.hpp"
#include "runtime/thread.hpp"

namespace dl::platform::capture::detail {

// The tick after `deadline`, for a frame whose delivery ended at `now`. When
// that tick has passed already (a slow read or sink, a stalled thread) the
// missed ticks are skipped rather than delivered in a burst: the next frame
// comes at once, for the last tick that has passed, and the ones after it
// stay on the ticks' grid, so that one late frame does not make every later
// one late as well.
inline runtime::SteadyTime next_deadline(runtime::SteadyTime deadline,
                                         std::chrono::nanoseconds interval,
                                         runtime::SteadyTime now) {
  deadline += interval;
  if (deadline > now) return deadline;
  return deadline + (now - deadline) / interval * interval;
}

// Installs, once per process, the Xlib error handler that records errors per
// thread instead of ending the process (Xlib's default).
void install_x11_error_handler();

class ThreadedSession : public CaptureSession {
 public:
  ThreadedSession(std::shared_ptr<CaptureSink> sink, runtime::Clock& clock);
  ~ThreadedSession() override;

  bool finished() const override { return finished_.load(std::memory_order_acquire); }
  Result<void, CaptureError> stop() override;
  std::mutex& sink_mutex() override { return sink_mutex_; }

  // Starts the capture thread running run(). Error: the thread could not be
  // created.
  Result<void, CaptureError> launch();

 protected:
  // The capture loop; returns when stopping() or when the capture ends by
  // itself. Its result becomes the session's.
  virtual Result<void, CaptureError> run() = 0;

  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  // Waits on the clock until `deadline`; false when stop() came first.
  // Notes when the wait ended (woke()).
  bool wait_until(runtime::SteadyTime deadline);
  runtime::SteadyTime woke() const { return woke_; }
  // Hands one frame to the sink under the sink mutex. False when the capture
  // must end: the sink failed (the error is kept for the result) or halted.
  bool deliver(const CapturedFrame& frame);
  // Runs the sink's on_closed under the sink mutex.
  void closed();
  // The result for a loop that ended: the pending sink error, if any.
  Result<void, CaptureError> outcome() const;

  runtime::Clock& clock_;

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::mutex sink_mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::optional<CaptureError> sink_error_;  // written by the capture thread only
  runtime::SteadyTime woke_{};              // capture thread only

  // Shared with clock timers, which may still run after a wait gave up.
  struct Wake {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t due = 0;  // the latest wait generation whose deadline came
    bool stopped = false;
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::uint64_t generation_ = 0;  // capture thread only

  std::mutex join_mutex_;
  runtime::Thread thread_;                            // guarded by join_mutex_
  std::optional<Result<void, CaptureError>> result_;  // set by the thread
  std::optional<Result<void, CaptureError>> final_;   // guarded by join_mutex_
};

}  // namespace dl::platform::capture::detail
