// A capture source that burns its frame counter into the picture (16 bits as
// columns of black and white), paced on a clock, and a ticker that moves a
// VirtualClock on whenever the threads that wait on it are all waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/capture/capture.hpp"
#include "runtime/clock.hpp"

namespace dl::recorder::test {

inline constexpr std::uint32_t kCounterBits = 16;

// The counter drawn into a BGRA picture of w × h.
inline void draw_counter(std::vector<std::uint8_t>& pixels, std::uint32_t w, std::uint32_t h,
                         std::uint64_t counter) {
  pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t x = 0; x < w; ++x) {
    const std::uint32_t bit = x * kCounterBits / w;
    const std::uint8_t level = ((counter >> bit) & 1) ? 255 : 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = p[1] = p[2] = level;
      p[3] = 255;
    }
  }
}

// The counter read back from a decoded grey picture.
inline std::uint64_t read_counter(const std::vector<std::uint8_t>& grey, std::uint32_t w,
                                  std::uint32_t h) {
  std::uint64_t counter = 0;
  for (std::uint32_t bit = 0; bit < kCounterBits; ++bit) {
    const std::uint32_t x = (2 * bit + 1) * w / (2 * kCounterBits);
    if (grey[static_cast<std::size_t>(h / 2) * w + x] > 128) counter |= std::uint64_t{1} << bit;
  }
  return counter;
}

struct CounterOptions {
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  // The frames after the first come this much later (a phase against ticks
  // that started at the first).
  std::chrono::nanoseconds offset{0};
  // The "game window" closes after this many frames.
  std::optional<std::uint64_t> close_after;
  // Frames [resize_from, resize_from + resize_frames) come at twice the width.
  std::uint64_t resize_from = 0;
  std::uint64_t resize_frames = 0;
  // Frames for which this holds are not delivered (their time passes all
  // the same).
  std::function<bool(std::uint64_t counter)> skip;
  // Runs on the capture thread when each frame falls due, delivered or not.
  std::function<void(std::uint64_t counter)> due;
  runtime::Clock* clock = nullptr;
};

class CounterSource final : public platform::capture::CaptureSource {
 public:
  explicit CounterSource(CounterOptions options) : options_(options) {}

  // Frames delivered so far, over every session.
  std::uint64_t delivered() const { return delivered_.load(); }

  Result<std::unique_ptr<platform::capture::CaptureSession>, platform::capture::CaptureError> start(
      const platform::capture::CaptureRequest&,
      std::shared_ptr<platform::capture::CaptureSink> sink) override {
    return std::unique_ptr<platform::capture::CaptureSession>(
        std::make_unique<Session>(*this, std::move(sink)));
  }

 private:
  class Session final : public platform::capture::CaptureSession {
   public:
    Session(CounterSource& source, std::shared_ptr<platform::capture::CaptureSink> sink)
        : source_(source), sink_(std::move(sink)) {
      thread_ = std::thread([this] { run(); });
    }
    ~Session() override { (void)stop(); }
    bool finished() const override { return finished_.load(); }
    Result<void, platform::capture::CaptureError> stop() override {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
      sink_.reset();
      return Ok();
    }
    std::mutex& sink_mutex() override { return mutex_; }

   private:
    void run() {
      runtime::Clock& clock = *source_.options_.clock;
      std::vector<std::uint8_t> pixels;
      runtime::SteadyTime deadline = clock.now();
      for (std::uint64_t counter = 0; !stop_; ++counter) {
        if (clock.now() < deadline) clock.block_until(deadline);
        if (stop_) break;
        if (source_.options_.close_after && counter >= *source_.options_.close_after) {
          std::lock_guard lock(mutex_);
          sink_->on_closed();
          break;
        }
        const CounterOptions& options = source_.options_;
        if (options.due) options.due(counter);
        if (options.skip && options.skip(counter)) {
          deadline += options.interval;
          continue;
        }
        const bool resized =
            counter >= options.resize_from && counter < options.resize_from + options.resize_frames;
        const std::uint32_t width = resized ? options.width * 2 : options.width;
        draw_counter(pixels, width, options.height, counter);
        platform::capture::CapturedFrame frame{
            pixels.data(), width, options.height, width * 4, platform::capture::PixelFormat::Bgra8,
            clock.now()};
        platform::capture::CaptureControl control;
        {
          std::lock_guard lock(mutex_);
          (void)sink_->on_frame(frame, control);
        }
        source_.delivered_.fetch_add(1);
        if (control.halted()) break;
        deadline += source_.options_.interval;
        if (counter == 0) deadline += options.offset;
      }
      finished_ = true;
    }

    CounterSource& source_;
    std::shared_ptr<platform::capture::CaptureSink> sink_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
  };

  CounterOptions options_;
  std::atomic<std::uint64_t> delivered_{0};
};

// Moves `clock` on by `step` whenever `waiters` threads wait on it (or after
// up to 1 s of real time when fewer do, so that a thread slowed down by a
// loaded machine is waited for and one that ended does not hold the clock).
class Ticker {
 public:
  Ticker(runtime::VirtualClock& clock, std::chrono::nanoseconds step, std::size_t waiters)
      : clock_(clock), step_(step), waiters_(waiters) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (int slice = 0; (slice < 10 || patient_) && !stop_; ++slice) {
          if (clock_.wait_for_timers(waiters_.load(), std::chrono::milliseconds(100))) break;
        }
        if (stop_) break;
        clock_.advance(step_.load());
      }
    });
  }
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }
  void set_waiters(std::size_t waiters) { waiters_ = waiters; }
  void set_step(std::chrono::nanoseconds step) { step_ = step; }
  // While patient, the clock moves only once all `waiters` wait, however
  // long a loaded machine keeps one of them: no tick goes without its frame.
  void set_patient(bool patient) { patient_ = patient; }

 private:
  runtime::VirtualClock& clock_;
  std::atomic<std::chrono::nanoseconds> step_;
  std::atomic<std::size_t> waiters_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> patient_{false};
  std::thread thread_;
};

}  // namespace dl::recorder::test
