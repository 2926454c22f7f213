// The application's main road, measured:
//   BM_PullStartDelay   from a pull's start line being written to the log
//                       until the recorder's start call, through the real
//                       set-up, tailer and orchestrator (50 pulls; p50, p99)
// The X11 recording of the CPU path is bench/recorder/bench_x11.
// Run on two cores: taskset -c 0,1 bench_live
#include <benchmark/benchmark.h>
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


}  // namespace

BENCHMARK_MAIN();
