#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <variant>

#include "log/log.hpp"
#include "recorder/session/frame_account.hpp"
#include "recorder/session/record_cpu.hpp"

namespace dl::recorder {

namespace {
constexpr const char* kTarget = "dusklanterns::recorder::record_cpu";
constexpr std::uint64_t kMaxQueuedFrames = 8;

std::uint32_t scaled_side(std::uint32_t side, double scale) {
  double value = std::round(static_cast<double>(side) * scale);
  std::uint32_t out = 0;
  if (std::isnan(value) || value <= 0) {
    out = 0;
  } else if (value >= 4'294'967'295.0) {
    out = std::numeric_limits<std::uint32_t>::max();
  } else {
    out = static_cast<std::uint32_t>(value);
  }
  if (out < 3) out = 2;
  return out & ~1u;
}

}  // namespace

EncodeSize cpu_encode_size(std::uint32_t w, std::uint32_t h, std::uint32_t out_w,
                           std::uint32_t out_h) {
  double width_ratio = static_cast<double>(out_w) / static_cast<double>(w);
  double height_ratio = static_cast<double>(out_h) / static_cast<double>(h);
  double scale = std::isnan(width_ratio) ? height_ratio : std::min(width_ratio, height_ratio);
  if (std::isnan(height_ratio)) scale = width_ratio;
  scale = std::min(scale, 1.0);
  return EncodeSize{scaled_side(w, scale), scaled_side(h, scale)};
}

FramePacer::FramePacer(std::uint32_t fps) noexcept : fps_(std::max<std::uint32_t>(fps, 1)) {}

std::optional<std::uint64_t> FramePacer::slot_of(std::int64_t time) const noexcept {
  // In 1/10,000,000ths of an interval since the first frame.
  const auto scaled = static_cast<std::uint64_t>(std::max<std::int64_t>(time - *origin_, 0)) * fps_;
  // Up to one interval early for the next one free, never for a later one.
  if (scaled <= (next_ - 1) * 10'000'000) return std::nullopt;
  return std::max(next_, scaled / 10'000'000);
}

std::optional<std::uint64_t> FramePacer::take(std::int64_t time) noexcept {
  if (!origin_) {
    origin_ = time;
    last_ = 0;
    next_ = step_;
    return 0;
  }
  const auto slot = slot_of(time);
  if (!slot) return std::nullopt;
  const std::uint64_t missing = *slot - last_ - 1;
  last_ = *slot;
  next_ = *slot + step_;
  return missing;
}

std::uint64_t FramePacer::missing_at(std::int64_t time) const noexcept {
  if (!origin_) return 0;
  // The intervals before the one `time` rounds to, after the last frame's.
  const auto scaled = static_cast<std::uint64_t>(std::max<std::int64_t>(time - *origin_, 0)) * fps_;
  const std::uint64_t slot = (scaled + 5'000'000) / 10'000'000;
  return slot > last_ + 1 ? slot - last_ - 1 : 0;
}

void FramePacer::set_step(std::uint32_t step) noexcept {
  step_ = std::max<std::uint32_t>(step, 1);
  if (origin_) next_ = last_ + step_;
}

// --- Capture ---

CpuCaptureSink::CpuCaptureSink(CpuPacketSender sender, runtime::SteadyTime start,
                               std::shared_ptr<std::atomic<bool>> recording_stop,
                               std::shared_ptr<CpuFrameCounters> counters, std::uint32_t fps,
                               runtime::Clock& clock, AppHandle* app,
                               std::shared_ptr<std::atomic<bool>> session_over)
    : sender_(std::move(sender)),
      start_(start),
      pacer_(fps),
      recording_stop_(std::move(recording_stop)),
      session_over_(std::move(session_over)),
      counters_(std::move(counters)),
      fps_(std::max<std::uint32_t>(fps, 1)),
      pace_fps_(fps_),
      clock_(clock),
      app_(app),
      behind_(fps_) {}

Result<void, platform::capture::CaptureError> CpuCaptureSink::on_frame(
    const platform::capture::CapturedFrame& frame, platform::capture::CaptureControl& control) {
  // The frame's own capture time where the source stamps it on this clock
  // (a read that took longer does not make the next frame look too soon),
  // else the arrival.
  runtime::SteadyTime now = clock_.now();
  if (frame.time >= start_ && frame.time <= now) now = frame.time;
  if (recording_stop_->load(std::memory_order_acquire) ||
      (session_over_ && session_over_->load(std::memory_order_acquire))) {
    if (!ended_) ended_ = now;
    control.halt();
    return Ok();
  }
  const std::int64_t time =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count() / 100;
  const std::optional<std::uint64_t> missing = pacer_.take(time);
  if (!missing) {
    ++ignored_since_accepted_;
    return Ok();
  }
  count_gap(*missing);
  if (counters_->queued_frames.load(std::memory_order_acquire) >= kMaxQueuedFrames) {
    const std::uint64_t dropped =
        counters_->dropped_frames.fetch_add(1, std::memory_order_relaxed) + 1;
    // Drops are counted per second of the recording; two full seconds in a
    // row mean the encoder cannot keep up, one alone may be a stall.
    const bool persistent =
        behind_.note_loss(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
    if (!behind_reported_ && fps_ == 1) {
      // Nothing to halve: the first drop is said as it is.
      behind_reported_ = true;
      report_encoder_behind(kTarget, dropped, app_);
    } else if (!behind_reported_ && persistent) {
      // One file at one size: only the frame rate can give way.
      behind_reported_ = true;
      pace_fps_ = std::max<std::uint32_t>(fps_ / 2, 1);
      pacer_.set_step(2);
      report_encoder_rate_lowered(kTarget, dropped, pace_fps_, app_);
    }
    return Ok();
  }

  std::size_t bpp = frame.format == platform::capture::PixelFormat::Rgba16F ? 8 : 4;
  std::size_t row_bytes = static_cast<std::size_t>(frame.width) * bpp;
  CpuVideoFrame packet;
  packet.width = frame.width;
  packet.height = frame.height;
  if (frame.row_pitch == row_bytes) {
    packet.pixels.assign(frame.data, frame.data + row_bytes * frame.height);
  } else {
    packet.pixels.resize(row_bytes * frame.height);
    for (std::uint32_t row = 0; row < frame.height; ++row) {
      std::memcpy(packet.pixels.data() + row * row_bytes, frame.data + row * frame.row_pitch,
                  row_bytes);
    }
  }
  packet.time = time;
  packet.duration = 10'000'000 / pace_fps_;

  counters_->queued_frames.fetch_add(1, std::memory_order_acq_rel);
  if (!sender_.send(std::move(packet))) {
    counters_->queued_frames.fetch_sub(1, std::memory_order_acq_rel);
    counters_->dropped_frames.fetch_add(1, std::memory_order_relaxed);
  }
  return Ok();
}

void CpuCaptureSink::on_closed() {
  if (!ended_) ended_ = clock_.now();
}

void CpuCaptureSink::count_trailing_gap(runtime::SteadyTime at) {
  if (ended_) at = std::min(at, *ended_);
  // As for a frame at the end, which itself is not the recording's.
  count_gap(
      pacer_.missing_at(std::chrono::duration_cast<std::chrono::nanoseconds>(at - start_).count() /
                        100));
}

void CpuCaptureSink::count_gap(std::uint64_t missing) {
  // The intervals a lower rate leaves out, and those in which a frame was
  // turned away, are paced out; the rest the capture missed.
  const std::uint64_t paced =
      std::min(missing, ignored_since_accepted_ + (pacer_.step() - 1));
  if (paced > 0) counters_->paced_out.fetch_add(paced, std::memory_order_relaxed);
  if (missing > paced) {
    counters_->capture_missed.fetch_add(missing - paced, std::memory_order_relaxed);
  }
  ignored_since_accepted_ = 0;
}

void CpuCaptureSink::release_sender() { sender_.reset(); }

void run_cpu_capture_thread(CpuPacketSender sender, runtime::SteadyTime start,
                            std::shared_ptr<std::atomic<bool>> recording_stop,
                            std::shared_ptr<CpuFrameCounters> counters, std::uint32_t fps,
                            CpuCaptureSetup setup,
                            std::shared_ptr<std::atomic<bool>> session_over) {
  runtime::Clock& clock = setup.clock != nullptr ? *setup.clock : runtime::system_clock();
  std::uint32_t rate = std::max<std::uint32_t>(fps, 1);
  if (setup.display_hdr && setup.display_hdr()) {
    DL_WARN(kTarget,
            "capture: display is HDR but this is the CPU path — recording will be over-bright. Use "
            "the GPU path or turn HDR off while recording.");
  }
  platform::capture::CaptureRequest request;
  request.target = setup.target;
  request.min_update_interval = std::chrono::milliseconds(1000 / rate);
  request.format = platform::capture::PixelFormat::Bgra8;
  auto sink =
      std::make_shared<CpuCaptureSink>(std::move(sender), start, recording_stop,
                                       std::move(counters), rate, clock, setup.app, session_over);

  if (!setup.source) {  // nothing to capture: the session will see no frames
    sink->release_sender();
    return;
  }
  auto session = setup.source->start(request, sink);
  if (!session) {
    DL_WARN(kTarget, "cpu capture failed to start: {}", session.error().text());
    sink->release_sender();
    return;
  }
  auto over = [&] {
    return recording_stop->load(std::memory_order_acquire) ||
           (session_over && session_over->load(std::memory_order_acquire));
  };
  // Polled at less than a frame interval: the end time closes the account.
  while (!over() && !(*session)->finished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const runtime::SteadyTime ended = clock.now();
  (void)(*session)->stop();
  session->reset();
  sink->count_trailing_gap(ended);
  // The last capture-side sender goes last: the session may return as soon as
  // the channel ends.
  sink->release_sender();
}

}  // namespace dl::recorder
