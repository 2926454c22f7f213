#include "library/probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage_fixture.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

const std::string kHeaderOn =
    "1/2 20:00:00.000  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0\n";
const std::string kHeaderOff =
    "1/2 21:00:00.000  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,11.1.0\r\n";

class LogProbe : public storage_test::TempTree {};

TEST_F(LogProbe, MarkersFromTheEnd) {
  using Tri = std::optional<bool>;
  struct Case {
    const char* name;
    std::string text;
    Tri advanced, roster;
  } cases[] = {
      {"roster after the last start",
       kHeaderOn + "x ENCOUNTER_START,1\nx COMBATANT_INFO,a\nx COMBATANT_INFO,b\n", true, true},
      {"start is the last line", kHeaderOn + "x COMBATANT_INFO,a\nx CHALLENGE_MODE_START,2", true,
       false},
      {"no start line", kHeaderOn + "x SPELL_DAMAGE\n", true, std::nullopt},
      {"the later header decides", kHeaderOn + kHeaderOff + "x ARENA_MATCH_START\n", false, false},
      {"a start line with roster text counts as roster",
       "x ENCOUNTER_START\nx COMBATANT_INFO ENCOUNTER_START\n", std::nullopt, true},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [advanced, roster] = probe_log_markers(write("WoWCombatLog.txt", c.text));
    EXPECT_EQ(advanced, c.advanced);
    EXPECT_EQ(roster, c.roster);
  }
  EXPECT_EQ(probe_log_markers(root_ / "missing.txt"), (std::pair<Tri, Tri>{}));
}

TEST_F(LogProbe, VersionLineIsTheLatestAndWithoutLineEnd) {
  EXPECT_EQ(read_log_version(write("a.txt", kHeaderOn + "x\n" + kHeaderOff + "y\n")),
            kHeaderOff.substr(0, kHeaderOff.size() - 2));
  EXPECT_EQ(read_log_version(write("b.txt", "")), std::nullopt);
  EXPECT_EQ(read_log_version(root_ / "missing.txt"), std::nullopt);
}

TEST_F(LogProbe, HeaderOutsideTheWindowIsNotSeen) {
  const auto log = write("big.txt", kHeaderOn);
  std::ofstream(log, std::ios::app) << std::string(20u << 20, 'a') << "\n";
  EXPECT_EQ(probe_log_markers(log).first, std::nullopt);
  EXPECT_EQ(read_log_version(log), std::nullopt);
}

TEST_F(LogProbe, WritableFolder) {
  const fs::path fresh = root_ / "new/recordings";
  EXPECT_TRUE(probe_log_dir_writable(fresh));
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_FALSE(fs::exists(fresh / ".dusklanterns-write-test"));
  EXPECT_FALSE(probe_log_dir_writable(write("file") / "below"));
  if (::geteuid() != 0) {  // root writes into read-only folders
    const fs::path ro = root_ / "ro";
    fs::create_directories(ro);
    ::chmod(ro.c_str(), 0555);
    EXPECT_FALSE(probe_log_dir_writable(ro));
  }
}

}  // namespace
}  // namespace dl::library
