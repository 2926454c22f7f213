/*
 * Feeds single combat log lines to classify_log_line and checks which event comes back, or that
 * none does, then checks the JSON form of events and the specialisation table. Typical accepted
 * lines pass through two helpers: at puts a fixed timestamp before the event text, and expect_kind
 * classifies the result, checks that timestamp and unpacks the wanted event type. Rejected lines
 * go to classify_log_line directly. The tests share no mutable state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "combatlog/event.hpp"
#include "combatlog/spec.hpp"

namespace dl::combatlog {
namespace {

// Milliseconds since midnight: 72,000,000 for 20 h, 62,000 for 1 min 2 s, plus 345. The date does
// not enter the value. It must change together with the time written in at.
constexpr uint64_t kTs = 72'062'345;  // 20:01:02.345
std::string at(std::string_view event_text) {
  return "5/1 20:01:02.345  " + std::string(event_text);
}

// Failures are recorded with ADD_FAILURE because the fatal ASSERT macros need a function returning
// void. A default Kind is handed back instead, so the caller's own comparison still runs and may
// report a second failure for the same line.
template <typename Kind>
Kind expect_kind(std::string_view event_text) {
  const auto event = classify_log_line(at(event_text));
  if (!event) {
    ADD_FAILURE() << "no event for " << event_text;
    return Kind{};
  }
  EXPECT_EQ(event->ts_ms, kTs);
  const Kind* kind = std::get_if<Kind>(&event->kind);
  if (!kind) {
    ADD_FAILURE() << "wrong kind " << log_event_kind_name(*event) << " for " << event_text;
    return Kind{};
  }
  return *kind;
}

// A COMBATANT_INFO field list with `count` plain numeric fields after the GUID.
std::string combatant_fields(const std::vector<std::pair<size_t, std::string>>& overrides,
                             size_t count = 30) {
  // Indexes count from the GUID as 0, without the event name. An override index must be below
  // count, as the access is unchecked. An override text with commas in it would become several
  // fields and shift the later ones.
  std::vector<std::string> fields(count, "0");
  fields[0] = "Player-1-0A";
  for (const auto& [index, text] : overrides) fields[index] = text;
  std::string out = "COMBATANT_INFO";
  for (const auto& f : fields) out += "," + f;
  return out;
}

TEST(Classify, EncounterStart) {
  EXPECT_EQ(expect_kind<EncounterStart>("ENCOUNTER_START,2902,Some Boss,16,20,2657"),
            (EncounterStart{2902, "Some Boss", 16, 20}));
  EXPECT_EQ(expect_kind<EncounterStart>(R"(ENCOUNTER_START,2902,"Boss, the Great",16,20,2657)")
                .encounter_name,
            "Boss, the Great");
  // In turn: a number with trailing letters, a missing group size, and a number with a leading
  // blank. Numbers here must fill their field exactly, or the whole line is rejected.
  for (const char* bad : {"ENCOUNTER_START,2902,Some Boss,16x,20,2657",
                          "ENCOUNTER_START,2902,Some Boss,16", "ENCOUNTER_START,2902,B, 16,20"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(classify_log_line(at(bad)));
  }
}

TEST(Classify, EncounterEnd) {
  EXPECT_TRUE(expect_kind<EncounterEnd>("ENCOUNTER_END,2902,Some Boss,16,20,1,312").success);
  EXPECT_FALSE(expect_kind<EncounterEnd>("ENCOUNTER_END,2902,Some Boss,16,20,0,312").success);
  // Unlike the numbers of ENCOUNTER_START, the success flag is accepted with blanks around it. The
  // flag must be present, though: the next line stops before it and gives no event.
  EXPECT_TRUE(expect_kind<EncounterEnd>("ENCOUNTER_END,2902,Some Boss,16,20, 1 ,312").success);
  EXPECT_FALSE(classify_log_line(at("ENCOUNTER_END,2902,Some Boss,16,20")));
}

TEST(Classify, ChallengeMode) {
  EXPECT_EQ(
      expect_kind<ChallengeModeStart>("CHALLENGE_MODE_START,Some Dungeon,2652,501,12,[10,9,147]"),
      (ChallengeModeStart{"Some Dungeon", 2652, 12, {10, 9, 147}}));
  EXPECT_TRUE(
      expect_kind<ChallengeModeStart>("CHALLENGE_MODE_START,D,2652,501,12,[]").affix_ids.empty());
  // An empty affix list and an absent one give the same result, while the keystone level is
  // required: "x" in its place rejects the line.
  EXPECT_TRUE(
      expect_kind<ChallengeModeStart>("CHALLENGE_MODE_START,D,2652,501,12").affix_ids.empty());
  EXPECT_FALSE(classify_log_line(at("CHALLENGE_MODE_START,D,2652,501,x,[1]")));

  EXPECT_EQ(expect_kind<ChallengeModeEnd>("CHALLENGE_MODE_END,2652,1,12,950,324.5,3211.75"),
            (ChallengeModeEnd{2652, true, 12, 950, 324.5, 3211.75}));
  EXPECT_EQ(expect_kind<ChallengeModeEnd>("CHALLENGE_MODE_END,2652,1,12"),
            (ChallengeModeEnd{2652, true, 12, 0, std::nullopt, std::nullopt}));
  // An unreadable instance id does not reject the end event, and the optional numbers fall back on
  // their own: " 950" has a leading blank, so the duration becomes 0 just as if it were absent.
  EXPECT_EQ(expect_kind<ChallengeModeEnd>("CHALLENGE_MODE_END,x,0,12, 950,abc").duration_ms, 0u);
  EXPECT_FALSE(classify_log_line(at("CHALLENGE_MODE_END,2652,1")));
}

TEST(Classify, ZoneAndArena) {
  EXPECT_EQ(expect_kind<ZoneChange>("ZONE_CHANGE,2652"), (ZoneChange{2652, ""}));
  // Zone fields are lenient where encounter fields are strict: an id that is no number becomes 0
  // and the name is still kept.
  EXPECT_EQ(expect_kind<ZoneChange>("ZONE_CHANGE,abc,X"), (ZoneChange{0, "X"}));
  EXPECT_EQ(expect_kind<ZoneChange>(R"(ZONE_CHANGE,2453,"Torghast, Tower of the Damned",0)"),
            (ZoneChange{2453, "Torghast, Tower of the Damned"}));
  // A name without any comma still counts (one empty field).
  EXPECT_EQ(expect_kind<ZoneChange>("ZONE_CHANGE"), (ZoneChange{0, ""}));

  EXPECT_EQ(expect_kind<ArenaMatchStart>("ARENA_MATCH_START,1552,30,2v2,1"),
            (ArenaMatchStart{1552, "2v2"}));
  EXPECT_FALSE(classify_log_line(at("ARENA_MATCH_START,1552,30")));
  EXPECT_EQ(expect_kind<ArenaMatchEnd>("ARENA_MATCH_END,1,312,1843,1790"),
            (ArenaMatchEnd{1, 312, true}));
  // The flag is true only for a third field other than zero: 1843 sets it, while 0 and a missing
  // field both leave it false.
  EXPECT_FALSE(expect_kind<ArenaMatchEnd>("ARENA_MATCH_END,1,312,0,1790").new_rating_set);
  EXPECT_FALSE(expect_kind<ArenaMatchEnd>("ARENA_MATCH_END,1,312").new_rating_set);
}

TEST(Classify, UnitsDeathsAndInterrupts) {
  EXPECT_EQ(
      expect_kind<UnitDied>(
          R"(UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,Creature-0-1-2-3-999-0,"Some Add",0xa48,0x0)"),
      (UnitDied{"Creature-0-1-2-3-999-0", "Some Add"}));
  // Six fields after the event name are the minimum, since the GUID and name of the dead unit are
  // the fifth and sixth. Five fields give no event.
  EXPECT_TRUE(classify_log_line(at("UNIT_DIED,a,b,c,d,e,f")));
  EXPECT_FALSE(classify_log_line(at("UNIT_DIED,a,b,c,d,e")));

  // The kicker's name is cut at its first hyphen, and the spell reported is the interrupted one,
  // 396812, not the interrupting 1766. The eleven fields of the rejected line below end before the
  // interrupted spell starts.
  EXPECT_EQ(
      expect_kind<SpellInterrupt>(
          R"(SPELL_INTERRUPT,Player-1-0A,"Kicker-Realm-EU",0x511,0x0,Creature-0-1-2-3-4-5,"Caster",0xa48,0x0,1766,"Kick",0x1,396812,"Mystic Blast",0x20)"),
      (SpellInterrupt{"Kicker", 396812, "Mystic Blast"}));
  EXPECT_FALSE(classify_log_line(at("SPELL_INTERRUPT,a,b,c,d,e,f,g,h,i,j,k")));
}

TEST(Classify, HasteAuras) {
  const std::string from = "Player-1-0A,\"A\",0x511,0x0,";
  auto aura = [&](std::string_view dest, std::string_view spell) {
    return "SPELL_AURA_APPLIED," + from + std::string(dest) + ",\"B\",0x512,0x0," +
           std::string(spell) + ",\"Bloodlust\",0x8,BUFF";
  };
  EXPECT_EQ(expect_kind<HasteBuff>(aura("Player-1-0B", "2825")).spell_id, 2825u);
  // An exhaustion debuff is reported under the id of the haste spell belonging to it, not its own:
  // 57724 gives 2825 and 264689 gives 264667. The id 57723 gives no event at all.
  EXPECT_EQ(expect_kind<Exhaustion>(aura("Player-1-0B", "57724")).spell_id, 2825u);
  EXPECT_EQ(expect_kind<Exhaustion>(aura("Player-1-0B", "264689")).spell_id, 264667u);
  EXPECT_FALSE(classify_log_line(at(aura("Player-1-0A", "2825"))));           // on himself
  EXPECT_FALSE(classify_log_line(at(aura("Creature-0-1-2-3-4-5", "2825"))));  // on a creature
  EXPECT_FALSE(classify_log_line(at(aura("Player-1-0B", "57723"))));
  EXPECT_FALSE(
      classify_log_line(at("SPELL_AURA_REMOVED," + from + "Player-1-0B,\"B\",0x512,0x0,2825")));
}

TEST(Classify, CombatantInfoSpecAndItemLevel) {
  // Field 23 holds the specialisation id; field 24 opens a list.
  const auto info =
      expect_kind<CombatantInfo>(combatant_fields({{1, "1"}, {23, "263"}, {24, "(1"}}));
  EXPECT_EQ(info.guid, "Player-1-0A");
  EXPECT_EQ(info.spec_id, 263u);
  EXPECT_EQ(info.faction, 1u);
  // No known id in 22-26: the first number 50-2000 in 20-28.
  EXPECT_EQ(expect_kind<CombatantInfo>(combatant_fields({{20, "12"}, {21, "1500"}})).spec_id,
            1500u);
  EXPECT_EQ(expect_kind<CombatantInfo>(combatant_fields({}, 10)).spec_id, 0u);

  // Items of level 0 and 1 do not count, so the mean is (489 + 496) / 2 = 492.5, cut to 492. With
  // no counted item there is no value rather than 0.
  EXPECT_EQ(average_item_level(
                "[(905,489,(),(1,2),()),(0,0,(),(),()),(4,1,(),(),()),(904,496,(),(),())]"),
            492u);
  EXPECT_FALSE(average_item_level("[(0,0,(),(),())]"));
  EXPECT_FALSE(average_item_level("("));
  // Unbalanced brackets are tolerated: the levels 10 and 20 are still found, giving 15.
  EXPECT_EQ(average_item_level("(1,10,((2,20,("), 15u);
  // Splitting at every comma spreads the gear list over several fields, so this passes only if the
  // item level is read across fields 27 to 29 as one text.
  EXPECT_EQ(expect_kind<CombatantInfo>(combatant_fields({{27, "[(905"}, {28, "489"}, {29, "()]"}}))
                .item_level,
            489u);
}

TEST(Classify, LinesThatNeverClassify) {
  // Covers an impossible hour, a missing timestamp, empty event text, a name in lower case or with
  // a blank after it, an event of no interest, and names that merely begin with a known one. Names
  // must match whole.
  const char* lines[] = {
      "25:00:00.000  ENCOUNTER_START,2902,Some Boss,16,20,2657",
      "ENCOUNTER_START,2902,Some Boss,16,20,2657",
      "5/1 20:01:02.345  ",
      "5/1 20:01:02.345     ",
      "5/1 20:01:02.345  encounter_start,2902,Some Boss,16,20,2657",
      "5/1 20:01:02.345  ENCOUNTER_START ,2902,Some Boss,16,20,2657",
      "5/1 20:01:02.345  SPELL_DAMAGE,Player-1-0A,\"A\",0x511,0x0",
      "5/1 20:01:02.345  CHALLENGE_MODE_START_X,a,b,c,1",
      "5/1 20:01:02.345  ARENA_MATCH_STARTS,1,2,3",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(classify_log_line(line));
  }
  // Leading blanks of the event text are removed.
  EXPECT_TRUE(classify_log_line("5/1 20:01:02.345     ZONE_CHANGE,1,X"));
  EXPECT_TRUE(classify_log_line("5/1 20:01:02.345\tZONE_CHANGE,1,X"));
}

TEST(Classify, JsonFormKeepsDeclarationOrder) {
  // The source text holds one backslash and the control byte 0x01. Both must be escaped in the
  // output, otherwise the JSON would be invalid.
  EXPECT_EQ(write_log_event_json(*classify_log_line(at("ENCOUNTER_START,2902,A\\B\x01,16,20"))),
            R"({"ts_ms":72062345,"kind":"EncounterStart","encounter_id":2902,)"
            R"("encounter_name":"A\\B\u0001","difficulty_id":16,"group_size":20})");
  // The rating 3 is written as 3.0, so a floating-point field keeps its decimal point even for
  // whole values.
  EXPECT_EQ(
      write_log_event_json(*classify_log_line(at("CHALLENGE_MODE_END,2652,1,12,950,324.5,3"))),
      R"({"ts_ms":72062345,"kind":"ChallengeModeEnd","instance_id":2652,"success":true,)"
      R"("keystone_level":12,"duration_ms":950,"run_rio":324.5,"total_rio":3.0})");
  EXPECT_EQ(write_log_event_json(LogEvent{0, PullSlice{std::nullopt, "/l", 1, 2, 3}}),
            R"({"ts_ms":0,"kind":"PullSlice","slice_path":null,"log_path":"/l","log_pre":1,)"
            R"("log_start":2,"log_end":3})");
  EXPECT_EQ(write_log_event_json(LogEvent{0, GameClosed{}}), R"({"ts_ms":0,"kind":"GameClosed"})");
}

TEST(SpecTable, KnownAndUnknownIds) {
  EXPECT_FALSE(spec_role_table(0));
  EXPECT_FALSE(spec_role_table(1466));
  const auto devourer = spec_role_table(1480);
  ASSERT_TRUE(devourer);
  EXPECT_EQ(devourer->class_name, "dh");
  EXPECT_EQ(devourer->spec, "Devourer");
  EXPECT_EQ(spec_role_table(1473)->role, "dps");
  EXPECT_EQ(spec_role_table(73)->class_name, "warrior");
  EXPECT_EQ(spec_role_table(66)->class_name, "paladin");
  EXPECT_EQ(spec_role_table(66)->spec, "Protection");
  EXPECT_EQ(spec_role_table(253)->spec, "Beast Mastery");
  int known = 0;
  // Counting over a wide range of ids catches an entry added or lost by accident, which the single
  // lookups above would miss. Adding a specialisation means raising the 40.
  for (uint32_t id = 0; id < 3000; ++id) known += spec_role_table(id).has_value();
  EXPECT_EQ(known, 40);
}

}  // namespace
}  // namespace dl::combatlog
