#include "wcl-parser/parser.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/utf8_cases.hpp"
#include "wcl-parser/trackers.hpp"

namespace dl::wcl {
namespace {

std::string read_fixture(const char* name) {
  std::ifstream in(std::string(DL_TEST_DATA_DIR) + "/data/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Units used by the small slices below.
constexpr const char* kP1 = "Player-1-00000001";
constexpr const char* kBoss = "Creature-0-1-2549-0-209333-00000A";

std::string unit(const std::string& src, const std::string& dst) {
  return src + ",\"S\",0x511,0x0," + dst + ",\"D\",0x10a48,0x0";
}
// SWING_DAMAGE(_LANDED) without the advanced block: 20 fields.
std::string swing(const char* name, int raw, int absorbed) {
  return std::string(name) + "," + unit(kP1, kBoss) + ",100," + std::to_string(raw) + ",-1,1,0,0," +
         std::to_string(absorbed) + ",nil,nil,nil,nil";
}
std::string at(const char* clock, const std::string& text) {
  return std::string("1/1 ") + clock + "  " + text + "\n";
}
const std::string kStart = "ENCOUNTER_START,1,\"Boss\",16,20,1";

size_t rows_of(const WclParser& p, uint32_t fight) {
  size_t n = 0;
  for (const WclEvent& e : p.events) n += e.fight_id == fight;
  return n;
}

TEST(WclParserFixture, KeyWithTwoBossesTwoPullsAndMidnight) {
  WclParser p = wcl_event_record_writer(read_fixture("raid_and_key.txt"), "");
  ASSERT_EQ(p.fights.size(), 3u);
  EXPECT_EQ(p.meta.format_version, 20u);
  EXPECT_TRUE(p.meta.advanced_logging);

  const WclFight& wipe = p.fights[0];
  EXPECT_EQ(wipe.start_ms, 86'303'000);  // 23:58:23
  EXPECT_EQ(wipe.end_ms, 86'390'000);
  EXPECT_EQ(wipe.success, false);
  const WclFight& kill = p.fights[1];
  EXPECT_EQ(kill.start_ms, 86'400'000 + 30'000);  // 00:00:30 of the next day
  EXPECT_EQ(kill.success, true);
  const WclFight& key = p.fights[2];
  EXPECT_EQ(key.kind, FightKind::mythic_plus);
  EXPECT_EQ(key.encounter_name, "Dawn of the Infinite");
  EXPECT_EQ(key.keystone_level, 10u);
  EXPECT_EQ(key.affixes, (std::vector<uint32_t>{9, 134, 10, 152}));
  EXPECT_EQ(key.end_ms, key.start_ms + 1'800'000);
  ASSERT_EQ(key.encounters.size(), 2u);
  EXPECT_EQ(key.encounters[0].encounter_name, "Chronikar");
  EXPECT_EQ(key.encounters[1].encounter_id, 2667u);
  EXPECT_EQ(key.encounters[1].end_ms, key.start_ms + 720'000);

  // The landed swing merges into its swing; the raid end line has no row;
  // the key's encounter lines have rows and its start/end lines none.
  EXPECT_EQ(rows_of(p, 1), 9u);
  EXPECT_EQ(rows_of(p, 2), 3u);
  EXPECT_EQ(rows_of(p, 3), 7u);
  EXPECT_EQ(p.events.front().event_type, "ENCOUNTER_START");
  EXPECT_EQ(p.events.front().t_ms, 0u);
  for (const WclEvent& e : p.events) {
    if (e.event_type == "SWING_DAMAGE") {
      EXPECT_EQ(e.absorbed, int64_t(100));
    }
    if (e.event_type == "UNIT_HEALTH") {
      EXPECT_EQ(e.source_actor_id, 0u);
      EXPECT_EQ(e.current_hp, int64_t(90'000'000));
      EXPECT_EQ(e.dest_marker, uint8_t(8));
    }
  }

  // Pre-pull buff replayed at the pull; the cast 15 s before kept at its time.
  ASSERT_EQ(p.auras.size(), 1u);
  EXPECT_EQ(p.auras[0].start_ms, wipe.start_ms);
  EXPECT_EQ(p.auras[0].end_ms, wipe.end_ms);
  ASSERT_EQ(p.casts.size(), 2u);
  EXPECT_EQ(p.casts[0].start_ms, wipe.start_ms - 15'000);
  EXPECT_EQ(p.casts[0].success, std::nullopt);
  ASSERT_EQ(p.cooldowns.size(), 1u);
  EXPECT_EQ(p.cooldowns[0].end_ms - p.cooldowns[0].start_ms, 300'000);
  ASSERT_EQ(p.deaths.size(), 1u);
  EXPECT_EQ(p.deaths[0].t_ms, 17'000u);

  // Pet damage is booked for its owner; the healer got a parse for a death.
  auto parse = [&](uint32_t fight, const std::string& guid) -> const WclParse& {
    for (const WclParse& x : p.parses)
      if (x.fight_id == fight && x.player_guid == guid) return x;
    ADD_FAILURE() << "no parse for " << guid << " in fight " << fight;
    static const WclParse none;
    return none;
  };
  EXPECT_EQ(parse(1, "Player-1-00000003").damage_done, 700);
  EXPECT_EQ(parse(1, "Player-1-00000002").healing_done, 1500);
  EXPECT_EQ(parse(1, "Player-1-00000002").deaths, 1u);
  EXPECT_EQ(parse(3, kP1).damage_done, 15'100);
  EXPECT_EQ(parse(3, kP1).duration_ms, 1'800'000);
  EXPECT_EQ(p.parses.size(), 6u);
}

TEST(WclParserLines, EmptySliceAndUnknownEvents) {
  WclParser empty = wcl_event_record_writer("", "");
  EXPECT_TRUE(empty.fights.empty() && empty.events.empty() && empty.actors.empty() &&
              empty.parses.empty());
  EXPECT_EQ(empty.meta, WclMeta{});
  WclParser p = wcl_event_record_writer(
      at("10:00:00.000", kStart) + at("10:00:01.000", "MADE_UP_EVENT,1,2,3"), "");
  EXPECT_EQ(p.events.size(), 1u);
}

TEST(WclParserLines, ClockAcrossMidnightAndBackwards) {
  std::string slice = at("23:59:59.900", kStart) + "1/2 00:00:00.100  " +
                      swing("SWING_DAMAGE", 10, 0) + "\n" + "1/2 00:00:00.050  " +
                      swing("SWING_DAMAGE", 11, 0) + "\n" + swing("SWING_DAMAGE", 12, 0) + "\n";
  WclParser p = wcl_event_record_writer(slice, "");
  ASSERT_EQ(p.events.size(), 4u);
  // The next-day line is 200 ms after the start; the stamp that moved back
  // is used unchanged and sorts first; the line without a stamp keeps the
  // previous line's time and its line order.
  EXPECT_EQ(p.events[0].t_ms, 0u);
  EXPECT_EQ(p.events[1].t_ms, 150u);
  EXPECT_EQ(p.events[1].raw_amount, int64_t(11));
  EXPECT_EQ(p.events[2].t_ms, 150u);
  EXPECT_EQ(p.events[2].raw_amount, int64_t(12));
  EXPECT_EQ(p.events[3].t_ms, 200u);
  EXPECT_EQ(p.events[3].raw_amount, int64_t(10));
}

// One pull of 25.6 s in the stamp shapes the game has written: without a
// year, with a year and a negative UTC offset, with an unsigned offset.
std::string pull_with_stamps(const char* date, const char* offset) {
  auto line = [&](const char* clock, const std::string& text) {
    return std::string(date) + " " + clock + offset + "  " + text + "\n";
  };
  return line("19:30:16.399", kStart) + line("19:30:17.000", swing("SWING_DAMAGE", 10, 0)) +
         line("19:30:41.250", swing("SWING_DAMAGE", 11, 0)) +
         line("19:30:42.000", "ENCOUNTER_END,1,\"Boss\",16,20,1");
}

TEST(WclParserLines, StampShapesOfEveryGameVersionGiveTheSameTimes) {
  for (const auto& [date, offset] :
       {std::pair{"12/17", ""}, std::pair{"12/17/2026", "-4"}, std::pair{"12/17/2026", "-10"},
        std::pair{"12/17/2026", "8"}, std::pair{"12/17/2026", "10"}}) {
    SCOPED_TRACE(std::string(date) + " " + offset);
    const std::string slice = pull_with_stamps(date, offset);
    std::istringstream in(slice);
    for (const WclParser& p :
         {wcl_event_record_writer(slice, ""), wcl_event_record_writer(in, "")}) {
      EXPECT_EQ(p.unreadable_stamps, 0u);
      ASSERT_EQ(p.fights.size(), 1u);
      EXPECT_EQ(p.fights[0].start_ms, 70'216'399);
      EXPECT_EQ(p.fights[0].end_ms, 70'242'000);
      std::map<int64_t, uint32_t> swing_at;
      for (const WclEvent& e : p.events)
        if (e.raw_amount) swing_at[*e.raw_amount] = e.t_ms;
      EXPECT_EQ(swing_at, (std::map<int64_t, uint32_t>{{10, 601}, {11, 24'851}}));
    }
  }
}

TEST(WclParserLines, UnreadableStampsAreCountedAndKeepTheTimeBefore) {
  const std::string slice = at("10:00:00.000", kStart) +
                            at("10:00:02.000", swing("SWING_DAMAGE", 1, 0)) + "1/1 10:00:0x.500  " +
                            swing("SWING_DAMAGE", 2, 0) + "\n" + "1/1 99:00:05.500-4  " +
                            swing("SWING_DAMAGE", 3, 0) + "\n" + swing("SWING_DAMAGE", 4, 0) +
                            "\n";  // no stamp at all: not counted
  std::istringstream in(slice);
  for (const WclParser& p : {wcl_event_record_writer(slice, ""), wcl_event_record_writer(in, "")}) {
    EXPECT_EQ(p.unreadable_stamps, 2u);
    ASSERT_EQ(p.events.size(), 5u);
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(p.events[i].t_ms, 2'000u) << i;
  }
  // The same count when the lines are split ahead, as the file converter does.
  SplitLines split;
  split_lines(slice, false, split);
  EXPECT_EQ(split.unreadable_stamps, 2u);
  SliceParser parser;
  parser.split(split);
  EXPECT_EQ(parser.finish("").unreadable_stamps, 2u);
}

// A broken line inside a pull: a stamp whose fields lie out of range is no
// time (it once read as a day later, and the lines after it with it), so the
// pull keeps its 15 s.
TEST(WclParserLines, ABrokenStampInsideAPullKeepsItsLength) {
  for (const char* broken : {"12/17/2026 99:99:99.999-4", "12/17/2026 25:30:20.000-4",
                             "12/17/2026 -5:30:20.000-4", "12/17/2026 19:30:99.000-4"}) {
    SCOPED_TRACE(broken);
    auto line = [](const char* clock, const std::string& text) {
      return std::string("12/17/2026 ") + clock + "-4  " + text + "\n";
    };
    const std::string slice = line("19:30:16.000", kStart) +
                              line("19:30:18.000", swing("SWING_DAMAGE", 1, 0)) + broken + "  " +
                              swing("SWING_DAMAGE", 2, 0) + "\n" +
                              line("19:30:25.000", swing("SWING_DAMAGE", 3, 0)) +
                              line("19:30:31.000", "ENCOUNTER_END,1,\"Boss\",16,20,1");
    std::istringstream in(slice);
    SplitLines split;
    split_lines(slice, false, split);
    SliceParser parser;
    parser.split(split);
    for (const WclParser& p :
         {wcl_event_record_writer(slice, ""), wcl_event_record_writer(in, ""), parser.finish("")}) {
      EXPECT_EQ(p.unreadable_stamps, 1u);
      ASSERT_EQ(p.fights.size(), 1u);
      ASSERT_TRUE(p.fights[0].end_ms.has_value());
      EXPECT_EQ(*p.fights[0].end_ms - p.fights[0].start_ms, 15'000);
      std::map<int64_t, uint32_t> swing_at;
      for (const WclEvent& e : p.events)
        if (e.raw_amount) swing_at[*e.raw_amount] = e.t_ms;
      EXPECT_EQ(swing_at, (std::map<int64_t, uint32_t>{{1, 2'000}, {2, 2'000}, {3, 9'000}}));
    }
  }
}

TEST(WclParserLines, RepairsInvalidUtf8AsTheSharedTable) {
  for (const test::Utf8Case& c : test::kUtf8Cases) {
    const std::string slice =
        at("10:00:00.000", "ENCOUNTER_START,1,\"" + std::string(c.bytes) + "\",16,20,1");
    WclParser whole = wcl_event_record_writer(slice, "");
    ASSERT_EQ(whole.fights.size(), 1u) << c.repaired;
    EXPECT_EQ(whole.fights[0].encounter_name, std::string(c.repaired));
    SplitLines split;
    split_lines(slice, false, split);
    ASSERT_EQ(split.lines.size(), 1u);
    ASSERT_GE(split.lines[0].fields, 0);
    const Fields& fields = split.fields[size_t(split.lines[0].fields)];
    ASSERT_GE(fields.size(), 3u);
    EXPECT_NE(fields[2].find(c.repaired), std::string_view::npos) << c.repaired;
    // The line reader stops at a line that is not UTF-8.
    std::istringstream in(slice);
    EXPECT_EQ(wcl_event_record_writer(in, "").fights.size(), c.bytes == c.repaired ? 1u : 0u);
  }
}

TEST(WclParserLines, MeleeAbsorbMerging) {
  std::string slice =
      at("10:00:00.000", kStart) + at("10:00:01.000", swing("SWING_DAMAGE", 500, 0)) +
      at("10:00:01.000", swing("SWING_DAMAGE", 500, 120)) +
      at("10:00:01.000", swing("SWING_DAMAGE_LANDED", 500, 250)) +
      at("10:00:01.000", swing("SWING_DAMAGE_LANDED", 500, 300)) +
      at("10:00:02.000", swing("SWING_DAMAGE_LANDED", 500, 40)) +
      at("10:00:02.000", swing("SWING_DAMAGE_LANDED", 500, 41)) +
      at("10:00:03.000", "SWING_MISSED," + unit(kP1, kBoss) + ",ABSORB,nil,90,100") +
      at("10:00:03.000", "SWING_MISSED," + unit(kP1, kBoss) + ",DODGE,nil");
  WclParser p = wcl_event_record_writer(slice, "");
  ASSERT_EQ(p.events.size(), 6u);
  EXPECT_EQ(p.events[1].absorbed, int64_t(250));  // oldest swing first
  EXPECT_EQ(p.events[2].absorbed, int64_t(120));  // already set: kept
  // Landed lines without a pending swing give SWING_DAMAGE rows of their own.
  EXPECT_EQ(p.events[3].event_type, "SWING_DAMAGE");
  EXPECT_EQ(p.events[3].absorbed, int64_t(40));
  EXPECT_EQ(p.events[4].absorbed, int64_t(41));
  EXPECT_EQ(p.events[5].miss_type, std::string_view("DODGE"));
}

TEST(WclParserLines, RowColumns) {
  // SPELL_DAMAGE with the advanced block; map id 0 leaves ui_map_id unset.
  std::string adv =
      "Player-1-00000001,0000000000000000,90,100,0,0,0,0,0,0,3,50|7,0,0,-1.5,2.25,0,"
      "3.5,480";
  std::string damage = "SPELL_DAMAGE," + unit(kP1, kBoss) + ",116,\"Frostbolt\",0x10," + adv +
                       ",900,1000,-1,0x7f,0,0,0,1,nil,nil,AOE";
  WclParser p =
      wcl_event_record_writer(at("10:00:00.000", kStart) + at("10:00:01.000", damage), "");
  ASSERT_EQ(p.events.size(), 2u);
  const WclEvent& e = p.events[1];
  EXPECT_EQ(e.t_ms, 1000u);
  EXPECT_EQ(e.spell_id, uint32_t(116));
  EXPECT_EQ(e.amount, int64_t(900));
  EXPECT_EQ(e.overkill, int32_t(-1));
  EXPECT_EQ(e.school, uint8_t(127));
  EXPECT_EQ(e.critical, true);
  EXPECT_EQ(e.ability_hint, std::string_view("AOE"));
  EXPECT_EQ(e.adv_power_type, int32_t(3));
  EXPECT_EQ(e.adv_power_current, int64_t(50));
  EXPECT_EQ(e.adv_actor_id, uint32_t(1));
  EXPECT_FALSE(e.ui_map_id.has_value());
  EXPECT_EQ(e.pos_x, -1.5f);
  EXPECT_EQ(e.facing, 3.5f);
  EXPECT_EQ(e.current_hp, int64_t(90));
  EXPECT_FALSE(e.overhealing.has_value());
  EXPECT_EQ(p.spell_names.at(116), "Frostbolt");
}

// Real lines of older logs: their advanced block is shorter (17 fields in
// retail 9.0.2, version 17; 16 in TBC Classic, version 9), so the amounts and
// the unit state stand at other places than in current logs.
TEST(WclParserLines, OlderVersionsReadTheirShorterAdvancedBlock) {
  struct Case {
    const char* header;
    const char* line;
    const char* type;
    int64_t amount;
    std::optional<int32_t> overkill;
    std::optional<int64_t> overheal;
    std::optional<bool> critical;
    int64_t hp, max_hp;
    float x, y;
    std::optional<uint32_t> map;
    int32_t power_type;
    int64_t power;
  };
  const Case cases[] = {
      {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,9.0.2,PROJECT_ID,1",
       "SPELL_DAMAGE,Player-100-05493E70,\"Maelikit-EarthenRing\",0x511,0x0,Creature-0-3782-2162-"
       "19092-155219-000062B9A0,\"Gormling Spitter\",0x10a48,0x0,11366,\"Pyroblast\",0x4,"
       "Creature-0-3782-2162-19092-155219-000062B9A0,0000000000000000,2614,6760,0,0,1071,0,0,2434,"
       "2434,0,6410.77,-3657.22,1807,2.6211,60,3132,1566,-1,4,0,0,0,1,nil,nil",
       "SPELL_DAMAGE", 3132, -1, std::nullopt, true, 2614, 6760, 6410.77f, -3657.22f, 1807, 0,
       2434},
      {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,9.0.2,PROJECT_ID,1",
       "SWING_DAMAGE,Creature-0-3782-2162-19092-151816-0000E2B9A0,\"Deadsoul Scavenger\",0x10a48,"
       "0x0,Player-100-05493E70,\"Maelikit-EarthenRing\",0x511,0x0,Creature-0-3782-2162-19092-"
       "151816-0000E2B9A0,0000000000000000,7116,7116,0,0,1071,0,1,0,0,0,6413.37,-3652.99,1807,"
       "0.6057,60,669,799,-1,1,0,0,0,nil,nil,nil",
       "SWING_DAMAGE", 669, -1, std::nullopt, std::nullopt, 7116, 7116, 6413.37f, -3652.99f, 1807,
       1, 0},
      {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,9.0.2,PROJECT_ID,1",
       "SPELL_PERIODIC_HEAL,0000000000000000,nil,0x511,0x0,Player-100-05493E70,\"Maelikit-"
       "EarthenRing\",0x511,0x0,316599,\"Purifier's Flame\",0x20,Player-100-05493E70,"
       "0000000000000000,25374,35007,100,1229,271,0,0,50000,50000,0,93.51,1754.08,1806,0.3884,"
       "165,944,944,0,0,nil",
       "SPELL_PERIODIC_HEAL", 944, std::nullopt, 0, std::nullopt, 25374, 35007, 93.51f, 1754.08f,
       1806, 0, 50000},
      {"COMBAT_LOG_VERSION,9,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,2.5.1,PROJECT_ID,5",
       "SPELL_DAMAGE,Player-4395-01C5EEA8,\"Assinoth-Whitemane\",0x511,0x0,Player-4700-01A0750A,"
       "\"Darshath-Kirtonos\",0x10548,0x0,11269,\"Ambush\",0x1,Player-4700-01A0750A,"
       "0000000000000000,84,100,28,327,2770,0,6791,7239,0,4034.99,2922.00,0,1.0040,75,719,1518,"
       "-1,1,0,0,1424,1,nil,nil",
       "SPELL_DAMAGE", 719, -1, std::nullopt, true, 84, 100, 4034.99f, 2922.00f, std::nullopt, 0,
       6791},
      {"COMBAT_LOG_VERSION,9,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,2.5.1,PROJECT_ID,5",
       "SPELL_HEAL,Player-4700-01A0750A,\"Darshath-Kirtonos\",0x548,0x0,Player-4700-01A0750A,"
       "\"Darshath-Kirtonos\",0x548,0x0,23455,\"Holy Nova\",0x2,Player-4700-01A0750A,"
       "0000000000000000,100,100,28,327,2770,0,7239,7239,0,4040.04,2915.44,0,2.5067,75,144,144,"
       "144,0,nil",
       "SPELL_HEAL", 144, std::nullopt, 144, std::nullopt, 100, 100, 4040.04f, 2915.44f,
       std::nullopt, 0, 7239},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " " + c.type);
    WclParser p = wcl_event_record_writer(
        at("10:00:00.000", c.header) + at("10:00:00.000", kStart) + at("10:00:01.000", c.line), "");
    ASSERT_EQ(p.events.size(), 2u);
    const WclEvent& e = p.events[1];
    EXPECT_EQ(e.event_type, c.type);
    EXPECT_EQ(e.amount, c.amount);
    EXPECT_EQ(e.overkill.opt(), c.overkill);
    EXPECT_EQ(e.overhealing.opt(), c.overheal);
    EXPECT_EQ(e.critical.opt(), c.critical);
    EXPECT_EQ(e.current_hp, c.hp);
    EXPECT_EQ(e.max_hp, c.max_hp);
    EXPECT_EQ(e.pos_x, c.x);
    EXPECT_EQ(e.pos_y, c.y);
    EXPECT_EQ(e.ui_map_id.opt(), c.map);
    EXPECT_EQ(e.adv_power_type, c.power_type);
    EXPECT_EQ(e.adv_power_current, c.power);
  }
  // A later version line of the same file brings the current layout back.
  std::string adv = "Player-1-00000001,0000000000000000,90,100,0,0,0,0,0,0,3,50|7,0,0,-1.5,2.25,0,3.5,480";
  std::string damage = "SPELL_DAMAGE," + unit(kP1, kBoss) + ",116,\"Frostbolt\",0x10," + adv +
                       ",900,1000,-1,0x7f,0,0,0,1,nil,nil,AOE";
  WclParser p = wcl_event_record_writer(
      at("10:00:00.000", cases[0].header) + at("10:00:00.000", "COMBAT_LOG_VERSION,22") +
          at("10:00:00.000", kStart) + at("10:00:01.000", damage),
      "");
  ASSERT_EQ(p.events.size(), 2u);
  EXPECT_EQ(p.events[1].amount, int64_t(900));
  EXPECT_EQ(p.events[1].pos_y, 2.25f);
}

TEST(WclParserLines, ReaderStopsAtInvalidUtf8BufferReplacesIt) {
  std::string slice = at("10:00:00.000", kStart);
  for (int i = 0; i < 997; ++i) slice += at("10:00:01.000", swing("SWING_DAMAGE", i, 0));
  slice += at("10:00:02.000", "SWING_DAMAGE," + unit(kP1, kBoss) + ",\"\xff\",1,1,-1,1,0,0,0");
  slice += at("10:00:03.000", swing("SWING_DAMAGE", 5000, 0));
  std::istringstream in(slice);
  EXPECT_EQ(wcl_event_record_writer(in, "").events.size(), 998u);
  EXPECT_EQ(wcl_event_record_writer(slice, "").events.size(), 1000u);
}

TEST(WclParserLines, FightsBoundaries) {
  std::string slice =
      at("10:00:00.000", kStart) + at("10:00:05.000", kStart) +
      at("10:00:06.000",
         "UNIT_DIED,0000000000000000,nil,0x0,0x0," + std::string(kBoss) + ",\"B\",0x0,0x0") +
      at("10:00:07.000", "ENCOUNTER_END,1,\"Boss\",16,20") + at("10:00:08.000", kStart) +
      at("10:00:09.000", "ENCOUNTER_END,1,\"Boss\",16,20,1") +
      at("10:00:10.000", "ENCOUNTER_END,1,\"Boss\",16,20,0");
  WclParser p = wcl_event_record_writer(slice, "");
  ASSERT_EQ(p.fights.size(), 3u);
  EXPECT_EQ(p.fights[0].end_ms, p.fights[1].start_ms);
  EXPECT_EQ(p.fights[0].success, std::nullopt);
  EXPECT_EQ(p.fights[1].success, std::nullopt);  // end line without success field
  EXPECT_EQ(p.fights[2].success, true);
  ASSERT_EQ(p.deaths.size(), 1u);
  EXPECT_EQ(p.deaths[0].fight_id, 2u);
  EXPECT_EQ(p.deaths[0].t_ms, 1000u);
  // The creature stays an actor; a player who never acted is not listed.
  EXPECT_EQ(p.actors.size(), 1u);
}

TEST(WclTrackers, AuraSequence) {
  AuraTracker t;
  AuraKey k{1, 2, 3};
  t.fight_start = 1000;
  remove_aura(t, k, 1500, "BUFF");
  open_aura(t, k, 2000, "BUFF", std::nullopt);
  open_aura(t, k, 2100, "DEBUFF", std::nullopt);  // already open: unchanged
  aura_dose(t, k, "BUFF", 3);
  refresh_aura(t, k, 3000, "BUFF", std::nullopt);
  flush_auras(t, 4000);
  ASSERT_EQ(t.completed.size(), 3u);
  EXPECT_EQ(t.completed[0], (WclAura{3, "BUFF", 1000, 1500, 1, 2, 1}));
  EXPECT_EQ(t.completed[1], (WclAura{3, "BUFF", 2000, 3000, 1, 2, 3}));
  EXPECT_EQ(t.completed[2], (WclAura{3, "BUFF", 3000, 4000, 1, 2, 1}));
  remove_aura(t, k, 5000, "BUFF");  // outside a fight: nothing
  open_aura(t, k, 6000, "buff", std::nullopt);
  close_aura(t, k, 5999);  // before its start: dropped
  EXPECT_EQ(t.completed.size(), 3u);
}

TEST(WclTrackers, CastsCooldownsAndFightClose) {
  CastTracker c;
  cast_start(c, 1, 9, 100);
  cast_start(c, 1, 9, 200);
  cast_end(c, 1, 8, 300, false);  // never started: nothing
  cast_end(c, 1, 7, 400, true);   // instant
  flush_casts(c, 500);
  ASSERT_EQ(c.completed.size(), 3u);
  EXPECT_EQ(c.completed[0], (WclCast{9, 100, 200, 1, false}));
  EXPECT_EQ(c.completed[1], (WclCast{7, 400, 400, 1, true}));
  EXPECT_EQ(c.completed[2], (WclCast{9, 200, 500, 1, std::nullopt}));

  WclLookupTables lookup = new_wcl_lookup_tables();
  std::vector<WclCooldown> cds;
  record_cooldown(cds, 1, 31884, 10'000, lookup);
  record_cooldown(cds, 1, 642, 10'000, lookup);
  record_cooldown(cds, 1, 116, 10'000, lookup);
  ASSERT_EQ(cds.size(), 2u);
  EXPECT_EQ(cds[0], (WclCooldown{31884, 10'000, 130'000, 1, true}));
  EXPECT_EQ(cds[1], (WclCooldown{642, 10'000, 310'000, 1, false}));

  std::vector<WclFight> fights(1);
  AuraTracker a;
  cast_start(c, 2, 5, 10);
  close_fight(fights, a, c, 0, 50);
  cast_start(c, 2, 5, 60);
  close_fight(fights, a, c, 0, 70);  // already ended: no second flush
  EXPECT_EQ(fights[0].end_ms, 50);
  EXPECT_EQ(c.open.size(), 1u);
}

TEST(WclParses, RootOwnerChains) {
  std::vector<WclActor> actors;
  for (uint32_t id = 1; id <= 12; ++id) {
    WclActor a;
    a.actor_id = id;
    if (id < 12) a.owner_actor_id = id + 1;
    actors.push_back(a);
  }
  EXPECT_EQ(root_owner_actor(actors, 0), 0u);
  EXPECT_EQ(root_owner_actor(actors, 10), 12u);
  EXPECT_EQ(root_owner_actor(actors, 1), 9u);  // eight links at most
  actors[11].owner_actor_id = 12;              // owns itself
  EXPECT_EQ(root_owner_actor(actors, 11), 12u);
}

}  // namespace
}  // namespace dl::wcl
