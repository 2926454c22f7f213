// Scripted combat logs replayed through the tailer reader and the orchestrator;
// the library is read back with the sqlite3 command-line tool and the slices
// are checked with gzip.
#include "orchestrator/replay.hpp"
#include "support/real_logs.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace dl::orchestrator {
namespace {

namespace fs = std::filesystem;

struct CommandResult {
  int status = -1;
  std::string out;
};

CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

struct Scenario {
  const char* folder;
  std::vector<std::string> actions;  // first word of each reported line
  // sqlite3 output of: content_type|title|pull_number|success|aborted, by start time.
  std::string rows;
  std::size_t slices;
  const char* trigger;  // the start line every slice holds
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.folder; }

class ReplayTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReplayTest, GivesTheExpectedRecordingsRowsAndSlices) {
  const Scenario& s = GetParam();
  const dl::test::TempDir tmp("dl-replay");
  const fs::path dir = tmp.path();
  std::ofstream(dir / "config.toml") << "[recorder]\nrecord_pvp = true\n";
  const fs::path data = fs::path(DL_TEST_DATA_DIR) / "data" / s.folder;
  fs::path log;
  for (const auto& entry : fs::directory_iterator(data)) log = entry.path();

  std::vector<std::string> lines;
  auto done =
      replay_combat_log({log, dir}, [&](const std::string& line) { lines.push_back(line); });
  ASSERT_TRUE(done) << done.error();
  std::vector<std::string> actions;
  for (const std::string& line : lines) actions.push_back(first_word(line));
  EXPECT_EQ(actions, s.actions) << ::testing::PrintToString(lines);

  const CommandResult rows =
      run("sqlite3 " + quoted(dir / "library.db") +
          " 'SELECT content_type, title, pull_number, success, aborted FROM recordings"
          " ORDER BY started_at'");
  ASSERT_EQ(rows.status, 0);
  EXPECT_EQ(rows.out, s.rows);

  // Every kept recording has its video and its slice beside it, and nothing else
  // is left over from a discarded one.
  const CommandResult missing =
      run("sqlite3 " + quoted(dir / "library.db") + " 'SELECT file_path FROM recordings'");
  std::istringstream paths(missing.out);
  std::size_t kept = 0;
  for (std::string path; std::getline(paths, path); ++kept) {
    EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(path + ".clog.gz")) << path;
  }
  std::vector<fs::path> slices;
  std::size_t videos = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "recordings")) {
    if (entry.path().string().ends_with(".clog.gz")) slices.push_back(entry.path());
    if (entry.path().extension() == ".mp4") ++videos;
  }
  EXPECT_EQ(videos, kept);
  EXPECT_EQ(slices.size(), s.slices);
  for (const fs::path& slice : slices) {
    EXPECT_EQ(run("gzip -t " + quoted(slice)).status, 0) << slice;
    // The log's header line first, then the activity's lines.
    const CommandResult text = run("zcat " + quoted(slice));
    EXPECT_EQ(text.out.find("COMBAT_LOG_VERSION,20"), text.out.find("  ") + 2) << slice;
    EXPECT_NE(text.out.find(s.trigger), std::string::npos) << slice;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ScriptedLogs, ReplayTest,
    ::testing::Values(
        // Three pulls of one boss: a wipe, a reset kept under 10 s and a kill.
        Scenario{
            "raid_night",
            {"start", "stop", "finalise", "start", "stop", "discard", "start", "stop", "finalise"},
            "raid|Vexie and the Geargrinders|1|0|0\n"
            "raid|Vexie and the Geargrinders|2|1|0\n",
            2,
            "  ENCOUNTER_START,3009,"},
        Scenario{"mplus_key",
                 {"start", "stop", "finalise"},
                 "mythic_plus|Ara-Kara, City of Echoes|1|1|0\n",
                 1,
                 "  CHALLENGE_MODE_START,"},
        // The player leaves the key for good: the run is aborted without a slice,
        // and the slice the tailer then flushes is saved beside its video.
        Scenario{"mplus_left",
                 {"start", "stop", "finalise", "finalise"},
                 "mythic_plus|The Stonevault|1|0|1\n",
                 1,
                 "  CHALLENGE_MODE_START,"},
        // Two rounds: won by the player's team, then lost.
        Scenario{"arena_rounds",
                 {"start", "stop", "finalise", "start", "stop", "finalise"},
                 "arena|Ashamane's Fall|1|1|0\n"
                 "arena|Ashamane's Fall|1|0|0\n",
                 2,
                 "  ARENA_MATCH_START,"},
        Scenario{"battleground",
                 {"start", "stop", "finalise"},
                 "battleground|Arathi Basin|1||0\n",
                 1,
                 "  ZONE_CHANGE,2107,"}),
    [](const ::testing::TestParamInfo<Scenario>& param) {
      return std::string(param.param.folder);
    });

// The log's times are local times: a pull after the clocks moved forward in
// the night is still live.
TEST(Replay, FollowsLocalTimeAcrossADaylightSavingChange) {
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  const dl::test::TempDir tmp("dl-replay");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "logs");
  std::ofstream(dir / "logs" / "WoWCombatLog-030826_015900.txt")
      << "3/8/2026 01:59:00.000  ZONE_CHANGE,2769,\"Liberation of Undermine\",16\n"
         "3/8/2026 03:30:00.000  ENCOUNTER_START,3009,\"Vexie\",16,20,2769\n"
         "3/8/2026 03:31:00.000  ENCOUNTER_END,3009,\"Vexie\",16,20,1,60000\n";
  std::vector<std::string> lines;
  auto done = replay_combat_log({dir / "logs" / "WoWCombatLog-030826_015900.txt", dir / "data"},
                                [&](const std::string& line) { lines.push_back(line); });
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "start raid 'Vexie' pull #1 in Raid/2026-03-08");
  EXPECT_EQ(first_word(lines[2]), "finalise");
}

// A log kept over several evenings (the game restarted each day), with and
// without years in its dates, larger than the tailer reads from its start:
// every pull is replayed on its own day. Today's stamps carry the UTC offset
// after the milliseconds; a tab may stand between time and event.
TEST(Replay, TakesEachLinesOwnDateInALogOfAnySize) {
  struct Case {
    const char* what;
    const char* day1;
    const char* day2;
    const char* day3;
    const char* gap;  // after the milliseconds, up to the event
  };
  const Case cases[] = {
      {"with years", "3/10/2026", "3/11/2026", "3/12/2026", "  "},
      {"without years", "3/10", "3/11", "3/12", "  "},
      {"offset and tab", "3/10/2026", "3/11/2026", "3/12/2026", "-4\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const dl::test::TempDir tmp("dl-replay");
    const fs::path dir = tmp.path();
    fs::create_directories(dir / "logs");
    const fs::path log = dir / "logs" / "WoWCombatLog-031026_200000.txt";
    {
      std::ofstream out(log);
      const std::string filler =
          std::string(c.gap) +
          "SPELL_AURA_APPLIED,Player-1-1,\"A\",0x511,0x0,Player-1-1,\"A\",0x511,"
          "0x0,1459,\"Arcane Intellect\",0x40,BUFF" +
          std::string(120, ' ') + "\n";
      const auto line = [&](const char* day, const char* clock, const char* event) {
        out << day << ' ' << clock << c.gap << event << '\n';
      };
      const char* zone = "ZONE_CHANGE,2769,\"Liberation of Undermine\",16";
      const char* start = "ENCOUNTER_START,3009,\"Vexie\",16,20,2769";
      // Later evenings start earlier in the day than the one before ended.
      line(c.day1, "20:00:00.000", zone);
      line(c.day1, "22:00:00.000", start);
      line(c.day1, "22:01:00.000", "ENCOUNTER_END,3009,\"Vexie\",16,20,0,60000");
      for (int i = 0; i < 70'000; ++i) out << c.day1 << " 23:00:00.000" << filler;
      line(c.day2, "19:00:00.000", zone);
      line(c.day2, "19:30:00.000", start);
      line(c.day2, "19:31:00.000", "ENCOUNTER_END,3009,\"Vexie\",16,20,1,60000");
      line(c.day3, "21:00:00.000", zone);
      line(c.day3, "21:30:00.000", start);
      line(c.day3, "21:31:00.000", "ENCOUNTER_END,3009,\"Vexie\",16,20,0,60000");
    }
    ASSERT_GT(fs::file_size(log), 10u << 20);
    // The last write in March 2026, so that dates without a year land there.
    const std::time_t march = 1774000000;  // 2026-03-20
    const struct timespec times[2] = {{march, 0}, {march, 0}};
    ::utimensat(AT_FDCWD, log.c_str(), times, 0);
    std::vector<std::string> lines;
    auto done = replay_combat_log({log, dir / "data"},
                                  [&](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(done) << done.error();
    std::vector<std::string> starts;
    for (const std::string& line : lines) {
      if (first_word(line) == "start") starts.push_back(line);
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"start raid 'Vexie' pull #1 in Raid/2026-03-10",
                                                "start raid 'Vexie' pull #1 in Raid/2026-03-11",
                                                "start raid 'Vexie' pull #1 in Raid/2026-03-12"}));
    const std::string rows =
        run("sqlite3 " + quoted(dir / "data" / "library.db") +
            " \"SELECT strftime('%Y-%m-%d %H:%M', started_at / 1000, 'unixepoch', 'localtime'), "
            "success FROM recordings ORDER BY started_at\"")
            .out;
    EXPECT_EQ(rows, "2026-03-10 22:00|0\n2026-03-11 19:30|1\n2026-03-12 21:30|0\n");
  }
}

// The rows of a replayed log, by start time: content_type|success|aborted|
// whether the recording stopped within two minutes of the end (not after the
// log fell silent).
std::string replayed_rows(const fs::path& log, const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "config.toml") << "[recorder]\nrecord_pvp = true\n";
  auto done = replay_combat_log({log, dir}, [](const std::string&) {});
  EXPECT_TRUE(done) << done.error();
  return run("sqlite3 " + quoted(dir / "library.db") +
             " 'SELECT content_type, success, aborted, ended_at - fight_ended_at < 120000"
             " FROM recordings ORDER BY started_at'")
      .out;
}

// A file's last line needs no newline: the end line of an activity written
// last still ends it.
TEST(Replay, ReadsTheLastLineWithoutItsNewline) {
  std::string key;
  {
    std::ifstream in(fs::path(DL_TEST_DATA_DIR) / "data" / "mplus_key" /
                     "WoWCombatLog-031026_210000.txt");
    std::stringstream all;
    all << in.rdbuf();
    key = all.str();
  }
  const std::size_t key_end = key.find('\n', key.find("  CHALLENGE_MODE_END,"));
  ASSERT_NE(key_end, std::string::npos);
  key.resize(key_end);
  const struct {
    const char* what;
    std::string log;
    std::string rows;
  } cases[] = {
      {"a key's CHALLENGE_MODE_END", key, "mythic_plus|1|0|1\n"},
      {"a pull's ENCOUNTER_END",
       "3/10/2026 20:00:00.000  ZONE_CHANGE,2769,\"Liberation of Undermine\",16\n"
       "3/10/2026 20:30:00.000  ENCOUNTER_START,3009,\"Vexie\",16,20,2769\n"
       "3/10/2026 20:31:00.000  ENCOUNTER_END,3009,\"Vexie\",16,20,1,60000",
       "raid|1|0|1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const dl::test::TempDir tmp("dl-replay");
    const fs::path dir = tmp.path();
    fs::create_directories(dir / "logs");
    const fs::path log = dir / "logs" / "WoWCombatLog-031026_200000.txt";
    std::ofstream(log, std::ios::binary) << c.log;
    EXPECT_EQ(replayed_rows(log, dir / "data"), c.rows);
  }
}

// A real arena log from the game ends in its ARENA_MATCH_END without a newline.
TEST(Replay, EndsARealArenaMatchOnItsUnterminatedLastLine) {
  DL_REAL_LOG(real, "arena-real_match_no_advanced.txt.gz");
  const dl::test::TempDir tmp("dl-replay");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "logs");
  const fs::path log = dir / "logs" / "WoWCombatLog.txt";
  ASSERT_EQ(run("zcat " + quoted(real) + " > " + quoted(log)).status, 0);
  ASSERT_NE(run("tail -c 1 " + quoted(log)).out, "\n");
  const std::string rows = replayed_rows(log, dir / "data");
  EXPECT_EQ(rows.substr(0, 6), "arena|") << rows;
  EXPECT_TRUE(rows.ends_with("|0|1\n")) << rows;  // not aborted, stopped at its end
}

TEST(Replay, RefusesALogWithoutTimes) {
  const dl::test::TempDir tmp("dl-replay");
  const fs::path dir = tmp.path();
  std::ofstream(dir / "WoWCombatLog.txt") << "no time here\n";
  auto done =
      replay_combat_log({dir / "WoWCombatLog.txt", dir / "data"}, [](const std::string&) {});
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("no line with a readable time"), std::string::npos);
}

}  // namespace
}  // namespace dl::orchestrator
