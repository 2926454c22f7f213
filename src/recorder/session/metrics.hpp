// The shared metrics of one recording session: labels, counters and step
// timings filled by the recording path, read by the sampler thread
// "recorder-metrics" (one line every 2 s to the log target "diag") and, at the
// end, by snapshot_recording_tech for the recording's technical record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/display/display.hpp"
#include "records/pull.hpp"
#include "runtime/sync.hpp"
#include "runtime/thread.hpp"

namespace dl::recorder {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct RecorderMetrics {
  explicit RecorderMetrics(std::uint32_t fps, std::string encoder)
      : encoder_label(std::move(encoder)), target_fps(fps) {}

  runtime::PoisonableMutex<std::string> encoder_label;
  runtime::PoisonableMutex<std::string> path_label{std::string("init")};
  std::atomic<std::uint64_t> frames_encoded{0};
  std::atomic<std::uint64_t> encode_errors{0};
  std::atomic<std::int64_t> first_frame_epoch_ms{0};  // UTC ms; 0: none yet
  // Reset by every sample.
  std::atomic<std::uint64_t> step_us_sum{0};
  std::atomic<std::uint64_t> step_us_max{0};
  std::atomic<std::uint64_t> step_count{0};
  // Tick statistics of a paced encode thread.
  std::atomic<std::uint64_t> on_time_ticks{0};
  std::atomic<std::uint64_t> late_ticks{0};
  std::atomic<std::uint64_t> lost_frame_ticks{0};
  std::atomic<std::uint64_t> worst_gap_us{0};
  std::atomic<std::int64_t> last_output_tick{-1};
  std::atomic<std::uint64_t> encoder_wait_us{0};
  const std::uint32_t target_fps;
  runtime::PoisonableMutex<FrameSize> frame_size;
};

// Labels, counters and size as at the start of a session: path "init", size 0×0.
std::shared_ptr<RecorderMetrics> new_recorder_metrics(std::uint32_t target_fps,
                                                      std::string encoder_label);

// Replace the value under its lock; a poisoned lock leaves it unchanged.
void set_metrics_encoder(RecorderMetrics& metrics, std::string label);
void set_metrics_path(RecorderMetrics& metrics, std::string label);
void set_metrics_frame_size(RecorderMetrics& metrics, std::uint32_t width, std::uint32_t height);

// One finished step of `us` microseconds: adds to the sum and count, raises the maximum.
void note_metrics_step(RecorderMetrics& metrics, std::uint64_t us);
// Sets the first-frame time to `epoch_ms` when none is set yet.
void note_first_frame(RecorderMetrics& metrics, std::int64_t epoch_ms);

// Starts the thread "recorder-metrics" running metrics_sampler_loop; the caller
// sets `stop` when the session ends and joins the thread. Panics with "spawn
// metrics sampler" when the thread cannot start.
runtime::Thread spawn_metrics_sampler(std::shared_ptr<RecorderMetrics> metrics,
                                      std::shared_ptr<std::atomic<bool>> stop);

// Every 2 s (checking `stop` every 100 ms) logs one metrics line at INFO to the
// target "diag"; returns, without a further line, once `stop` is seen.
void metrics_sampler_loop(RecorderMetrics& metrics, const std::atomic<bool>& stop);

// What the sampler remembers between lines.
struct MetricsSamplerState {
  unsigned processors = 1;
  double prev_sample_secs = 0;  // monotonic seconds of the previous sample
  std::uint64_t prev_frames = 0;
  std::uint64_t prev_errors = 0;
  std::optional<std::int64_t> prev_cpu_100ns;  // none before the first line
  double prev_cpu_secs = 0;
};

// The line for a sample taken at monotonic `now_secs` with the process's CPU
// time `cpu_100ns` (100-ns units) and the GPU figures `gpu` (engine load and
// video memory; "n/a" unless given); takes and resets the step counters and
// moves `state` on.
std::string next_metrics_line(MetricsSamplerState& state, RecorderMetrics& metrics, double now_secs,
                              std::int64_t cpu_100ns,
                              const platform::display::GpuUsageSample& gpu = {});

// The first GPU sample's engines, one INFO line each on the target
// "dusklanterns::recorder::metrics::gpu": "metrics gpu-dump: {name} = {load}"
// with the load in percent to two decimals.
void log_gpu_dump(const platform::display::GpuEngineDump& dump);

// The technical record: the encoder label cut before its first "→" and
// trimmed, the path label, fps, frame size, the caller's quality and vfr, the
// build's version and the first-frame time when set. Poisoned labels read empty.
records::RecordingTech snapshot_recording_tech(RecorderMetrics& metrics, std::string quality,
                                               bool vfr);

}  // namespace dl::recorder
