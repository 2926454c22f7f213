// Rows restored from the service and clip rows.
#include "library/db_restore.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db_helpers.hpp"
#include "json/read.hpp"
#include "library/db_queues.hpp"

namespace dl::library {
namespace {

using testing::exec_sql;
using testing::sqlite3_cli;

// Every test starts from a fresh library database in its own temporary directory, plus a 64-byte
// file that stands for the downloaded video. The tests write through the open connection db_ and
// read back with sqlite3_cli, which gets just the path, so they compare what has been committed to
// the file.
class LibraryRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.path() / "library.db";
    auto db = open_library_db(path_);
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    video_ = (tmp_.path() / "restored.mp4").string();
    testing::write_file(video_, 64);
  }
  // Both arguments are pasted into the SQL unescaped, so cols may hold expressions. Several
  // columns come back joined by '|', as in "1|64|0|old-cloud|1".
  std::string row(const std::string& id, const std::string& cols) {
    return sqlite3_cli(path_, "SELECT " + cols + " FROM recordings WHERE id = '" + id + "'");
  }
  testing::TempDir tmp_;
  std::filesystem::path path_;
  std::unique_ptr<LibraryDb> db_;
  std::string video_;
};

TEST_F(LibraryRestore, ExistingRowNeverLosesItsCloudLink) {
  exec_sql(*db_,
           "INSERT INTO recordings (id, title, started_at, aborted, cloud_record_id) "
           "VALUES ('linked', 'L', 1, 1, 'old-cloud'), ('bare', 'B', 2, 1, NULL)");
  ASSERT_TRUE(put_download_part(*db_, "cloud-1", "linked", video_));

  RestoreRequest req{true, "linked", video_, "cloud-1", {}};
  auto before = db_->revision.load();
  ASSERT_TRUE(restore_recording_from_cloud(*db_, req));
  // One step covers the row update, and the download part of cloud-1 is gone afterwards as well.
  // The old link stays although the request names cloud-1.
  EXPECT_EQ(db_->revision.load() - before, 1u);
  EXPECT_EQ(row("linked", "file_path = '" + video_ +
                              "', file_size, aborted, cloud_record_id, "
                              "restored_at IS NOT NULL"),
            "1|64|0|old-cloud|1");
  EXPECT_FALSE(get_download_part(*db_, "cloud-1")->has_value());

  req.local_id = "bare";
  before = db_->revision.load();
  ASSERT_TRUE(restore_recording_from_cloud(*db_, req));
  // The row without a link moves the counter once more than the linked row did, because here the
  // link is stored too.
  EXPECT_EQ(db_->revision.load() - before, 2u);
  EXPECT_EQ(row("bare", "cloud_record_id"), "cloud-1");
}

records::Recording cloud_recording(const std::string& meta) {
  records::Recording r;
  r.id = "cloud-9";
  r.content_type = "raid";
  r.title = "Restored";
  r.started_at = "2026-01-02T03:04:05Z";
  r.meta = *json::parse(meta);
  return r;
}

TEST_F(LibraryRestore, NewRowHealthFromSamplesOrFightPct) {
  // The samples 80, 35 and 52 give a lowest health of 35, the minimum and not the last value.
  // Without hp_pct in the meta the stage value stays NULL.
  RestoreRequest req{false, "new-1", video_, "cloud-9",
                     cloud_recording(R"({"boss_hp":[{"t":1,"hp":80},{"t":2,"hp":35},)"
                                     R"({"t":3,"hp":52}]})")};
  ASSERT_TRUE(restore_recording_from_cloud(*db_, req));
  EXPECT_EQ(row("new-1",
                "title, lowest_hp_pct, ifnull(stage_hp_pct, 'NULL'), deaths, "
                "ifnull(deaths_json, 'NULL'), cloud_record_id, file_size, aborted, "
                "permanent, started_at"),
            "Restored|35|NULL|0|NULL|cloud-9|64|0|0|1767323045000");

  req.local_id = "new-2";
  req.target_path = (tmp_.path() / "missing.mp4").string();
  // Here hp_pct is present and wins over the samples: 12 is stored, not 80. The target file does
  // not exist, which leaves file_size NULL but does not fail the restore.
  req.recording = cloud_recording(R"({"boss_hp":[{"t":1,"hp":80}],)"
                                  R"("hp_pct":{"overall":12,"stage":40}})");
  ASSERT_TRUE(restore_recording_from_cloud(*db_, req));
  EXPECT_EQ(row("new-2", "lowest_hp_pct, stage_hp_pct, ifnull(file_size, 'NULL')"), "12|40|NULL");

  // The same local id again fails on the key and changes nothing.
  EXPECT_FALSE(restore_recording_from_cloud(*db_, req));
  // Nonzero means autocommit mode, so the failed insert left no transaction open on the
  // connection.
  EXPECT_NE(sqlite3_get_autocommit(db_->connection.get()), 0);
}

TEST_F(LibraryRestore, SourceOfADownloadedClip) {
  exec_sql(*db_,
           "INSERT INTO recordings (id, title, started_at, cloud_record_id) "
           "VALUES ('local-src', 'S', 1, 'cloud-src')");
  records::Recording clip = cloud_recording(R"({})");
  clip.content_type = "clip";
  EXPECT_FALSE(read_source_recording_ids(*db_, clip)->has_value());
  // The clip names its source by cloud id, and the lookup turns that into the id of the local row
  // linked to it.
  clip.source_recording_id = "cloud-src";
  EXPECT_EQ(read_source_recording_ids(*db_, clip)->value_or(""), "local-src");
  // An id given in the meta wins over the lookup, although source_recording_id still points at
  // cloud-src. Once the content type is no longer clip, neither of them counts.
  clip.meta = *json::parse(R"({"source_client_recording_id":"given"})");
  EXPECT_EQ(read_source_recording_ids(*db_, clip)->value_or(""), "given");
  clip.content_type = "raid";
  EXPECT_FALSE(read_source_recording_ids(*db_, clip)->has_value());
}

TEST_F(LibraryRestore, ClipRows) {
  ClipRow clip;
  clip.id = "clip-1";
  clip.title = "Clip";
  clip.started_at = 10;
  clip.ended_at = 20;
  clip.file_path = video_;
  clip.deaths = {{"A", 1, 2, "C", {}, {}}};
  clip.source_recording_id = "src";
  clip.recorder = "Aria";
  ASSERT_TRUE(insert_clip_recording(*db_, clip));
  // Apart from the id the second clip equals the first. Both get pull number 1, and the single
  // death entry gives a count of 1.
  clip.id = "clip-2";
  ASSERT_TRUE(insert_clip_recording(*db_, clip));
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT id || ' ' || content_type || ' ' || pull_number || ' ' || "
                        "deaths || ' ' || ifnull(interrupts_json, 'NULL') || ' ' || "
                        "ifnull(roster_json, 'NULL') || ' ' || file_size || ' ' || "
                        "source_recording_id FROM recordings ORDER BY id"),
            "clip-1 clip 1 1 NULL NULL 64 src\nclip-2 clip 1 1 NULL NULL 64 src");
  const auto before = db_->revision.load();
  // The id clip-2 is taken, so the insert fails and the counter stays where it was.
  EXPECT_FALSE(insert_clip_recording(*db_, clip));
  EXPECT_EQ(db_->revision.load(), before);
}

}  // namespace
}  // namespace dl::library
