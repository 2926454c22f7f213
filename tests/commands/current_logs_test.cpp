// Today's combat-log shape end to end through dlctl, on the shared real logs
// of game 11.1.5 (every stamp with a year and the UTC offset -4): the events
// command, the replay through the orchestrator with the analysis of its
// recording, and the fight search in the whole log. Times are checked against
// the log's own lines; the same lines with the older stamps (no year, nothing
// after the milliseconds) must give the same answers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/write.hpp"
#include "support/child_process.hpp"
#include "support/real_logs.hpp"

namespace dl::commands::testing {
namespace {

namespace fs = std::filesystem;
using dl::testing::run_and_capture;
using dl::testing::TempDir;

const fs::path kReaders = fs::path(DL_SOURCE_DIR) / "tests/columnar/readers";
const fs::path kSql = fs::path(DL_SOURCE_DIR) / "tests/analysis/duckdb_sql.mjs";

std::string gunzip(const fs::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  if (f == nullptr) return out;
  char buf[1 << 16];
  for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  gzclose(f);
  return out;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every line's stamp in the older shape: "6/14 18:01:13.780" for
// "6/14/2025 18:01:13.780-4".
std::string with_old_stamps(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t gap = line.find("  ");
    const size_t blank = line.find(' ');
    const size_t dot = line.find('.');
    if (gap == std::string::npos || blank >= gap || dot >= gap) {
      out += line + "\n";
      continue;
    }
    std::string date = line.substr(0, blank);
    if (size_t second = date.find('/', date.find('/') + 1); second != std::string::npos)
      date.resize(second);
    out += date + line.substr(blank, dot + 4 - blank) + line.substr(gap) + "\n";
  }
  return out;
}

// Milliseconds of the day of a line's stamp (three digits after the dot).
std::int64_t stamp_ms(const std::string& line) {
  const size_t blank = line.find(' ');
  int h = 0, m = 0, s = 0, ms = 0;
  std::sscanf(line.c_str() + blank + 1, "%d:%d:%d.%3d", &h, &m, &s, &ms);
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

json::Value parse_json(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text.substr(0, 300);
  return v ? std::move(*v) : json::Value();
}

class CurrentLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    DL_REAL_LOG(start, "current-mplus-cinderbrew-start.txt.gz");
    DL_REAL_LOG(later, "current-mplus-cinderbrew-later.txt.gz");
    start_ = gunzip(start);
    later_ = gunzip(later);
    ASSERT_FALSE(start_.empty() || later_.empty()) << "unreadable: " << start << ", " << later;
    // The key's own zone, so that the replay's wall times are the log's.
    env_ = {{"TZ", "America/New_York"}, {"XDG_DATA_HOME", (work_.path() / "xdg").string()}};
    fs::create_directories(work_.path() / "xdg" / "DuskLanterns");
  }

  dl::testing::CommandResult dlctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{DL_DLCTL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    dl::testing::ChildOptions options;
    options.env = env_;
    return run_and_capture(argv, options);
  }
  // dlctl's answer, which must succeed.
  std::string ok(const std::vector<std::string>& args) {
    auto r = dlctl(args);
    EXPECT_EQ(r.code, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.out;
    return r.out;
  }
  // The first row of DuckDB's answer, tab-separated; empty without the readers.
  std::string duckdb(const std::string& sql) {
    auto r = run_and_capture({"node", kSql.string(), kReaders.string(), sql});
    EXPECT_EQ(r.code, 0) << sql;
    return r.out.substr(0, r.out.find('\n'));
  }
  static bool have_duckdb() {
    return fs::exists(kReaders / "node_modules" / "@duckdb" / "node-api");
  }

  TempDir work_{"dl-current-logs"};
  std::string start_, later_;
  std::map<std::string, std::string> env_;
};

TEST_F(CurrentLogs, EventsPutEveryRowAtItsLogTime) {
  // The key starts at 18:03:13.665; its one death is the log's last line.
  const std::string key_start = lines_with(start_, "CHALLENGE_MODE_START").at(0);
  const std::string death = lines_with(start_, "UNIT_DIED").at(0);
  const std::int64_t start_ms = stamp_ms(key_start);
  const std::int64_t death_t = stamp_ms(death) - start_ms;
  ASSERT_EQ(death_t, 25'143);

  std::map<std::string, std::string> printed, meta;
  for (const auto& [name, text] : {std::pair{"today", start_}, {"old", with_old_stamps(start_)}}) {
    const fs::path log = work_.path() / (std::string(name) + ".txt");
    write_text(log, text);
    const std::string out = ok({"events", log.string(), "--out", (work_.path() / name).string()});
    printed[name] = out.substr(0, out.find("wrote "));
    meta[name] = read_text(work_.path() / name / (std::string(name) + ".meta.json"));
  }
  EXPECT_EQ(printed["today"].rfind("fight 1\tmythic_plus\tCinderbrew Meadery\t", 0), 0u)
      << printed["today"];
  EXPECT_EQ(printed["today"].find("unreadable"), std::string::npos) << printed["today"];
  EXPECT_EQ(printed["today"], printed["old"]);
  EXPECT_EQ(meta["today"], meta["old"]);
  // A line whose stamp does not read is counted, not put at 0.
  std::string broken = start_;
  broken.replace(broken.find(death), death.find("  "), "6/14/2025 18:03:3x.808-4");
  write_text(work_.path() / "broken.txt", broken);
  EXPECT_NE(ok({"events", (work_.path() / "broken.txt").string(), "--out", work_.path().string()})
                .find("lines with an unreadable time stamp: 1\n"),
            std::string::npos);

  json::Value doc = parse_json(meta["today"]);
  EXPECT_EQ(doc["fights"].as_array().at(0)["start_ms"], json::Value(start_ms));
  // Casts from the 20 s before the key to its last line, at their own times.
  std::int64_t first_cast = INT64_MAX, last_cast = INT64_MIN;
  for (json::Value& cast : doc["casts"].as_array()) {
    first_cast = std::min(first_cast, cast["start_ms"].as_i64());
    last_cast = std::max(last_cast, cast["start_ms"].as_i64());
  }
  EXPECT_GE(first_cast, start_ms - 20'000);
  EXPECT_LT(first_cast, start_ms);
  EXPECT_EQ(last_cast, stamp_ms(lines_with(start_, "SPELL_CAST_SUCCESS,Player-").back()));

  if (!have_duckdb())
    GTEST_SKIP() << "readers not installed: run npm ci --prefix tests/columnar/readers";
  const fs::path events = work_.path() / "today" / "today.events.parquet";
  EXPECT_EQ(duckdb("SELECT min(t_ms) < 100, max(t_ms), count(DISTINCT t_ms) > 100 FROM "
                   "read_parquet('" +
                   events.string() + "')"),
            "true\t25143\ttrue");
  EXPECT_EQ(duckdb("SELECT t_ms FROM read_parquet('" + events.string() +
                   "') WHERE event_type = 'UNIT_DIED'"),
            "25143");
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST_F(CurrentLogs, ReplayedKeyIsAnalysedAtItsTimesAndFoundInTheWholeLog) {
  const std::int64_t key_start = stamp_ms(lines_with(start_, "CHALLENGE_MODE_START").at(0));
  std::int64_t last_player_cast = 0;
  for (const std::string& line : lines_with(start_, "SPELL_CAST_SUCCESS,Player-"))
    last_player_cast = stamp_ms(line) - key_start;
  ASSERT_EQ(last_player_cast, 25'074);

  std::map<std::string, std::map<std::string, std::string>> answers;
  for (const auto& [name, text] : {std::pair{"today", start_}, {"old", with_old_stamps(start_)}}) {
    SCOPED_TRACE(name);
    const fs::path logs = work_.path() / name / "Logs";
    fs::create_directories(logs);
    const fs::path log = logs / "WoWCombatLog-061425_180113.txt";
    write_text(log, text);
    const fs::path data = work_.path() / name / "data";
    const std::string replayed = ok({"replay-log", log.string(), "--data-dir", data.string()});
    EXPECT_EQ(replayed.rfind("start mythic_plus 'Cinderbrew Meadery' pull #1", 0), 0u) << replayed;
    auto row = run_and_capture({"sqlite3", (data / "library.db").string(),
                                "SELECT file_path, started_at FROM recordings"});
    ASSERT_EQ(row.code, 0);
    const std::string video = row.out.substr(0, row.out.find('|'));
    const std::string started_at = first_line(row.out.substr(row.out.find('|') + 1));
    // 18:03:13.665 in the key's own zone (UTC-4) on the log's date.
    if (std::string(name) == "today") {
      EXPECT_EQ(started_at, "1749938593665");
    }

    json::Value converted = parse_json(ok({"analysis", "convert", video}));
    EXPECT_EQ(converted["unreadable_stamps"], json::Value(std::int64_t(0)));
    for (const char* query : {"players", "auras", "casts", "cast-targets", "meter", "positions"})
      answers[name][query] = ok({"analysis", query, video});

    // Without span or slice the pull is found in the whole log, lead-in and all.
    const fs::path bare = work_.path() / name / "bare.mp4";
    write_text(bare, "video");
    json::Value searched = parse_json(ok({"analysis", "convert", bare.string(), "--dir",
                                          logs.string(), "--started-at", started_at}));
    ASSERT_FALSE(searched.find("error")) << json::to_text(searched);
    json::Value meta = parse_json(read_text(searched["meta"].as_string()));
    EXPECT_EQ(meta["fights"].as_array().at(0)["start_ms"], json::Value(key_start));
    EXPECT_EQ(meta["deaths"].as_array().at(0)["t_ms"], json::Value(std::int64_t(25'143)));
    EXPECT_EQ(ok({"analysis", "casts", bare.string()}), answers[name]["casts"]);
  }
  for (const auto& [query, answer] : answers["today"])
    EXPECT_EQ(answer, answers["old"][query]) << query;

  // The casts stream spans the key, from the lead-in to the last player cast.
  json::Value casts = parse_json(answers["today"]["casts"]);
  std::int64_t first = INT64_MAX, last = INT64_MIN;
  for (json::Value& cast : casts.as_array()) {
    first = std::min(first, cast["ms"].as_i64());
    last = std::max(last, cast["ms"].as_i64());
  }
  EXPECT_EQ(last, last_player_cast);
  EXPECT_LT(first, 0);
  EXPECT_GE(first, -20'000);
  // Auras last until the key's last line, 25.143 s in.
  json::Value auras = parse_json(answers["today"]["auras"]);
  double longest = 0;
  for (json::Value& aura : auras.as_array()) longest = std::max(longest, aura["uptime"].as_f64());
  EXPECT_DOUBLE_EQ(longest, 25.1);
}

TEST_F(CurrentLogs, AurasAndDeathsOfTheLaterLogAtTheirLinesTimes) {
  // The later log has neither header nor start: framed as the key it belongs to.
  const std::string first_stamp = first_line(later_).substr(0, later_.find("  "));
  const std::string last = later_.substr(later_.rfind('\n', later_.size() - 2) + 1);
  const std::string last_stamp = last.substr(0, last.find("  "));
  const std::string framed =
      first_stamp +
      "  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.5,PROJECT_ID,1\n" +
      first_stamp + "  CHALLENGE_MODE_START,\"Cinderbrew Meadery\",2661,506,13,[9,10,147]\n" +
      later_ + last_stamp + "  CHALLENGE_MODE_END,2661,1,13\n";
  const std::int64_t start = stamp_ms(framed), end = stamp_ms(last);
  ASSERT_EQ(end - start, 57'267);

  std::map<std::string, std::string> meta, auras;
  for (const auto& [name, text] : {std::pair{"today", framed}, {"old", with_old_stamps(framed)}}) {
    const fs::path log = work_.path() / (std::string(name) + ".txt");
    write_text(log, text);
    ok({"events", log.string(), "--out", (work_.path() / name).string()});
    meta[name] = read_text(work_.path() / name / (std::string(name) + ".meta.json"));
    const fs::path video = work_.path() / (std::string(name) + ".mp4");
    write_text(video, "video");
    const std::string header = first_line(text) + "\n";
    ok({"analysis", "convert", video.string(), "--log", log.string(), "--start",
        std::to_string(header.size()), "--end", std::to_string(text.size())});
    auras[name] = ok({"analysis", "auras", video.string()});
  }
  EXPECT_EQ(meta["today"], meta["old"]);
  EXPECT_EQ(auras["today"], auras["old"]);

  json::Value doc = parse_json(meta["today"]);
  // Its three deaths, at their lines' seconds.
  std::vector<std::int64_t> want, got;
  for (const std::string& line : lines_with(later_, "  UNIT_DIED,"))
    want.push_back(stamp_ms(line) - start);
  for (json::Value& death : doc["deaths"].as_array()) got.push_back(death["t_ms"].as_i64());
  EXPECT_EQ(got, want);
  EXPECT_EQ(want, (std::vector<std::int64_t>{1'551, 2'351, 6'406}));
  // Every aura begins at an application, a refresh or the start, and ends at
  // a removal, a refresh or the end, at those lines' times.
  std::set<std::int64_t> applied{start}, removed{end};
  for (const std::string& line : lines_with(later_, "  SPELL_AURA_APPLIED,"))
    applied.insert(stamp_ms(line));
  for (const std::string& line : lines_with(later_, "  SPELL_AURA_REMOVED,"))
    removed.insert(stamp_ms(line));
  for (const std::string& line : lines_with(later_, "  SPELL_AURA_REFRESH,")) {
    applied.insert(stamp_ms(line));
    removed.insert(stamp_ms(line));
  }
  size_t closed_early = 0;
  for (json::Value& aura : doc["auras"].as_array()) {
    EXPECT_TRUE(applied.count(aura["start_ms"].as_i64())) << json::to_text(aura);
    EXPECT_TRUE(removed.count(aura["end_ms"].as_i64())) << json::to_text(aura);
    closed_early += aura["end_ms"].as_i64() < end;
  }
  EXPECT_GT(closed_early, 20u);
  // The uptime query: windows within the key's 57.3 s, not all of it.
  json::Value uptimes = parse_json(auras["today"]);
  ASSERT_FALSE(uptimes.as_array().empty());
  double shortest = 1e9, longest = 0;
  for (json::Value& aura : uptimes.as_array()) {
    shortest = std::min(shortest, aura["uptime"].as_f64());
    longest = std::max(longest, aura["uptime"].as_f64());
  }
  EXPECT_GT(shortest, 0);
  EXPECT_LT(shortest, 57.2);
  EXPECT_DOUBLE_EQ(longest, 57.3);
}

}  // namespace
}  // namespace dl::commands::testing
