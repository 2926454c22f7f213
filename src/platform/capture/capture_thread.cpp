#include "platform/capture/detail/capture_thread.hpp"

#include <fmt/format.h>

namespace dl::platform::capture {

std::size_t bytes_per_pixel(PixelFormat format) noexcept {
  return format == PixelFormat::Rgba16F ? 8 : 4;
}

namespace detail {

ThreadedSession::ThreadedSession(std::shared_ptr<CaptureSink> sink, runtime::Clock& clock)
    : clock_(clock), sink_(std::move(sink)) {}

ThreadedSession::~ThreadedSession() {
  // Subclasses stop the thread in their own destructors (run() uses their
  // members); this only covers a session that never launched or ended.
  stop().ignore();
}

Result<void, CaptureError> ThreadedSession::launch() {
  auto thread = runtime::spawn_thread({.name = "dl-capture"}, [this] {
    Result<void, CaptureError> result = Ok();
    try {
      result = run();
    } catch (...) {
      finished_.store(true, std::memory_order_release);
      throw;  // the thread root reports the panic; stop() sees the join failure
    }
    result_ = std::move(result);
    finished_.store(true, std::memory_order_release);
  });
  if (!thread) return Err(CaptureError{thread.error().text()});
  std::lock_guard lock(join_mutex_);
  thread_ = std::move(*thread);
  return Ok();
}

Result<void, CaptureError> ThreadedSession::stop() {
  stop_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(wake_->mutex);
    wake_->stopped = true;
  }
  wake_->changed.notify_all();
  std::lock_guard lock(join_mutex_);
  if (final_) return *final_;
  if (!thread_.joinable()) return Ok();
  auto joined = thread_.join();
  if (!joined) {
    final_ = Err(CaptureError{"Failed to join thread"});
  } else {
    final_ = result_ ? *result_ : Result<void, CaptureError>(Ok());
  }
  return *final_;
}

bool ThreadedSession::wait_until(runtime::SteadyTime deadline) {
  if (stopping()) return false;
  woke_ = clock_.now();
  if (woke_ >= deadline) return true;
  if (&clock_ == &runtime::system_clock()) {
    // The real clock's deadline is kept by this thread's own timed wait: no
    // hop through the timer thread, which every timer of the process shares,
    // between the deadline and the next frame.
    std::unique_lock lock(wake_->mutex);
    wake_->changed.wait_until(lock, deadline, [&] { return wake_->stopped; });
    lock.unlock();
    woke_ = clock_.now();
    return !stopping();
  }
  const std::uint64_t generation = ++generation_;
  std::shared_ptr<Wake> wake = wake_;
  runtime::TimerId timer = clock_.schedule(deadline, [wake, generation] {
    {
      std::lock_guard lock(wake->mutex);
      wake->due = std::max(wake->due, generation);
    }
    wake->changed.notify_all();
  });
  std::unique_lock lock(wake->mutex);
  wake->changed.wait(lock, [&] { return wake->stopped || wake->due >= generation; });
  const bool due = wake->due >= generation;
  lock.unlock();
  if (!due) clock_.cancel(timer);
  woke_ = clock_.now();
  return due && !stopping();
}

bool ThreadedSession::deliver(const CapturedFrame& frame) {
  if (stopping()) return false;
  CaptureControl control;
  Result<void, CaptureError> handled = Ok();
  {
    std::lock_guard lock(sink_mutex_);
    handled = sink_->on_frame(frame, control);
  }
  if (!handled) {
    sink_error_ = handled.error();
    return false;
  }
  return !control.halted();
}

void ThreadedSession::closed() {
  std::lock_guard lock(sink_mutex_);
  sink_->on_closed();
}

Result<void, CaptureError> ThreadedSession::outcome() const {
  if (sink_error_) return Err(CaptureError{"Frame handler error: " + sink_error_->message});
  return Ok();
}

}  // namespace detail
}  // namespace dl::platform::capture
