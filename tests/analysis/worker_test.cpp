// The failure bookkeeping in the library row, the upload hand-over after a
// success, and the start-up back-fill's choice of recordings.
#include "analysis/worker.hpp"

#include <gtest/gtest.h>

#include <future>

#include "analysis/fixture.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "runtime/cells.hpp"

namespace dl::analysis {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const fs::path kLog = fs::path(DL_SOURCE_DIR) / "tests/wcl-parser/data/raid_and_key.txt";
constexpr std::int64_t kNow = 1'800'000'000'000;

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = library::open_library_db(dir_.path() / "library.db");
    ASSERT_TRUE(db);
    context_.db = std::make_shared<runtime::PoisonableMutex<library::LibraryDb>>();
    {
      auto guard = context_.db->lock();
      (*guard)->connection = std::move((*db)->connection);
    }
    context_.now_ms = [] { return kNow; };
    context_.upload = [this](const std::string& cloud, const fs::path& video) {
      uploads_.emplace_back(cloud, video.string());
      return true;
    };
  }
  void add_row(
      const std::string& id, std::int64_t started_at, const std::string& file,
      std::optional<std::string> cloud = std::nullopt,
      std::optional<std::tuple<std::string, std::int64_t, std::int64_t>> span = std::nullopt) {
    auto guard = context_.db->lock();
    ASSERT_TRUE(guard);
    auto r = library::run_statement(
        **guard,
        "INSERT INTO recordings (id, title, started_at, file_path, cloud_record_id, log_path, "
        "log_start, log_end) VALUES (?1, 't', ?2, ?3, ?4, ?5, ?6, ?7)",
        {id, started_at, file, cloud ? library::SqlValue(*cloud) : library::SqlValue(nullptr),
         span ? library::SqlValue(std::get<0>(*span)) : library::SqlValue(nullptr),
         span ? library::SqlValue(std::get<1>(*span)) : library::SqlValue(nullptr),
         span ? library::SqlValue(std::get<2>(*span)) : library::SqlValue(nullptr)});
    ASSERT_TRUE(r) << r.error().message;
  }
  std::optional<library::AnalysisFailureRow> failure_row(const std::string& id) {
    auto guard = context_.db->lock();
    auto row = library::get_analysis_failure_row(**guard, id);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  std::int64_t attempts(const std::string& id) {
    auto guard = context_.db->lock();
    auto n = library::query_integer(
        **guard, ("SELECT analysis_attempts FROM recordings WHERE id = '" + id + "'").c_str());
    return n ? *n : -1;
  }

  TempDir dir_;
  WorkerContext context_;
  std::vector<std::pair<std::string, std::string>> uploads_;
};

TEST_F(Worker, FailuresCountUpAndASuccessClearsThem) {
  add_row("a", kNow, (dir_.path() / "a.mp4").string());
  record_analysis_result(context_, "a", Err(ConversionFailure{"first", FailureKind::LogMissing}));
  record_analysis_result(context_, "a", Err(ConversionFailure{"second", FailureKind::Mismatch}));
  record_analysis_result(context_, "a", Err(ConversionFailure{"third", FailureKind::ParseError}));
  auto row = failure_row("a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->analysis_error, "parse_error");
  EXPECT_EQ(row->analysis_error_detail, "third");
  EXPECT_EQ(row->analysis_attempts, 3);
  EXPECT_EQ(row->analysis_attempt_at, kNow);

  record_analysis_result(context_, "a", ConversionResult(analysis_paths("a.mp4")));
  EXPECT_FALSE(failure_row("a"));  // no open failure
  EXPECT_EQ(attempts("a"), 0);
  EXPECT_TRUE(uploads_.empty());  // not in the cloud
}

TEST_F(Worker, SuccessOfACloudRecordingHandsThePackageToTheUpload) {
  const std::string video = (dir_.path() / "b.mp4").string();
  add_row("b", kNow, video, "cloud-7");
  record_analysis_result(context_, "b", ConversionResult(analysis_paths(video)));
  EXPECT_EQ(uploads_, (std::vector<std::pair<std::string, std::string>>{{"cloud-7", video}}));
  uploads_.clear();
  record_analysis_result(context_, "b", Err(ConversionFailure{"x", FailureKind::LogMissing}));
  EXPECT_TRUE(uploads_.empty());
}

TEST_F(Worker, BrokenDatabaseLockMakesBookkeepingANoOp) {
  add_row("c", kNow, "c.mp4");
  try {
    auto guard = context_.db->lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(context_.db->is_poisoned());
  record_analysis_result(context_, "c", Err(ConversionFailure{"x", FailureKind::LogMissing}));
  backfill_recent_analysis(context_);
  context_.db->clear_poison();
  EXPECT_EQ(attempts("c"), 0);
}

TEST_F(Worker, BackfillConvertsOnlyRecentRecordingsWhoseLogStillHoldsTheSpan) {
  const std::string log_text = read_file(kLog);
  const fs::path log = dir_.path() / "WoWCombatLog.txt";
  write_file(log, log_text);
  size_t start = log_text.find("12/15 00:00:30.000  ENCOUNTER_START");
  size_t end = log_text.find('\n', log_text.find("ENCOUNTER_END", start)) + 1;
  auto video = [&](const char* name) {
    const fs::path p = dir_.path() / name;
    write_file(p, "video");
    return p.string();
  };
  const auto span = std::make_tuple(log.string(), std::int64_t(start), std::int64_t(end));
  const auto beyond =
      std::make_tuple(log.string(), std::int64_t(start), std::int64_t(log_text.size() + 1));
  constexpr std::int64_t kDay = 86'400'000;
  add_row("recent", kNow - 13 * kDay, video("recent.mp4"), std::nullopt, span);
  add_row("old", kNow - 14 * kDay - 60'000, video("old.mp4"), std::nullopt, span);
  add_row("rotated", kNow - kDay, video("rotated.mp4"), std::nullopt, beyond);
  add_row("no-video", kNow - kDay, (dir_.path() / "none.mp4").string(), std::nullopt, span);
  const std::string done = video("done.mp4");
  write_file(analysis_paths(done).events, "x");
  write_file(analysis_paths(done).meta, "{}");
  add_row("done", kNow - kDay, done, std::nullopt, span);

  backfill_recent_analysis(context_);
  EXPECT_TRUE(analysis_files_exist(dir_.path() / "recent.mp4"));
  EXPECT_TRUE(package_is_current(read_package_version(dir_.path() / "recent.mp4")));
  for (const char* skipped : {"old.mp4", "rotated.mp4", "none.mp4"}) {
    SCOPED_TRACE(skipped);
    EXPECT_FALSE(analysis_files_exist(dir_.path() / skipped));
  }
  EXPECT_EQ(read_file(analysis_paths(done).meta), "{}");
  for (const char* id : {"recent", "old", "rotated", "no-video", "done"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(attempts(id), 0);  // nothing failed, nothing recorded as failure
  }
}

// What the back-fill builds of a recording in the cloud goes after it, as
// after the worker's own conversion.
TEST_F(Worker, BackfillHandsTheNewPackageOfACloudRecordingToTheUpload) {
  const std::string log_text = read_file(kLog);
  const fs::path log = dir_.path() / "WoWCombatLog.txt";
  write_file(log, log_text);
  const size_t start = log_text.find("12/15 00:00:30.000  ENCOUNTER_START");
  const size_t end = log_text.find('\n', log_text.find("ENCOUNTER_END", start)) + 1;
  const fs::path video = dir_.path() / "cloud.mp4";
  write_file(video, "video");
  add_row("cloud", kNow - 86'400'000, video.string(), "cloud-3",
          std::make_tuple(log.string(), std::int64_t(start), std::int64_t(end)));
  backfill_recent_analysis(context_);
  ASSERT_TRUE(analysis_files_exist(video));
  EXPECT_EQ(uploads_,
            (std::vector<std::pair<std::string, std::string>>{{"cloud-3", video.string()}}));
}

TEST_F(Worker, PortConvertsAFinishedRecordingOnItsOwnThread) {
  const std::string log_text = read_file(kLog);
  const fs::path log = dir_.path() / "WoWCombatLog.txt";
  write_file(log, log_text);
  const fs::path video = dir_.path() / "pull.mp4";
  write_file(video, "video");
  add_row("p", kNow, video.string());
  std::promise<std::string> finished;
  context_.after_success = [&](const Recording& r, const fs::path&) { finished.set_value(r.id); };
  AnalysisWorker port(std::make_shared<WorkerContext>(context_));
  records::LibraryRecording row;
  row.id = "p";
  row.file_path = video.string();
  orchestrator::LogFacts facts;
  facts.log_path = log.string();
  facts.log_start = log_text.find("12/15 00:00:30.000  ENCOUNTER_START");
  facts.log_end = log_text.find('\n', log_text.find("ENCOUNTER_END", facts.log_start)) + 1;
  facts.log_pre = facts.log_start;
  port.spawn_analysis(row, facts);
  auto done = finished.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_EQ(done.get(), "p");
  EXPECT_TRUE(port.analysis_files_exist(video.string()));
}

}  // namespace
}  // namespace dl::analysis
