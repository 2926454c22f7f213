// A 1920x1080 30 fps X11 window (the game's stand-in on a private Xvfb)
// recorded on the CPU path for 60 s: frames written against frames expected
// (from the session's summary line) and against the 1,800 the minute should
// hold, the frames dropped at the full queue, CPU time per frame.
// Run on two cores: taskset -c 0,1 bench_x11
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "log/subscriber.hpp"
#include "platform/capture/window_lookup.hpp"
#include "recorder/record_cpu.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Keeps the CPU session's summary line.
class SummaryLine : public dl::log::Subscriber {
 public:
  void on_record(const dl::log::Record& record) override {
    if (record.target != "dusklanterns::recorder::record_cpu") return;
    std::string message(record.message);
    if (message.starts_with("recording wrote") ||
        message.starts_with("recording finished with write errors")) {
      std::lock_guard lock(mutex);
      line = message;
    } else if (message.starts_with("recording holds ")) {
      std::lock_guard lock(mutex);
      account = message;
    }
  }
  std::mutex mutex;
  std::string line;
  std::string account;  // "recording holds N of M video frames: ..." when frames are missing
};

double process_cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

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
  auto summary = std::make_unique<SummaryLine>();
  SummaryLine* seen = summary.get();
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
    const double cpu_before = process_cpu_seconds(RUSAGE_SELF);
    const auto began = Steady::now();
    auto finished = dl::recorder::cpu_recording_session(
        stop, dir, settings, std::make_shared<dl::recorder::CurrentFileSlot>(), env);
    const double wall = std::chrono::duration<double>(Steady::now() - began).count();
    const double cpu_used = process_cpu_seconds(RUSAGE_SELF) - cpu_before;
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
    std::string line;
    std::string account;
    {
      std::lock_guard lock(seen->mutex);
      line = seen->line;
      account = seen->account;
    }
    // "recording holds N of M video frames: ..." when frames are missing, else
    // the summary line "recording wrote N video frames ...".
    std::smatch m;
    double frames = 0;
    double expected = -1;
    double dropped = 0;
    if (std::regex_search(account, m, std::regex(R"(holds (\d+) of (\d+) video frames)"))) {
      frames = std::stod(m[1]);
      expected = std::stod(m[2]);
      if (std::regex_search(account, m, std::regex(R"((\d+) dropped at the full queue)"))) {
        dropped = std::stod(m[1]);
      }
    } else if (std::regex_search(line, m, std::regex(R"(wrote (\d+) video frames)"))) {
      frames = std::stod(m[1]);
      expected = frames;
    }
    const double wanted = seconds * 30.0;
    state.counters["frames"] = frames;
    state.counters["expected"] = expected;
    state.counters["wanted"] = wanted;
    state.counters["dropped"] = dropped;
    state.counters["cpu_s"] = cpu_used;
    state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu_used * 1000.0 / frames : 0;
    state.counters["cores_busy"] = wall > 0 ? cpu_used / wall : 0;
    std::fprintf(stderr, "summary: %s\n", line.c_str());
    if (!account.empty()) std::fprintf(stderr, "%s\n", account.c_str());
  }
  ::kill(game, SIGKILL);
  ::waitpid(game, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_X11Recording)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
