// Upload and download queues, resumable uploads, pending clean-ups and the queue owner.
#include "library/db_queues.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sqlite3.h>

#include "db_helpers.hpp"
#include "json/read.hpp"

namespace dl::library {
namespace {

using records::QueuedDownload;
using records::QueuedUpload;
using testing::exec_sql;
using testing::sqlite3_cli;

// Gives each test a fresh library that stays open while the CLI reads the same file, so the CLI
// sees only what has been committed. Members are destroyed in reverse order, which closes db_
// before tmp_ goes.
class LibraryQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.path() / "library.db";
    auto db = open_library_db(path_);
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
  }
  testing::TempDir tmp_;
  std::filesystem::path path_;
  std::unique_ptr<LibraryDb> db_;
};

QueuedUpload upload(const std::string& id) {
  QueuedUpload u;
  u.id = id;
  u.title = "T " + id;
  u.status = "queued";
  return u;
}

// Position comes from the place in the list, not from the id: saving c, a, b stores 0, 1, 2. Each
// save replaces the whole queue, so an empty list clears it.
TEST_F(LibraryQueues, UploadQueueSavesInOrderAndReplacesWhole) {
  auto a = upload("a"), b = upload("b"), c = upload("c");
  b.guild_id = 7;
  b.auto_upload = true;
  b.held_reason = "size";
  b.held_details = *json::parse(R"({"limit": 5})");
  ASSERT_TRUE(save_upload_queue(*db_, {c, a, b}));
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT group_concat(recording_id || position, ',') FROM "
                        "(SELECT * FROM upload_queue ORDER BY position)"),
            "c0,a1,b2");
  // The JSON is written out afresh and not kept as typed: the space in {"limit": 5} is gone.
  EXPECT_EQ(sqlite3_cli(path_, "SELECT held_details FROM upload_queue WHERE recording_id = 'b'"),
            "{\"limit\":5}");
  auto loaded = load_upload_queue(*db_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, (std::vector<QueuedUpload>{c, a, b}));

  // A repeated id fails and leaves the saved queue in place.
  EXPECT_FALSE(save_upload_queue(*db_, {a, a}));
  // Three rows show that the old queue survived as a whole, with neither its removal nor the first
  // a of the failed save kept.
  EXPECT_EQ(load_upload_queue(*db_)->size(), 3u);
  // Autocommit is off while a transaction is open, so a nonzero value proves that the failed save
  // left none behind to block later writes.
  EXPECT_NE(sqlite3_get_autocommit(db_->connection.get()), 0);  // rolled back

  ASSERT_TRUE(save_upload_queue(*db_, {}));
  EXPECT_TRUE(load_upload_queue(*db_)->empty());
}

TEST_F(LibraryQueues, HeldDetailsThatAreNotJsonLoadAsNull) {
  // Written with raw SQL to store values a normal save would not produce. One unreadable
  // held_details must not fail the whole load, and an auto of 2 still counts as true.
  exec_sql(*db_,
           "INSERT INTO upload_queue (recording_id, title, status, held_details, auto, "
           "position) VALUES ('x', 'X', 's', 'not json', 2, 0)");
  auto loaded = load_upload_queue(*db_);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_FALSE((*loaded)[0].held_details.has_value());
  EXPECT_TRUE((*loaded)[0].auto_upload);
}

// The received count is taken from the size of the partial file on disk, named download.<target
// name>.part beside the target. The target is the one in the download's part row if there is one,
// else its save_to; with neither the count is 0.
TEST_F(LibraryQueues, DownloadQueueReceivedBytesAndRepeatedIds) {
  const auto folder = tmp_.path() / "videos";
  std::filesystem::create_directories(folder);
  testing::write_file(folder / "download.part-target.mp4.part", 40);
  testing::write_file(folder / "download.chosen.mp4.part", 25);

  // Has both a part row and a save_to, which point to files of 40 and 25 bytes, so the loaded size
  // tells which one was used.
  QueuedDownload with_part{
      "c1", "One", 100, "running", std::nullopt, 0, (folder / "chosen.mp4").string()};
  QueuedDownload with_save_to{
      "c2", "Two", std::nullopt, "queued", std::nullopt, 999, (folder / "chosen.mp4").string()};
  QueuedDownload bare{"c3", "Three", std::nullopt, "queued", "boom", 0, std::nullopt};
  ASSERT_TRUE(put_download_part(*db_, "c1", "local-1", (folder / "part-target.mp4").string()));
  ASSERT_TRUE(save_download_queue(*db_, {with_part, with_save_to, bare}));

  auto loaded = load_download_queue(*db_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].received, 40);  // the part row's target wins
  EXPECT_EQ((*loaded)[1].received, 25);  // save_to; the sent 999 is not stored
  EXPECT_EQ((*loaded)[2].received, 0);
  EXPECT_EQ((*loaded)[2].error, "boom");

  // A repeated cloud id keeps the later entry at its later position.
  QueuedDownload again = bare;
  again.title = "Again";
  // bare is first stored at 0, then replaced by again at 2, so the stored positions are 1 and 2.
  // Gaps are allowed; only the order counts.
  ASSERT_TRUE(save_download_queue(*db_, {bare, with_part, again}));
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT group_concat(cloud_id || ':' || title || ':' || position, ',') "
                        "FROM (SELECT * FROM download_queue ORDER BY position)"),
            "c1:One:1,c3:Again:2");
  // The part row has outlived two saves of the queue, so replacing the queue does not clear it.
  // The outer check is whether the query worked, the inner one whether a row exists.
  auto part = get_download_part(*db_, "c1");
  ASSERT_TRUE(part && part->has_value());
  EXPECT_EQ((*part)->first, "local-1");
  ASSERT_TRUE(delete_download_part(*db_, "c1"));
  EXPECT_FALSE(get_download_part(*db_, "c1")->has_value());
}

// Recording a has a 500-byte video and a NULL offset, which reads as 0. Recording b has an upload
// id and an offset but no file, so it is left out of the list, although its id can still be looked
// up directly.
TEST_F(LibraryQueues, ResumableUploadsNeedTheirVideo) {
  const auto video = tmp_.path() / "v.mp4";
  testing::write_file(video, 500);
  exec_sql(*db_,
           "INSERT INTO recordings (id, title, started_at, cloud_record_id, upload_id, "
           "upload_offset, file_path) VALUES ('a', 'A', 1, 'c', 'c', NULL, '" +
               video.string() + "'), ('b', 'B', 2, 'd', 'd', 10, '/nonexistent/v.mp4')");
  auto list = list_resumable_uploads(*db_);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (records::ResumableUpload{"a", "A", "c", "c", 0, 500}));
  EXPECT_EQ(get_recording_upload_id(*db_, "b")->value_or(""), "d");
  EXPECT_FALSE(get_recording_upload_id(*db_, "nope")->has_value());
}

// Adding u2 again succeeds but neither duplicates nor moves it, so u2, u1, u2, u3 without u1
// leaves u2, u3. In the second list c9 stays ahead of c1, which rules out sorting by id.
TEST_F(LibraryQueues, PendingIdsKeepFirstInsertionOrder) {
  for (const char* id : {"u2", "u1", "u2", "u3"}) ASSERT_TRUE(add_pending_abort(*db_, id));
  ASSERT_TRUE(remove_pending_abort(*db_, "u1"));
  EXPECT_EQ(*list_pending_aborts(*db_), (std::vector<std::string>{"u2", "u3"}));
  ASSERT_TRUE(add_pending_cloud_delete(*db_, "c9"));
  ASSERT_TRUE(add_pending_cloud_delete(*db_, "c1"));
  EXPECT_EQ(*list_pending_cloud_deletes(*db_), (std::vector<std::string>{"c9", "c1"}));
}

TEST_F(LibraryQueues, TheLibraryKeepsWhenItBegan) {
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto began = get_library_created_at(*db_);
  ASSERT_TRUE(began);
  ASSERT_TRUE(began->has_value());
  // The stored time must not lie ahead of the clock and may be at most ten minutes old (600,000
  // ms), which leaves room for a slow machine.
  EXPECT_LE(**began, now_ms());
  EXPECT_GT(**began, now_ms() - 600'000);
  // Opened again later, it keeps the first time.
  exec_sql(*db_, "UPDATE app_state SET value = '1000' WHERE key = 'library_created_at'");
  // The first handle has to go before the reopen, so the value read next comes from the file. Had
  // the open written the time again, 1000 would be replaced by the present time.
  db_.reset();
  auto reopened = open_library_db(path_);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(get_library_created_at(**reopened)->value_or(0), 1000);
}

// The owner is kept as decimal text in app_state. No row and unreadable text both load as no
// owner, not as an error.
TEST_F(LibraryQueues, QueueOwnerText) {
  EXPECT_FALSE(get_upload_queue_owner(*db_)->has_value());
  ASSERT_TRUE(set_upload_queue_owner(*db_, -7));
  EXPECT_EQ(sqlite3_cli(path_, "SELECT value FROM app_state WHERE key = 'upload_queue_owner'"), "-7");
  ASSERT_TRUE(set_upload_queue_owner(*db_, 42));
  EXPECT_EQ(get_upload_queue_owner(*db_)->value_or(0), 42);

  struct Case {
    const char* stored;
    std::optional<std::int64_t> owner;
  };
  // The last number is one above the largest signed 64-bit value and is refused, while the
  // smallest one still fits. A plus sign is accepted, a leading space or a lone minus is not.
  const Case cases[] = {{"+5", 5},
                        {"-9223372036854775808", INT64_MIN},
                        {"abc", std::nullopt},
                        {"", std::nullopt},
                        {"-", std::nullopt},
                        {" 1", std::nullopt},
                        {"9223372036854775808", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // An UPDATE changes nothing if the row is missing, so this depends on the owner having been
    // set above.
    exec_sql(*db_, std::string("UPDATE app_state SET value = '") + c.stored +
                          "' WHERE key = 'upload_queue_owner'");
    auto owner = get_upload_queue_owner(*db_);
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, c.owner);
  }
}

}  // namespace
}  // namespace dl::library
