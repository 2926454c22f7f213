#include "library/backend.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/runtime.hpp"
#include "storage_fixture.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

class LocalBackendTest : public storage_test::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    auto rt = runtime::Runtime::start({.worker_threads = 2});
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(*rt);
    config::BackendConfig config;
    config.kind = "local";
    config.local_root = (root_ / "store").string();
    backend_ = *storage_backend_registry(config);
  }
  void TearDown() override {
    rt_.reset();
    TempTree::TearDown();
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return rt_->block_on(std::move(task));
  }

  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<StorageBackend> backend_;
};

TEST(BackendRegistry, AnyOtherKindWarnsAndGivesLocal) {
  for (const char* kind : {"cloudbox", "Local", ""}) {
    storage_test::LogCapture log;
    config::BackendConfig config;
    config.kind = kind;
    config.local_root = "/r";
    auto backend = storage_backend_registry(config);
    ASSERT_TRUE(backend.ok());
    EXPECT_EQ((*backend)->id(), "local");
    EXPECT_EQ((*backend)->display_name(), "Local (this PC)");
    EXPECT_TRUE(log.has(std::string("WARN config names storage backend '") + kind +
                        "', which this build does not have — using local storage"));
  }
}

TEST(BackendNames, StoredNamesStayInsideTheRoot) {
  EXPECT_EQ(store_file_task({42, "Mythic Raid Boss"}), "42-Mythic_Raid_Boss.mkv");
  EXPECT_EQ(store_file_task({-7, "x"}), "-7-x.mkv");
  EXPECT_EQ(store_file_task({1, "../../etc/passwd"}), "1-.._.._etc_passwd.mkv");
  EXPECT_EQ(store_file_task({1, "a\nb\\c\x7f"}), "1-a_b_c_.mkv");
}

TEST_F(LocalBackendTest, StoreMovesTheFileAndReportsProgressOnce) {
  ASSERT_TRUE(run(backend_->ensure_dir()).ok());
  const auto source = write("rec.mp4", "12345");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto stored =
      run(backend_->store(source, {42, "Mythic Raid Boss"},
                          [&](std::uint64_t a, std::uint64_t b) { calls.emplace_back(a, b); }));
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(stored->location, (root_ / "store/42-Mythic_Raid_Boss.mkv").string());
  EXPECT_EQ(stored->recording, (RecordingSummary{42, "Mythic Raid Boss"}));
  EXPECT_FALSE(stored->remote_id);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 5}}));

  auto missing = run(backend_->store(root_ / "gone.mp4", {1, "x"}, {}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, BackendError::Kind::Io);
}

TEST_F(LocalBackendTest, StoreAcrossVolumesCopiesAndDeletes) {
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &a) != 0 || ::stat(root_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second volume";
  }
  const fs::path source = fs::path("/dev/shm") / (root_.filename().string() + ".mp4");
  std::ofstream(source) << "abc";
  ASSERT_TRUE(run(backend_->ensure_dir()).ok());
  int calls = 0;
  auto stored = run(backend_->store(source, {3, "t"}, [&](std::uint64_t d, std::uint64_t t) {
    ++calls;
    EXPECT_EQ(d, 3u);
    EXPECT_EQ(t, 3u);
  }));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(fs::file_size(stored->location), 3u);
}

TEST_F(LocalBackendTest, CopyListAndDelete) {
  const auto a = write("a", "1234");
  auto copied = run(backend_->copy(a, root_ / "b", {}));
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, 4u);
  EXPECT_FALSE(run(backend_->copy(root_ / "none", root_ / "c", {})).ok());

  auto listed = run(backend_->list());
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());

  EXPECT_TRUE(run(backend_->delete_files({})).ok());
  const auto third = write("third");
  const std::string missing = (root_ / "missing").string();
  auto deleted = run(backend_->delete_files({a.string(), missing, third.string()}));
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().text(), "backend: delete " + missing + ": No such file or directory");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(third));

  auto status = run(backend_->status_text());
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->has_value());
  EXPECT_FALSE(backend_->is_remote());
  EXPECT_FALSE(backend_->can_resume());
}

}  // namespace
}  // namespace dl::library
