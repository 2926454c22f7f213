#include "orchestrator/activity_rules.hpp"

#include <gtest/gtest.h>

namespace dl::orchestrator {
namespace {

config::RecorderConfig top_level() {
  config::RecorderConfig c;
  c.raid_overrun_secs = 3;
  c.mplus_min_level = 7;
  c.mplus_overrun_secs = 4;
  c.pvp_overrun_secs = 5;
  c.lead_in_secs = 9;
  c.raid_heroic = false;
  c.record_pvp = true;
  c.raid_legacy = false;
  return c;
}

config::ActivityFilter override_entry() {
  config::ActivityFilter f;
  f.raid_overrun_secs = 30;
  f.mplus_min_level = 12;
  f.record_pvp = true;
  f.raid_25 = false;
  f.pvp_skirmish = false;
  return f;
}

TEST(ActivityRules, FlavourPicksItsSource) {
  config::RecorderConfig c = top_level();
  c.activity_overrides["retail"] = override_entry();
  c.activity_overrides["classic"] = override_entry();

  struct Case {
    const char* flavour;
    bool with_classic_entry;
    std::uint32_t raid_overrun;
    std::uint32_t mplus_min;
    bool record_pvp;
    bool raid_25;
    bool raid_heroic;
    bool raid_legacy;
    FlavourFamily family;
  } cases[] = {
      // A "retail" entry is never consulted.
      {"retail", true, 3, 7, true, true, false, false, FlavourFamily::Retail},
      {"classic", true, 30, 12, true, false, true, true, FlavourFamily::Classic},
      {"classic", false, 8, 0, false, true, true, true, FlavourFamily::Classic},
      {"classic_era", false, 8, 0, false, true, true, true, FlavourFamily::ClassicEra},
      {"forever", false, 8, 0, false, true, true, true, FlavourFamily::Other},
      // Other spellings get the top level, but raid_legacy is on off retail.
      {"Classic", false, 3, 7, true, true, false, true, FlavourFamily::Other},
      {"ptr", false, 3, 7, true, true, false, true, FlavourFamily::Retail},
      {"beta", false, 3, 7, true, true, false, true, FlavourFamily::Retail},
      {"", false, 3, 7, true, true, false, true, FlavourFamily::Other},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.flavour) + (k.with_classic_entry ? " with entry" : ""));
    config::RecorderConfig cfg = c;
    if (!k.with_classic_entry) cfg.activity_overrides.erase("classic");
    const ResolvedActivityRules r = resolve_activity_rules(cfg, k.flavour, {});
    EXPECT_EQ(r.raid_overrun_secs, k.raid_overrun);
    EXPECT_EQ(r.mplus_min_level, k.mplus_min);
    EXPECT_EQ(r.record_pvp, k.record_pvp);
    EXPECT_EQ(r.raid_25, k.raid_25);
    EXPECT_EQ(r.raid_heroic, k.raid_heroic);
    EXPECT_EQ(r.raid_legacy, k.raid_legacy);
    EXPECT_EQ(r.family, k.family);
    // The lead-in always comes from the top level.
    EXPECT_EQ(r.lead_in_secs, 9u);
  }
}

TEST(ActivityRules, RaidDifficultiesByFamily) {
  config::RecorderConfig c;
  c.raid_legacy = true;
  c.raid_lfr = false;
  config::ActivityFilter classic;
  classic.raid_25 = false;
  c.activity_overrides["classic"] = classic;

  struct Case {
    const char* flavour;
    std::uint32_t difficulty;
    bool admitted;
  } cases[] = {
      {"retail", 14, true},     {"retail", 15, true},       {"retail", 16, true},
      {"retail", 17, false},  // lfr switched off
      {"retail", 233, true},    {"retail", 8, false},       {"retail", 3, false},
      {"classic_era", 9, true}, {"classic_era", 226, true}, {"classic_era", 14, false},
      {"classic", 4, false},  // size 25 off
      {"classic", 3, true},     {"classic", 9, true},       {"classic", 148, true},
      {"classic", 16, false},   {"forever", 16, true},      {"forever", 999, true},
      {"forever", 0, false},    {"forever", 1, false},      {"forever", 2, false},
      {"forever", 8, false},    {"forever", 23, false},     {"forever", 24, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.flavour) + " " + std::to_string(k.difficulty));
    const ResolvedActivityRules r = resolve_activity_rules(c, k.flavour, {});
    EXPECT_EQ(raid_pull_admitted(r, 2900, k.difficulty), k.admitted);
  }
}

TEST(ActivityRules, CurrentTierTest) {
  config::RecorderConfig c;
  c.raid_legacy = false;
  const ResolvedActivityRules tier = resolve_activity_rules(c, "retail", {3009, 3010});
  EXPECT_TRUE(raid_pull_admitted(tier, 3009, 16));
  EXPECT_FALSE(raid_pull_admitted(tier, 2900, 16));
  // An empty current set lets every encounter pass.
  EXPECT_TRUE(raid_pull_admitted(resolve_activity_rules(c, "retail", {}), 2900, 16));
  // Off retail, legacy raids are always on.
  EXPECT_TRUE(raid_pull_admitted(resolve_activity_rules(c, "ptr", {3009}), 2900, 16));
  c.record_raid = false;
  EXPECT_FALSE(raid_pull_admitted(resolve_activity_rules(c, "retail", {}), 3009, 16));
}

TEST(ActivityRules, CurrentEncounterSet) {
  records::EncounterDb db;
  db.current_encounter_ids.insert(1);
  EXPECT_EQ(current_encounter_set(db), (std::set<std::uint32_t>{1}));
  db.current_raids.push_back({10, "A", {5, 6}});
  db.current_raids.push_back({11, "B", {6, 7}});
  EXPECT_EQ(current_encounter_set(db), (std::set<std::uint32_t>{5, 6, 7}));
  // Raids listed without ids give an empty set, whatever the flat list holds.
  db.current_raids = {{10, "A", {}}};
  EXPECT_TRUE(current_encounter_set(db).empty());

  runtime::PoisonableRwLock<records::EncounterDb> lock(db);
  config::AppConfig settings;
  EXPECT_TRUE(build_activity_rules(settings, lock, "retail").current_encounter_ids.empty());
}

TEST(ActivityRules, ArenaKinds) {
  struct Case {
    const char* match_type;
    ArenaMatchKind kind;
  } cases[] = {
      {"Rated Solo Shuffle", ArenaMatchKind::SoloShuffle},
      {"SOLO SHUFFLE", ArenaMatchKind::SoloShuffle},
      {"Skirmish 2v2", ArenaMatchKind::Skirmish},
      {"solo shuffle skirmish", ArenaMatchKind::SoloShuffle},
      {"3v3", ArenaMatchKind::Other},
      {"Solo  Shuffle", ArenaMatchKind::Other},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.match_type);
    EXPECT_EQ(classify_arena_match_type(k.match_type), k.kind);
  }

  config::RecorderConfig c;
  c.record_pvp = true;
  c.pvp_skirmish = false;
  const ResolvedActivityRules r = resolve_activity_rules(c, "retail", {});
  EXPECT_TRUE(arena_kind_enabled(r, "3v3"));
  EXPECT_TRUE(arena_kind_enabled(r, "Solo Shuffle"));
  EXPECT_FALSE(arena_kind_enabled(r, "Skirmish"));
  EXPECT_TRUE(battleground_admitted(r));
  c.record_pvp = false;
  EXPECT_FALSE(arena_kind_enabled(resolve_activity_rules(c, "retail", {}), "3v3"));
  EXPECT_FALSE(battleground_admitted(resolve_activity_rules(c, "retail", {})));
}

TEST(ActivityRules, KeystoneLevel) {
  config::RecorderConfig c;
  c.mplus_min_level = 10;
  const ResolvedActivityRules r = resolve_activity_rules(c, "retail", {});
  EXPECT_FALSE(keystone_admitted(r, 9));
  EXPECT_TRUE(keystone_admitted(r, 10));
  c.record_mplus = false;
  EXPECT_FALSE(keystone_admitted(resolve_activity_rules(c, "retail", {}), 20));
}

}  // namespace
}  // namespace dl::orchestrator
