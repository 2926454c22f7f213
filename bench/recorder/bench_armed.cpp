// The armed hardware session: a 1920×1080 (and 1280×720) 30 fps synthetic source kept
// encoding into the pre-roll ring (10 s lead-in) for 60 s, then one 5 s
// recording opened at the lead-in and stopped. Reports the process CPU time
// per second of the session; from the recording's summary line, for the
// whole file (lead-in included), the frames written against the frames
// expected (goal: all) and the missing ones by reason (paced out, missed by
// the capture, dropped in the mailbox, write errors); the ticks with a lost
// frame over the whole session, which holds the file (goal: none); and the
// recording's frame rate (30, or the lower one it went on at when it could
// not keep up), for each composition route and encoder:
//
//   BM_Armed/shader/libx264   OpenGL ES shaders (llvmpipe here) + libx264
//   BM_Armed/cpu/libx264      the CPU compositor + libx264
//   BM_Armed/shader/hardware  shaders + the first hardware encoder that opens
//                             (skipped where none does)
//
// Beside them BM_CpuRecording of bench_record (1280×720) is the CPU path's figure.
// Run by hand: taskset -c 0,1 bench_armed
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "recorder/session/record_gpu.hpp"
#include "session_lines.hpp"

namespace {

namespace capture = dl::platform::capture;
namespace enc = dl::platform::encoder;

void run_armed(benchmark::State& state, dl::recorder::ComposeRoute route, bool hardware) {
  const int seconds = static_cast<int>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const std::uint32_t width = height * 16 / 9;
  auto lines = dl::bench::gpu_session_lines();
  dl::bench::LastLines* seen = lines.get();
  dl::log::ScopedSubscriber scoped(std::move(lines));
  char name[] = "/tmp/dl_bench_armed_XXXXXX";
  const std::filesystem::path dir = mkdtemp(name);

  std::vector<dl::recorder::VideoEncoderCandidate> encoders;
  if (hardware) {
    for (auto& option : enc::hardware_video_encoders(enc::Codec::H264)) {
      encoders.push_back({option.name, std::move(option.open)});
    }
    if (encoders.empty()) {
      state.SkipWithError("no hardware encoder on this machine");
      return;
    }
  } else {
    encoders = {{"libx264", [](const enc::VideoSettings& settings) {
                   return enc::libav_factory().open_video(settings);
                 }}};
  }

  for (auto _ : state) {
    capture::SyntheticOptions options;
    options.width = width;
    options.height = height;
    options.frame_interval = std::chrono::nanoseconds(1'000'000'000 / 30);
    dl::recorder::GpuSessionEnv env;
    env.source = std::shared_ptr<capture::CaptureSource>(capture::make_synthetic_capture(options));
    env.compose = route;
    env.encoders = [encoders](enc::Codec) { return encoders; };
    dl::config::RecorderConfig settings;
    settings.fps = 30;
    settings.output_width = width;
    settings.output_height = height;
    settings.quality = "high";

    const double cpu_before = dl::bench::process_cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    auto session = dl::recorder::spawn_gpu_capture(settings, 10, env);
    if (!session) {
      state.SkipWithError(session.error().text().c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto started = dl::recorder::request_start_recording(**session, dir, 10);
    bool recorded = false;
    if (started && started->wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      auto reply = started->get();
      recorded = static_cast<bool>(reply);
      std::this_thread::sleep_for(std::chrono::seconds(5));
      auto stopped = dl::recorder::request_stop_recording(**session);
      if (stopped) (void)stopped->wait_for(std::chrono::seconds(120));
    }
    dl::recorder::await_capture_session_end(std::move(*session));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double cpu = dl::bench::process_cpu_seconds() - cpu_before;

    const dl::bench::CadenceCounts ticks = dl::bench::cadence_counts(seen->line(0));
    const dl::bench::FrameCounts file = dl::bench::frame_counts(seen->line(2));
    state.counters["cpu_per_s"] = cpu / wall;
    state.counters["fps"] = dl::bench::lowered_fps(seen->line(1), settings.fps);
    state.counters["frames_written"] = file.frames;
    state.counters["frames_expected"] = file.expected;
    state.counters["paced_out"] = file.paced_out;
    state.counters["capture_missed"] = file.capture_missed;
    state.counters["mailbox_dropped"] = file.mailbox_dropped;
    state.counters["write_errors"] = file.write_errors;
    state.counters["session_lost_frame_ticks"] = ticks.lost_frame;
    state.counters["session_on_time_ticks"] = ticks.on_time;
    state.counters["recorded"] = recorded ? 1 : 0;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void BM_ArmedShaderX264(benchmark::State& state) {
  run_armed(state, dl::recorder::ComposeRoute::Shader, false);
}
void BM_ArmedCpuX264(benchmark::State& state) {
  run_armed(state, dl::recorder::ComposeRoute::Cpu, false);
}
void BM_ArmedShaderHardware(benchmark::State& state) {
  run_armed(state, dl::recorder::ComposeRoute::Shader, true);
}

BENCHMARK(BM_ArmedShaderX264)
    ->Name("BM_Armed/shader/libx264")
    ->Args({60, 1080})
    ->Args({60, 720})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ArmedCpuX264)
    ->Name("BM_Armed/cpu/libx264")
    ->Args({60, 1080})
    ->Args({60, 720})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ArmedShaderHardware)
    ->Name("BM_Armed/shader/hardware")
    ->Args({60, 1080})
    ->Args({60, 720})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
