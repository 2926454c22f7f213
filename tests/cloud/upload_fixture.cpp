#include "cloud/upload_fixture.hpp"

#include <fstream>
#include <random>

#include <sqlite3.h>

#include "commands/library_cell.hpp"
#include "library/db_exec.hpp"
#include "library/db_queues.hpp"
#include "library/db_recordings.hpp"

namespace dl::testing {

void UploadTest::SetUp() {
  CloudTest::SetUp();
  if (HasFatalFailure()) return;
  uploads_ = std::make_unique<FakeUploads>(ca_, *service_, FakeUploadOptions{kPartSize, false});
  auto opened = commands::open_library_cell(files_.path() / "library.db");
  ASSERT_TRUE(opened) << opened.error();
  db_ = std::move(*opened);
  sign_in();
}

void UploadTest::TearDown() {
  uploads_.reset();
  CloudTest::TearDown();
}

std::string UploadTest::add_recording(std::uint64_t size, const std::string& id) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(size * 7919 + id.size());
  for (char& c : bytes) c = static_cast<char>(random());
  std::ofstream(video_path(id), std::ios::binary) << bytes;
  auto guard = db_->lock();
  library::ActiveRecording rec;
  rec.id = id;
  rec.content_type = "raid";
  rec.title = "Heroic pull";
  rec.encounter_id = 2902;
  rec.difficulty = 15;
  rec.started_at = 1'700'000'000'000;
  EXPECT_TRUE(library::insert_recording(**guard, rec));
  library::FinishArgs finish;
  finish.id = id;
  finish.success = true;
  finish.file_path = video_path(id).string();
  finish.ended_at = rec.started_at + 300'000;
  EXPECT_TRUE(library::finish_recording(**guard, finish));
  return id;
}

std::string UploadTest::column(const std::string& id, const std::string& name) {
  auto guard = db_->lock();
  sqlite3* db = (*guard)->connection.get();
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "SELECT " + name + " FROM recordings WHERE id = ?1";
  sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  std::string out = "missing";
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    out = text ? reinterpret_cast<const char*>(text) : "NULL";
  }
  sqlite3_finalize(statement);
  return out;
}

std::vector<std::string> UploadTest::pending_aborts() {
  auto guard = db_->lock();
  auto listed = library::list_pending_aborts(**guard);
  return listed ? *listed : std::vector<std::string>{"error"};
}

cloud::UploadServices UploadTest::services() {
  cloud::UploadServices services;
  services.db = db_;
  services.uploads = registry_;
  services.upload_rate_limit = limit_;
  services.app = events_;
  services.tuning.retry = {std::chrono::milliseconds(20), std::chrono::seconds(1), 3};
  services.start_tracks = [this](std::string record, std::string, std::uint64_t,
                                 std::uint8_t reason) {
    track_starts_.push_back(record + "/" + std::to_string(reason));
  };
  return services;
}

Result<cloud::UploadOutcome, cloud::CloudError> UploadTest::upload(const std::string& id) {
  return run(cloud::run_cloud_upload(services(), id, std::nullopt));
}

}  // namespace dl::testing
