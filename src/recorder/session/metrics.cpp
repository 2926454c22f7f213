#include "recorder/session/metrics.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/app_info.hpp"
#include "base/ascii.hpp"
#include "log/log.hpp"

namespace dl::recorder {
namespace {

template <typename T>
void replace_locked(runtime::PoisonableMutex<T>& cell, T value) {
  auto guard = cell.lock();
  if (!guard) return;
  **guard = std::move(value);
}

std::string copy_label(runtime::PoisonableMutex<std::string>& cell, std::string_view fallback) {
  auto guard = cell.lock();
  if (!guard) return std::string(fallback);
  return **guard;
}

double monotonic_secs() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// User plus system time of this process in 100-ns units; 0 when unreadable.
std::int64_t process_cpu_100ns() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto to_100ns = [](const timeval& tv) {
    return static_cast<std::int64_t>(tv.tv_sec) * 10'000'000 +
           static_cast<std::int64_t>(tv.tv_usec) * 10;
  };
  return to_100ns(usage.ru_utime) + to_100ns(usage.ru_stime);
}

}  // namespace

std::shared_ptr<RecorderMetrics> new_recorder_metrics(std::uint32_t target_fps,
                                                      std::string encoder_label) {
  return std::make_shared<RecorderMetrics>(target_fps, std::move(encoder_label));
}

void set_metrics_encoder(RecorderMetrics& metrics, std::string label) {
  replace_locked(metrics.encoder_label, std::move(label));
}

void set_metrics_path(RecorderMetrics& metrics, std::string label) {
  replace_locked(metrics.path_label, std::move(label));
}

void set_metrics_frame_size(RecorderMetrics& metrics, std::uint32_t width, std::uint32_t height) {
  replace_locked(metrics.frame_size, FrameSize{width, height});
}

void note_metrics_step(RecorderMetrics& metrics, std::uint64_t us) {
  metrics.step_us_sum.fetch_add(us, std::memory_order_relaxed);
  metrics.step_count.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t seen = metrics.step_us_max.load(std::memory_order_relaxed);
  while (us > seen &&
         !metrics.step_us_max.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
  }
}

void note_first_frame(RecorderMetrics& metrics, std::int64_t epoch_ms) {
  std::int64_t none = 0;
  metrics.first_frame_epoch_ms.compare_exchange_strong(none, epoch_ms, std::memory_order_relaxed);
}

runtime::Thread spawn_metrics_sampler(std::shared_ptr<RecorderMetrics> metrics,
                                      std::shared_ptr<std::atomic<bool>> stop) {
  auto thread = runtime::spawn_thread({.name = "recorder-metrics"},
                                      [metrics, stop] { metrics_sampler_loop(*metrics, *stop); });
  if (!thread) throw std::runtime_error("spawn metrics sampler");
  return std::move(*thread);
}

std::string next_metrics_line(MetricsSamplerState& state, RecorderMetrics& metrics, double now_secs,
                              std::int64_t cpu_100ns,
                              const platform::display::GpuUsageSample& gpu) {
  double secs = now_secs - state.prev_sample_secs;
  std::uint64_t frames = metrics.frames_encoded.load(std::memory_order_relaxed);
  std::uint64_t errors = metrics.encode_errors.load(std::memory_order_relaxed);
  std::uint64_t frame_delta = frames > state.prev_frames ? frames - state.prev_frames : 0;
  double fps = secs > 0 ? static_cast<double>(frame_delta) / secs : 0.0;
  std::uint64_t verr = errors > state.prev_errors ? errors - state.prev_errors : 0;

  std::uint64_t sum = metrics.step_us_sum.exchange(0, std::memory_order_relaxed);
  std::uint64_t count = metrics.step_count.exchange(0, std::memory_order_relaxed);
  std::uint64_t cb_max = metrics.step_us_max.exchange(0, std::memory_order_relaxed);
  std::uint64_t cb_avg = count == 0 ? 0 : sum / count;

  double cpu = 0.0;
  if (state.prev_cpu_100ns) {
    std::int64_t used = cpu_100ns - *state.prev_cpu_100ns;
    if (used < 0) used = 0;
    double elapsed_100ns = (now_secs - state.prev_cpu_secs) * 1e7;
    if (state.processors > 0 && elapsed_100ns > 0) {
      cpu = static_cast<double>(used) / (elapsed_100ns * state.processors) * 100.0;
    }
  }
  state.prev_cpu_100ns = cpu_100ns;
  state.prev_cpu_secs = now_secs;

  std::string path = copy_label(metrics.path_label, "?");
  std::string encoder = copy_label(metrics.encoder_label, "?");
  state.prev_frames = frames;
  state.prev_errors = errors;
  state.prev_sample_secs = now_secs;
  return fmt::format(
      "metrics: path={} enc={} fps={:.1f}/{} cpu={:.1f}% gpu_3d={} gpu_enc={} gpu_copy={} "
      "vram={} cb_avg={}us cb_max={}us verr={}",
      path, encoder, fps, metrics.target_fps, cpu, gpu.load.gpu_3d, gpu.load.gpu_enc,
      gpu.load.gpu_copy, gpu.vram, cb_avg, cb_max, verr);
}

void log_gpu_dump(const platform::display::GpuEngineDump& dump) {
  for (const auto& [name, load] : dump) {
    DL_INFO("dusklanterns::recorder::metrics::gpu", "metrics gpu-dump: {} = {:.2f}", name, load);
  }
}

void metrics_sampler_loop(RecorderMetrics& metrics, const std::atomic<bool>& stop) {
  MetricsSamplerState state;
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  state.processors = online > 0 ? static_cast<unsigned>(online) : 1;
  state.prev_sample_secs = monotonic_secs();
  platform::display::GpuUsageSampler gpu({}, monotonic_ns());
  for (;;) {
    for (int wait_idx = 0; wait_idx < 20; ++wait_idx) {
      if (stop.load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (stop.load(std::memory_order_acquire)) return;
    const platform::display::GpuUsageSample figures = gpu.sample(monotonic_ns());
    log_gpu_dump(figures.dump);
    std::string line =
        next_metrics_line(state, metrics, monotonic_secs(), process_cpu_100ns(), figures);
    DL_INFO("diag", "{}", line);
  }
}

records::RecordingTech snapshot_recording_tech(RecorderMetrics& metrics, std::string quality,
                                               bool vfr) {
  records::TechMetrics seen;
  seen.fps = metrics.target_fps;
  {
    auto guard = metrics.encoder_label.lock();
    if (guard) {
      std::string_view label = **guard;
      seen.encoder = trim_ascii(label.substr(0, label.find("→")));
    }
  }
  seen.path_label = copy_label(metrics.path_label, "");
  {
    auto guard = metrics.frame_size.lock();
    if (guard) {
      seen.width = (*guard)->width;
      seen.height = (*guard)->height;
    }
  }
  seen.first_frame_epoch_ms = metrics.first_frame_epoch_ms.load(std::memory_order_relaxed);
  return records::build_recording_tech(seen, std::move(quality), vfr, std::string(kAppVersion));
}

}  // namespace dl::recorder
