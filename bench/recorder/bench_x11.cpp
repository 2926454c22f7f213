// A 1920x1080 30 fps X11 window on a private Xvfb, recorded for 60 s: frames
// in the file against frames expected (from the session's summary line) and
// against those the minute should hold, the missing ones by reason, CPU time
// per frame.
//
//   BM_X11Recording                   the test program's own window, CPU path
//   BM_X11FfplayWindow                an ffplay window playing testsrc2, CPU
//                                     path, then grabbed for as long by
//                                     ffmpeg's x11grab (frames in its file
//                                     beside ours, counted by ffprobe)
//   BM_X11FfplayArmed/shader/libx264  the same window through the armed
//   BM_X11FfplayArmed/cpu/libx264     session (shaders on llvmpipe, or the
//                                     CPU compositor; libx264): armed 15 s,
//                                     then a 60 s recording opened at a 10 s
//                                     lead-in; also the session's ticks with
//                                     a lost frame
//
// Run on two cores: taskset -c 0,1 bench_x11. DL_BENCH_SOURCE_CPUS (say
// "2,3" or "2-3") puts the source, Xvfb and the window's program, on cores
// of its own; without it the source shares the benchmark's cores.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/window_lookup.hpp"
#include "recorder/session/record_cpu.hpp"
#include "recorder/session/record_gpu.hpp"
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

// The cores DL_BENCH_SOURCE_CPUS names ("12,13", "12-13"); none when it is
// unset or names none.
std::optional<cpu_set_t> source_cores() {
  const char* text = std::getenv("DL_BENCH_SOURCE_CPUS");
  if (text == nullptr || *text == 0) return std::nullopt;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const std::string list = text;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    const std::size_t dash = item.find('-');
    const int first = std::atoi(item.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(item.c_str() + dash + 1);
    for (int core = first; core <= last && core >= 0 && core < CPU_SETSIZE; ++core) {
      CPU_SET(core, &cores);
    }
    at = comma + 1;
  }
  if (CPU_COUNT(&cores) == 0) return std::nullopt;
  return cores;
}

// While it lives, the calling thread runs on the source's cores, so that the
// processes it starts (Xvfb, the window's program) run there; the thread's
// own cores come back at the end.
class OnSourceCores {
 public:
  OnSourceCores() {
    const std::optional<cpu_set_t> cores = source_cores();
    if (!cores || sched_getaffinity(0, sizeof own_, &own_) != 0) return;
    moved_ = sched_setaffinity(0, sizeof *cores, &*cores) == 0;
  }
  ~OnSourceCores() {
    if (moved_) sched_setaffinity(0, sizeof own_, &own_);
  }
  OnSourceCores(const OnSourceCores&) = delete;
  OnSourceCores& operator=(const OnSourceCores&) = delete;

 private:
  cpu_set_t own_{};
  bool moved_ = false;
};

// A private Xvfb at 1920x1080 showing an ffplay window that plays testsrc2
// at 1920x1080 30 fps, on the source's cores. `error` says what failed.
class FfplayScreen {
 public:
  FfplayScreen() {
    OnSourceCores cores;
    xvfb_ = std::make_unique<dl::testing::XvfbServer>(1920, 1080);
    if (xvfb_->display().empty()) {
      error = "Xvfb is not available";
      return;
    }
    pid_ = spawn_on(display(), {"ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left", "0",
                                "-top", "0", "-f", "lavfi", "testsrc2=size=1920x1080:rate=30"});
    if (pid_ < 0) {
      error = "cannot start ffplay";
      return;
    }
    window = dl::platform::capture::wait_for_window_of(display(), pid_, std::chrono::seconds(30));
    if (!window) error = "the ffplay window did not appear";
  }
  ~FfplayScreen() { end_process(pid_); }
  FfplayScreen(const FfplayScreen&) = delete;
  FfplayScreen& operator=(const FfplayScreen&) = delete;

  const std::string& display() const { return xvfb_->display(); }

  std::optional<std::uint64_t> window;
  std::string error;

 private:
  std::unique_ptr<dl::testing::XvfbServer> xvfb_;
  pid_t pid_ = -1;
};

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
  std::optional<OnSourceCores> cores(std::in_place);
  dl::testing::XvfbServer xvfb(1920, 1080);
  if (xvfb.display().empty()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  const pid_t game = spawn_on(xvfb.display(), {DL_GAME_BINARY, "1920", "1080"});
  cores.reset();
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

// The ffplay window: recorded by the CPU path, then grabbed by ffmpeg
// (x11grab of the same window, libx264 ultrafast, the preset the CPU path
// uses at this size) for as long.
void BM_X11FfplayWindow(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  FfplayScreen screen;
  auto summary = dl::bench::cpu_summary_lines();
  dl::bench::LastLines* seen = summary.get();
  dl::log::ScopedSubscriber scoped(std::move(summary));
  char name[] = "/tmp/dl_bench_x11_XXXXXX";
  const fs::path dir = ::mkdtemp(name);
  for (auto _ : state) {
    if (!screen.window) {
      state.SkipWithError(screen.error.c_str());
      break;
    }
    const std::uint64_t window = *screen.window;
    if (!record_window(state, screen.display(), window, seconds, dir, *seen)) break;
    const std::string grabbed = (dir / "x11grab.mp4").string();
    const pid_t grab = spawn_on(screen.display(), {"ffmpeg",     "-loglevel",
                                                   "error",      "-y",
                                                   "-f",         "x11grab",
                                                   "-framerate", "30",
                                                   "-window_id", std::to_string(window),
                                                   "-i",         screen.display(),
                                                   "-t",         std::to_string(seconds),
                                                   "-c:v",       "libx264",
                                                   "-preset",    "ultrafast",
                                                   "-tune",      "zerolatency",
                                                   "-pix_fmt",   "yuv420p",
                                                   grabbed});
    int status = -1;
    if (grab > 0) ::waitpid(grab, &status, 0);
    const double peer = status == 0 ? probe_frames(grabbed) : -1;
    state.counters["ffmpeg_in_file"] = peer;
    std::fprintf(stderr, "ffmpeg x11grab frames in its file: %.0f of %d\n", peer, seconds * 30);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The armed session on `window` as the application runs it while the game
// runs (the X11 capture at its own pace, the 10 s lead-in), composed by
// `route` and encoded by libx264: armed `armed` seconds, then one recording
// of `seconds` opened at the lead-in and stopped. Reported on `state`; false
// (with the state's error set) when it could not be made.
bool record_armed(benchmark::State& state, const std::string& display, std::uint64_t window,
                  dl::recorder::ComposeRoute route, int armed, int seconds, const fs::path& dir,
                  dl::bench::LastLines& seen) {
  namespace enc = dl::platform::encoder;
  constexpr std::uint32_t kLeadIn = 10;
  auto source = dl::platform::capture::make_x11_capture({.display = display});
  if (!source) {
    state.SkipWithError(source.error().text().c_str());
    return false;
  }
  dl::recorder::GpuSessionEnv env;
  env.source = std::shared_ptr<dl::platform::capture::CaptureSource>(std::move(*source));
  env.target = [window] { return dl::platform::capture::WindowTarget{window}; };
  env.compose = route;
  env.encoders = [](enc::Codec) {
    return std::vector<dl::recorder::VideoEncoderCandidate>{
        {"libx264", [](const enc::VideoSettings& settings) {
           return enc::libav_factory().open_video(settings);
         }}};
  };
  dl::config::RecorderConfig settings;
  settings.fps = 30;
  settings.output_width = 1920;
  settings.output_height = 1080;

  const double cpu_before = dl::bench::process_cpu_seconds();
  const auto began = Steady::now();
  auto session = dl::recorder::spawn_gpu_capture(settings, kLeadIn, env);
  if (!session) {
    state.SkipWithError(session.error().text().c_str());
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(armed));
  std::string failure;
  std::string file;
  double lead_in_s = -1;
  auto started = dl::recorder::request_start_recording(**session, dir, kLeadIn);
  if (!started) {
    failure = started.error().message;
  } else if (started->wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    failure = "the recording did not start in 10 s";
  } else if (auto reply = started->get(); !reply) {
    failure = reply.error();
  } else {
    lead_in_s = static_cast<double>(reply->lead_in_ms) / 1000.0;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto stopped = dl::recorder::request_stop_recording(**session);
    if (!stopped) {
      failure = stopped.error().message;
    } else if (stopped->wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      failure = "the recording did not stop in 120 s";
    } else if (auto finished = stopped->get(); !finished) {
      failure = finished.error();
    } else {
      file = finished->file_path;
    }
  }
  dl::recorder::await_capture_session_end(std::move(*session));
  const double wall = std::chrono::duration<double>(Steady::now() - began).count();
  const double cpu_used = dl::bench::process_cpu_seconds() - cpu_before;
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return false;
  }

  const double in_file = probe_frames(file);
  const std::string summary = seen.line(2);
  const dl::bench::FrameCounts counts = dl::bench::frame_counts(summary);
  const dl::bench::CadenceCounts ticks = dl::bench::cadence_counts(seen.line(0));
  state.counters["in_file"] = in_file;
  state.counters["expected"] = counts.expected;
  state.counters["in_file_pct"] = counts.expected > 0 ? in_file * 100.0 / counts.expected : 0;
  state.counters["written"] = counts.frames;
  state.counters["lead_in_s"] = lead_in_s;
  state.counters["paced_out"] = counts.paced_out;
  state.counters["capture_missed"] = counts.capture_missed;
  state.counters["mailbox_dropped"] = counts.mailbox_dropped;
  state.counters["write_errors"] = counts.write_errors;
  state.counters["fps"] = dl::bench::lowered_fps(seen.line(1), settings.fps);
  state.counters["session_lost_frame_ticks"] = ticks.lost_frame;
  state.counters["session_late_ticks"] = ticks.late;
  state.counters["session_on_time_ticks"] = ticks.on_time;
  state.counters["cores_busy"] = wall > 0 ? cpu_used / wall : 0;
  std::fprintf(stderr, "summary: %s\n%s\nffprobe frames in the file: %.0f of %.0f expected\n",
               summary.c_str(), seen.line(0).c_str(), in_file, counts.expected);
  return true;
}

void run_ffplay_armed(benchmark::State& state, dl::recorder::ComposeRoute route) {
  const auto armed = static_cast<int>(state.range(0));
  const auto seconds = static_cast<int>(state.range(1));
  FfplayScreen screen;
  auto lines = dl::bench::gpu_session_lines();
  dl::bench::LastLines* seen = lines.get();
  dl::log::ScopedSubscriber scoped(std::move(lines));
  char name[] = "/tmp/dl_bench_x11_XXXXXX";
  const fs::path dir = ::mkdtemp(name);
  for (auto _ : state) {
    if (!screen.window) {
      state.SkipWithError(screen.error.c_str());
      break;
    }
    if (!record_armed(state, screen.display(), *screen.window, route, armed, seconds, dir, *seen))
      break;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_X11FfplayArmedShader(benchmark::State& state) {
  run_ffplay_armed(state, dl::recorder::ComposeRoute::Shader);
}
void BM_X11FfplayArmedCpu(benchmark::State& state) {
  run_ffplay_armed(state, dl::recorder::ComposeRoute::Cpu);
}

BENCHMARK(BM_X11Recording)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_X11FfplayWindow)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_X11FfplayArmedShader)
    ->Name("BM_X11FfplayArmed/shader/libx264")
    ->Args({15, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_X11FfplayArmedCpu)
    ->Name("BM_X11FfplayArmed/cpu/libx264")
    ->Args({15, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
