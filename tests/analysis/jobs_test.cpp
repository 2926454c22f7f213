// The conversion commands' jobs: package state, the bulk conversion with its
// events and cancel flag, one conversion with progress events, and the
// conversion from a picked log file.
#include "analysis/jobs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "analysis/fixture.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "support/sent_events.hpp"

namespace dl::analysis {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const fs::path kLog = fs::path(DL_SOURCE_DIR) / "tests/wcl-parser/data/raid_and_key.txt";

// Each test gets its own folder, database file and copy of the sample log. Recordings added here
// share one byte span, start_ to end_, whatever log path they name.
class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = library::open_library_db(dir_.path() / "library.db");
    ASSERT_TRUE(db);
    context_.db = std::make_shared<runtime::PoisonableMutex<library::LibraryDb>>();
    {
      // The guard ends with this block, so the mutex is free when the helpers and the jobs lock it
      // later.
      auto guard = context_.db->lock();
      (*guard)->connection = std::move((*db)->connection);
    }
    log_text_ = read_file(kLog);
    log_ = dir_.path() / "WoWCombatLog.txt";
    write_file(log_, log_text_);
    // Byte offsets into the log: start_ is the first byte of the encounter's start line, end_ is
    // one past the newline that closes the next ENCOUNTER_END line. The span is half-open and
    // holds whole lines, so its length is end_ - start_. The sample log must contain this exact
    // text.
    start_ = std::int64_t(log_text_.find("12/15 00:00:30.000  ENCOUNTER_START"));
    end_ = std::int64_t(log_text_.find('\n', log_text_.find("ENCOUNTER_END", size_t(start_))) + 1);
  }
  // Inserts a row and returns its video path; with video false the row exists but the file does
  // not. The offsets are stored even when log_path is null.
  fs::path add(const std::string& id, bool video, std::optional<std::string> log_path,
               std::int64_t started_at = 1) {
    const fs::path file = dir_.path() / (id + ".mp4");
    if (video) write_file(file, "v");
    auto guard = context_.db->lock();
    auto r = library::run_statement(
        **guard,
        "INSERT INTO recordings (id, title, started_at, file_path, log_path, log_start, log_end) "
        "VALUES (?1, 't', ?6, ?2, ?3, ?4, ?5)",
        {id, file.string(), log_path ? library::SqlValue(*log_path) : library::SqlValue(nullptr),
         start_, end_, started_at});
    EXPECT_TRUE(r) << r.error().message;
    return file;
  }
  Recording row(const std::string& id) {
    auto guard = context_.db->lock();
    auto r = library::get_recording_row(**guard, id);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
    // result; a missing row therefore yields a default Recording.
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : Recording{};
  }
  std::optional<LogSpan> span(const std::string& id) {
    auto guard = context_.db->lock();
    auto s = library::get_recording_log_span(**guard, id);
    // A failed query and a recording without a span both come back as nullopt.
    return s ? *s : std::nullopt;
  }

  // Declared first and so destroyed last, after the context that holds the database opened inside
  // this folder.
  TempDir dir_;
  WorkerContext context_;
  std::string log_text_;
  fs::path log_;
  std::int64_t start_ = 0, end_ = 0;
  dl::test::SentEvents events_;
};

TEST_F(Jobs, BulkConversionCountsAndReportsEachRecording) {
  // The flag lives outside the context, so the run sets it explicitly instead of relying on what
  // an earlier test left.
  analysis_convert_cancel_flag() = false;
  add("good", true, log_.string());
  const fs::path bad = add("bad", true, (dir_.path() / "short.txt").string());
  write_file(dir_.path() / "short.txt",
             std::string(size_t(end_ + 5), 'x'));  // long enough, no fight
  add("gone", false, log_.string());               // no video: not convertible
  // The unusable log does not show in the state: the recording counts as legacy until a conversion
  // tries to read its fight.
  EXPECT_EQ(analysis_package_state(bad, span("bad")), "legacy");
  EXPECT_EQ(analysis_package_state(dir_.path() / "gone.mp4", span("gone")), "missing");
  auto count = analysis_legacy_count(context_);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2u);

  auto result = convert_legacy_recordings(&events_, context_, {});
  ASSERT_TRUE(result) << result.error();
  // One converted, one failed, not cancelled: a bad recording does not stop the run.
  EXPECT_EQ(*result, (records::LegacyConvertResult{1, 1, false}));
  // An opening event with done 0, then one for each of the two recordings.
  ASSERT_EQ(events_.events().size(), 3u);
  EXPECT_EQ(events_.events()[0], (std::pair<std::string, std::string>{
                                     "analysis-convert", R"({"done":0,"total":2,"id":null})"}));
  // Database order: good first, then bad (its id null, done still grows).
  EXPECT_EQ(events_.events()[1].second, R"({"done":1,"total":2,"id":"good"})");
  EXPECT_EQ(events_.events()[2].second, R"({"done":2,"total":2,"id":null})");

  auto failure = [&] {
    auto guard = context_.db->lock();
    return *library::get_analysis_failure_row(**guard, "bad");
  }();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->analysis_error, "mismatch");
}

TEST_F(Jobs, CancelledBeforeTheFirstRecording) {
  add("good", true, log_.string());
  analysis_convert_cancel_flag() = true;
  auto result = convert_legacy_recordings(&events_, context_, {});
  // Reset before the assertions, since a failing one would leave the test with the flag still set.
  analysis_convert_cancel_flag() = false;
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (records::LegacyConvertResult{0, 0, true}));
  // The opening event still goes out with the full total, although no recording is started.
  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0].second, R"({"done":0,"total":1,"id":null})");
}

TEST_F(Jobs, ExportReportsProgressAndSizes) {
  const fs::path video = add("one", true, log_.string());
  auto result = export_recording_analysis(&events_, context_, row("one"), span("one"), {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->parquet_path, analysis_paths(video).events.string());
  EXPECT_EQ(result->meta_bytes, read_file(analysis_paths(video).meta).size());
  std::vector<std::string> steps;
  for (const auto& [name, payload] : events_.events()) {
    EXPECT_EQ(name, "analysis-progress");
    steps.push_back(payload);
  }
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], R"({"id":"one","step":"found","bytes":0})");
  EXPECT_EQ(steps[1],
            R"({"id":"one","step":"read","bytes":)" + std::to_string(end_ - start_) + "}");
  EXPECT_EQ(steps[3], R"({"id":"one","step":"saved","bytes":0})");
}

TEST_F(Jobs, PickedLogMovesTheSpanOnlyAfterASuccess) {
  add("moved", true, (dir_.path() / "old.txt").string());
  const fs::path copy = dir_.path() / "picked.txt";
  // The picked file has the same bytes as the sample log, so the stored offsets fit it; old.txt is
  // never created, so success must come from the picked file.
  write_file(copy, log_text_);
  bool refreshed = false;
  context_.after_success = [&](const Recording&, const fs::path&) { refreshed = true; };
  ASSERT_TRUE(convert_from_picked_log(&events_, context_, row("moved"), copy, span("moved")));
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(span("moved")->log_path, copy.string());

  add("kept", true, (dir_.path() / "old.txt").string());
  // Eight bytes, so the stored span ends far beyond this file.
  write_file(dir_.path() / "bad.txt", "nothing\n");
  auto failed = convert_from_picked_log(&events_, context_, row("kept"), dir_.path() / "bad.txt",
                                        span("kept"));
  EXPECT_FALSE(failed);
  EXPECT_EQ(span("kept")->log_path, (dir_.path() / "old.txt").string());

  // Without a span the whole file is searched ("found" first); the span stays unset.
  const char* tz = std::getenv("TZ");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
  // The log's lines carry a wall-clock time without a zone, and 40,000 ms reads as 00:00:40 only
  // in UTC. tzset makes the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  add("search", true, std::nullopt, 40'000);  // 00:00:40, 10 s after the kill started
  (void)events_.take();
  auto searched = convert_from_picked_log(&events_, context_, row("search"), copy, std::nullopt);
  // Restored before the assertions so that a failure cannot leak UTC into later tests; a variable
  // that was unset is removed, not set to empty.
  if (saved_tz) {
    setenv("TZ", saved_tz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(searched) << searched.error();
  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0].second, R"({"id":"search","step":"found","bytes":0})");
  // The row has held both offsets since add; without a log path they do not make a span.
  EXPECT_FALSE(span("search"));
}

}  // namespace
}  // namespace dl::analysis
