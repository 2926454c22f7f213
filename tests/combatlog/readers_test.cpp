#include "combatlog/readers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dl::combatlog {
namespace {

constexpr uint64_t kTs = 72'062'345;
constexpr const char* kBoss = "Creature-0-3019-2569-1-999-0000";
const std::string kPlayer = "Player-1-0A";

// "<name>,<src guid>,"Src",0x0,0x0,<dest guid>,"Dest",0x0,0x0" plus `rest`.
std::string line(std::string_view name, std::string_view source, std::string_view dest,
                 std::string_view rest) {
  return "5/1 20:01:02.345  " + std::string(name) + "," + std::string(source) +
         ",\"Src-Realm\",0xa48,0x0," + std::string(dest) + ",\"Dest\",0xa48,0x0," +
         std::string(rest);
}

// Fields 8.. of a damage line with the health at 13 and 14.
std::string damage_rest(std::string_view hp, std::string_view max_hp) {
  return "1,\"Spell\",0x1," + std::string("0000000000000000,") + "0000000000000000," +
         std::string(hp) + "," + std::string(max_hp) + ",0,0,0";
}

TEST(Readers, HealthSamples) {
  EXPECT_EQ(
      read_health_sample(line("SPELL_DAMAGE", kPlayer, kBoss, damage_rest("1500000", "3000000"))),
      (HealthSample{kBoss, kTs, 1'500'000, 3'000'000}));
  EXPECT_FALSE(read_health_sample(line("SPELL_DAMAGE", kPlayer, kBoss, damage_rest("1", "0"))));
  EXPECT_FALSE(read_health_sample(line("SPELL_DAMAGE", kBoss, kPlayer, damage_rest("1", "2"))));
  EXPECT_EQ(
      read_health_sample(line("SPELL_PERIODIC_DAMAGE", kPlayer, kBoss, damage_rest("-5", "9")))
          ->current_hp,
      -5);
  // Swing lines carry the health two fields earlier.
  const std::string swing_rest = "0000000000000000,0000000000000000,700,800,0,0";
  EXPECT_EQ(read_health_sample(line("SWING_DAMAGE_LANDED", kPlayer, kBoss, swing_rest)),
            (HealthSample{kBoss, kTs, 700, 800}));
  EXPECT_FALSE(read_health_sample(line("SWING_DAMAGE", kPlayer, kBoss, swing_rest)));
  EXPECT_FALSE(read_health_sample(line("SPELL_DAMAGE", kPlayer, kBoss, "1,2,3")));
}

TEST(Readers, CreatureCastsAndPower) {
  EXPECT_EQ(
      read_creature_cast(line("SPELL_CAST_START", kBoss, "0000000000000000", "555,\"X\",0x1")),
      (CreatureCast{kBoss, kTs, 555, true}));
  EXPECT_EQ(read_creature_cast(line("SPELL_CAST_SUCCESS", kBoss, "0000000000000000",
                                    "555,\"SPELL_CAST_START\",0x1")),
            (CreatureCast{kBoss, kTs, 555, false}));
  EXPECT_FALSE(read_creature_cast(line("SPELL_CAST_SUCCESS", kPlayer, kBoss, "555,\"X\",0x1")));

  // 20 fields in all: field n-8 = 12 holds the power.
  auto power_line = [&](std::string_view source, std::string_view power) {
    return line("SPELL_CAST_SUCCESS", source, "0000000000000000",
                "555,\"X\",0x1,a,b,c," + std::string(power) + ",p,q,r,s,t,u,v");
  };
  EXPECT_EQ(read_creature_power(power_line(kBoss, "35|100")), (CreaturePower{kTs, 999, 35}));
  EXPECT_EQ(read_creature_power(power_line(kBoss, " 35 ")), (CreaturePower{kTs, 999, 35}));
  EXPECT_FALSE(read_creature_power(power_line(kBoss, "abc|100")));
  EXPECT_FALSE(read_creature_power(power_line(kPlayer, "35|100")));
  EXPECT_EQ(read_player_cast(power_line(kPlayer, "35|100")), (PlayerCast{kPlayer, kTs, 555}));
  EXPECT_FALSE(read_player_cast(power_line(kBoss, "35|100")));
}

TEST(Readers, Auras) {
  const std::string removed_on_player =
      line("SPELL_AURA_REMOVED", kBoss, kPlayer, "77,\"A\",0x1,DEBUFF");
  EXPECT_EQ(read_player_aura(removed_on_player), (PlayerAura{kTs, kPlayer, "Src", 77, false}));
  EXPECT_EQ(read_aura_change(removed_on_player), (AuraChange{kTs, 77, false}));
  const std::string on_creature = line("SPELL_AURA_APPLIED", kPlayer, kBoss, "77,\"A\",0x1,DEBUFF");
  EXPECT_FALSE(read_player_aura(on_creature));
  EXPECT_EQ(read_aura_change(on_creature), (AuraChange{kTs, 77, true}));
  EXPECT_FALSE(read_aura_change(line("SPELL_AURA_APPLIED_DOSE", kPlayer, kBoss, "77,\"A\",0x1")));
}

TEST(Readers, SummonsAndBossUnits) {
  EXPECT_EQ(read_summon(line("SPELL_SUMMON", kPlayer, kBoss, "1,\"X\",0x1")), (Summon{kTs, 999}));
  EXPECT_FALSE(read_summon(line("SPELL_SUMMON", kBoss, kPlayer, "1,\"X\",0x1")));

  const std::vector<uint32_t> bosses{999};
  EXPECT_TRUE(is_boss_unit(bosses, kBoss, 3));
  EXPECT_FALSE(is_boss_unit(bosses, kBoss, 0));
  EXPECT_FALSE(is_boss_unit(bosses, "Creature-0-3019-2569-1-998-0000", 3));
  EXPECT_EQ(npc_id_from_guid("Vehicle-0-1-2-3-+42-5"), 42u);
  EXPECT_FALSE(npc_id_from_guid("Creature-"));
  EXPECT_FALSE(npc_id_from_guid("Creature-0-1-2-3--5"));
}

TEST(Readers, NeedAValidTime) {
  std::string bad = line("SPELL_AURA_APPLIED", kPlayer, kPlayer, "77,\"A\",0x1,BUFF");
  bad.replace(0, 16, "5/1 25:01:02.345");
  EXPECT_FALSE(read_player_aura(bad));
  EXPECT_FALSE(read_aura_change(bad));
}

}  // namespace
}  // namespace dl::combatlog
