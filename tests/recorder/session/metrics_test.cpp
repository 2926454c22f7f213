#include "recorder/session/metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/app_info.hpp"
#include "log/subscriber.hpp"
#include "support/log_capture.hpp"
#include "support/process_table.hpp"
#include "support/wait.hpp"

namespace dl::recorder {
namespace {

template <typename T>
void poison(runtime::PoisonableMutex<T>& cell) {
  try {
    auto guard = cell.lock();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(cell.is_poisoned());
}

TEST(RecordingTechSnapshot, EncoderLabelIsCutAtTheArrowAndTrimmed) {
  struct Case {
    const char* label;
    const char* encoder;
  };
  const Case cases[] = {
      {"cpu→libx264", "cpu"},
      {" NVIDIA NVENC H.264 → hardware ", "NVIDIA NVENC H.264"},
      {"  h264\t", "h264"},
      {"av1", "av1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto metrics = new_recorder_metrics(30, c.label);
    EXPECT_EQ(snapshot_recording_tech(*metrics, "high", false).encoder, c.encoder);
  }
}

TEST(RecordingTechSnapshot, CarriesTheSessionsValues) {
  auto metrics = new_recorder_metrics(60, "cpu");
  set_metrics_path(*metrics, "cpu");
  set_metrics_frame_size(*metrics, 1280, 720);
  note_first_frame(*metrics, 1'700'000'000'123);
  note_first_frame(*metrics, 1'800'000'000'000);  // only the first one counts
  records::RecordingTech tech = snapshot_recording_tech(*metrics, "medium", true);
  records::RecordingTech expected{
      60, 1280, 720, "cpu", "cpu", true, "medium", std::string(kAppVersion), 1'700'000'000'123};
  EXPECT_EQ(tech, expected);
}

TEST(RecordingTechSnapshot, StoppedBeforeTheFirstFrame) {
  auto metrics = new_recorder_metrics(30, "cpu");
  records::RecordingTech tech = snapshot_recording_tech(*metrics, "high", false);
  EXPECT_FALSE(tech.first_frame_epoch_ms.has_value());
  EXPECT_EQ(tech.path, "init");
  EXPECT_EQ(tech.width, 0u);
  EXPECT_EQ(tech.height, 0u);
}

TEST(RecordingTechSnapshot, PoisonedLocksReadEmptyAndSettersChangeNothing) {
  auto metrics = new_recorder_metrics(30, "cpu");
  set_metrics_frame_size(*metrics, 640, 360);
  poison(metrics->encoder_label);
  poison(metrics->path_label);
  poison(metrics->frame_size);
  set_metrics_encoder(*metrics, "x");
  set_metrics_path(*metrics, "y");
  set_metrics_frame_size(*metrics, 2, 2);
  records::RecordingTech tech = snapshot_recording_tech(*metrics, "high", false);
  EXPECT_EQ(tech.encoder, "");
  EXPECT_EQ(tech.path, "");
  EXPECT_EQ(tech.width, 0u);

  MetricsSamplerState state;
  std::string line = next_metrics_line(state, *metrics, 2.0, 0);
  EXPECT_NE(line.find("path=? enc=? "), std::string::npos) << line;
}

TEST(MetricsLine, IdleSessionAndFirstLine) {
  auto metrics = new_recorder_metrics(30, "cpu");
  MetricsSamplerState state;
  state.processors = 4;
  state.prev_sample_secs = 10.0;
  EXPECT_EQ(next_metrics_line(state, *metrics, 12.0, 5'000'000),
            "metrics: path=init enc=cpu fps=0.0/30 cpu=0.0% gpu_3d=n/a gpu_enc=n/a "
            "gpu_copy=n/a vram=n/a cb_avg=0us cb_max=0us verr=0");
}

TEST(MetricsLine, RatesStepTimingsAndCpuShareSinceThePreviousLine) {
  auto metrics = new_recorder_metrics(60, "cpu→libx264");
  set_metrics_path(*metrics, "cpu");
  MetricsSamplerState state;
  state.processors = 2;
  state.prev_sample_secs = 0.0;
  (void)next_metrics_line(state, *metrics, 2.0, 10'000'000);  // first line: cpu 0.0

  metrics->frames_encoded = 120;
  metrics->encode_errors = 3;
  note_metrics_step(*metrics, 1000);
  note_metrics_step(*metrics, 3000);
  note_metrics_step(*metrics, 2000);
  // 2 s later, 1 s of CPU used on 2 processors: 25 %.
  std::string line = next_metrics_line(state, *metrics, 4.0, 20'000'000);
  EXPECT_EQ(line,
            "metrics: path=cpu enc=cpu→libx264 fps=60.0/60 cpu=25.0% gpu_3d=n/a gpu_enc=n/a "
            "gpu_copy=n/a vram=n/a cb_avg=2000us cb_max=3000us verr=3");
  EXPECT_EQ(metrics->step_count, 0u);
  EXPECT_EQ(metrics->step_us_sum, 0u);
  EXPECT_EQ(metrics->step_us_max, 0u);

  // A reset of the counters (a recording opened) gives 0, not a negative change.
  metrics->frames_encoded = 10;
  metrics->encode_errors = 0;
  line = next_metrics_line(state, *metrics, 6.0, 20'000'000);
  EXPECT_NE(line.find("fps=0.0/60 cpu=0.0%"), std::string::npos) << line;
  EXPECT_NE(line.find("verr=0"), std::string::npos) << line;
}

TEST(MetricsLine, CarriesTheGpuFigures) {
  auto metrics = new_recorder_metrics(30, "cpu");
  MetricsSamplerState state;
  state.prev_sample_secs = 10.0;
  platform::display::GpuUsageSample gpu;
  gpu.load = {"20.3%", "5.0%", "0.0%"};
  gpu.vram = "513MB";
  EXPECT_EQ(next_metrics_line(state, *metrics, 12.0, 0, gpu),
            "metrics: path=init enc=cpu fps=0.0/30 cpu=0.0% gpu_3d=20.3% gpu_enc=5.0% "
            "gpu_copy=0.0% vram=513MB cb_avg=0us cb_max=0us verr=0");
}

TEST(MetricsLine, GpuDumpNamesEachEngineWithTwoDecimals) {
  testing::LogCapture logs;
  log_gpu_dump({{"pid_1 amdgpu 0000:03:00.0 client 9 engine gfx", 20.256},
                {"pid_1 amdgpu 0000:03:00.0 client 9 engine enc", 0.0}});
  const auto records = logs.records_of("dusklanterns::recorder::metrics::gpu");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].message,
            "metrics gpu-dump: pid_1 amdgpu 0000:03:00.0 client 9 engine gfx = 20.26");
  EXPECT_EQ(records[1].message,
            "metrics gpu-dump: pid_1 amdgpu 0000:03:00.0 client 9 engine enc = 0.00");
}

class Lines : public log::Subscriber {
 public:
  void on_record(const log::Record& record) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(record.target) + "|" + std::string(record.message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  // The lines once one went to the target "diag" (the first comes about 2 s
  // after the sampler's start).
  std::vector<std::string> until_diag() {
    std::vector<std::string> got;
    testing::wait_until([&] {
      std::lock_guard lock(mutex);
      got = lines;
      return std::any_of(got.begin(), got.end(),
                         [](const std::string& line) { return line.starts_with("diag|"); });
    });
    return got;
  }
};

TEST(MetricsSampler, StopFlagEndsItWithoutAnotherLine) {
  auto lines = std::make_unique<Lines>();
  Lines* seen = lines.get();
  log::ScopedSubscriber scoped(std::move(lines));
  auto metrics = new_recorder_metrics(30, "cpu");
  // Set before the first look: the sampler returns at its first check, with
  // no line, however slowly the machine runs.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  runtime::Thread sampler = spawn_metrics_sampler(metrics, stop);
  ASSERT_TRUE(sampler.join().ok());
  std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->lines.empty());
}

TEST(MetricsSampler, WritesItsLineToTheDiagTarget) {
  auto lines = std::make_unique<Lines>();
  Lines* seen = lines.get();
  log::ScopedSubscriber scoped(std::move(lines));
  auto metrics = new_recorder_metrics(30, "cpu");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  runtime::Thread sampler = spawn_metrics_sampler(metrics, stop);
  const std::vector<std::string> got = seen->until_diag();
  *stop = true;
  ASSERT_TRUE(sampler.join().ok());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].rfind("diag|metrics: path=init enc=cpu fps=0.0/30 cpu=0.0% ", 0), 0u) << got[0];
}

// The sampler reads this process's DRM clients from the process table the
// program was started with (here the test's own): the engines are named once
// before the first line, which carries their load and the video memory.
TEST(MetricsSampler, ReadsTheGpuFiguresOfItsOwnDescriptors) {
  namespace fs = std::filesystem;
  const fs::path own = testing::OwnProcessTable::instance().root() / std::to_string(::getpid());
  ASSERT_FALSE(fs::exists(own));
  fs::create_directories(own / "fdinfo");
  std::ofstream(own / "fdinfo" / "7")
      << "pos:\t0\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t9\n"
         "drm-engine-gfx:\t5000 ns\ndrm-resident-vram:\t65536 KiB\n";
  auto lines = std::make_unique<Lines>();
  Lines* seen = lines.get();
  log::ScopedSubscriber scoped(std::move(lines));
  auto metrics = new_recorder_metrics(30, "cpu");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  runtime::Thread sampler = spawn_metrics_sampler(metrics, stop);
  const std::vector<std::string> got = seen->until_diag();
  *stop = true;
  ASSERT_TRUE(sampler.join().ok());
  fs::remove_all(own);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "dusklanterns::recorder::metrics::gpu|metrics gpu-dump: pid_" +
                        std::to_string(::getpid()) +
                        " amdgpu 0000:03:00.0 client 9 engine gfx = 0.00");
  EXPECT_NE(got[1].find(" gpu_3d=0.0% gpu_enc=0.0% gpu_copy=0.0% vram=64MB "), std::string::npos)
      << got[1];
}

}  // namespace
}  // namespace dl::recorder
