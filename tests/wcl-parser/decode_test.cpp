#include "wcl-parser/decode.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "wcl-parser/lines.hpp"
#include "wcl-parser/units.hpp"

namespace dl::wcl {
namespace {

// A field list of `count` fields: the name, then "f1", "f2", ... by position.
std::vector<std::string> numbered(const char* name, size_t count) {
  std::vector<std::string> out{name};
  for (size_t i = 1; i < count; ++i) out.push_back("f" + std::to_string(i));
  return out;
}
Fields views(const std::vector<std::string>& texts) { return Fields(texts.begin(), texts.end()); }

class WclDecode : public ::testing::Test {
 protected:
  std::optional<WclLineEvent> decode(const std::vector<std::string>& texts) {
    fields_ = views(texts);
    return decode_event(lookup_, present_, fields_);
  }
  WclLookupTables lookup_ = new_wcl_lookup_tables();
  std::optional<bool> present_;
  Fields fields_;
};

TEST_F(WclDecode, AdvancedBlockGuessedFromFieldCount) {
  auto with = numbered("SPELL_DAMAGE", 42);
  auto e = decode(with);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->advanced_present);
  EXPECT_EQ(e->field("base_amount"), "f31");
  EXPECT_EQ(present_, true);

  present_.reset();
  auto without = numbered("SPELL_DAMAGE", 23);
  e = decode(without);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->advanced_present);
  EXPECT_EQ(e->field("base_amount"), "f12");
  EXPECT_EQ(e->field("ability_hint"), "f22");
  EXPECT_EQ(present_, false);
}

TEST_F(WclDecode, KnownBlockStateWinsOverShortLines) {
  present_ = true;
  auto heal = numbered("SPELL_HEAL", 17);
  auto e = decode(heal);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->advanced_present);
  EXPECT_EQ(e->advanced->pos_x, 0.0);
  EXPECT_FALSE(e->field("amount"));
  // Support damage does not end in "_DAMAGE": it leaves the state alone.
  auto support = numbered("SPELL_DAMAGE_SUPPORT", 23);
  ASSERT_TRUE(decode(support));
  EXPECT_EQ(present_, true);
  auto swing = numbered("SWING_DAMAGE", 20);
  ASSERT_TRUE(decode(swing));
  EXPECT_EQ(present_, false);
}

TEST_F(WclDecode, AdvancedPositionsReadAsFromChars) {
  const std::vector<const char*> texts = {"-2130.52",
                                          "0.3",
                                          "0.7",
                                          "0.009",
                                          "6611.33",
                                          "123456789012345",
                                          "1234567890123456",
                                          "0.000000000000001",
                                          "-0",
                                          "1e3",
                                          "1.",
                                          ".5",
                                          "+2.5",
                                          "x"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto line = numbered("SPELL_DAMAGE", 42);
    line[12 + 14] = text;  // pos_x in the advanced block
    auto e = decode(line);
    ASSERT_TRUE(e && e->advanced);
    std::string_view t = text;
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double want = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), want);
    if (ec != std::errc() || end != t.data() + t.size()) want = 0;
    EXPECT_EQ(e->advanced->pos_x, want);
    EXPECT_EQ(std::signbit(e->advanced->pos_x), std::signbit(want));
  }
}

TEST_F(WclDecode, NamesWithoutSchema) {
  auto periodic = numbered("SPELL_PERIODIC_MISSED", 16);
  auto e = decode(periodic);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event_type, "SPELL_PERIODIC_MISSED");
  EXPECT_EQ(e->field("miss_type"), "f12");
  EXPECT_EQ(e->field("raw_amount"), "f15");
  EXPECT_FALSE(decode(numbered("SPELL_PERIODIC_HEAL_SUPPORT", 40)));
  EXPECT_FALSE(decode(numbered("NOT_AN_EVENT", 10)));
}

TEST_F(WclDecode, AbsorbedLayouts) {
  auto long_form = numbered("SPELL_ABSORBED", 22);
  long_form[9] = "116";
  auto e = decode(long_form);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->spell_id, 116);
  EXPECT_EQ(e->field("absorb_caster_guid"), "f12");
  EXPECT_EQ(e->field("amount"), "f20");
  auto short_form = numbered("SPELL_ABSORBED", 19);
  e = decode(short_form);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->spell_id);
  EXPECT_EQ(e->field("absorb_caster_guid"), "f9");
  EXPECT_EQ(e->field("amount"), "f17");
}

TEST_F(WclDecode, SpecialEventKeepsFieldsThatExist) {
  // The event keeps views of its fields: they must outlive it.
  const std::vector<std::string> texts = {"ENCOUNTER_END", "2820", "Gnarlroot", "16"};
  auto e = decode(texts);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->field("difficulty_id"), "16");
  EXPECT_FALSE(e->field("group_size"));
  EXPECT_FALSE(e->field("success"));
  EXPECT_TRUE(e->source_guid.empty());
}

TEST(WclDecodeReads, RaidMarkers) {
  struct Case {
    const char* guid;
    const char* flags;
    std::optional<uint8_t> marker;
  };
  const Case cases[] = {
      {"Player-1", "0x80", 8},
      {"Player-1", "0x1", 1},
      {"Player-1", "0x0", 0},
      {"Player-1", "0x300", 0},
      {"Player-1", "zz", std::nullopt},
      {"Player-1", "0x0x4", 3},
      {"0000000000000000", "0x80", std::nullopt},
      {"", "0x80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.guid) + " " + c.flags);
    EXPECT_EQ(raid_target_marker(std::string_view(c.guid), std::string_view(c.flags)), c.marker);
  }
}

TEST(WclDecodeReads, NumberReads) {
  std::vector<std::string> texts = {"X", "3|0", "|3", "12a", "-7"};
  Fields f = views(texts);
  EXPECT_EQ(field_first_i64(f, 1), 3);
  EXPECT_EQ(field_first_i64(f, 2), 0);
  EXPECT_EQ(field_i64(f, 3), 0);
  EXPECT_EQ(field_i64(f, 4), -7);
  EXPECT_EQ(field_i64(f, 9), 0);
  WclLineEvent e;
  e.fields = {{"a", "12.9"}, {"b", "-0.5"}, {"c", "nil"}, {"d", "x"}, {"e", "+5"}};
  EXPECT_EQ(event_field_i64(e, "a"), 12);
  EXPECT_EQ(event_field_i64(e, "b"), 0);
  EXPECT_EQ(event_field_i64(e, "c"), std::nullopt);
  EXPECT_EQ(event_field_i64(e, "d"), std::nullopt);
  EXPECT_EQ(event_field_i64(e, "e"), 5);
  EXPECT_EQ(event_field_i64(e, "missing"), std::nullopt);
}

TEST(WclCombatantInfo, StatisticsSpecGearAndAuras) {
  // First list field at position 25.
  std::vector<std::string> t = {"COMBATANT_INFO", "Player-1-A", "0", "100", "2500", "3000", "900"};
  for (int i = 7; i < 25; ++i) t.push_back(std::to_string(1000 + i));
  t[24] = "999";  // L-1: not a specialisation
  t[23] = "62";   // L-2: Arcane
  t.push_back("[(1,2,3)]");
  t.push_back("[]");
  t.push_back("[Player-1-B,21562,1,Vehicle-0-1,5,1]");
  t.push_back("[Player-1-B,21562,1,Creature-0-1,1459,2]");
  Fields f = views(t);
  WclLookupTables lookup = new_wcl_lookup_tables();
  WclLineEvent e = wcl_decode_combatant_info(f, lookup);
  EXPECT_EQ(e.field("primary_stat"), "2500");
  EXPECT_EQ(e.field("stamina"), "3000");
  EXPECT_EQ(e.field("crit_rating"), "1010");
  EXPECT_EQ(e.field("speed_rating"), "1013");
  EXPECT_EQ(e.field("leech_rating"), "1014");
  EXPECT_EQ(e.field("haste_rating"), "1015");
  EXPECT_EQ(e.field("avoidance_rating"), "1018");
  EXPECT_EQ(e.field("mastery_rating"), "1019");
  EXPECT_EQ(e.field("versatility_rating"), "1020");
  EXPECT_EQ(e.field("spec_id"), "62");
  EXPECT_EQ(e.field("gear_count"), "0");  // the second square list is empty
  EXPECT_EQ(e.field("prepull_auras"), "Player-1-B,21562,1;Creature-0-1,1459,2");

  UnitInfoMap units;
  wcl_update_unit_info(units, e, lookup);
  const UnitInfo& u = units.at("Player-1-A");
  EXPECT_EQ(u.class_name, "Mage");
  EXPECT_EQ(u.spec, "Arcane");
  EXPECT_EQ(u.spec_id, 62u);
  EXPECT_EQ(u.gear_count, 0u);
  EXPECT_FALSE(u.item_level);

  // A second line replaces present statistics and keeps absent ones.
  std::vector<std::string> t2 = t;
  t2[5] = "-1";
  t2[4] = "2600";
  Fields f2 = views(t2);
  WclLineEvent e2 = wcl_decode_combatant_info(f2, lookup);
  wcl_update_unit_info(units, e2, lookup);
  EXPECT_EQ(units.at("Player-1-A").primary_stat, 2600u);
  EXPECT_EQ(units.at("Player-1-A").stamina, 3000u);
}

TEST(WclCombatantInfo, WithoutListsOnlyThePlayer) {
  std::vector<std::string> t = {"COMBATANT_INFO", "Player-1-A", "0", "100", "2500", "3000"};
  Fields f = views(t);
  WclLineEvent e = wcl_decode_combatant_info(f, new_wcl_lookup_tables());
  ASSERT_EQ(e.fields.size(), 1u);
  EXPECT_EQ(e.field("player_guid"), "Player-1-A");
}

TEST(WclUnits, ActorIdsAndGuids) {
  ActorIds ids;
  EXPECT_EQ(actor_id_for_guid(ids, ""), 0u);
  EXPECT_EQ(actor_id_for_guid(ids, "0000000000000000"), 0u);
  EXPECT_EQ(ids.issued, 0u);
  EXPECT_EQ(actor_id_for_guid(ids, "A"), 1u);
  EXPECT_EQ(actor_id_for_guid(ids, "0000000000000001"), 2u);
  EXPECT_EQ(actor_id_for_guid(ids, "A"), 1u);
  EXPECT_EQ(actor_id_for_guid(ids, "C"), 3u);

  EXPECT_EQ(unit_type_from_guid("Player"), UnitType::other);
  EXPECT_EQ(unit_type_from_guid("player-1"), UnitType::other);
  EXPECT_EQ(unit_type_from_guid("Pet"), UnitType::other);
  EXPECT_EQ(unit_type_from_guid("Vehicle-x"), UnitType::creature);
  EXPECT_EQ(npc_id_from_unit_guid("Creature-0-1-2-3-12345-0AB"), 12345);
  EXPECT_EQ(npc_id_from_unit_guid("Player-1-0AB"), std::nullopt);
  EXPECT_EQ(npc_id_from_unit_guid("Pet-"), std::nullopt);

  UnitInfoMap units;
  note_unit_name(units, "G", "");
  EXPECT_EQ(units.at("G").name, "");
  note_unit_name(units, "G", "First");
  note_unit_name(units, "G", "Second");
  EXPECT_EQ(units.at("G").name, "First");
  set_unit_owner(units, "P", "O1");
  set_unit_owner(units, "P", "O2");
  EXPECT_EQ(units.at("P").owner_guid, "O2");
  set_unit_owner(units, "Q", "");
  EXPECT_FALSE(units.count("Q"));
}

}  // namespace
}  // namespace dl::wcl
