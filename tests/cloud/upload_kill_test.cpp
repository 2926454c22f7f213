// dlctl's uploads against the fake service: the process killed with SIGKILL
// in the middle of an upload and started again resumes the stored upload from
// the parts the storage holds, and the object the storage assembled equals
// the video; the pulls of a raid night replayed through the orchestrator go
// up with their facts.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <random>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"

#include <sqlite3.h>
#include "support/fake_uploads.hpp"
#include "support/secret_service.hpp"

namespace dl::cloud {
namespace {

constexpr std::uint64_t kPart = 256 * 1024;
constexpr std::uint32_t kParts = 24;

class DlctlUpload : public testing::CloudTest {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"APPDATA", data_.path().string()},
            {"DLCTL_SERVICE_ORIGIN", service_->origin()},
            {"DLCTL_SERVICE_CA", ca_.ca_file().string()},
            {"DBUS_SESSION_BUS_ADDRESS", keyring_.address()}};
  }
  std::vector<std::string> upload_argv(const std::string& id) const {
    return {DLCTL_BINARY, "invoke", "cloud_upload", R"({"id":")" + id + R"("})"};
  }

  testing::PrivateSecretService keyring_;
  testing::TempDir files_{"dl-upload-kill"};
};

TEST_F(DlctlUpload, ARestartAfterSigkillResumesFromTheStoredParts) {
  ASSERT_TRUE(keyring_.ok()) << "dbus-daemon or gnome-keyring-daemon did not come up";
  testing::FakeUploads uploads(ca_, *service_, {kPart, false});
  testing::ChildOptions options;
  options.env = env();
  auto login = testing::run_and_capture(
      {DLCTL_BINARY, "cloud", "login-token", testing::kSecretToken}, options);
  ASSERT_EQ(login.code, 0) << login.out;

  const std::string id = "rec-kill-1";
  const std::filesystem::path video = files_.path() / "pull.mp4";
  {
    std::string bytes(kParts * kPart - 777, '\0');
    std::mt19937_64 random(42);
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(video, std::ios::binary) << bytes;
    auto db = library::open_library_db(data_.path() / "DuskLanterns" / "library.db");
    ASSERT_TRUE(db) << db.error().message;
    library::ActiveRecording rec;
    rec.id = id;
    rec.content_type = "raid";
    rec.title = "Mythic pull";
    rec.started_at = 1'700'000'000'000;
    ASSERT_TRUE(library::insert_recording(**db, rec));
    library::FinishArgs finish;
    finish.id = id;
    finish.success = false;
    finish.file_path = video.string();
    finish.ended_at = rec.started_at + 60'000;
    ASSERT_TRUE(library::finish_recording(**db, finish));
  }

  uploads.slow_storage(std::chrono::milliseconds(15));
  {
    testing::ChildProcess first(upload_argv(id), options);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(uploads.wait_for_stored(4)) << "the first run stored no parts";
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  }
  const std::string upload_id = uploads.last_upload_id();
  const std::size_t stored_before = uploads.stored_parts(upload_id).size();
  ASSERT_LT(stored_before, kParts) << "the first run finished before it was killed";
  const std::size_t puts_before = uploads.puts().size();

  uploads.slow_storage(std::chrono::milliseconds(0));
  // The second run through dlctl upload, which prints the progress as it comes.
  auto second = testing::run_and_capture({DLCTL_BINARY, "upload", id}, options);
  ASSERT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(second.out.rfind(R"(progress: {"id":")" + id + R"(","uploaded":0,)", 0), 0u)
      << second.out;
  EXPECT_NE(second.out.find(R"(ok: {"outcome":"processing","record_id":")"), std::string::npos)
      << second.out;
  // One slot only: the second run resumed the upload its row kept.
  EXPECT_EQ(service_->requests_to("POST", "/api/v1/uploads").size(), 1u);
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/uploads/" + upload_id).size(), 1u);
  EXPECT_LE(uploads.puts().size() - puts_before, kParts - stored_before);
  EXPECT_EQ(uploads.object_sha256(upload_id), testing::file_sha256(video.string()));
}

TEST_F(DlctlUpload, PullsRecordedThroughTheOrchestratorGoUp) {
  ASSERT_TRUE(keyring_.ok()) << "dbus-daemon or gnome-keyring-daemon did not come up";
  testing::FakeUploads uploads(ca_, *service_, {kPart, false});
  testing::ChildOptions options;
  options.env = env();
  ASSERT_EQ(testing::run_and_capture(
                {DLCTL_BINARY, "cloud", "login-token", testing::kSecretToken}, options)
                .code,
            0);
  const std::filesystem::path dir = data_.path() / "DuskLanterns";
  std::filesystem::create_directories(dir);
  auto replay = testing::run_and_capture(
      {DLCTL_BINARY, "replay-log",
       std::string(DL_SOURCE_DIR) + "/tests/orchestrator/data/raid_night/WoWCombatLog-031026_200000.txt",
       "--data-dir", dir.string()},
      options);
  ASSERT_EQ(replay.code, 0) << replay.out;

  std::vector<std::pair<std::string, std::string>> pulls;  // id, video
  {
    auto db = library::open_library_db(dir / "library.db");
    ASSERT_TRUE(db) << db.error().message;
    sqlite3* raw = (*db)->connection.get();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw, "SELECT id, file_path FROM recordings ORDER BY started_at", -1,
                       &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      pulls.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    sqlite3_finalize(statement);
  }
  ASSERT_EQ(pulls.size(), 2u) << replay.out;
  for (const auto& [id, video] : pulls) {
    auto sent = testing::run_and_capture({DLCTL_BINARY, "upload", id}, options);
    ASSERT_EQ(sent.code, 0) << sent.out;
    EXPECT_EQ(uploads.object_sha256(uploads.last_upload_id()), testing::file_sha256(video));
  }
  auto slots = service_->requests_to("POST", "/api/v1/uploads");
  ASSERT_EQ(slots.size(), 2u);
  const std::vector<std::string> results = {R"("result":"wipe")", R"("result":"kill")"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(slots[i].body.find(R"("difficulty_id":16)"), std::string::npos) << slots[i].body;
    EXPECT_NE(slots[i].body.find(results[i]), std::string::npos) << slots[i].body;
    EXPECT_NE(slots[i].body.find(R"("client_recording_id":")" + pulls[i].first + '"'),
              std::string::npos);
  }
}

}  // namespace
}  // namespace dl::cloud
