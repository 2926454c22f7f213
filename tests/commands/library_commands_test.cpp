#include <gtest/gtest.h>

#include "commands/helpers.hpp"
#include "commands/library_cell.hpp"
#include "json/record.hpp"
#include "library/db.hpp"
#include "records/library.hpp"

namespace dl::commands {
namespace {

using testing::Answer;
using testing::DispatcherFixture;

class LibraryCommands : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    auto library = open_library_cell(data_ / "library.db");
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
    manage();
  }
  void poison() {
    try {
      auto guard = state_->db->lock();
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state_->db->is_poisoned());
  }
};

TEST_F(LibraryCommands, RevisionIsAnsweredAsANumber) {
  EXPECT_EQ(call("get_library_rev", "{}"), (Answer{true, "1"}));
  (*state_->db->lock())->revision = 18446744073709551615ULL;
  EXPECT_EQ(call("get_library_rev", "{}"), (Answer{true, "18446744073709551615"}));
}

TEST_F(LibraryCommands, PendingDeletesAndQueueOwner) {
  const std::pair<const char*, const char*> steps[] = {
      {"cloud_queue_owner", "{}"},
      {"cloud_pending_delete_add", R"({"cloudId":"b"})"},
      {"cloud_pending_delete_add", R"({"cloudId":"a"})"},
      {"cloud_pending_delete_add", R"({"cloudId":"b"})"},
      {"cloud_pending_deletes", "{}"},
      {"cloud_pending_delete_remove", R"({"cloudId":"b"})"},
      {"cloud_pending_delete_remove", R"({"cloudId":"absent"})"},
      {"cloud_pending_deletes", "{}"},
      {"cloud_set_queue_owner", R"({"userId":-5})"},
      {"cloud_queue_owner", "{}"},
  };
  const Answer expected[] = {
      {true, "null"}, {true, "null"}, {true, "null"},     {true, "null"}, {true, R"(["b","a"])"},
      {true, "null"}, {true, "null"}, {true, R"(["a"])"}, {true, "null"}, {true, "-5"}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(std::string(steps[i].first) + " " + steps[i].second);
    EXPECT_EQ(call(steps[i].first, steps[i].second), expected[i]);
  }
  // Refused before the library is touched.
  EXPECT_FALSE(call("cloud_set_queue_owner", R"({"userId":1.5})")->ok);
  EXPECT_FALSE(call("cloud_set_queue_owner", R"({"userId":"7"})")->ok);
  EXPECT_EQ(call("cloud_queue_owner", "{}"), (Answer{true, "-5"}));
}

TEST_F(LibraryCommands, QueuesAreReplacedWholeOrNotAtAll) {
  EXPECT_EQ(call("cloud_queue_load", "{}"), (Answer{true, "[]"}));
  const std::string queue =
      R"([{"id":"r2","title":"Second","guild_id":3,"status":"queued","auto":true},)"
      R"({"id":"r1","title":"First","status":"held","held_details":{"why":1},"auto":false}])";
  EXPECT_EQ(call("cloud_queue_save", R"({"items":)" + queue + "}"), (Answer{true, "null"}));
  const auto loaded = call("cloud_queue_load", "{}");
  ASSERT_TRUE(loaded && loaded->ok);
  const auto back = json::from_text<std::vector<records::QueuedUpload>>(loaded->json);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].id, "r2");
  EXPECT_TRUE((*back)[0].auto_upload);
  EXPECT_EQ((*back)[1].held_details, json::parse(R"({"why":1})").value());

  // A repeated id fails inside the transaction: the old queue stays.
  const std::string twice = R"([{"id":"x","title":"a","status":"queued","auto":false},)"
                            R"({"id":"x","title":"b","status":"queued","auto":false}])";
  const auto refused = call("cloud_queue_save", R"({"items":)" + twice + "}");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->json.rfind("\"backend: ", 0), 0u) << refused->json;
  EXPECT_EQ(call("cloud_queue_load", "{}"), loaded);

  EXPECT_EQ(call("cloud_queue_save", R"({"items":[]})"), (Answer{true, "null"}));
  EXPECT_EQ(call("cloud_queue_load", "{}"), (Answer{true, "[]"}));
  EXPECT_EQ(call("cloud_download_queue_load", "{}"), (Answer{true, "[]"}));
  EXPECT_EQ(call("cloud_resumable_uploads", "{}"), (Answer{true, "[]"}));
}

TEST_F(LibraryCommands, PoisonedLockFailsEachInItsOwnWords) {
  poison();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call("get_library_rev", "{}"),
              (Answer{false, R"("backend: db lock: poisoned lock: another task failed inside")"}));
  }
  EXPECT_TRUE(state_->db->is_poisoned());
  for (const char* name : {"cloud_pending_deletes", "cloud_queue_owner", "cloud_queue_load",
                           "cloud_download_queue_load", "cloud_resumable_uploads"}) {
    EXPECT_EQ(call(name, "{}"), (Answer{false, R"("backend: db lock")"})) << name;
  }
  EXPECT_EQ(call("cloud_pending_delete_add", R"({"cloudId":"x"})"),
            (Answer{false, R"("backend: db lock")"}));
  // Commands without library work still succeed.
  EXPECT_EQ(call("analysis_convert_cancel", "{}"), (Answer{true, "null"}));
}

TEST_F(DispatcherFixture, LibraryThatCouldNotBeOpened) {
  manage();
  EXPECT_EQ(call("get_library_rev", "{}"), (Answer{false, R"("backend: library not open")"}));
}

}  // namespace
}  // namespace dl::commands
