// The application's main road, measured:
//   BM_PullStartDelay   from a pull's start line being written to the log
//                       until the recorder's start call, through the real
//                       set-up, tailer and orchestrator (50 pulls; p50, p99)
//   BM_ShortPullCost    a pull of 0.4 s through the real set-up and the live
//                       recorder (an armed session on the stand-in game's
//                       window under Xvfb): from its start line to the
//                       recording's start, from its end line to the recording
//                       thrown away, and the two together against the pull's
//                       length; beside it ffmpeg's cost of starting and
//                       finishing a 0.4 s x11grab recording of the same window
// The X11 recording of the CPU path is bench/recorder/bench_x11.
// Run on two cores: taskset -c 0,1 bench_live
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "log/subscriber.hpp"
#include "orchestrator/fake_recorder.hpp"
#include "runtime/runtime.hpp"
#include "shell/startup.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Notes when each start call reaches the recorder.
class StampingRecorder final : public dl::recorder::RecorderBackend {
 public:
  explicit StampingRecorder(std::shared_ptr<dl::orchestrator::FakeRecorder> inner)
      : inner_(std::move(inner)) {}
  boost::asio::awaitable<dl::Result<void, dl::recorder::BackendError>> start_recording(
      std::optional<std::string> folder, std::uint32_t lead_in_secs) override {
    {
      std::lock_guard lock(mutex);
      starts.push_back(Steady::now());
    }
    changed.notify_all();
    co_return co_await inner_->start_recording(std::move(folder), lead_in_secs);
  }
  boost::asio::awaitable<dl::Result<dl::recorder::FinishedRecording, dl::recorder::BackendError>>
  stop_recording() override {
    auto stopped = co_await inner_->stop_recording();
    {
      std::lock_guard lock(mutex);
      ++stops;
    }
    changed.notify_all();
    co_return stopped;
  }
  boost::asio::awaitable<bool> is_recording() override { co_return co_await inner_->is_recording(); }
  boost::asio::awaitable<dl::Result<std::string, dl::recorder::BackendError>> start_preview()
      override {
    co_return co_await inner_->start_preview();
  }
  boost::asio::awaitable<void> stop_preview() override { co_await inner_->stop_preview(); }
  void update_cover_slots(std::vector<dl::config::CoverSlot> slots) override {
    inner_->update_cover_slots(std::move(slots));
  }
  boost::asio::awaitable<void> set_armed(bool) override { co_return; }
  std::optional<std::string> status_text() override { return inner_->status_text(); }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Steady::time_point> starts;
  int stops = 0;

 private:
  std::shared_ptr<dl::orchestrator::FakeRecorder> inner_;
};

std::string log_time_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d %02d:%02d:%02d.%03d", local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
  return text;
}

void append(const fs::path& log, const std::string& event) {
  std::ofstream out(log, std::ios::app);
  out << log_time_now() << "  " << event << "\n";
}

void BM_PullStartDelay(benchmark::State& state) {
  const int pulls = static_cast<int>(state.range(0));
  char name[] = "/tmp/dl_bench_live_XXXXXX";
  const fs::path root = ::mkdtemp(name);
  const fs::path data = root / "DuskLanterns";
  const fs::path logs = root / "_retail_" / "Logs";
  fs::create_directories(data);
  fs::create_directories(logs);
  std::ofstream(data / "config.toml")
      << "recordings_dir = \"" << (root / "videos").string() << "\"\n[[games]]\nversion = "
      << "\"retail\"\nlog_dir = \"" << logs.string() << "\"\nenabled = true\n[recorder]\n"
      << "min_free_gb = 0\nraid_overrun_secs = 0\nraid_legacy = true\n";
  auto runtime = std::move(*dl::runtime::Runtime::start({.worker_threads = 2}));
  std::shared_ptr<StampingRecorder> recorder;
  dl::shell::SetupEnv env;
  env.data_dir = data;
  env.version = "bench";
  env.runtime = runtime.get();
  env.game_image_path = [] { return std::optional<std::string>("/games/Wow.exe"); };
  env.make_recorder = [&](const dl::config::AppConfig&) {
    recorder = std::make_shared<StampingRecorder>(std::make_shared<dl::orchestrator::FakeRecorder>(
        root / "videos", dl::runtime::system_clock()));
    return recorder;
  };
  auto running = dl::shell::app_startup(nullptr, std::move(env));
  if (!running) {
    state.SkipWithError(running.error().c_str());
    return;
  }
  const fs::path log = logs / "WoWCombatLog-010126_000000.txt";
  append(log, "COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0,PROJECT_ID,1");
  append(log, R"(ZONE_CHANGE,2769,"Liberation of Undermine",16)");
  std::vector<double> delays_ms;
  // Start lines come at random moments of the tailer's 200 ms poll; the first
  // pull, while the tailer finds the new file, is not measured.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause_ms(0, 400);
  for (auto _ : state) {
    for (int pull = -1; pull < pulls; ++pull) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      std::unique_lock lock(recorder->mutex);
      const std::size_t before = recorder->starts.size();
      const int stops_before = recorder->stops;
      lock.unlock();
      append(log, R"(ENCOUNTER_START,3009,"Vexie and the Geargrinders",16,20,2769)");
      const auto written = Steady::now();
      lock.lock();
      if (!recorder->changed.wait_for(lock, std::chrono::seconds(60),
                                      [&] { return recorder->starts.size() > before; })) {
        state.SkipWithError("no start within 60 s");
        break;
      }
      if (pull >= 0) {
        delays_ms.push_back(
            std::chrono::duration<double, std::milli>(recorder->starts[before] - written).count());
      }
      lock.unlock();
      append(log, R"(ENCOUNTER_END,3009,"Vexie and the Geargrinders",16,20,0,1000)");
      lock.lock();
      recorder->changed.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return recorder->stops > stops_before; });
    }
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  if (!delays_ms.empty()) {
    auto at = [&](double q) {
      return delays_ms[std::min(delays_ms.size() - 1,
                                static_cast<std::size_t>(q * static_cast<double>(delays_ms.size())))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = delays_ms.back();
    state.counters["pulls"] = static_cast<double>(delays_ms.size());
  }
  runtime->shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_PullStartDelay)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Notes when the orchestrator says a recording started or was thrown away.
class Stamps final : public dl::log::Subscriber {
 public:
  void on_record(const dl::log::Record& record) override {
    const bool started = record.message.starts_with("auto-recording started: ");
    const bool discarded = record.message.starts_with("discarded ");
    if (!started && !discarded) return;
    {
      std::lock_guard lock(mutex);
      (started ? starts : discards).push_back(Steady::now());
    }
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Steady::time_point> starts;
  std::vector<Steady::time_point> discards;
};

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

void BM_ShortPullCost(benchmark::State& state) {
  const int pulls = static_cast<int>(state.range(0));
  dl::testing::XvfbServer xvfb(800, 600);
  if (xvfb.display().empty()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  char name[] = "/tmp/dl_bench_short_XXXXXX";
  const fs::path root = ::mkdtemp(name);
  const fs::path data = root / "DuskLanterns";
  const fs::path logs = root / "_retail_" / "Logs";
  const fs::path procs = root / "proc";
  fs::create_directories(data);
  fs::create_directories(logs);
  fs::create_directories(procs);
  const pid_t game = spawn({DL_GAME_BINARY, "640", "360"});
  // The recorder finds the game through this process table only.
  fs::create_directory_symlink("/proc/" + std::to_string(game), procs / std::to_string(game));
  setenv("DL_PROC_ROOT", procs.c_str(), 1);
  std::ofstream(data / "config.toml")
      << "recordings_dir = \"" << (root / "videos").string() << "\"\n[[games]]\nversion = "
      << "\"retail\"\nlog_dir = \"" << logs.string() << "\"\nenabled = true\n[recorder]\n"
      << "fps = 30\noutput_width = 640\noutput_height = 360\nmin_free_gb = 0\n"
      << "raid_overrun_secs = 2\n";
  auto stamps = std::make_unique<Stamps>();
  Stamps* seen = stamps.get();
  dl::log::ScopedSubscriber capture(std::move(stamps));
  auto runtime = std::move(*dl::runtime::Runtime::start({.worker_threads = 2}));
  dl::shell::SetupEnv env;
  env.data_dir = data;
  env.version = "bench";
  env.runtime = runtime.get();
  auto running = dl::shell::app_startup(nullptr, std::move(env));
  if (!running) {
    state.SkipWithError(running.error().c_str());
    return;
  }
  const fs::path log = logs / "WoWCombatLog-010126_000000.txt";
  append(log, "COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0,PROJECT_ID,1");
  append(log, R"(ZONE_CHANGE,2769,"Liberation of Undermine",16)");
  std::vector<double> start_ms;
  std::vector<double> discard_ms;
  std::vector<double> both_ms;
  const auto wait_more = [&](std::vector<Steady::time_point>& list, std::size_t than) {
    std::unique_lock lock(seen->mutex);
    return seen->changed.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return list.size() > than; });
  };
  for (auto _ : state) {
    // The first pull, while the tailer finds the new file and the session
    // arms, is not measured.
    for (int pull = -1; pull < pulls; ++pull) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pull < 0 ? 5000 : 500));
      std::size_t starts_before = 0;
      std::size_t discards_before = 0;
      {
        std::lock_guard lock(seen->mutex);
        starts_before = seen->starts.size();
        discards_before = seen->discards.size();
      }
      append(log, R"(ENCOUNTER_START,3009,"Vexie and the Geargrinders",16,20,2769)");
      const auto start_written = Steady::now();
      if (!wait_more(seen->starts, starts_before)) {
        state.SkipWithError("no start within 60 s");
        break;
      }
      std::this_thread::sleep_until(start_written + std::chrono::milliseconds(400));
      append(log, R"(ENCOUNTER_END,3009,"Vexie and the Geargrinders",16,20,0,400)");
      const auto end_written = Steady::now();
      if (!wait_more(seen->discards, discards_before)) {
        state.SkipWithError("no discard within 60 s");
        break;
      }
      if (pull < 0) continue;
      std::lock_guard lock(seen->mutex);
      const double started =
          std::chrono::duration<double, std::milli>(seen->starts.back() - start_written).count();
      const double discarded =
          std::chrono::duration<double, std::milli>(seen->discards.back() - end_written).count();
      start_ms.push_back(started);
      discard_ms.push_back(discarded);
      both_ms.push_back(started + discarded);
    }
  }
  state.counters["start_p50_ms"] = quantile(start_ms, 0.5);
  state.counters["discard_p50_ms"] = quantile(discard_ms, 0.5);
  state.counters["both_p50_ms"] = quantile(both_ms, 0.5);
  state.counters["both_p99_ms"] = quantile(both_ms, 0.99);
  state.counters["pull_ms"] = 400;
  runtime->shutdown();

  // The peer: ffmpeg starting, grabbing 0.4 s of the display and finishing
  // its file, less the 0.4 s it records.
  std::vector<double> ffmpeg_ms;
  for (int run = 0; run < 10; ++run) {
    const auto began = Steady::now();
    const pid_t peer =
        spawn({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-video_size", "640x360",
               "-framerate", "30", "-i", xvfb.display(), "-t", "0.4", "-c:v", "libx264", "-preset",
               "veryfast", (root / "peer.mp4").string()});
    int status = 0;
    if (peer > 0) ::waitpid(peer, &status, 0);
    if (peer <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) break;
    ffmpeg_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - began).count() -
                        400);
  }
  if (!ffmpeg_ms.empty()) state.counters["ffmpeg_p50_ms"] = quantile(ffmpeg_ms, 0.5);
  if (game > 0) {
    ::kill(game, SIGKILL);
    ::waitpid(game, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ShortPullCost)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
