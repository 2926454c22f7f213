// A rebuilt analysis package of a recording in the cloud follows it there as
// the recording's two analysis tracks: handed over by the conversion's
// bookkeeping on a thread outside the runtime (as the worker's and the
// back-fill's are), once per package version in a run, nothing while signed
// out; and from the export command that rebuilds a package.
#include <gtest/gtest.h>

#include <fstream>

#include "analysis/package.hpp"
#include "analysis/worker.hpp"
#include "cloud/command_fixture.hpp"
#include "cloud/upload/upload_tracks.hpp"
#include "cloud/upload_fixture.hpp"
#include "library/db_recordings.hpp"
#include "support/wait.hpp"

namespace dl::cloud {
namespace {

namespace fs = std::filesystem;
using commands::testing::Answer;
using testing::FakeRequest;
using testing::kPartSize;

constexpr const char* kTracksTarget = "dusklanterns::cloud::upload::tracks";

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The track requests of cloud recording `record_id`: slots, then completions.
std::string tracks_path(const std::string& record_id) {
  return "/api/v1/recordings/" + record_id + "/tracks";
}
std::string completion_path(const std::string& record_id, const char* track) {
  return tracks_path(record_id) + "/" + track + "/complete";
}

class RebuiltPackage : public testing::UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    if (HasFatalFailure()) return;
    context_.db = db_;
    context_.upload = rebuilt_package_upload(runtime_->executor(), runtime::system_clock());
  }

  // Recording `id` uploaded (its extra tracks not started), then given a
  // package, a thumbnail and an audio track beside its video; its cloud id.
  std::string uploaded_with_package(const std::string& id) {
    add_recording(kPartSize + 10, id);
    auto result = upload(id);
    const auto* done = result ? std::get_if<UploadOutcome::Processing>(&result->value) : nullptr;
    EXPECT_TRUE(done);
    const fs::path video = video_path(id);
    std::ofstream(analysis::analysis_paths(video).events, std::ios::binary) << "events table";
    std::ofstream(analysis::analysis_paths(video).meta, std::ios::binary) << R"({"fights":[]})";
    std::ofstream(video.string() + ".thumb.jpg", std::ios::binary) << "jpeg";
    std::ofstream(video.parent_path() / (id + ".Voice.m4a"), std::ios::binary) << "voice";
    return done ? done->record_id : std::string();
  }
  // What the worker records after it rebuilt recording `id`'s package.
  void rebuilt(const std::string& id) {
    analysis::record_analysis_result(
        context_, id, analysis::ConversionResult(analysis::analysis_paths(video_path(id))));
  }

  analysis::WorkerContext context_;
};

TEST_F(RebuiltPackage, SignedInItGoesUpOncePerVersionAsTheAnalysisTracks) {
  const std::string record_id = uploaded_with_package("rec-rebuilt-in");
  ASSERT_FALSE(record_id.empty());
  rebuilt("rec-rebuilt-in");
  EXPECT_EQ(log_lines_with("analysis: rec-rebuilt-in neu gebaut, liegt als " + record_id +
                           " in der Cloud, Paket geht hinterher")
                .size(),
            1u);
  for (const char* track : {"trk-analysis-events", "trk-analysis-meta"}) {
    ASSERT_TRUE(service_->wait_for_requests("POST", completion_path(record_id, track), 1)) << track;
  }
  const std::vector<FakeRequest> slots = service_->requests_to("POST", tracks_path(record_id));
  ASSERT_EQ(slots.size(), 2u);
  for (const FakeRequest& slot : slots) EXPECT_EQ(slot.header("x-track-reason"), "package_rebuilt");
  // The package alone: neither the thumbnail nor the audio track.
  std::vector<std::string> kinds;
  for (const auto& track : uploads_->recording_tracks(record_id)) kinds.push_back(track.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"analysis_events", "analysis_meta"}));
  const fs::path video = video_path("rec-rebuilt-in");
  EXPECT_EQ(uploads_->track_bytes(record_id, "analysis_events"),
            file_text(analysis::analysis_paths(video).events));
  EXPECT_EQ(uploads_->track_bytes(record_id, "analysis_meta"),
            file_text(analysis::analysis_paths(video).meta));

  // The same version rebuilt again in this run: both tracks are passed over.
  rebuilt("rec-rebuilt-in");
  const auto skipped = [&](const char* track) {
    return log_lines_with("[cloud] track " + std::string(track) + " (" + track + " v1) fuer " +
                          record_id +
                          " (package_rebuilt): laeuft schon oder ist oben, uebersprungen");
  };
  ASSERT_TRUE(dl::testing::wait_until(
      [&] { return !skipped("analysis_events").empty() && !skipped("analysis_meta").empty(); }));
  EXPECT_EQ(service_->requests_to("POST", tracks_path(record_id)).size(), 2u);
}

TEST_F(RebuiltPackage, SignedOutNothingIsSentOrLogged) {
  const std::string record_id = uploaded_with_package("rec-rebuilt-out");
  ASSERT_FALSE(record_id.empty());
  store_auth_token_cached("");
  EXPECT_FALSE(context_.upload(record_id, video_path("rec-rebuilt-out")));
  rebuilt("rec-rebuilt-out");
  EXPECT_EQ(log_lines_with("analysis: rec-rebuilt-out neu gebaut").size(), 1u);
  EXPECT_EQ(logs_->messages_of(kTracksTarget), std::vector<std::string>{});
  EXPECT_TRUE(service_->requests_to("POST", tracks_path(record_id)).empty());
}

// The recording uploaded with the upload command, then its package built by
// the export command from its span of the game's log.
class RebuiltPackageCommand : public commands::testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    if (HasFatalFailure()) return;
    uploads_ = std::make_unique<testing::FakeUploads>(ca_, *service_);
    state_->upload_controls = new_transfer_registry();
    state_->speed_limit_kbps = runtime::make_atomic<std::uint32_t>(0);
    sign_in();
  }
  void TearDown() override {
    uploads_.reset();
    CommandFixture::TearDown();
  }

  std::unique_ptr<testing::FakeUploads> uploads_;
};

TEST_F(RebuiltPackageCommand, TheExportedPackageOfAnUploadedPullFollowsIt) {
  const fs::path folder = state_->app_data_dir;
  const std::string log_text =
      file_text(fs::path(DL_SOURCE_DIR) / "tests/wcl-parser/data/raid_and_key.txt");
  const fs::path log = folder / "WoWCombatLog.txt";
  std::ofstream(log, std::ios::binary) << log_text;
  const std::size_t start = log_text.find("12/15 00:00:30.000  ENCOUNTER_START");
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = log_text.find('\n', log_text.find("ENCOUNTER_END", start)) + 1;
  const fs::path video = folder / "pull.mp4";
  std::ofstream(video, std::ios::binary) << std::string(4096, 'v');
  {
    auto guard = state_->db->lock();
    ASSERT_TRUE(guard);
    library::ActiveRecording rec;
    rec.id = "rec-exported";
    rec.content_type = "raid";
    rec.title = "Heroic pull";
    rec.started_at = 1'700'000'000'000;
    ASSERT_TRUE(library::insert_recording(**guard, rec));
    library::FinishArgs finish;
    finish.id = "rec-exported";
    finish.success = true;
    finish.file_path = video.string();
    finish.ended_at = rec.started_at + 300'000;
    ASSERT_TRUE(library::finish_recording(**guard, finish));
  }
  sql("UPDATE recordings SET log_path = '" + log.string() + "', log_start = " +
      std::to_string(start) + ", log_end = " + std::to_string(end) + " WHERE id = 'rec-exported'");

  const Answer uploaded = call("cloud_upload", R"({"id":"rec-exported"})");
  ASSERT_TRUE(uploaded.ok) << uploaded;
  auto outcome = json::parse(uploaded.json);
  ASSERT_TRUE(outcome && outcome->find("record_id")) << uploaded;
  const std::string record_id = outcome->find("record_id")->as_string();
  EXPECT_TRUE(service_->requests_to("POST", tracks_path(record_id)).empty()) << "no package yet";

  const Answer exported = call("analysis_export", R"({"id":"rec-exported"})");
  ASSERT_TRUE(exported.ok) << exported;
  for (const char* track : {"trk-analysis-events", "trk-analysis-meta"}) {
    ASSERT_TRUE(service_->wait_for_requests("POST", completion_path(record_id, track), 1)) << track;
  }
  const std::vector<FakeRequest> slots = service_->requests_to("POST", tracks_path(record_id));
  ASSERT_EQ(slots.size(), 2u);
  for (const FakeRequest& slot : slots) EXPECT_EQ(slot.header("x-track-reason"), "package_rebuilt");
  const analysis::AnalysisPaths paths = analysis::analysis_paths(video);
  EXPECT_EQ(uploads_->track_bytes(record_id, "analysis_events"), file_text(paths.events));
  EXPECT_EQ(uploads_->track_bytes(record_id, "analysis_meta"), file_text(paths.meta));
}

}  // namespace
}  // namespace dl::cloud
