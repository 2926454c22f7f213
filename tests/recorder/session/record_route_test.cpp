#include "recorder/session/record_route.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "log/subscriber.hpp"

namespace dl::recorder {
namespace {

using config::RecorderMode;

TEST(RecordRoute, EncoderTextAndModeChooseThePath) {
  struct Case {
    const char* encoder;
    RecorderMode mode;
    RecordRoute route;
  };
  const Case cases[] = {
      {"cpu", RecorderMode::GpuPerformance, RecordRoute::Cpu},
      {"cpu", RecorderMode::Auto, RecordRoute::Cpu},
      {"h264", RecorderMode::CpuCompatibility, RecordRoute::Cpu},
      {"auto", RecorderMode::CpuCompatibility, RecordRoute::Cpu},
      {"auto", RecorderMode::Auto, RecordRoute::GpuThenCpu},
      {"auto", RecorderMode::GpuPerformance, RecordRoute::Gpu},
      {"hevc", RecorderMode::Auto, RecordRoute::Gpu},
      {"CPU", RecorderMode::Auto, RecordRoute::Gpu},   // case matters
      {"Auto", RecorderMode::Auto, RecordRoute::Gpu},  // case matters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.encoder << " / " << config::recorder_mode_text(c.mode));
    EXPECT_EQ(choose_record_route(c.encoder, c.mode), c.route);
  }
}

class Lines : public log::Subscriber {
 public:
  void on_record(const log::Record& record) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(record.message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Paths that note their calls; the GPU one may create "its file" before failing.
struct PathRig {
  enum class Gpu { Succeeds, FailsEarly, FailsMidFile };

  RecordPaths paths(Gpu gpu) {
    RecordPaths p;
    p.gpu = [this, gpu](
                auto, const std::filesystem::path&, const config::RecorderConfig&,
                std::shared_ptr<CurrentFileSlot> slot) -> Result<FinishedRecording, BackendError> {
      calls.push_back("gpu");
      if (gpu == Gpu::Succeeds) return FinishedRecording{"gpu.mp4", {}};
      if (gpu == Gpu::FailsMidFile) **slot->lock() = std::string("gpu.mp4");
      return Err(BackendError{"init: encoder refused"});
    };
    p.cpu = [this](auto, const std::filesystem::path&, const config::RecorderConfig&,
                   std::shared_ptr<CurrentFileSlot>) -> Result<FinishedRecording, BackendError> {
      calls.push_back("cpu");
      return Err(BackendError{"MFStartup: no media (0x80004005)"});
    };
    return p;
  }

  RecordOutcome run(const char* encoder, RecorderMode mode, Gpu gpu) {
    RecordJob job;
    job.settings.encoder = encoder;
    job.settings.record_mode = mode;
    job.stop = std::make_shared<std::atomic<bool>>(false);
    job.slot = std::make_shared<CurrentFileSlot>();
    auto outcome = job.result.get_future();
    select_record_backend(std::move(job), paths(gpu));
    return outcome.get();
  }

  std::vector<std::string> calls;
};

TEST(SelectRecordBackend, AutomaticModeFallsBackOnlyBeforeTheFileExists) {
  struct Case {
    const char* name;
    PathRig::Gpu gpu;
    std::vector<std::string> calls;
    const char* error;  // nullptr: success
    const char* line;
  };
  const Case cases[] = {
      {"gpu ok", PathRig::Gpu::Succeeds, {"gpu"}, nullptr, "record backend: gpu (auto, ok)"},
      {"early failure",
       PathRig::Gpu::FailsEarly,
       {"gpu", "cpu"},
       "backend: MFStartup: no media (0x80004005)",
       "record backend: cpu (auto fallback, reason: backend: init: encoder refused)"},
      {"mid-file failure",
       PathRig::Gpu::FailsMidFile,
       {"gpu"},
       "backend: init: encoder refused",
       "gpu recording failed mid-file, no cpu fallback: backend: init: encoder refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_unique<Lines>();
    Lines* seen = lines.get();
    log::ScopedSubscriber scoped(std::move(lines));
    PathRig rig;
    RecordOutcome outcome = rig.run("auto", RecorderMode::Auto, c.gpu);
    EXPECT_EQ(rig.calls, c.calls);
    if (c.error == nullptr) {
      ASSERT_TRUE(outcome.ok());
      EXPECT_EQ(outcome->file_path, "gpu.mp4");
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.error);
    }
    EXPECT_EQ(seen->lines, std::vector<std::string>{c.line});
  }
}

TEST(SelectRecordBackend, SinglePathSelectionsNeverFallBack) {
  PathRig rig;
  RecordOutcome gpu_only = rig.run("auto", RecorderMode::GpuPerformance, PathRig::Gpu::FailsEarly);
  EXPECT_EQ(rig.calls, std::vector<std::string>{"gpu"});
  EXPECT_EQ(gpu_only.error(), "backend: init: encoder refused");

  PathRig cpu_rig;
  RecordOutcome cpu_only = cpu_rig.run("cpu", RecorderMode::GpuPerformance, PathRig::Gpu::Succeeds);
  EXPECT_EQ(cpu_rig.calls, std::vector<std::string>{"cpu"});
  EXPECT_FALSE(cpu_only.ok());
}

TEST(SelectRecordBackend, PoisonedSlotCountsAsEmpty) {
  PathRig rig;
  RecordJob job;
  job.stop = std::make_shared<std::atomic<bool>>(false);
  job.slot = std::make_shared<CurrentFileSlot>();
  try {
    auto guard = job.slot->lock();
    **guard = std::string("half-written");
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto outcome = job.result.get_future();
  select_record_backend(std::move(job), rig.paths(PathRig::Gpu::FailsEarly));
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"gpu", "cpu"}));
}

TEST(SelectRecordBackend, ReceiverGoneStillFinishesQuietly) {
  PathRig rig;
  RecordJob job;
  job.settings.encoder = "cpu";
  job.stop = std::make_shared<std::atomic<bool>>(false);
  job.slot = std::make_shared<CurrentFileSlot>();
  { auto dropped = job.result.get_future(); }
  EXPECT_NO_THROW(select_record_backend(std::move(job), rig.paths(PathRig::Gpu::Succeeds)));
  EXPECT_EQ(rig.calls, std::vector<std::string>{"cpu"});
}

}  // namespace
}  // namespace dl::recorder
