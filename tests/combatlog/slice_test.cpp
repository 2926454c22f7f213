#include "combatlog/slice.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace dl::combatlog {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Feeds lines to a cutter as the file reader would, with offsets counted as
// in a file whose lines end in "\n".
class Feeder {
 public:
  explicit Feeder(fs::path dir, std::optional<std::string> header = std::nullopt)
      : cutter_("/logs/WoWCombatLog.txt", std::move(dir)), header_(std::move(header)) {}

  // Returns the offset of the line's first byte.
  uint64_t feed(const std::string& line) {
    const uint64_t start = offset_;
    offset_ += line.size() + 1;
    cutter_.on_line(line, start, offset_, classify_log_line(line),
                    header_ ? std::optional<std::string_view>(*header_) : std::nullopt, out_);
    return start;
  }
  uint64_t offset() const { return offset_; }
  SliceCutter& cutter() { return cutter_; }
  std::vector<LogEvent>& out() { return out_; }
  std::vector<PullSlice> slices() const {
    std::vector<PullSlice> slices;
    for (const auto& e : out_) slices.push_back(std::get<PullSlice>(e.kind));
    return slices;
  }

 private:
  SliceCutter cutter_;
  std::optional<std::string> header_;
  uint64_t offset_ = 0;
  std::vector<LogEvent> out_;
};

std::string at(std::string_view time, std::string_view event) {
  return "5/1 " + std::string(time) + "  " + std::string(event);
}

TEST(PrepullWindow, KeepsTwentySecondsAcrossMidnight) {
  PrepullWindow window;
  push_prepull_line(window, 86'399'000 - 20'001, 0, "too old");
  push_prepull_line(window, 86'399'000 - 20'000, 10, "kept");
  push_prepull_line(window, 86'399'000, 20, "new");
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window.front().text, "kept");

  // An opening line at 00:00:05.000 keeps 23:59:45.000 of the day before.
  PrepullWindow night;
  push_prepull_line(night, 86'384'999, 100, "23:59:44.999");
  push_prepull_line(night, 86'385'000, 200, "23:59:45");
  const SliceSpan span = prepull_window_start(night, 300, 5'000);
  EXPECT_EQ(span.log_start, 300u);
  ASSERT_EQ(night.size(), 1u);
  EXPECT_EQ(span.log_pre, 200u);

  // A line whose time lies after the new one's counts as a day old.
  PrepullWindow back;
  push_prepull_line(back, 5'000, 0, "later");
  push_prepull_line(back, 4'000, 10, "earlier");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front().offset, 10u);

  PrepullWindow empty;
  EXPECT_EQ(prepull_window_start(empty, 42, 1000).log_pre, 42u);
}

TEST(PrepullWindow, KeepsOnlyTheNewestTwentyThousandLines) {
  PrepullWindow window;
  for (uint64_t i = 0; i < 20'005; ++i) push_prepull_line(window, 1000, i, "x");
  EXPECT_EQ(window.size(), 20'000u);
  EXPECT_EQ(window.front().offset, 5u);
}

TEST(Battlegrounds, Ids) {
  EXPECT_TRUE(is_battleground_zone(30));
  EXPECT_TRUE(is_battleground_zone(2799));
  EXPECT_FALSE(is_battleground_zone(31));
  EXPECT_FALSE(is_battleground_zone(-30));
  int count = 0;
  for (int32_t id = -100; id < 5000; ++id) count += is_battleground_zone(id);
  EXPECT_EQ(count, 27);
}

TEST(SliceRules, RaidPullTakesTheLastTwentySeconds) {
  Feeder f{""};  // no folder: the notices still carry the offsets
  f.feed(at("20:00:00.000", "SPELL_DAMAGE,a"));
  const uint64_t edge = f.feed(at("20:00:05.000", "SPELL_DAMAGE,b"));
  f.feed(at("20:00:05.001", "SPELL_DAMAGE,c"));
  const uint64_t start = f.feed(at("20:00:25.000", "ENCOUNTER_START,1,Boss,16,20,1"));
  f.feed(at("20:00:26.000", "ARENA_MATCH_END,1,2,3"));  // just a line of the raid slice
  ASSERT_TRUE(f.cutter().slice_open());
  f.feed(at("20:01:00.000", "ENCOUNTER_END,1,Boss,16,20,1,1"));
  EXPECT_FALSE(f.cutter().slice_open());
  ASSERT_EQ(f.out().size(), 1u);
  EXPECT_EQ(f.out()[0].ts_ms, 72'060'000u);
  EXPECT_EQ(f.slices()[0],
            (PullSlice{std::nullopt, "/logs/WoWCombatLog.txt", edge, start, f.offset()}));
}

TEST(SliceRules, KeystoneRunKeepsItsEncounters) {
  Feeder f{""};
  const uint64_t run1 = f.feed(at("20:00:00.000", "CHALLENGE_MODE_START,D,2652,501,12,[]"));
  f.feed(at("20:01:00.000", "ENCOUNTER_START,1,Boss,8,5,1"));
  f.feed(at("20:02:00.000", "ENCOUNTER_END,1,Boss,8,5,1,1"));
  ASSERT_TRUE(f.out().empty());
  // The next run's start ends the first run without its line.
  const uint64_t run2 = f.feed(at("20:03:00.000", "CHALLENGE_MODE_START,D,2652,501,13,[]"));
  ASSERT_EQ(f.out().size(), 1u);
  EXPECT_EQ(f.slices()[0].log_start, run1);
  EXPECT_EQ(f.slices()[0].log_end, run2);
  ASSERT_TRUE(f.cutter().slice_open());
  f.feed(at("20:30:00.000", "CHALLENGE_MODE_END,2652,1,13,1000"));
  ASSERT_EQ(f.out().size(), 2u);
  EXPECT_EQ(f.slices()[1].log_start, run2);
  EXPECT_EQ(f.slices()[1].log_end, f.offset());
}

TEST(SliceRules, BattlegroundsAndArenas) {
  Feeder f{""};
  f.feed(at("20:00:00.000", "ZONE_CHANGE,1,Town"));
  EXPECT_FALSE(f.cutter().slice_open());
  f.feed(at("20:00:01.000", "ZONE_CHANGE,2107,Arathi"));
  EXPECT_TRUE(f.cutter().slice_open());
  f.feed(at("20:00:02.000", "ZONE_CHANGE,2107,Arathi"));  // same instance: slice goes on
  EXPECT_TRUE(f.out().empty());
  f.feed(at("20:10:00.000", "ZONE_CHANGE,30,Alterac"));  // another battleground ends it
  ASSERT_EQ(f.out().size(), 1u);
  EXPECT_FALSE(f.cutter().slice_open());  // and opens nothing
  f.feed(at("20:10:01.000", "ZONE_CHANGE,30,Alterac"));
  EXPECT_TRUE(f.cutter().slice_open());
  f.feed(at("20:20:00.000", "ARENA_MATCH_END,0,600,0"));
  ASSERT_EQ(f.out().size(), 2u);

  f.feed(at("20:30:00.000", "ARENA_MATCH_START,1552,30,2v2,1"));
  f.feed(at("20:30:01.000", "ZONE_CHANGE,2107,Arathi"));  // not a battleground slice: a line
  f.feed(at("20:31:00.000", "ENCOUNTER_END,1,Boss,8,5,1,1"));
  ASSERT_EQ(f.out().size(), 3u);  // a non-keystone slice ends at ENCOUNTER_END
}

TEST(SliceRules, SilenceClosesOnlyAnOpenSlice) {
  Feeder f{""};
  f.cutter().close_without_line(0, f.out());
  EXPECT_TRUE(f.out().empty());
  const uint64_t start = f.feed(at("20:00:00.000", "ENCOUNTER_START,1,Boss,16,20,1"));
  f.cutter().close_without_line(1234, f.out());
  ASSERT_EQ(f.out().size(), 1u);
  EXPECT_EQ(f.out()[0].ts_ms, 0u);
  EXPECT_EQ(f.slices()[0], (PullSlice{std::nullopt, "/logs/WoWCombatLog.txt", start, start, 1234}));
}

TEST(SliceRules, FlushAlwaysAnswers) {
  Feeder f{""};
  f.cutter().answer_flush(99, f.out());  // no slice: a notice without any path
  ASSERT_EQ(f.out().size(), 1u);
  EXPECT_EQ(f.slices()[0], PullSlice{});
  const uint64_t start = f.feed(at("20:00:00.000", "ENCOUNTER_START,1,Boss,16,20,1"));
  f.cutter().answer_flush(1234, f.out());
  ASSERT_EQ(f.out().size(), 2u);
  EXPECT_EQ(f.out()[1].ts_ms, 0u);
  EXPECT_EQ(f.slices()[1], (PullSlice{std::nullopt, "/logs/WoWCombatLog.txt", start, start, 1234}));
  EXPECT_FALSE(f.cutter().slice_open());
}

TEST(SliceFiles, PrivateFolderAndContent) {
  const auto dir = private_slice_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*private_slice_dir(), *dir);  // one folder per process
  struct stat st {};
  ASSERT_EQ(lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string header = "1/2 01:00:00.000  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1";
  Feeder f{*dir, header};
  const std::vector<std::string> lines = {
      at("01:01:40.000", "SPELL_DAMAGE,too old"),
      at("01:01:50.000", "SPELL_DAMAGE,pre-pull"),
      at("01:01:55.000", "unreadable line without a time"),
      at("01:02:03.456", "ENCOUNTER_START,1,Boss,16,20,1"),
      at("01:02:04.000", "SPELL_DAMAGE,in the pull"),
      at("01:03:00.000", "ENCOUNTER_END,1,Boss,16,20,1,1"),
      at("01:03:01.000", "SPELL_DAMAGE,after"),
  };
  for (const auto& line : lines) f.feed(line);
  ASSERT_EQ(f.out().size(), 1u);
  const auto path = f.slices()[0].slice_path;
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).parent_path(), *dir);
  EXPECT_EQ(fs::path(*path).filename(), "vrec-clog-3723456.gz");
  ASSERT_EQ(lstat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  EXPECT_EQ(run("gzip -t '" + *path + "' 2>&1 && echo ok"), "ok\n");
  std::string expected = header + "\n";
  for (size_t i = 1; i <= 5; ++i) expected += lines[i] + "\n";
  EXPECT_EQ(run("zcat '" + *path + "'"), expected);

  // A second slice opened at the same time never overwrites the first file.
  Feeder again{*dir};
  again.feed(lines[3]);
  again.cutter().close_without_line(again.offset(), again.out());
  const auto second = again.slices()[0].slice_path;
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *path);
  EXPECT_EQ(run("zcat '" + *path + "'"), expected);
  fs::remove(*path);
  fs::remove(*second);
}

TEST(SliceFiles, UncreatableFileStillTracksTheSlice) {
  Feeder f{"/nonexistent/folder"};
  const uint64_t start = f.feed(at("20:00:00.000", "ARENA_MATCH_START,1552,30,2v2,1"));
  f.feed(at("20:05:00.000", "ARENA_MATCH_END,0,300,0"));
  ASSERT_EQ(f.out().size(), 1u);
  EXPECT_FALSE(f.slices()[0].slice_path);
  EXPECT_EQ(f.slices()[0].log_start, start);
  EXPECT_EQ(f.slices()[0].log_end, f.offset());
}

}  // namespace
}  // namespace dl::combatlog
