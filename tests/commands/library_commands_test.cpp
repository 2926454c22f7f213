#include <gtest/gtest.h>

#include "commands/helpers.hpp"
#include "commands/library_cell.hpp"
#include "library/db.hpp"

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

TEST_F(LibraryCommands, PoisonedLockFailsEachInItsOwnWords) {
  poison();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call("get_library_rev", "{}"),
              (Answer{false, R"("backend: db lock: poisoned lock: another task failed inside")"}));
  }
  EXPECT_TRUE(state_->db->is_poisoned());
  for (const char* name : {"cloud_pending_deletes", "cloud_queue_owner"}) {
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
