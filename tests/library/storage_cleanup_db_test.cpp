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
  const auto old_video = sparse("Raid/recording_1/recording_1.mp4", 2'000'000'000);
  const auto new_video = sparse("Raid/recording_2/recording_2.mp4", 10);
  testing::exec_sql(**db,
                    "INSERT INTO recordings (id, title, started_at, ended_at, file_path) VALUES "
                    "('a', 'old', 1000, 2000, '" +
                        old_video.string() +
                        "'), "
                        "('b', 'new', 1750000000000, 1750000000001, '" +
                        new_video.string() + "')");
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

}  // namespace
}  // namespace dl::library
