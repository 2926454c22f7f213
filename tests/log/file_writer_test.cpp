#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "log/file_writer.hpp"
#include "support/temp_dir.hpp"

namespace dl::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using dl::test::TempDir;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(DailyFileName, UsesTheUtcDate) {
  const auto t = sys_days{2026y / 12 / 13} + 23h + 59min;
  EXPECT_EQ(daily_file_name("app.log", t), "app.log.2026-12-13");
}

TEST(RollingFileWriter, PrunesOldFilesToThirteenBeforeOpeningToday) {
  TempDir dir;
  for (int index = 0; index < 20; ++index) {
    // Made in name order: their creation times rise with the names, and
    // equal times (a coarse file-system clock) fall back to the names.
    std::ofstream(dir.path() / fmt::format("app.log.2025-01-{:02}", index + 1)) << "old\n";
  }
  std::ofstream(dir.path() / "notes.txt") << "keep me\n";

  const auto today = sys_days{2026y / 12 / 13} + 10h;
  auto writer = RollingFileWriter::open(dir.path(), "app.log", 14, [&] { return today; });
  ASSERT_TRUE(writer.ok()) << writer.error();

  const auto names = names_in(dir.path());
  EXPECT_TRUE(names.count("notes.txt"));
  EXPECT_TRUE(names.count("app.log.2026-12-13"));
  EXPECT_EQ(names.size(), 15u);  // 13 kept + today's + notes.txt
  EXPECT_FALSE(names.count("app.log.2025-01-07"));
  EXPECT_TRUE(names.count("app.log.2025-01-08"));
}

TEST(RollingFileWriter, AppendsAndRollsOverAtUtcMidnight) {
  TempDir dir;
  auto now = sys_days{2026y / 12 / 13} + 23h + 59min + 59s;
  std::ofstream(dir.path() / "app.log.2026-12-13") << "earlier run\n";
  auto writer = RollingFileWriter::open(dir.path(), "app.log", 14, [&] { return now; });
  ASSERT_TRUE(writer.ok());
  (*writer)->write_line("before midnight\n");
  now += 2s;
  (*writer)->write_line("after midnight\n");

  EXPECT_EQ(slurp(dir.path() / "app.log.2026-12-13"), "earlier run\nbefore midnight\n");
  EXPECT_EQ(slurp(dir.path() / "app.log.2026-12-14"), "after midnight\n");
  EXPECT_EQ((*writer)->current_path(), dir.path() / "app.log.2026-12-14");
}

TEST(RollingFileWriter, FolderThatIsAFileIsAnError) {
  TempDir dir;
  std::ofstream(dir.path() / "logs") << "not a folder\n";
  EXPECT_FALSE(RollingFileWriter::open(dir.path() / "logs").ok());
}

TEST(RollingFileWriter, MissingFolderIsAnError) {
  TempDir dir;
  EXPECT_FALSE(RollingFileWriter::open(dir.path() / "missing" / "logs").ok());
}

// A writer that holds every line until released: the file "stalls". Its
// state outlives the writer, which the NonBlockingWriter owns.
struct StallState {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  int waiting = 0;  // lines taken by the writer thread and held back
  std::vector<std::string> lines;

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

class StalledWriter final : public LineWriter {
 public:
  explicit StalledWriter(std::shared_ptr<StallState> state) : state_(std::move(state)) {}
  void write_line(std::string_view line) override {
    std::unique_lock lock(state_->mutex);
    ++state_->waiting;
    state_->released_cv.notify_all();
    state_->released_cv.wait(lock, [&] { return state_->released; });
    state_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<StallState> state_;
};

TEST(NonBlockingWriter, FullQueueDropsNewLinesWithoutBlocking) {
  auto state = std::make_shared<StallState>();
  auto [writer, guard] = NonBlockingWriter::start(std::make_unique<StalledWriter>(state), 4);

  writer->push_line("line 0\n");
  // The writer thread takes line 0 and stalls on it; the queue then holds 4.
  {
    std::unique_lock lock(state->mutex);
    ASSERT_TRUE(state->released_cv.wait_for(lock, 60s, [&] { return state->waiting == 1; }));
  }
  for (int index = 1; index <= 10; ++index) writer->push_line(fmt::format("line {}\n", index));
  EXPECT_EQ(writer->dropped(), 6u);

  state->release();
  EXPECT_TRUE(writer->flush(60s));
  const auto lines = state->snapshot();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.front(), "line 0\n");
  EXPECT_EQ(lines.back(), "line 4\n");
}

TEST(NonBlockingWriter, GuardDropFlushesEveryQueuedLine) {
  auto state = std::make_shared<StallState>();
  state->release();
  {
    auto [writer, guard] = NonBlockingWriter::start(std::make_unique<StalledWriter>(state));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int index = 0; index < 1000; ++index) writer->push_line(fmt::format("{} {}\n", t, index));
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(writer->dropped(), 0u);
    // `guard` goes out of scope here and must write everything first.
    auto moved = std::move(guard);
  }
  EXPECT_EQ(state->snapshot().size(), 4000u);
}

}  // namespace
}  // namespace dl::log
