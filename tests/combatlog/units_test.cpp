#include "combatlog/units.hpp"

#include <gtest/gtest.h>

#include "combatlog/helpers.hpp"
#include "combatlog/roster.hpp"

namespace dl::combatlog {
namespace {

TEST(Units, SplitUnitName) {
  const struct {
    const char* text;
    const char* name;
    std::optional<std::string> realm;
  } cases[] = {
      {"Playerone-Realmname-EU", "Playerone", "Realmname"},
      {"Playerone-Realm-Name", "Playerone", "Realm-Name"},
      {"Playerone-Realmname", "Playerone", "Realmname"},
      {"Playerone-Realmname-us", "Playerone", "Realmname"},
      {"Playerone-Realmname-Us-eu", "Playerone", "Realmname-Us"},
      {"Playerone", "Playerone", std::nullopt},
      {"Playerone-", "Playerone-", std::nullopt},
      {"Playerone--eu", "Playerone", "-eu"},
      {"Playerone-Realm-EUW", "Playerone", "Realm-EUW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const UnitName split = split_unit_name(c.text);
    EXPECT_EQ(split.name, c.name);
    EXPECT_EQ(split.realm, c.realm);
  }
  EXPECT_EQ(short_unit_name("Playerone-Realmname-EU"), "Playerone");
  EXPECT_EQ(short_unit_name("-x"), "");
  EXPECT_EQ(short_unit_name("Solo"), "Solo");
}

TEST(Units, CreatureNpcIdAndFlags) {
  EXPECT_EQ(creature_npc_id("Creature-0-3019-2569-1-123-0000"), 123u);
  EXPECT_EQ(creature_npc_id("Vehicle-0-3019-2569-1-777-0000"), 777u);
  EXPECT_EQ(creature_npc_id("Creature-0-3019-2569-1-123"), 123u);
  EXPECT_EQ(creature_npc_id("Player-0-3019-2569-1-123-0000"), 0u);
  EXPECT_EQ(creature_npc_id("Creature-0-3019-2569-1"), 0u);
  EXPECT_EQ(creature_npc_id("Creature-0-3019-2569-1-12a-0"), 0u);

  const struct {
    const char* flags;
    bool local;
  } cases[] = {{"0x511", true},   {"0x512", false}, {"0x111", false},  {"0X0511", true},
               {"511", true},     {"0x", false},    {" 0x511 ", true}, {"0x1ffffffff", false},
               {"0x-511", false}, {"0x+511", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(is_local_player_flags(c.flags), c.local);
  }
}

constexpr const char* kDamageLocalSource =
    "5/1 20:01:02.345  SPELL_DAMAGE,Player-1-0A,\"Playerone-Realmname-EU\",0x511,0x0,"
    "Player-1-0B,\"Other-Realm\",0x512,0x0,1,\"x\",0x1";
constexpr const char* kDamageLocalDest =
    "5/1 20:01:02.345  SPELL_DAMAGE,Player-1-0B,\"Other-Realm\",0x512,0x0,"
    "Player-1-0A,\"Playerone\",0x511,0x0,1,\"x\",0x1";

TEST(Units, DetectLocalPlayer) {
  EXPECT_EQ(detect_local_player(kDamageLocalSource),
            testing::make_identity("Playerone", "Player-1-0A", "Realmname"));
  EXPECT_EQ(detect_local_player(kDamageLocalDest),
            testing::make_identity("Playerone", "Player-1-0A", std::nullopt));
  EXPECT_FALSE(
      detect_local_player("5/1 20:01:02.345  COMBATANT_INFO,Player-1-0A,\"Playerone\",0x511,0x0"));
  EXPECT_FALSE(detect_local_player("5/1 20:01:02.345  SPELL_DAMAGE"));
  EXPECT_FALSE(
      detect_local_player("5/1 20:01:02.345  SPELL_DAMAGE,Creature-0-1-2-3-4-5,\"X\",0x511,0x0"));
}

TEST(Units, CollectLineUnits) {
  EXPECT_EQ(collect_line_units(kDamageLocalSource),
            (std::vector<UnitPair>{{"Player-1-0A", "Playerone-Realmname-EU"},
                                   {"Player-1-0B", "Other-Realm"}}));
  EXPECT_EQ(collect_line_units("5/1 20:01:02.345  SPELL_CAST_SUCCESS,Player-1-0A,\"A\",0x511,0x0,"
                               "0000000000000000,nil,0x80000000,0x80000000,1"),
            (std::vector<UnitPair>{{"Player-1-0A", "A"}}));
  EXPECT_EQ(collect_line_units("5/1 20:01:02.345  SPELL_DAMAGE,Creature-0-1-2-3-4-5,\"X\",0xa48,"
                               "0x0,Player-1-0B,\"B\",0x512,0x0"),
            (std::vector<UnitPair>{{"Player-1-0B", "B"}}));
  EXPECT_TRUE(collect_line_units("5/1 20:01:02.345  COMBATANT_INFO,Player-1-0A,\"A\"").empty());
  EXPECT_TRUE(collect_line_units("5/1 20:01:02.345  SPELL_DAMAGE").empty());
}

TEST(Roster, AssembleMember) {
  RosterFacts facts;
  facts.names["Player-1-0A"] = "Playerone-Realmname-EU";
  facts.talents["Player-1-0A"] = {{1, 2, 3}};
  facts.factions["Player-1-0A"] = 1;
  facts.details["Player-1-0A"] =
      CombatantDetails{"Player-1-0A", {.strength = 5}, {{1, 905, 489, 0, {}, {}}}};

  const RosterMember full = assemble_roster_member("Player-1-0A", 263, 489, facts);
  EXPECT_EQ(full.name, "Playerone");
  EXPECT_EQ(full.realm, "Realmname");
  EXPECT_EQ(full.class_name, "shaman");
  EXPECT_EQ(full.spec, "Enhancement");
  EXPECT_EQ(full.role, "dps");
  EXPECT_EQ(full.faction, 1u);
  EXPECT_EQ(full.item_level, 489u);
  EXPECT_EQ(full.talents, (std::vector<TalentEntry>{{1, 2, 3}}));
  ASSERT_EQ(full.gear.size(), 1u);
  ASSERT_TRUE(full.stats);
  EXPECT_EQ(full.stats->strength, 5u);

  // Seen only through COMBATANT_INFO that failed to decode, with an unknown spec.
  for (const uint32_t spec : {0u, 1466u}) {
    const RosterMember bare = assemble_roster_member("Player-1-0C", spec, 400, facts);
    EXPECT_EQ(bare.name, "");
    EXPECT_FALSE(bare.realm);
    EXPECT_EQ(bare.class_name, "unknown");
    EXPECT_EQ(bare.spec, "Unknown");
    EXPECT_EQ(bare.role, "dps");
    EXPECT_EQ(bare.spec_id, spec);
    EXPECT_EQ(bare.item_level, 400u);
    EXPECT_TRUE(bare.gear.empty());
    EXPECT_FALSE(bare.stats);
  }
}

}  // namespace
}  // namespace dl::combatlog
