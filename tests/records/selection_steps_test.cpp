// Selection steps: add-on installs, pull-match items, analysis candidates over a
// fake library, clip interrupts, https track links, players, phase spans, workers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/subscriber.hpp"
#include "records/selection.hpp"
#include "support/temp_dir.hpp"

namespace dl::records {
namespace {

namespace fs = std::filesystem;

struct Warnings : log::Subscriber {
  void on_record(const log::Record& r) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(r.message);
  }
  std::mutex mutex;
  std::vector<std::string> messages;  // guarded by mutex
};

TEST(SelectionSteps, RecentCrashFiles) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point cutoff = Clock::time_point(std::chrono::seconds(1'765'000'000));
  const auto kept = recent_crash_files({{cutoff, "/crash/a.txt"},
                                        {cutoff - std::chrono::seconds(1), "/crash/b.txt"},
                                        {cutoff + std::chrono::hours(1), "/crash/c.txt"}},
                                       cutoff);
  EXPECT_EQ(kept, (std::vector<std::string>{"/crash/a.txt", "/crash/c.txt"}));
  EXPECT_TRUE(recent_crash_files({}, cutoff).empty());
}

TEST(SelectionSteps, AddonInstalls) {
  struct Case {
    const char* version;
    const char* install_dir;
    std::optional<fs::path> log_dir;
    bool kept;
  };
  const Case cases[] = {
      {"retail", "/x", std::nullopt, true},
      {"ptr", "/x", std::nullopt, true},
      {"beta", "/x", std::nullopt, true},
      {"classic", "/x", std::nullopt, false},
      {"Retail", "/x", std::nullopt, false},
      {"classic", "C:\\WoW\\_classic_\\Logs", fs::path("C:/WoW/_classic_/Logs/"), true},
      {"classic", "C:\\WoW\\_classic_\\Logs\\", fs::path("C:\\WoW\\_classic_\\Logs"), true},
      {"retail", "/games/wow/Logs", fs::path("/games/wow/Logs"), true},
      {"retail", "/games/wow/Logs", fs::path("/games/wow/logs"), false},
      {"retail", "/games/wow/Logs", fs::path("games/wow/Logs"), false},
      {"retail", "/games/wow/Logs", fs::path("/games/wow"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.install_dir);
    config::GameInstall install{c.version, c.install_dir, true};
    EXPECT_EQ(keep_addon_install(install, c.log_dir), c.kept);
  }
}

TEST(SelectionSteps, PullMatchItemOnlyForMappedRows) {
  const std::map<std::string, std::optional<std::int64_t>, std::less<>> guild_by_id = {
      {"r1", 7}, {"r2", std::nullopt}};
  auto build = [](const LibraryRecording& row, const std::optional<std::int64_t>& guild) {
    return row.id + ":" + (guild ? std::to_string(*guild) : "none");
  };
  LibraryRecording row;
  row.id = "r1";
  EXPECT_EQ(build_pull_match_item(row, guild_by_id, build), "r1:7");
  row.id = "r2";
  EXPECT_EQ(build_pull_match_item(row, guild_by_id, build), "r2:none");
  row.id = "r3";
  EXPECT_EQ(build_pull_match_item(row, guild_by_id, build), std::nullopt);
}

// A library of rows and spans; analysis files and the analysis-needed answer by id.
class FakeLibrary : public CandidateSource {
 public:
  std::optional<LibraryRecording> full_row(std::string_view id) override {
    auto found = rows.find(std::string(id));
    if (found == rows.end()) return std::nullopt;
    return found->second;
  }
  std::optional<LogSpanRef> log_span(std::string_view id) override {
    auto found = spans.find(std::string(id));
    if (found == spans.end()) return std::nullopt;
    return found->second;
  }
  bool analysis_needed(const fs::path& video, const std::optional<LogSpanRef>& span) override {
    asked.emplace_back(video.string(), span.has_value());
    return needed.count(video.string()) > 0;
  }
  bool analysis_files_exist(const fs::path& video) override {
    return analysed.count(video.string()) > 0;
  }

  std::map<std::string, LibraryRecording> rows;
  std::map<std::string, LogSpanRef> spans;
  std::set<std::string> needed;
  std::set<std::string> analysed;
  std::vector<std::pair<std::string, bool>> asked;
};

class CandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }

  std::string file(const std::string& name, std::size_t bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    return p.string();
  }
  void add(const std::string& id, std::optional<std::string> video) {
    LibraryRecording row;
    row.id = id;
    row.file_path = std::move(video);
    lib_.rows[id] = row;
  }

  dl::test::TempDir tmp_{"records_candidates"};
  fs::path dir_;
  FakeLibrary lib_;
};

TEST_F(CandidatesTest, ConversionCandidates) {
  const std::string v1 = file("a.mp4", 1);
  const std::string v2 = (dir_ / "gone.mp4").string();
  const std::string v3 = file("c.mp4", 1);
  add("a", v1);
  add("b", v2);
  lib_.spans["a"] = LogSpanRef{"a.clog", 0, 10};
  lib_.needed = {v1, v3};  // c needs its analysis but its row cannot be read
  std::vector<std::pair<std::string, fs::path>> pairs = {{"a", v1}, {"b", v2}, {"c", v3}};
  const auto rows = conversion_candidates(lib_, pairs);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(lib_.asked,
            (std::vector<std::pair<std::string, bool>>{{v1, true}, {v2, false}, {v3, false}}));
  EXPECT_TRUE(conversion_candidates(lib_, {}).empty());
}

TEST_F(CandidatesTest, BackfillCandidates) {
  const std::string log = file("slice.clog", 100);
  struct Case {
    const char* id;
    bool has_video_file;
    bool analysed;
    std::int64_t log_end;
    bool kept;
  };
  const Case cases[] = {
      {"exact", true, false, 100, true},
      {"shorter log", true, false, 101, false},
      {"video gone", false, false, 10, false},
      {"both analysis files", true, true, 10, false},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string video =
        c.has_video_file ? file(std::string(c.id) + ".mp4", 1) : (dir_ / "none.mp4").string();
    add(c.id, video);
    lib_.spans[c.id] = LogSpanRef{log, 0, c.log_end};
    if (c.analysed) lib_.analysed.insert(video);
    ids.push_back(c.id);
  }
  add("no span", file("ns.mp4", 1));
  add("no video path", std::nullopt);
  lib_.spans["no video path"] = LogSpanRef{log, 0, 1};
  lib_.spans["missing log"] = LogSpanRef{(dir_ / "nolog.clog").string(), 0, 1};
  add("missing log", file("ml.mp4", 1));
  lib_.spans["no row"] = LogSpanRef{log, 0, 1};
  ids.insert(ids.end(), {"no span", "no video path", "missing log", "no row"});

  const auto kept = backfill_candidates(lib_, ids);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].row.id, "exact");
  EXPECT_EQ(kept[0].span.log_end, 100);
  EXPECT_EQ(kept[0].span.log_path, log);
}

TEST(SelectionSteps, ClipInterrupts) {
  const std::vector<InterruptRecord> all = {
      {29, "A", 1, "Kick"}, {30, "B", 2, "Pummel"}, {90, "C", 3, "Rebuke"}, {91, "D", 4, "X"}};
  EXPECT_EQ(clip_interrupts(all, 30, 90, 30),
            (std::vector<InterruptRecord>{{0, "B", 2, "Pummel"}, {60, "C", 3, "Rebuke"}}));
  // A start after the first second clamps the moved time at 0.
  EXPECT_EQ(clip_interrupts(all, 29, 30, 30),
            (std::vector<InterruptRecord>{{0, "A", 1, "Kick"}, {0, "B", 2, "Pummel"}}));
  EXPECT_TRUE(clip_interrupts({}, 0, 100, 0).empty());
}

TEST(SelectionSteps, HttpsTrackLinks) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> kept;
    bool warned;
  };
  const Case cases[] = {
      {"  HTTPS://cdn.example/a.m4a\n", "HTTPS://cdn.example/a.m4a", false},
      {"\xe2\x80\x83https://x.y\t", "https://x.y", false},
      {"http://cdn.example/a.m4a", std::nullopt, true},
      {"https://", std::nullopt, true},
      {" https:// ", std::nullopt, true},
      {"ftp://cdn.example/a", std::nullopt, true},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("(none)"));
    auto warnings = std::make_unique<Warnings>();
    Warnings* seen = warnings.get();
    log::ScopedSubscriber scope(std::move(warnings));
    TrackDownload track;
    track.id = "t1";
    track.url = c.url;
    const auto out = https_track_links({track});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].url, c.kept);
    EXPECT_EQ(out[0].id, "t1");
    std::lock_guard lock(seen->mutex);
    if (c.warned) {
      EXPECT_EQ(seen->messages,
                std::vector<std::string>{"ignoring a playback URL that is not https"});
    } else {
      EXPECT_TRUE(seen->messages.empty());
    }
  }
}

TEST(SelectionSteps, AnalysisPlayers) {
  auto actor = [](std::string name, std::string unit) {
    MetaActor a;
    a.name = std::move(name);
    a.unit_type = std::move(unit);
    a.class_name = "mage";
    a.spec = "Fire";
    a.ilvl = 620;
    return a;
  };
  const std::vector<MetaActor> actors = {actor("Ana-Blackhand-EU", "player"), actor("Wolf", "pet"),
                                         actor("Bo", "Player"), actor("", "player"),
                                         actor("Cy", "player")};
  const auto players = analysis_players(actors);
  ASSERT_EQ(players.size(), 3u);
  EXPECT_EQ(players[0], (PlayerRow{"Ana", "mage", "Fire", 620}));
  EXPECT_EQ(players[1].name, "");
  EXPECT_EQ(players[2].name, "Cy");
}

TEST(SelectionSteps, PhaseSpans) {
  const std::vector<TimelineSpan> spans = {{"boss", 1, "B", 0, 100, true},
                                           {"phase", 1, "P1", 0, 40, true},
                                           {"Phase", 2, "P2", 40, 80, false},
                                           {"phase", 3, "P3", 80, 100, false}};
  EXPECT_EQ(phase_spans(spans), (std::vector<TimelineSpan>{{"phase", 1, "P1", 0, 40, true},
                                                           {"phase", 3, "P3", 80, 100, false}}));
  EXPECT_TRUE(phase_spans({spans[0]}).empty());
}

TEST(SelectionSteps, WorkerResultsSkipPanicsAndEmptySlots) {
  std::vector<Worker<int>> workers;
  const int outcomes[] = {1, -1, 0, 4};  // -1 panics, 0 finishes without a result
  for (int outcome : outcomes) {
    auto slot = std::make_shared<std::optional<int>>();
    auto thread = runtime::spawn_thread({.name = "dl-test-worker"}, [slot, outcome] {
      if (outcome < 0) throw std::runtime_error("worker failed");
      if (outcome > 0) *slot = outcome;
    });
    ASSERT_TRUE(thread);
    workers.push_back(Worker<int>{std::move(*thread), slot});
  }
  EXPECT_EQ(collect_worker_results(std::move(workers)), (std::vector<int>{1, 4}));
}

}  // namespace
}  // namespace dl::records
