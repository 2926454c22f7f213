// Building a package from the three sources (log span, saved slice, search of
// a whole log), their failure texts and kinds, the order the conversion tries
// them in, and the stale rebuild. The log is the event-table library's own
// fixture: two pulls of one raid boss around midnight, then a keystone run.
#include "analysis/convert.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>

#include "analysis/fixture.hpp"
#include "analysis/queries.hpp"
#include "json/read.hpp"
#include "support/real_logs.hpp"

namespace dl::analysis {
namespace {

namespace fs = std::filesystem;
using testing::PackageTest;
using testing::read_file;
using testing::write_file;

const fs::path kLog = fs::path(DL_SOURCE_DIR) / "tests/wcl-parser/data/raid_and_key.txt";

// Byte offset of the line holding `needle` (the n-th such line).
std::int64_t line_at(const std::string& text, std::string_view needle, int nth = 1) {
  size_t at = 0;
  for (int i = 0; i < nth; ++i) {
    at = text.find(needle, i == 0 ? 0 : at + 1);
    EXPECT_NE(at, std::string::npos) << needle;
  }
  return std::int64_t(text.rfind('\n', at) + 1);
}
// Offset just after the line holding `needle`.
std::int64_t line_end(const std::string& text, std::string_view needle, int nth = 1) {
  const std::int64_t start = line_at(text, needle, nth);
  return std::int64_t(text.find('\n', size_t(start)) + 1);
}

void write_gzip(const fs::path& path, std::string_view bytes) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(gzwrite(f, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
  gzclose(f);
}

json::Value meta_of(const fs::path& video) {
  auto v = json::parse(read_file(analysis_paths(video).meta));
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

class Conversion : public PackageTest {
 protected:
  void SetUp() override {
    log_text_ = read_file(kLog);
    log_ = dir_.path() / "WoWCombatLog-121424_235800.txt";
    write_file(log_, log_text_);
    write_video();
    recording_.id = "rec-1";
    recording_.file_path = video().string();
  }
  // The span of the second (killing) pull, pre-pull lines from the zone change.
  LogSpan kill_span() const {
    LogSpan span;
    span.log_path = log_.string();
    span.log_start = line_at(log_text_, "ENCOUNTER_START", 2);
    span.log_end = line_end(log_text_, "ENCOUNTER_END", 2);
    span.log_pre = line_at(log_text_, "ZONE_CHANGE");
    return span;
  }

  std::string log_text_;
  fs::path log_;
  Recording recording_;
};

TEST_F(Conversion, SpanBuildsCurrentPackageWithHeaderAndFlag) {
  recording_.advanced_logging = false;
  recording_.encounter_id = 2820;
  std::vector<std::pair<ProgressStep, std::uint64_t>> steps;
  const LogSpan span = kill_span();
  auto paths = extract_log_slice(
      recording_, span, [&](ProgressStep s, std::uint64_t n) { steps.emplace_back(s, n); });
  ASSERT_TRUE(paths) << paths.error().message;
  EXPECT_EQ(*paths, analysis_paths(video()));
  EXPECT_TRUE(package_is_current(read_package_version(video())));
  const std::vector<std::pair<ProgressStep, std::uint64_t>> expected = {
      {ProgressStep::Found, 0},
      {ProgressStep::Read, std::uint64_t(span.log_end - span.log_pre)},
      {ProgressStep::Parsed, 0},
      {ProgressStep::Saved, 0}};
  EXPECT_EQ(steps, expected);
  json::Value meta = meta_of(video());
  // The header line came along (format version 20), the recording's flag replaced the log's.
  EXPECT_EQ(meta["meta"]["advanced_logging"], json::Value(false));
  EXPECT_EQ(meta["meta"]["format_version"], json::Value(std::uint64_t(20)));
  ASSERT_EQ(meta["fights"].as_array().size(), 1u);
  EXPECT_EQ(meta["fights"].as_array()[0]["start_ms"], json::Value(std::int64_t(86'430'000)));
  // The package answers queries: two players hit the boss in this pull.
  auto fight = query_fight_ms(video());
  ASSERT_TRUE(fight);
  EXPECT_EQ(*fight, std::optional<std::uint32_t>(90'000));
}

TEST_F(Conversion, SpanFromOffsetZeroReadsTheHeaderOnce) {
  LogSpan span = kill_span();
  span.log_start = line_at(log_text_, "ENCOUNTER_START", 1);
  span.log_end = line_end(log_text_, "ENCOUNTER_END", 1);
  span.log_pre = 0;
  ASSERT_TRUE(extract_log_slice(recording_, span, {}));
  EXPECT_EQ(meta_of(video())["meta"]["format_version"], json::Value(std::uint64_t(20)));
}

TEST_F(Conversion, SpanFailuresCarryTextAndKind) {
  const LogSpan good = kill_span();
  const std::string path = log_.string();
  struct Case {
    const char* name;
    std::function<void(Recording&, LogSpan&)> change;
    std::string message;
    FailureKind kind;
  };
  const std::string bounds = std::to_string(good.log_start) + ".." + std::to_string(good.log_end);
  const std::vector<Case> cases = {
      {"no video", [](Recording& r, LogSpan&) { r.file_path.reset(); }, "Aufnahme ohne Datei",
       FailureKind::ParseError},
      {"log gone",
       [&](Recording&, LogSpan& s) { s.log_path = (dir_.path() / "gone.txt").string(); },
       "Logdatei nicht gefunden: " + (dir_.path() / "gone.txt").string() +
           " (No such file or directory (os error 2))",
       FailureKind::LogMissing},
      {"log shorter",
       [&](Recording&, LogSpan& s) { s.log_end = std::int64_t(log_text_.size()) + 10; },
       "Logdatei " + path + " ist kuerzer als der Bereich (" + std::to_string(log_text_.size()) +
           " < " + std::to_string(log_text_.size() + 10) + ")",
       FailureKind::Mismatch},
      {"no fight start",
       [&](Recording&, LogSpan& s) { s.log_start = line_at(log_text_, "00:00:31.000"); },
       "Logdatei " + path +
           " passt nicht mehr zur Aufnahme: der Bereich beginnt nicht mit einem Kampf",
       FailureKind::Mismatch},
      {"other encounter", [](Recording& r, LogSpan&) { r.encounter_id = 9999; },
       "im Log-Bereich " + bounds + " steht ein anderer Kampf", FailureKind::Mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording recording = recording_;
    LogSpan span = good;
    c.change(recording, span);
    auto result = extract_log_slice(recording, span, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_FALSE(analysis_files_exist(video()));
  }
}

TEST_F(Conversion, FirstLineThatIsNotUtf8MakesTheLogUnreadable) {
  write_file(log_, "\xff\xfe broken\n" + log_text_.substr(log_text_.find('\n') + 1));
  LogSpan span = kill_span();
  const std::int64_t shift = std::int64_t(log_text_.find('\n') + 1) - 10;
  span.log_start -= shift;
  span.log_end -= shift;
  span.log_pre -= shift;
  auto result = extract_log_slice(recording_, span, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Logdatei " + log_.string() + " nicht lesbar: stream did not contain valid UTF-8");
  EXPECT_EQ(result.error().kind, FailureKind::LogMissing);
}

TEST_F(Conversion, SavedSliceExportsTheLongestFight) {
  // Both raid pulls: the wipe lasts 87 s, the kill 90 s.
  write_gzip(saved_slice_path(video()),
             log_text_.substr(0, size_t(line_end(log_text_, "ENCOUNTER_END", 2))));
  auto paths = build_package_from_saved_slice(recording_);
  ASSERT_TRUE(paths) << paths.error().text();
  EXPECT_EQ(meta_of(video())["fights"].as_array()[0]["start_ms"],
            json::Value(std::int64_t(86'430'000)));
}

TEST_F(Conversion, UnreadableStampsAreCountedInTheResult) {
  // A hit of each pull with a broken stamp: both lie in the span (it begins
  // at the zone change) and in the slice.
  std::string text = log_text_;
  for (int nth : {1, 2}) {
    const size_t at = size_t(line_at(text, "SPELL_DAMAGE", nth));
    text.replace(at, text.find("  ", at) - at, "12/15 00:00:1x.000");
  }
  write_file(log_, text);
  log_text_ = text;
  auto from_span = extract_log_slice(recording_, kill_span(), {});
  ASSERT_TRUE(from_span) << from_span.error().message;
  EXPECT_EQ(from_span->unreadable_stamps, 2u);
  write_gzip(saved_slice_path(video()), text);
  auto from_slice = build_package_from_saved_slice(recording_);
  ASSERT_TRUE(from_slice) << from_slice.error().text();
  EXPECT_EQ(from_slice->unreadable_stamps, 2u);
}

TEST_F(Conversion, SavedSliceFailuresAreBackendErrors) {
  auto missing = build_package_from_saved_slice(recording_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "backend: kein aufgehobener Log-Ausschnitt: " + saved_slice_path(video()).string());
  write_gzip(saved_slice_path(video()),
             log_text_.substr(0, size_t(line_end(log_text_, "ZONE_CHANGE"))));
  auto empty = build_package_from_saved_slice(recording_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "backend: im Log-Ausschnitt steckt kein Kampf");
}

TEST_F(Conversion, SourcesAreTriedInOrderAndTheEarliestFailureIsKept) {
  LogSpan gone = kill_span();
  gone.log_path = (dir_.path() / "gone.txt").string();
  const fs::path empty_dir = dir_.path() / "logs";
  fs::create_directory(empty_dir);

  // Nothing works: the span's failure is reported, not the later ones.
  auto all_fail = convert_recording_analysis(recording_, gone, {empty_dir}, {});
  ASSERT_FALSE(all_fail);
  EXPECT_EQ(all_fail.error().kind, FailureKind::LogMissing);
  EXPECT_TRUE(all_fail.error().message.starts_with("Logdatei nicht gefunden: "));

  // No span, no slice, no log: the search's own failure.
  auto no_log = convert_recording_analysis(recording_, std::nullopt, {empty_dir}, {});
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error(), (ConversionFailure{"keine Logdatei in den eingerichteten Ordnern",
                                               FailureKind::LogMissing}));

  // A slice without a fight fails first; its text wins over the search's.
  write_gzip(saved_slice_path(video()), "1/1 00:00:00.000  ZONE_CHANGE,1,\"x\",0\n");
  auto slice_fails = convert_recording_analysis(recording_, std::nullopt, {empty_dir}, {});
  ASSERT_FALSE(slice_fails);
  EXPECT_EQ(slice_fails.error(), (ConversionFailure{"backend: im Log-Ausschnitt steckt kein Kampf",
                                                    FailureKind::ParseError}));

  // The span's log is gone, the slice holds the pull: success, steps 0 and 3 only.
  write_gzip(saved_slice_path(video()), log_text_);
  std::vector<ProgressStep> steps;
  auto from_slice = convert_recording_analysis(
      recording_, gone, {empty_dir}, [&](ProgressStep s, std::uint64_t) { steps.push_back(s); });
  ASSERT_TRUE(from_slice) << from_slice.error().message;
  EXPECT_EQ(steps, (std::vector<ProgressStep>{ProgressStep::Found, ProgressStep::Saved}));
}

class FightSearch : public Conversion {
 protected:
  void SetUp() override {
    Conversion::SetUp();
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(FightSearch, MatchesAcrossMidnightByTimeOfDay) {
  // Recorded at 23:59:30 UTC: the kill at 00:00:30 is 60 s away, the wipe 67 s.
  recording_.started_at = (23 * 3600 + 59 * 60 + 30) * 1000LL;
  recording_.encounter_id = 2820;
  auto paths = find_fight_in_log(recording_, log_);
  ASSERT_TRUE(paths) << paths.error().text();
  EXPECT_EQ(meta_of(video())["fights"].as_array()[0]["start_ms"],
            json::Value(std::int64_t(86'430'000)));
  EXPECT_TRUE(package_is_current(read_package_version(video())));
}

TEST_F(FightSearch, RefusesFightsOutsideTwoMinutesOrOfAnotherEncounter) {
  const struct {
    const char* name;
    std::int64_t started_at;
    std::optional<std::int64_t> encounter;
  } cases[] = {
      {"2 min 0.5 s after the kill", (2 * 60 + 30) * 1000LL + 500, std::nullopt},
      {"right time, other boss", 30 * 1000LL, 1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_.started_at = c.started_at;
    recording_.encounter_id = c.encounter;
    auto result = find_fight_in_log(recording_, log_);
    ASSERT_FALSE(result);
    EXPECT_TRUE(
        result.error().text().starts_with("backend: kein Kampf im Log passt zu dieser "
                                          "Aufnahme ("))
        << result.error().text();
  }
}

std::string gunzip(const fs::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  if (f == nullptr) return out;
  char buf[1 << 16];
  for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  gzclose(f);
  return out;
}

TEST_F(FightSearch, FindsTodaysKeyWithItsLeadIn) {
  // A real log of today's game: stamps with a year and the offset -4; the
  // key (level 13) starts at 18:03:13.665 after two minutes of trash.
  DL_REAL_LOG(real, "current-mplus-cinderbrew-start.txt.gz");
  const std::string text = gunzip(real);
  write_file(log_, text);
  recording_.started_at = (18 * 3600 + 3 * 60 + 20) * 1000LL;  // 18:03:20 UTC
  recording_.keystone = records::KeystoneInfo{};
  recording_.keystone->keystone_level = 13;
  auto paths = find_fight_in_log(recording_, log_);
  ASSERT_TRUE(paths) << paths.error().text();
  EXPECT_EQ(paths->unreadable_stamps, 0u);
  json::Value meta = meta_of(video());
  auto& fights = meta["fights"].as_array();
  ASSERT_EQ(fights.size(), 1u);
  EXPECT_EQ(fights[0]["start_ms"], json::Value(std::int64_t(64'993'665)));
  EXPECT_EQ(fights[0]["keystone_level"], json::Value(std::int64_t(13)));
  // The lead-in: casts of the 20 s before the start reach the package.
  bool lead_in = false;
  for (json::Value& cast : meta["casts"].as_array())
    lead_in = lead_in || cast["start_ms"].as_i64() < 64'993'665;
  EXPECT_TRUE(lead_in);
  // The key's one death, 25.143 s in (18:03:38.808).
  auto& deaths = meta["deaths"].as_array();
  ASSERT_EQ(deaths.size(), 1u);
  EXPECT_EQ(deaths[0]["t_ms"], json::Value(std::int64_t(25'143)));

  // A level-12 recording, or one started three minutes away, finds nothing.
  recording_.keystone->keystone_level = 12;
  EXPECT_FALSE(find_fight_in_log(recording_, log_));
  recording_.keystone->keystone_level = 13;
  recording_.started_at += 3 * 60'000;
  EXPECT_FALSE(find_fight_in_log(recording_, log_));
}

TEST_F(Conversion, StaleRebuildReplacesOnlyOldPackages) {
  write_gzip(saved_slice_path(video()), log_text_);
  // A package without the version stamp and the marker column is rebuilt.
  write_columns({{"t_ms", testing::column_of<std::uint32_t>(columnar::Type::UInt32, {1})}});
  write_meta("{}");
  rebuild_stale_package(recording_);
  EXPECT_TRUE(package_is_current(read_package_version(video())));
  // A current one is left as it is.
  write_meta("{\"kept\": true}");
  rebuild_stale_package(recording_);
  EXPECT_EQ(read_file(meta_path()), "{\"kept\": true}");
}

}  // namespace
}  // namespace dl::analysis
