// Rows a run could not write, kept in a library file of their own and added
// to the library at the next start.
#include "library/kept_rows.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db_helpers.hpp"
#include "library/db.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;
using testing::quote;
using testing::run;
using testing::sqlite3_cli;

constexpr const char* kRow =
    "INSERT INTO recordings (id, content_type, title, started_at, file_path, ended_at, success) "
    "VALUES ";

class KeptRows : public ::testing::Test {
 protected:
  void SetUp() override {
    kept_ = kept_rows_path(tmp_.path());
    ASSERT_EQ(kept_.parent_path(), tmp_.path());
  }
  // The library at `path`, opened (and migrated) as the app opens it.
  std::unique_ptr<LibraryDb> open(const fs::path& path) {
    auto opened = open_library_db(path);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    return opened ? std::move(*opened) : nullptr;
  }
  testing::TempDir tmp_;
  fs::path kept_;
};

// The app's library came from an old version (its columns in another order
// than in a file made new): the kept rows land by column name, a row the
// library holds already keeps its own values, and the file goes.
TEST_F(KeptRows, AddsTheRowsTheLibraryLacksByColumnName) {
  const fs::path main = tmp_.path() / "library.db";
  ASSERT_EQ(
      run("sqlite3 " + quote(main.string()) + " < " + quote(DL_TEST_DATA_DIR "/v4_library.sql")),
      "");
  auto db = open(main);
  ASSERT_TRUE(db);
  testing::exec_sql(*db,
                    std::string(kRow) + "('a', 'raid', 'Held here', 1000, '/v/a.mp4', 2000, 1)");
  {
    auto kept = open(kept_);
    ASSERT_TRUE(kept);
    testing::exec_sql(*kept, std::string(kRow) +
                                 "('a', 'raid', 'Kept copy', 1000, '/v/a.mp4', 2000, 0), "
                                 "('b', 'raid', 'Vexie', 5000, '/v/b.mp4', 65000, 0)");
    testing::exec_sql(*kept, "UPDATE recordings SET aborted = 1, lead_in_ms = 1500 WHERE id = 'b'");
  }
  const std::uint64_t revision = db->revision.load();
  auto added = take_kept_rows(*db, kept_);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(*added, 1u);
  EXPECT_GT(db->revision.load(), revision);
  db.reset();
  EXPECT_EQ(sqlite3_cli(main,
                        "SELECT id, title, file_path, started_at, ended_at, success, aborted, "
                        "lead_in_ms FROM recordings WHERE id IN ('a', 'b') ORDER BY id"),
            "a|Held here|/v/a.mp4|1000|2000|1|0|\nb|Vexie|/v/b.mp4|5000|65000|0|1|1500");
  EXPECT_FALSE(fs::exists(kept_));
}

// No file: nothing to do. A file that is no library stays for a later start.
TEST_F(KeptRows, AMissingFileIsNothingAndADamagedOneStays) {
  auto db = open(tmp_.path() / "library.db");
  ASSERT_TRUE(db);
  auto none = take_kept_rows(*db, kept_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  std::ofstream(kept_) << std::string(4096, 'x');
  EXPECT_FALSE(take_kept_rows(*db, kept_));
  EXPECT_TRUE(fs::exists(kept_));
  // The library is left as it was, and usable.
  testing::exec_sql(*db, std::string(kRow) + "('c', 'raid', 'Later', 1, NULL, NULL, NULL)");
  db.reset();
  EXPECT_EQ(sqlite3_cli(tmp_.path() / "library.db", "SELECT id FROM recordings"), "c");
}

}  // namespace
}  // namespace dl::library
