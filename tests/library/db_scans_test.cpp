// Whole-table scans: filters, orders and unreadable list columns.
#include "library/db_scans.hpp"

#include <gtest/gtest.h>

#include "db_helpers.hpp"

namespace dl::library {
namespace {

using testing::exec_sql;

class LibraryScans : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_library_db(tmp_.path() / "library.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    exec_sql(*db_,
             "INSERT INTO recordings (id, title, started_at, ended_at, file_path, deaths, "
             "deaths_json, restored_at, cloud_record_id, upload_id, log_path, success) VALUES "
             "('a', 'A', 100, 200, '/v/a', 0, '[{\"name\":\"x\"}]', NULL, 'c', 'c', 'l', 1),"
             "('b', 'B', 50, 60, NULL, 2, NULL, 500, NULL, NULL, 'l', NULL),"
             "('c', 'C', 300, NULL, '/v/c', 3, 'garbage', NULL, NULL, NULL, 'l', NULL),"
             "('d', 'D', 10, 20, '/v/d', 1, NULL, NULL, 'e', NULL, NULL, 0)");
  }
  testing::TempDir tmp_;
  std::unique_ptr<LibraryDb> db_;
};

TEST_F(LibraryScans, CleanupCandidatesByKeptSinceAndFinishedOnly) {
  auto rows = cleanup_candidates(*db_);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (CleanupCandidate{"d", "/v/d", false, 10, true, false}));
  EXPECT_EQ((*rows)[1].id, "a");
  EXPECT_TRUE((*rows)[1].has_upload);
  EXPECT_EQ((*rows)[2], (CleanupCandidate{"b", std::nullopt, false, 500, false, false}));
}

TEST_F(LibraryScans, FiltersAndUnreadableLists) {
  auto deaths = list_recordings_with_deaths(*db_);
  ASSERT_TRUE(deaths);
  ASSERT_EQ(deaths->size(), 2u);  // 'a' has deaths 0 and is skipped despite its JSON
  for (const auto& r : *deaths) {
    EXPECT_NE(r.id, "a");
    EXPECT_TRUE(r.deaths.empty()) << r.id;  // NULL and garbage give empty lists
  }
  auto since = list_recordings_with_logs_since(*db_, 100);
  ASSERT_TRUE(since);
  EXPECT_EQ(*since, (std::vector<std::string>{"a", "c"}));
  auto breakdown = list_storage_breakdown_rows(*db_);
  ASSERT_TRUE(breakdown);
  ASSERT_EQ(breakdown->size(), 3u);
  int unknown = 0, no_file = 0;
  for (const auto& r : *breakdown) {
    unknown += !r.success.has_value();
    no_file += !r.file_path.has_value();
  }
  EXPECT_EQ(unknown, 1);
  EXPECT_EQ(no_file, 1);
  auto finished = list_finished_recordings(*db_);
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->size(), 3u);
  EXPECT_EQ((*finished)[0].id, "d");
  EXPECT_EQ(list_recording_paths(*db_)->size(), 3u);
}

TEST_F(LibraryScans, WrongKindFailsTheScan) {
  exec_sql(*db_,
           "INSERT INTO recordings (id, title, started_at, file_path) VALUES "
           "('z', 'Z', 1, X'01')");
  EXPECT_FALSE(list_recording_files(*db_));
  EXPECT_FALSE(list_recordings_with_spans(*db_));
}

}  // namespace
}  // namespace dl::library
