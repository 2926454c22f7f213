// The game's own logs (old versions) through the file reader: nothing
// crashes, and what the format allows is read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "combatlog/file_reader.hpp"
#include "support/real_logs.hpp"
#include "support/temp_dir.hpp"

namespace dl::combatlog {
namespace {

namespace fs = std::filesystem;


std::string gunzip(const fs::path& path) {
  std::string content;
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) return content;
  char buffer[65536];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) content.append(buffer, n);
  gzclose(file);
  return content;
}

struct Expected {
  const char* file;
  std::optional<bool> advanced;  // the last AdvancedLogging seen
  int arena_starts, arena_ends, slices, deaths, interrupts;
};

TEST(RealLogs, ReadThroughTheFileReader) {
  DL_REAL_LOG(kLogs, "");
  const Expected cases[] = {
      // One blank between time and event: no line splits, nothing is read.
      {"arena-disc_priest_2v2.txt.gz", std::nullopt, 0, 0, 0, 0, 0},
      {"arena-double_start.txt.gz", std::nullopt, 2, 1, 1, 1, 0},
      {"arena-match_without_end.txt.gz", std::nullopt, 1, 0, 0, 1, 0},
      {"arena-real_match_no_advanced.txt.gz", std::nullopt, 1, 1, 1, 1, 1},
      {"arena-two_short_matches.txt.gz", std::nullopt, 2, 2, 2, 2, 0},
      {"arena-tbc_multiple_matches.txt.gz", true, 0, 0, 0, 12, 4},
      {"torghast-20201221-001_Full.txt.gz", false, 0, 0, 0, 178, 5},
      {"torghast-20201223-001_Partial.txt.gz", true, 0, 0, 0, 151, 3},
      {"torghast-20210103-001_Full.txt.gz", true, 0, 0, 0, 226, 18},
  };
  const dl::test::TempDir tmp("dl-reallogs");
  ASSERT_FALSE(tmp.path().empty());
  const fs::path root = tmp.path();
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path log = root / "WoWCombatLog.txt";
    // Some excerpts lack the final newline the game always writes.
    std::string content = gunzip(kLogs / c.file);
    if (!content.empty() && content.back() != '\n') content += '\n';
    std::ofstream(log, std::ios::binary) << content;

    WatchedLogDirs dirs;
    dirs.set({root});
    DetectedIdentity identity;
    std::atomic<bool> flush{false};
    std::vector<LogEvent> out;
    auto reader = CombatLogFileReader::open(log, {dirs, identity, flush}, root,
                                            std::chrono::system_clock::now(), out);
    ASSERT_TRUE(reader) << reader.error();
    for (;;) {
      const auto step = (*reader)->poll(out);
      ASSERT_TRUE(step) << step.error();
      if (*step != CombatLogFileReader::Step::Line) break;
    }
    EXPECT_EQ((*reader)->position(), fs::file_size(log));

    std::map<std::string, int> counts;
    std::optional<bool> advanced;
    for (size_t i = 0; i < out.size(); ++i) {
      ++counts[std::string(log_event_kind_name(out[i]))];
      if (const auto* a = std::get_if<AdvancedLogging>(&out[i].kind)) advanced = a->enabled;
      if (const auto* slice = std::get_if<PullSlice>(&out[i].kind)) {
        // A slice comes right before the event that ends it, and unzips.
        ASSERT_LT(i + 1, out.size());
        EXPECT_TRUE(std::holds_alternative<ArenaMatchEnd>(out[i + 1].kind));
        ASSERT_TRUE(slice->slice_path);
        const std::string check = "gzip -t '" + *slice->slice_path + "'";
        EXPECT_EQ(std::system(check.c_str()), 0);
        fs::remove(*slice->slice_path);
      }
    }
    EXPECT_EQ(advanced, c.advanced);
    EXPECT_EQ(counts["ArenaMatchStart"], c.arena_starts);
    EXPECT_EQ(counts["ArenaMatchEnd"], c.arena_ends);
    EXPECT_EQ(counts["PullSlice"], c.slices);
    EXPECT_EQ(counts["UnitDied"], c.deaths);
    EXPECT_EQ(counts["SpellInterrupt"], c.interrupts);
    if (c.arena_starts > 0 && c.deaths > 0) {
      EXPECT_GT(counts["CombatantInfo"], 0);
      EXPECT_TRUE(identity.get());
    }
  }
}

}  // namespace
}  // namespace dl::combatlog
