/*
 * Checks the detailed readers of COMBATANT_INFO lines: decode_combatant_info for stats and gear,
 * split_combatant_info_lists for talents, and split_top_level, which cuts text at commas outside
 * brackets. Most tests build a synthetic line whose numbers show which piece they came from. The
 * last one unpacks a recorded log, uses classify_log_line to pick out the player lines and runs
 * both readers on them.
 */
#include "combatlog/combatant_info.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include "combatlog/event.hpp"
#include "support/real_logs.hpp"

namespace dl::combatlog {
namespace {

// Pieces 0..23 are numbers equal to their index (piece 0 the GUID, piece 1
// the faction), piece 24 the talent list and piece 26 the gear list.
std::string combatant_line(std::string_view gear =
                               "[(905,489,(753,0,0),(103,665),(213,0,214,0)),"
                               "(0,0,(),(),()),(904,496,(),(1),())]") {
  // Because each number equals its index, a stat read from the wrong piece shows that piece's
  // index in the failure message. Brackets keep a list together as one piece, so the gear list
  // stays piece 26 whatever it contains.
  std::string line = "5/1 20:01:02.345  COMBATANT_INFO,Player-1-0A";
  for (int i = 1; i < 24; ++i) line += "," + std::to_string(i);
  line += ",[(101,201,1),(102,202)],(1,2,3)," + std::string(gear) + ",[]";
  return line;
}

TEST(CombatantInfo, StatsComeFromTheirPieces) {
  const auto details = decode_combatant_info(combatant_line());
  ASSERT_TRUE(details);
  const CombatantStats& s = details->stats;
  EXPECT_EQ(details->guid, "Player-1-0A");
  EXPECT_EQ(s.strength, 2u);
  EXPECT_EQ(s.agility, 3u);
  EXPECT_EQ(s.stamina, 4u);
  EXPECT_EQ(s.intellect, 5u);
  EXPECT_EQ(s.crit, 11u);  // largest of 9..11
  EXPECT_EQ(s.speed, 12u);
  EXPECT_EQ(s.leech, 13u);
  EXPECT_EQ(s.haste, 16u);  // largest of 14..16
  EXPECT_EQ(s.avoidance, 17u);
  EXPECT_EQ(s.mastery, 18u);
  EXPECT_EQ(s.versatility, 19u);
  EXPECT_EQ(s.armor, 22u);
}

TEST(CombatantInfo, GearItemsKeepTheirSlots) {
  const auto details = decode_combatant_info(combatant_line());
  ASSERT_TRUE(details);
  // The empty second item is left out but still uses up its slot, so the next one is slot 3, not
  // 2. Zeros inside tuples are dropped, (213,0,214,0) becoming {213, 214}, and the empty tuple of
  // the last item reads as 0.
  EXPECT_EQ(details->gear, (std::vector<GearItem>{{1, 905, 489, 753, {103, 665}, {213, 214}},
                                                  {3, 904, 496, 0, {1}, {}}}));
}

TEST(CombatantInfo, GearListShapes) {
  // Lists whose items lack five parts or tuple parts are never the gear list.
  EXPECT_TRUE(decode_combatant_info(combatant_line("[(1,2,3),(4,5,6)]"))->gear.empty());
  // This item has five parts, but its third is a plain number instead of a tuple, and its own
  // bracket is not closed.
  EXPECT_TRUE(decode_combatant_info(combatant_line("[(1,2,3,(4),(5)]"))->gear.empty());
  EXPECT_TRUE(decode_combatant_info(combatant_line("[(1,2,3,4,5)]"))->gear.empty());
  EXPECT_TRUE(decode_combatant_info(combatant_line("[]"))->gear.empty());
  // Only "[]" as bracketed pieces: stats, no gear.
  const auto bare =
      decode_combatant_info("5/1 20:01:02.345  COMBATANT_INFO,Player-1-0A,1,2,3,4,5,[]");
  // The short line still decodes: stats beyond its last number do not make it fail. With no
  // square-bracketed piece at all, as in the last check, there is no result.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->stats.strength, 2u);
  EXPECT_TRUE(bare->gear.empty());
  EXPECT_FALSE(decode_combatant_info("5/1 20:01:02.345  COMBATANT_INFO,Player-1-0A,1,2,3"));
}

TEST(CombatantInfo, Talents) {
  const auto talents = split_combatant_info_lists(
      "5/1 20:01:02.345  COMBATANT_INFO,Player-1-0A,1,2,"
      "[(101,201,1),(102,202),(103,0,2),(,204,3),(9)],(1,2)");
  ASSERT_TRUE(talents);
  // The second number decides whether an entry counts: (103,0,2) has zero there and (9) lacks it,
  // so both go. A missing third number becomes 1, and a missing first one becomes 0. The list is
  // piece 3 here, not 24, so it is found by its shape rather than by a fixed index.
  EXPECT_EQ(talents->talents,
            (std::vector<TalentEntry>{{101, 201, 1}, {102, 202, 1}, {0, 204, 3}}));
  EXPECT_TRUE(split_combatant_info_lists("5/1 20:01:02.345  COMBATANT_INFO,Player-1-0A,[]")
                  ->talents.empty());
  EXPECT_FALSE(split_combatant_info_lists("5/1 20:01:02.345  COMBATANT_INFO,Player-1-0A,1,2"));
}

TEST(CombatantInfo, OnlyPlayerCombatantInfoLines) {
  // Both readers must refuse the same lines: a GUID that is no player's, the event name quoted
  // inside another event, the bare name, and a line without a timestamp.
  for (const char* line : {
           "5/1 20:01:02.345  COMBATANT_INFO,Creature-0-1-2-3-4-5,1,2,[(1,2,(),(),())]",
           "5/1 20:01:02.345  SPELL_CAST_SUCCESS,Player-1-0A,\"COMBATANT_INFO\",[(1,2,(),(),())]",
           "5/1 20:01:02.345  COMBATANT_INFO",
           "COMBATANT_INFO,Player-1-0A,1,[(1,2)]",
       }) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(decode_combatant_info(line));
    EXPECT_FALSE(split_combatant_info_lists(line));
  }
}

TEST(SplitTopLevel, DepthAndTrimming) {
  EXPECT_EQ(split_top_level(" a ,(b,c),[d,(e,f)], g"),
            (std::vector<std::string_view>{"a", "(b,c)", "[d,(e,f)]", "g"}));
  // Empty text gives one empty piece, not zero pieces.
  EXPECT_EQ(split_top_level(""), (std::vector<std::string_view>{""}));
  // Depth may go negative: commas below zero do not cut.
  EXPECT_EQ(split_top_level("a),b,(c"), (std::vector<std::string_view>{"a),b,(c"}));
}

// Returns an empty list if the file cannot be opened. gzread gives 0 at the end and a negative
// number on an error, and both end the loop, so a damaged file yields the lines read up to that
// point. A last line without a newline is kept.
std::vector<std::string> read_gzip_lines(const std::string& path) {
  std::vector<std::string> lines;
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) return lines;
  std::string content;
  char buffer[65536];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) content.append(buffer, n);
  gzclose(file);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Old log versions from the game: every player COMBATANT_INFO decodes with a
// plausible spec and gear, and nothing else in them crashes the readers.
TEST(CombatantInfo, RealLogs) {
  DL_REAL_LOG(path, "arena-real_match_no_advanced.txt.gz");
  const auto lines = read_gzip_lines(path);
  ASSERT_FALSE(lines.empty());
  int players = 0;
  for (const auto& line : lines) {
    // Every line of the log goes through the classifier, not just the player lines, so odd input
    // of other kinds is exercised too.
    const auto event = classify_log_line(line);
    if (!event || !std::holds_alternative<CombatantInfo>(event->kind)) continue;
    ++players;
    const auto& info = std::get<CombatantInfo>(event->kind);
    EXPECT_NE(info.spec_id, 0u) << line;
    EXPECT_GT(info.item_level, 100u) << line;
    const auto details = decode_combatant_info(line);
    ASSERT_TRUE(details) << line;
    EXPECT_FALSE(details->gear.empty()) << line;
    EXPECT_GT(details->stats.stamina, 0u) << line;
    const auto talents = split_combatant_info_lists(line);
    ASSERT_TRUE(talents);
  }
  // Without this, a log in which no line was recognised would pass, since the checks in the loop
  // would not run.
  EXPECT_GE(players, 2);
}

}  // namespace
}  // namespace dl::combatlog
