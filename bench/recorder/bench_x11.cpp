// A 1920x1080 30 fps X11 window (the game's stand-in on a private Xvfb)
// recorded on the CPU path for 60 s: frames written against frames expected
// (from the session's summary line) and against the 1,800 the minute should
// hold, the frames dropped at the full queue, CPU time per frame.
// Run on two cores: taskset -c 0,1 bench_x11
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/capture/window_lookup.hpp"
#include "recorder/session/record_cpu.hpp"
#include "session_lines.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

void BM_X11Recording(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  dl::testing::XvfbServer xvfb(1920, 1080);
  if (xvfb.display().empty()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  const std::string display_env = "DISPLAY=" + xvfb.display();
  char* argv[] = {const_cast<char*>(DL_GAME_BINARY), const_cast<char*>("1920"),
                  const_cast<char*>("1080"), nullptr};
  char* envp[] = {const_cast<char*>(display_env.c_str()), nullptr};
  pid_t game = -1;
  if (posix_spawn(&game, DL_GAME_BINARY, nullptr, nullptr, argv, envp) != 0) {
    state.SkipWithError("cannot start the game window");
    return;
  }
  std::optional<std::uint64_t> window;
  for (int i = 0; i < 600 && !window; ++i) {
    window = dl::platform::capture::find_game_window(xvfb.display(), game);
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto summary = dl::bench::cpu_summary_lines();
  dl::bench::LastLines* seen = summary.get();
  dl::log::ScopedSubscriber scoped(std::move(summary));
  char name[] = "/tmp/dl_bench_x11_XXXXXX";
  const fs::path dir = ::mkdtemp(name);
  for (auto _ : state) {
    if (!window) {
      state.SkipWithError("the game window did not appear");
      break;
    }
    auto source = dl::platform::capture::make_x11_capture({.display = xvfb.display()});
    if (!source) {
      state.SkipWithError(source.error().text().c_str());
      break;
    }
    dl::recorder::CpuRecordingEnv env;
    env.capture.source = std::shared_ptr<dl::platform::capture::CaptureSource>(std::move(*source));
    env.capture.target = dl::platform::capture::WindowTarget{*window};
    env.media = dl::recorder::default_media_platform();
    dl::config::RecorderConfig settings;
    settings.encoder = "cpu";
    settings.fps = 30;
    settings.output_width = 1920;
    settings.output_height = 1080;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([stop, seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      *stop = true;
    });
    const double cpu_before = dl::bench::process_cpu_seconds();
    const auto began = Steady::now();
    auto finished = dl::recorder::cpu_recording_session(
        stop, dir, settings, std::make_shared<dl::recorder::CurrentFileSlot>(), env);
    const double wall = std::chrono::duration<double>(Steady::now() - began).count();
    const double cpu_used = dl::bench::process_cpu_seconds() - cpu_before;
    stopper.join();
    if (!finished) {
      state.SkipWithError(finished.error().text().c_str());
      break;
    }
    // What a third-party reader finds in the file: codec, size, frames.
    const std::string probe = "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                              "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                              finished->file_path + "' 1>&2";
    std::fprintf(stderr, "ffprobe (codec,width,height,frames): ");
    std::fflush(stderr);
    if (std::system(probe.c_str()) != 0) std::fprintf(stderr, "ffprobe failed\n");
    const std::string line = seen->line(0);
    const dl::bench::FrameCounts counts = dl::bench::frame_counts(line);
    const double frames = counts.frames;
    const double expected = counts.expected;
    const double dropped = counts.dropped;
    const double wanted = seconds * 30.0;
    state.counters["frames"] = frames;
    state.counters["expected"] = expected;
    state.counters["wanted"] = wanted;
    state.counters["dropped"] = dropped;
    state.counters["cpu_s"] = cpu_used;
    state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu_used * 1000.0 / frames : 0;
    state.counters["cores_busy"] = wall > 0 ? cpu_used / wall : 0;
    std::fprintf(stderr, "summary: %s\n", line.c_str());
  }
  ::kill(game, SIGKILL);
  ::waitpid(game, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_X11Recording)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
