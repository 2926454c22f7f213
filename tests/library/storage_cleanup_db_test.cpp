/*
 * Runs the storage cleanup against a real library database in a temp folder, with sparse files as
 * videos and a fake volume probe. The files are created first, because their full paths go into
 * the inserted rows and tie row to video. Both tests then clean up under a 1 GB cap with a fixed
 * clock, and check that the returned outcome, the files on disk and the remaining rows agree.
 */
#include <gtest/gtest.h>

#include "db_helpers.hpp"
#include "library/cleanup.hpp"
#include "storage_fixture.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

class StorageCleanupDb : public storage_test::TempTree {};

TEST_F(StorageCleanupDb, DeletesTheRowAndAdvancesTheRevision) {
  auto db = open_library_db(root_ / "library.db");
  ASSERT_TRUE(db.ok()) << db.error().message;
  // At 2 GB the old video breaks the 1 GB cap by itself; the 10 bytes of the new one fit under it,
  // so one deletion is enough.
  const auto old_video = sparse("Raid/recording_1/recording_1.mp4", 2'000'000'000);
  const auto new_video = sparse("Raid/recording_2/recording_2.mp4", 10);
  testing::exec_sql(**db,
                    "INSERT INTO recordings (id, title, started_at, ended_at, file_path) VALUES "
                    "('a', 'old', 1000, 2000, '" +
                        old_video.string() +
                        "'), "
                        "('b', 'new', 1750000000000, 1750000000001, '" +
                        new_video.string() + "')");
  // Read after the insert, so the step of one checked below comes from the cleanup alone.
  const auto before = (*db)->revision.load();
  CleanupEnv env;
  platform::storage::FakeVolumes volumes;
  env.volumes = &volumes;
  env.now_ms = 1'750'000'000'002;
  const auto out = cleanup_storage(**db, root_, {1, 0, false}, env);
  EXPECT_EQ(out, (CleanupOutcome{2'000'000'000, 1, false}));
  EXPECT_EQ((*db)->revision.load(), before + 1);
  EXPECT_FALSE(fs::exists(old_video));
  EXPECT_EQ(testing::sqlite3_cli(root_ / "library.db", "SELECT id FROM recordings"), "b");
}

// Rows whose videos lie in a former recordings folder are not counted, so
// they are never what the cleanup deletes; only the current folder's go.
TEST_F(StorageCleanupDb, RecordingsOutsideTheRecordingsFolderAreKept) {
  auto db = open_library_db(root_ / "library.db");
  ASSERT_TRUE(db.ok()) << db.error().message;
  std::vector<fs::path> former;
  std::string values;
  // Three videos of 300 MB, all started before the big one: if they were candidates, oldest first
  // would take them ahead of it.
  for (int i = 1; i <= 3; ++i) {
    const std::string stem = "recording_" + std::to_string(i);
    former.push_back(sparse("former/Raid/" + stem + "/" + stem + ".mp4", 300'000'000));
    values += "('old" + std::to_string(i) + "', 'old', " + std::to_string(1000 * i) + ", " +
              std::to_string(1000 * i + 1) + ", '" + former.back().string() + "'), ";
  }
  const auto large = sparse("current/Raid/recording_9/recording_9.mp4", 2'000'000'000);
  // A link into the former folder does not bring its files inside either.
  fs::create_directory_symlink(root_ / "former", root_ / "current" / "linked");
  // Spelled under current/ but resolving to the video of old1; a check of the path text alone
  // would take it as inside.
  const auto linked = root_ / "current" / "linked" / "Raid" / "recording_1" / "recording_1.mp4";
  testing::exec_sql(**db, "INSERT INTO recordings (id, title, started_at, ended_at, file_path) "
                          "VALUES " + values + "('big', 'big', 5000, 5001, '" + large.string() +
                          "'), ('via-link', 'old', 500, 501, '" + linked.string() + "')");
  CleanupEnv env;
  platform::storage::FakeVolumes volumes;
  env.volumes = &volumes;
  env.now_ms = 1'750'000'000'000;
  const auto out = cleanup_storage(**db, root_ / "current", {1, 0, false}, env);
  EXPECT_EQ(out.deleted, 1u);
  EXPECT_EQ(out.freed_bytes, 2'000'000'000u);
  // The three former videos plus the linked row.
  EXPECT_EQ(out.kept_outside, 4u);
  EXPECT_FALSE(fs::exists(large));
  for (const fs::path& video : former) EXPECT_TRUE(fs::exists(video)) << video;
  EXPECT_EQ(testing::sqlite3_cli(root_ / "library.db", "SELECT id FROM recordings ORDER BY id"),
            "old1\nold2\nold3\nvia-link");
}

}  // namespace
}  // namespace dl::library
