// The recorder backend with scripted recording paths and armed sessions.
#include "recorder/session/game_recorder.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/mp4/fmp4.hpp"
#include "platform/mp4/media.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;

// A scripted armed session: answers starts and stops at once.
class ScriptedSession final : public ArmedSession {
 public:
  bool alive() const override { return alive_flag; }
  Result<ArmedStart, std::string> start(const std::filesystem::path& folder, std::uint32_t,
                                        std::chrono::milliseconds) override {
    if (!answers) return Err(std::string("recording did not start"));
    file = (folder / "recording_armed.mp4").string();
    return ArmedStart{file, 2500};
  }
  Result<ArmedStopReply, std::string> stop(std::chrono::milliseconds) override {
    ArmedStopReply reply;
    reply.kind = ArmedStopReply::Kind::Finished;
    reply.finished = FinishedRecording{file, {}};
    return reply;
  }
  std::optional<FinishedRecording> claim_finished() override { return std::nullopt; }
  void end() override { ++*ended; }

  bool alive_flag = true;
  bool answers = true;
  std::string file;
  std::shared_ptr<int> ended = std::make_shared<int>(0);
};

struct Harness {
  Harness() {
    runtime = std::move(*runtime::Runtime::start({.worker_threads = 2}));
    settings.recordings_dir = "/videos";
    settings.recorder.lead_in_secs = 5;
    settings.recorder.encoder = "auto";
  }
  ~Harness() { runtime->shutdown(); }

  std::unique_ptr<WgcRecorder> make(bool with_arming) {
    WgcRecorderEnv env;
    env.read_settings = [this] { return settings; };
    env.write_failure = write_failure;
    env.write_refused = [this](const std::string& reason) {
      if (write_failure->raise(reason)) refusals.push_back(reason);
    };
    // The CPU path "records" until its stop flag is set.
    env.paths.cpu =
        [this](std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& folder,
               const config::RecorderConfig&,
               std::shared_ptr<CurrentFileSlot> slot) -> Result<FinishedRecording, BackendError> {
      const std::string file = (folder / "recording_cold.mp4").string();
      if (auto guard = slot->lock()) **guard = file;
      while (!*stop) std::this_thread::sleep_for(5ms);
      if (!recorded.empty()) {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(recorded, file);
      }
      if (cpu_fails) return Err(BackendError{"Finalize: disk gone"});
      return FinishedRecording{file, {}};
    };
    env.paths.gpu = [](auto, const auto&, const auto&,
                       auto) -> Result<FinishedRecording, BackendError> {
      return Err(BackendError{"no gpu"});
    };
    if (with_arming) {
      env.arm = [this](const config::RecorderConfig&, std::uint32_t) {
        auto made = std::make_unique<ScriptedSession>();
        session = made.get();
        made->ended = ended;
        return Result<std::unique_ptr<ArmedSession>, std::string>(std::move(made));
      };
    }
    return std::make_unique<WgcRecorder>(std::move(env), std::vector<config::CoverSlot>{});
  }

  template <typename T>
  T run(runtime::Task<T> task) {
    return runtime->block_on(std::move(task));
  }

  std::unique_ptr<runtime::Runtime> runtime;
  config::AppConfig settings;
  bool cpu_fails = false;
  std::filesystem::path recorded;  // copied to the cold path's file when set
  std::shared_ptr<WriteFailure> write_failure = std::make_shared<WriteFailure>();
  std::vector<std::string> refusals;  // what write_refused was told
  ScriptedSession* session = nullptr;
  std::shared_ptr<int> ended = std::make_shared<int>(0);
};

TEST(WgcRecorder, ColdRecordingStartsStopsAndRefusesASecondStart) {
  Harness h;
  auto recorder = h.make(false);
  EXPECT_EQ(recorder->status_text(), std::nullopt);
  ASSERT_TRUE(h.run(recorder->start_recording("Raid/2026-03-10", 5)));
  EXPECT_TRUE(h.run(recorder->is_recording()));
  const auto second = h.run(recorder->start_recording(std::nullopt, 0));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "backend: already recording");
  // The path is known once the recording thread has made its file.
  (void)dl::testing::wait_until([&] { return recorder->status_text().has_value(); });
  EXPECT_EQ(recorder->status_text(), "/videos/Raid/2026-03-10/recording_cold.mp4");

  const auto finished = h.run(recorder->stop_recording());
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(finished->file_path, "/videos/Raid/2026-03-10/recording_cold.mp4");
  EXPECT_FALSE(h.run(recorder->is_recording()));
  EXPECT_EQ(recorder->status_text(), std::nullopt);
  const auto again = h.run(recorder->stop_recording());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "backend: not recording");
}

TEST(WgcRecorder, ColdRecordingFailureReachesTheStop) {
  Harness h;
  h.cpu_fails = true;
  h.settings.recorder.encoder = "cpu";
  auto recorder = h.make(false);
  ASSERT_TRUE(h.run(recorder->start_recording(std::nullopt, 0)));
  const auto stopped = h.run(recorder->stop_recording());
  ASSERT_FALSE(stopped);
  // The thread's text is already an error's text form.
  EXPECT_EQ(stopped.error().text(), "backend: backend: Finalize: disk gone");
}

// A recording whose file refused a write records nothing more: it no longer
// counts as recording, says why, and is still stopped as usual; the next
// start begins without the old reason.
TEST(WgcRecorder, ARefusedWriteEndsTheRecordingUntilTheNextStart) {
  Harness h;
  h.settings.recorder.encoder = "cpu";
  auto recorder = h.make(false);
  EXPECT_EQ(recorder->write_failure(), std::nullopt);
  ASSERT_TRUE(h.run(recorder->start_recording(std::nullopt, 0)));
  EXPECT_TRUE(h.run(recorder->is_recording()));
  EXPECT_TRUE(h.write_failure->raise("cannot write /videos/a.mp4: No space left on device"));
  EXPECT_FALSE(h.write_failure->raise("cannot write /videos/a.mp4: a later failure"));
  EXPECT_FALSE(h.run(recorder->is_recording()));
  EXPECT_EQ(recorder->write_failure(), "cannot write /videos/a.mp4: No space left on device");
  ASSERT_TRUE(h.run(recorder->stop_recording()));
  EXPECT_EQ(recorder->write_failure(), std::nullopt);
  ASSERT_TRUE(h.run(recorder->start_recording(std::nullopt, 0)));
  EXPECT_EQ(recorder->write_failure(), std::nullopt);
  EXPECT_TRUE(h.run(recorder->is_recording()));
  ASSERT_TRUE(h.run(recorder->stop_recording()));
}

TEST(WgcRecorder, ArmingFollowsTheSettingsAndTheRecordingUsesTheSession) {
  Harness h;
  testing::LogCapture logs;
  // Without an armed session in the build nothing is armed: recordings start cold.
  {
    auto cold_only = h.make(false);
    h.run(cold_only->set_armed(true));
    ASSERT_TRUE(h.run(cold_only->start_recording(std::nullopt, 5)));
    ASSERT_TRUE(h.run(cold_only->stop_recording()));
  }
  auto recorder = h.make(true);
  h.run(recorder->set_armed(true));
  ASSERT_NE(h.session, nullptr);
  ScriptedSession* first = h.session;
  h.run(recorder->set_armed(true));  // alive: nothing changes
  EXPECT_EQ(h.session, first);

  ASSERT_TRUE(h.run(recorder->start_recording("Raid/2026-03-10", 5)));
  EXPECT_EQ(recorder->status_text(), "/videos/Raid/2026-03-10/recording_armed.mp4");
  h.run(recorder->set_armed(false));  // ignored while recording
  EXPECT_EQ(*h.ended, 0);
  const auto finished = h.run(recorder->stop_recording());
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->file_path, "/videos/Raid/2026-03-10/recording_armed.mp4");

  // An armed session that does not answer: the start goes on cold.
  first->answers = false;
  ASSERT_TRUE(h.run(recorder->start_recording(std::nullopt, 5)));
  (void)dl::testing::wait_until([&] { return recorder->status_text().has_value(); });
  EXPECT_EQ(recorder->status_text(), "/videos/recording_cold.mp4");
  ASSERT_TRUE(h.run(recorder->stop_recording()));

  // Disarming ends the session; settings that want none arm nothing; a
  // session that ended on its own is dropped.
  h.run(recorder->set_armed(false));
  EXPECT_EQ(*h.ended, 1);
  h.settings.recorder.encoder = "cpu";
  h.session = nullptr;
  h.run(recorder->set_armed(true));
  EXPECT_EQ(h.session, nullptr);
  h.settings.recorder.encoder = "auto";
  h.run(recorder->set_armed(true));
  ASSERT_NE(h.session, nullptr);
  h.session->alive_flag = false;
  h.run(recorder->set_armed(false));
  EXPECT_EQ(*h.ended, 2);
  const auto lines = logs.messages_of("dusklanterns::recorder::wgc");
  auto has = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_TRUE(has("capture armed with a 5 s lead-in"));
  EXPECT_TRUE(has(
      "recording started with 2.50 s lead-in \u2192 /videos/Raid/2026-03-10/recording_armed.mp4"));
  EXPECT_TRUE(has(
      "armed start failed (backend: recording did not start) \u2014 falling back to a cold start"));
  EXPECT_TRUE(has("capture disarmed"));
  EXPECT_TRUE(has("armed capture ended on its own \u2014 dropping it"));
}

using StoppedFileTest = fmp4_test::TempDir;

// A stopped recording's fragmented file becomes ftyp, free, one mdat, moov:
// a player reads the start of the file and jumps once to the index behind
// the media, instead of walking a free and an mdat box per former fragment.
TEST_F(StoppedFileTest, StopLeavesOneMediaBoxWithTheIndexBehindIt) {
  Harness h;
  h.settings.recordings_dir = (dir_ / "videos").string();
  h.recorded = make_fragmented_video("fragmented.mp4", 4);
  const fmp4_test::Probe source = fmp4_test::ffprobe(h.recorded, dir_);
  ASSERT_TRUE(source.ok) << source.error;
  ASSERT_TRUE(platform::mp4::probe_fmp4(h.recorded));

  auto recorder = h.make(false);
  ASSERT_TRUE(h.run(recorder->start_recording(std::nullopt, 0)));
  const auto finished = h.run(recorder->stop_recording());
  ASSERT_TRUE(finished) << finished.error().text();
  const std::filesystem::path file = finished->file_path;

  EXPECT_FALSE(platform::mp4::probe_fmp4(file));
  const auto bytes = fmp4_test::read_bytes(file);
  const auto boxes = fmp4_test::top_level_boxes(bytes);
  ASSERT_EQ(fmp4_test::box_types(boxes),
            (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  EXPECT_EQ(boxes[3].end(), bytes.size());
  const fmp4_test::Probe after = fmp4_test::ffprobe(file, dir_);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.frames, source.frames);
  EXPECT_EQ(fmp4_test::decode_errors(file, dir_), "");
}

// A recording thrown away at once keeps its file as it was written: the
// rewrite a kept one gets is not done for it.
TEST_F(StoppedFileTest, ADiscardedRecordingIsNotRewritten) {
  Harness h;
  h.settings.recordings_dir = (dir_ / "videos").string();
  h.recorded = make_fragmented_video("fragmented.mp4", 4);
  auto recorder = h.make(false);
  ASSERT_TRUE(h.run(recorder->start_recording(std::nullopt, 0)));
  const auto discarded = h.run(recorder->discard_recording());
  ASSERT_TRUE(discarded) << discarded.error().text();
  EXPECT_TRUE(platform::mp4::probe_fmp4(discarded->file_path));
  EXPECT_EQ(fmp4_test::read_bytes(discarded->file_path), fmp4_test::read_bytes(h.recorded));
  EXPECT_FALSE(h.run(recorder->is_recording()));
}

// The recordings folder became a file after the settings took it: a start
// (armed or cold) is refused as the recording's first refused write, said
// once, and nothing records; with the folder back the next start records.
TEST_F(StoppedFileTest, AStartIntoAFolderThatIsAFileIsARefusedWrite) {
  for (const bool armed : {false, true}) {
    SCOPED_TRACE(armed ? "armed" : "cold");
    Harness h;
    const std::filesystem::path videos = dir_ / (armed ? "armed" : "cold");
    h.settings.recordings_dir = videos.string();
    std::ofstream(videos) << "not a folder";
    auto recorder = h.make(armed);
    if (armed) h.run(recorder->set_armed(true));
    const auto refused = h.run(recorder->start_recording("Raid/2026-03-10", 5));
    ASSERT_FALSE(refused);
    const std::string reason =
        "cannot write " + (videos / "Raid/2026-03-10").string() + ": Not a directory";
    EXPECT_EQ(refused.error().text(), "backend: " + reason);
    EXPECT_EQ(h.refusals, std::vector<std::string>{reason});
    EXPECT_EQ(recorder->write_failure(), reason);
    EXPECT_FALSE(h.run(recorder->is_recording()));
    EXPECT_FALSE(h.run(recorder->stop_recording()));

    std::filesystem::remove(videos);
    ASSERT_TRUE(h.run(recorder->start_recording("Raid/2026-03-10", 5)));
    EXPECT_EQ(recorder->write_failure(), std::nullopt);
    EXPECT_TRUE(h.run(recorder->is_recording()));
    ASSERT_TRUE(h.run(recorder->stop_recording()));
    EXPECT_EQ(h.refusals.size(), 1u);
  }
}

}  // namespace
}  // namespace dl::recorder
