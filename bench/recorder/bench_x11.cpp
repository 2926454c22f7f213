// A 1920x1080 30 fps X11 window on a private Xvfb recorded on the CPU path
// for 60 s: frames written against frames expected (from the session's
// summary line) and against the 1,800 the minute should hold, the frames
// dropped at the full queue, CPU time per frame. Two windows: the test
// program's own, and an ffplay window playing testsrc2, which is also grabbed
// for 60 s by ffmpeg's x11grab in the same run (frames in its file beside
// ours, counted by ffprobe).
// Run on two cores: taskset -c 0,1 bench_x11. DL_BENCH_SOURCE_CPUS (say "2,3")
// puts the ffplay window on cores of its own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/window_lookup.hpp"
#include "recorder/session/record_cpu.hpp"
#include "session_lines.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Frames of `file` as ffprobe counts them (-count_frames); -1 when it fails.
double probe_frames(const std::string& file) {
  const std::string probe = "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                            "stream=nb_read_frames -of csv=p=0 '" +
                            file + "'";
  FILE* pipe = ::popen(probe.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 64> text{};
  const bool read = std::fgets(text.data(), text.size(), pipe) != nullptr;
  const int status = ::pclose(pipe);
  if (!read || status != 0) return -1;
  return std::atof(text.data());
}

// Spawns `argv` with DISPLAY set to `display`; -1 when it cannot start.
pid_t spawn_on(const std::string& display, std::vector<std::string> argv) {
  std::vector<std::string> env = {"DISPLAY=" + display};
  for (const char* name : {"PATH", "HOME", "XDG_RUNTIME_DIR"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.push_back("SDL_AUDIODRIVER=dummy");
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

void end_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// One recording of `window` on the CPU path for `seconds`, reported on
// `state`; false (with the state's error set) when it could not be made.
bool record_window(benchmark::State& state, const std::string& display, std::uint64_t window,
                   int seconds, const fs::path& dir, dl::bench::LastLines& seen) {
  auto source = dl::platform::capture::make_x11_capture({.display = display});
  if (!source) {
    state.SkipWithError(source.error().text().c_str());
    return false;
  }
  dl::recorder::CpuRecordingEnv env;
  env.capture.source = std::shared_ptr<dl::platform::capture::CaptureSource>(std::move(*source));
  env.capture.target = dl::platform::capture::WindowTarget{window};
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
    return false;
  }
  const double in_file = probe_frames(finished->file_path);
  const std::string line = seen.line(0);
  const dl::bench::FrameCounts counts = dl::bench::frame_counts(line);
  state.counters["frames"] = counts.frames;
  state.counters["in_file"] = in_file;
  state.counters["expected"] = counts.expected;
  state.counters["wanted"] = seconds * 30.0;
  state.counters["paced_out"] = counts.paced_out;
  state.counters["capture_missed"] = counts.capture_missed;
  state.counters["dropped"] = counts.dropped;
  state.counters["cpu_s"] = cpu_used;
  state.counters["cpu_ms_per_frame"] = counts.frames > 0 ? cpu_used * 1000.0 / counts.frames : 0;
  state.counters["cores_busy"] = wall > 0 ? cpu_used / wall : 0;
  std::fprintf(stderr, "summary: %s\nffprobe frames in the file: %.0f of %.0f expected\n",
               line.c_str(), in_file, counts.expected);
  return true;
}

void BM_X11Recording(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  dl::testing::XvfbServer xvfb(1920, 1080);
  if (xvfb.display().empty()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  const pid_t game = spawn_on(xvfb.display(), {DL_GAME_BINARY, "1920", "1080"});
  if (game < 0) {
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
    if (!record_window(state, xvfb.display(), *window, seconds, dir, *seen)) break;
  }
  end_process(game);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// An ffplay window playing testsrc2 at 1920x1080 30 fps: recorded by the CPU
// path, then grabbed by ffmpeg (x11grab of the same window, libx264
// ultrafast, the preset the CPU path uses at this size) for as long.
void BM_X11FfplayWindow(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  dl::testing::XvfbServer xvfb(1920, 1080);
  if (xvfb.display().empty()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  std::vector<std::string> player = {"ffplay", "-loglevel", "quiet", "-an", "-noborder",
                                     "-left",  "0",         "-top", "0",   "-f",
                                     "lavfi",  "testsrc2=size=1920x1080:rate=30"};
  if (const char* cpus = std::getenv("DL_BENCH_SOURCE_CPUS"); cpus != nullptr && *cpus != 0) {
    player.insert(player.begin(), {"taskset", "-c", cpus});
  }
  const pid_t ffplay = spawn_on(xvfb.display(), player);
  if (ffplay < 0) {
    state.SkipWithError("cannot start ffplay");
    return;
  }
  // taskset execs ffplay in the same process, so the window is this pid's.
  const std::optional<std::uint64_t> window =
      dl::platform::capture::wait_for_window_of(xvfb.display(), ffplay, std::chrono::seconds(30));
  auto summary = dl::bench::cpu_summary_lines();
  dl::bench::LastLines* seen = summary.get();
  dl::log::ScopedSubscriber scoped(std::move(summary));
  char name[] = "/tmp/dl_bench_x11_XXXXXX";
  const fs::path dir = ::mkdtemp(name);
  for (auto _ : state) {
    if (!window) {
      state.SkipWithError("the ffplay window did not appear");
      break;
    }
    if (!record_window(state, xvfb.display(), *window, seconds, dir, *seen)) break;
    const std::string grabbed = (dir / "x11grab.mp4").string();
    const pid_t grab = spawn_on(
        xvfb.display(),
        {"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate", "30", "-window_id",
         std::to_string(*window), "-i", xvfb.display(), "-t", std::to_string(seconds), "-c:v",
         "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
         grabbed});
    int status = -1;
    if (grab > 0) ::waitpid(grab, &status, 0);
    const double peer = status == 0 ? probe_frames(grabbed) : -1;
    state.counters["ffmpeg_in_file"] = peer;
    std::fprintf(stderr, "ffmpeg x11grab frames in its file: %.0f of %d\n", peer, seconds * 30);
  }
  end_process(ffplay);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_X11Recording)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_X11FfplayWindow)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
