// Scripted combat logs replayed through the tailer reader and the orchestrator;
// the library is read back with the sqlite3 command-line tool and the slices
// are checked with gzip.
#include "orchestrator/replay.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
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
  char pattern[] = "/tmp/dl-replay-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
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
  std::error_code ec;
  fs::remove_all(dir, ec);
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
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.folder); });

// The log's times are local times: a pull after the clocks moved forward in
// the night is still live.
TEST(Replay, FollowsLocalTimeAcrossADaylightSavingChange) {
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  char pattern[] = "/tmp/dl-replay-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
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
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(Replay, RefusesALogWithoutTimes) {
  char pattern[] = "/tmp/dl-replay-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  std::ofstream(dir / "WoWCombatLog.txt") << "no time here\n";
  auto done =
      replay_combat_log({dir / "WoWCombatLog.txt", dir / "data"}, [](const std::string&) {});
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("no line with a readable time"), std::string::npos);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace dl::orchestrator
