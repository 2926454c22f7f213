// A 60-second 1280×720 30 fps CPU recording of the synthetic source through
// the recording session. Reports the frames written, the frames dropped by the
// session's queue cap and the process CPU time. Run it on two cores:
//   taskset -c 0,1 bench_record
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "log/subscriber.hpp"
#include "recorder/record_cpu.hpp"

namespace {

namespace capture = dl::platform::capture;

// Keeps the session's summary line.
class SummaryLine : public dl::log::Subscriber {
 public:
  void on_record(const dl::log::Record& record) override {
    if (record.target != "dusklanterns::recorder::record_cpu") return;
    std::string message(record.message);
    if (message.rfind("recording wrote", 0) == 0 ||
        message.rfind("recording finished with write errors", 0) == 0) {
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

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

void BM_CpuRecording(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  auto summary = std::make_unique<SummaryLine>();
  SummaryLine* seen = summary.get();
  dl::log::ScopedSubscriber scoped(std::move(summary));

  char name[] = "/tmp/dl_bench_record_XXXXXX";
  std::filesystem::path dir = mkdtemp(name);

  for (auto _ : state) {
    capture::SyntheticOptions options;
    options.width = 1280;
    options.height = 720;
    dl::recorder::CpuRecordingEnv env;
    env.capture.source =
        std::shared_ptr<capture::CaptureSource>(capture::make_synthetic_capture(options));
    env.media = dl::recorder::default_media_platform();
    dl::config::RecorderConfig settings;
    settings.encoder = "cpu";
    settings.fps = 30;
    settings.output_width = 1280;
    settings.output_height = 720;

    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([stop, seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      *stop = true;
    });
    double cpu_before = process_cpu_seconds();
    auto finished = dl::recorder::cpu_recording_session(
        stop, dir, settings, std::make_shared<dl::recorder::CurrentFileSlot>(), env);
    double cpu_used = process_cpu_seconds() - cpu_before;
    stopper.join();
    if (!finished) {
      state.SkipWithError(finished.error().text().c_str());
      break;
    }

    std::string line;
    std::string account;
    {
      std::lock_guard lock(seen->mutex);
      line = seen->line;
      account = seen->account;
    }
    std::smatch m;
    double frames = 0;
    double expected = -1;
    double dropped = 0;
    // The account line when frames are missing, else the summary line.
    if (std::regex_search(account, m, std::regex(R"(holds (\d+) of (\d+) video frames)"))) {
      frames = std::stod(m[1]);
      expected = std::stod(m[2]);
      if (std::regex_search(account, m, std::regex(R"((\d+) dropped at the full queue)"))) {
        dropped = std::stod(m[1]);
      }
    } else if (std::regex_search(line, m, std::regex(R"(wrote (\d+) video frames)"))) {
      frames = std::stod(m[1]);
      expected = frames;
    } else if (std::regex_search(line, m,
                                 std::regex(R"(video (\d+)/(\d+) frames, audio \d+, (\d+))"))) {
      frames = std::stod(m[2]);
      dropped = std::stod(m[3]);
    }
    state.counters["frames"] = frames;
    state.counters["expected"] = expected;
    state.counters["dropped"] = dropped;
    state.counters["cpu_s"] = cpu_used;
    state.counters["cpu_per_frame_ms"] = frames > 0 ? cpu_used * 1000 / frames : 0;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

BENCHMARK(BM_CpuRecording)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
