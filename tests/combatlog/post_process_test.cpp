// Post-processing of slices, death recaps, the encounter tracker and the
// defensive catalogue and tracker.
#include "combatlog/post_process.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "combatlog/defensives.hpp"
#include "combatlog/encounter.hpp"
#include "support/real_logs.hpp"
#include "support/temp_dir.hpp"

namespace dl::combatlog {
namespace {

namespace fs = std::filesystem;

using dl::test::TempDir;

fs::path write_gz(const fs::path& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb6");
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);
  return path;
}

// A damage line with health at field 13, amount at 30 and overkill at 32.
std::string spell_damage(std::string_view time, std::string_view src, std::string_view src_name,
                         std::string_view dest, std::string_view dest_name, uint32_t spell,
                         std::string_view spell_name, int64_t hp, int64_t max_hp, int64_t amount,
                         int64_t overkill, std::string_view event = "SPELL_DAMAGE") {
  std::vector<std::string> f(34, "0");
  f[0] = src;
  f[1] = "\"" + std::string(src_name) + "\"";
  f[2] = "0xa48";
  f[3] = "0x0";
  f[4] = dest;
  f[5] = "\"" + std::string(dest_name) + "\"";
  f[6] = "0x512";
  f[7] = "0x0";
  f[8] = std::to_string(spell);
  f[9] = "\"" + std::string(spell_name) + "\"";
  f[13] = std::to_string(hp);
  f[14] = std::to_string(max_hp);
  f[30] = std::to_string(amount);
  f[32] = std::to_string(overkill);
  std::string line = "5/1 " + std::string(time) + "  " + std::string(event);
  for (const auto& x : f) line += "," + x;
  return line + "\n";
}

constexpr const char* kBoss = "Creature-0-4218-2657-23906-215657-00006B1F3A";
constexpr const char* kShammy = "Player-1-0A";

std::string raid_slice() {
  std::string s;
  s += "5/1 20:00:40.000  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0\n";
  s += "5/1 20:01:00.000  ENCOUNTER_START,2902,Some Boss,16,20,2657\n";
  s += "5/1 20:01:00.100  COMBATANT_INFO,Player-1-0A,1,1145,2210,81234,12004,0,0,0,4512,4512,"
       "4512,0,0,9876,9876,9876,0,1543,12211,12211,12211,52342,263,[(80823,381647,1),(80824,"
       "101962,1)],(0,199041,0,0),[(905,489,(),(1,2),()),(0,0,(),(),())],[],8,0,0,0\n";
  s += "5/1 20:01:01.000  SPELL_AURA_APPLIED,Player-1-0A,\"Shammy-Realm-EU\",0x511,0x0,"
       "Player-1-0B,\"Other-Realm\",0x512,0x0,2825,\"Bloodlust\",0x8,BUFF\n";
  s += "5/1 20:01:05.000  SPELL_CAST_SUCCESS,Player-1-0A,\"Shammy-Realm-EU\",0x511,0x0,"
       "0000000000000000,nil,0x80000000,0x80000000,108271,\"Astral Shift\",0x1\n";
  s += "5/1 20:01:10.000  SPELL_INTERRUPT,Player-1-0A,\"Shammy-Realm-EU\",0x511,0x0," +
       std::string(kBoss) +
       ",\"Boss\",0x10a48,0x0,57994,\"Wind Shear\",0x8,451425,"
       "\"Hulking Crash\",1\n";
  s += spell_damage("20:01:20.000", kShammy, "Shammy-Realm-EU", kBoss, "Boss", 188196,
                    "Lightning Bolt", 900, 1000, 100, -1);
  s += spell_damage("20:01:30.000", kShammy, "Shammy-Realm-EU", kBoss, "Boss", 188196,
                    "Lightning Bolt", 400, 1000, 500, -1);
  s += spell_damage("20:01:40.000", kBoss, "Boss", kShammy, "Shammy-Realm-EU", 1001, "Smash", 100,
                    100, 0, -1);
  s += spell_damage("20:01:45.000", kBoss, "Boss", kShammy, "Shammy-Realm-EU", 1002, "Crush", 40,
                    100, 60, -1);
  s += spell_damage("20:01:50.000", kBoss, "Boss", kShammy, "Shammy-Realm-EU", 1003, "Stomp", 0,
                    100, 90, 50);
  s += "5/1 20:01:50.001  UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,Player-1-0A,"
       "\"Shammy-Realm-EU\",0x511,0x0\n";
  s += "5/1 20:02:00.000  ENCOUNTER_END,2902,Some Boss,16,20,1,60000\n";
  return s;
}

TEST(PostProcess, RaidPullGivesDeathsRosterInterruptsCurveAndSpans) {
  TempDir dir;
  const auto slice = write_gz(dir.path() / "raid.gz", raid_slice());
  const auto r = post_process_clog(slice, dir.path(), EncounterDb{});

  ASSERT_EQ(r.deaths.size(), 1u);
  const auto& death = r.deaths[0];
  EXPECT_EQ(death.name, "Shammy");
  EXPECT_EQ(death.time, 50u);
  EXPECT_EQ(death.cause_id, 1003u);
  EXPECT_EQ(death.cause, "Stomp");
  // The recap starts at the last hit that left the player at full health.
  ASSERT_EQ(death.recap.size(), 3u);
  EXPECT_EQ(death.recap[0].spell, "Smash");
  EXPECT_EQ(death.recap[1].hp_pct, 40u);
  EXPECT_EQ(death.recap[2].secs_before, 0u);
  EXPECT_TRUE(death.recap[2].overkill);
  // Astral Shift used 45 s before the death, shortened by the player's talent.
  auto astral = std::find_if(death.defensives.begin(), death.defensives.end(),
                             [](const DefensiveState& s) { return s.spell_id == 108271; });
  ASSERT_NE(astral, death.defensives.end());
  EXPECT_EQ(astral->kind, "own");
  EXPECT_EQ(astral->status, "on_cooldown");
  EXPECT_EQ(astral->secs_ago, 45u);

  ASSERT_EQ(r.roster.size(), 1u);
  EXPECT_EQ(r.roster[0].guid, kShammy);
  EXPECT_EQ(r.roster[0].spec_id, 263u);
  EXPECT_FALSE(r.roster[0].gear.empty());
  ASSERT_EQ(r.interrupts.size(), 1u);
  EXPECT_EQ(r.interrupts[0].time, 10u);
  EXPECT_EQ(r.interrupts[0].source, "Shammy");
  EXPECT_EQ(r.interrupts[0].spell, "Hulking Crash");
  // The fight length runs to the last recorded sample.
  const std::vector<HpSample> curve{{20, 90}, {30, 40}};
  EXPECT_EQ(r.boss_hp, curve);
  ASSERT_EQ(r.spans.size(), 1u);
  EXPECT_EQ(r.spans[0], (TimelineSpan{"lust", 2825, "", 1, 41, true}));
  EXPECT_EQ(r.advanced_logging, true);
  EXPECT_TRUE(r.bosses.empty());
}

TEST(PostProcess, MissingTruncatedAndMidnightSlices) {
  TempDir dir;
  const auto missing = post_process_clog(dir.path() / "none.gz", dir.path(), EncounterDb{});
  EXPECT_TRUE(missing.deaths.empty());
  EXPECT_FALSE(missing.advanced_logging.has_value());
  EXPECT_FALSE(missing.hp_pct.has_value());

  // A slice cut in the middle of its gzip stream keeps the lines read before.
  std::string text = raid_slice();
  for (int i = 0; i < 200; ++i)
    text +=
        "5/1 20:03:00.000  SPELL_AURA_REMOVED,Player-1-0A,\"S\",0x511,0x0,Player-1-0A,"
        "\"S\",0x511,0x0," +
        std::to_string(i) + ",\"Aura\",0x8,BUFF\n";
  const auto full = write_gz(dir.path() / "full.gz", text);
  std::ifstream in(full, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::ofstream(dir.path() / "cut.gz", std::ios::binary) << bytes.substr(0, bytes.size() - 40);
  const auto cut = post_process_clog(dir.path() / "cut.gz", dir.path(), EncounterDb{});
  EXPECT_EQ(cut.deaths.size(), 1u);

  const std::string midnight =
      "5/1 23:59:50.000  ENCOUNTER_START,2902,Some Boss,16,20,2657\n"
      "5/2 00:00:05.000  UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,Player-1-0B,"
      "\"Other-Realm\",0x512,0x0\n";
  const auto m =
      post_process_clog(write_gz(dir.path() / "m.gz", midnight), dir.path(), EncounterDb{});
  ASSERT_EQ(m.deaths.size(), 1u);
  EXPECT_EQ(m.deaths[0].time, 15u);
  EXPECT_EQ(m.advanced_logging, false);
}

TEST(PostProcess, KeystoneBossSpansAndKills) {
  TempDir dir;
  const std::string key =
      "5/1 10:00:00.000  CHALLENGE_MODE_START,Some Dungeon,2652,501,12,[10,9,147]\n"
      "5/1 10:01:00.000  ENCOUNTER_START,1,Boss A,8,5,2652\n"
      "5/1 10:02:00.000  ENCOUNTER_END,1,Boss A,8,5,1,60000\n"
      "5/1 10:05:00.000  ENCOUNTER_START,2,Boss B,8,5,2652\n"
      "5/1 10:06:00.000  ENCOUNTER_END,2,Boss B,8,5,0,60000\n"
      "5/1 10:30:00.000  CHALLENGE_MODE_END,2652,1,12,1800000,324.5,3211.75\n";
  const auto r = post_process_clog(write_gz(dir.path() / "k.gz", key), dir.path(), EncounterDb{});
  ASSERT_EQ(r.bosses.size(), 1u);
  EXPECT_EQ(r.bosses[0], (records::BossKill{1, "Boss A", 120}));
  ASSERT_EQ(r.spans.size(), 2u);
  EXPECT_EQ(r.spans[0], (TimelineSpan{"boss", 1, "Boss A", 60, 120, true}));
  EXPECT_EQ(r.spans[1], (TimelineSpan{"boss", 2, "Boss B", 300, 360, false}));
  EXPECT_TRUE(r.boss_hp.empty());
}

TEST(DeathRecap, RingKeepsSixtyAndRecapTwenty) {
  HitRings rings;
  for (int i = 0; i < 65; ++i) {
    rings.record_hit(spell_damage("20:00:" + std::to_string(10 + i % 40) + ".000", kBoss, "Boss",
                                  kShammy, "S", 1000 + i, "Hit", 50, 100, 1, -1));
  }
  ASSERT_EQ(rings.ring(kShammy)->size(), 60u);
  EXPECT_EQ(rings.ring(kShammy)->front().spell_id, 1005u);
  records::DeathRecord record;
  rings.fill_recap(kShammy, 0, record);
  ASSERT_EQ(record.recap.size(), 20u);
  EXPECT_EQ(record.recap.front().spell_id, 1045u);
  // No overkill: the newest damage names the cause.
  EXPECT_EQ(record.cause_id, 1064u);

  // Too few fields for the amount: not recorded.
  HitRings short_rings;
  short_rings.record_hit(
      "5/1 20:00:00.000  SPELL_DAMAGE,Creature-0-1-2-3-4-5,\"B\",0x0,0x0,"
      "Player-1-0A,\"S\",0x0,0x0,1,\"X\",1,0,0,50,100\n");
  EXPECT_EQ(short_rings.ring(kShammy), nullptr);
}

// Real lines of older logs, whose advanced block is shorter: the hit keeps the
// amount the line gives, not the field the current layout would name.
TEST(DeathRecap, OlderVersionsReadTheirAmounts) {
  struct Case {
    const char* header;
    const char* line;
    const char* dest;
    int64_t amount;
    bool overkill;
  };
  const Case cases[] = {
      {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,9.0.2,PROJECT_ID,1",
       "SPELL_DAMAGE,Creature-0-3782-2162-19092-151814-000262B9A0,\"Deadsoul Shade\",0x10a48,0x0,"
       "Player-100-05493E70,\"Maelikit-EarthenRing\",0x511,0x0,294333,\"Soul Drinker\",0x1,"
       "Player-100-05493E70,0000000000000000,22898,23900,100,1218,271,0,0,50000,50000,0,6404.92,"
       "-3653.91,1807,3.9232,165,682,814,-1,1,0,0,0,nil,nil,nil",
       "Player-100-05493E70", 682, false},
      {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,9.0.2,PROJECT_ID,1",
       "SPELL_HEAL,Player-100-05493E70,\"Maelikit-EarthenRing\",0x511,0x0,Player-100-05493E70,"
       "\"Maelikit-EarthenRing\",0x511,0x0,143924,\"Leech\",0x1,Player-100-05493E70,"
       "0000000000000000,21387,23900,100,1160,271,0,0,49909,50000,0,6428.01,-3655.28,1807,"
       "2.8001,165,27,27,0,0,nil",
       "Player-100-05493E70", 27, false},
      {"COMBAT_LOG_VERSION,9,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,2.5.1,PROJECT_ID,5",
       "SPELL_DAMAGE,Player-4395-01C5EEA8,\"Assinoth-Whitemane\",0x511,0x0,Player-4700-01A0750A,"
       "\"Darshath-Kirtonos\",0x10548,0x0,11269,\"Ambush\",0x1,Player-4700-01A0750A,"
       "0000000000000000,84,100,28,327,2770,0,6791,7239,0,4034.99,2922.00,0,1.0040,75,719,1518,"
       "-1,1,0,0,1424,1,nil,nil",
       "Player-4700-01A0750A", 719, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HitRings rings;
    rings.record_hit(std::string("5/1 20:00:00.000  ") + c.header + "\n");
    rings.record_hit(std::string("5/1 20:00:01.000  ") + c.line + "\n");
    const auto* ring = rings.ring(c.dest);
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(ring->size(), 1u);
    EXPECT_EQ(ring->front().amount, c.amount);
    EXPECT_EQ(ring->front().overkill, c.overkill);
  }
}

TEST(EncounterTracker, HealthRulesAndCombinedPhaseHealth) {
  EncounterTracker tracker;
  tracker.record_health(0, kBoss, 50, 100);  // inactive: ignored
  PhaseDef p1{"P1", {PhaseTrigger{TimeTrigger{0}}}, false, {215657, 215658}, std::nullopt};
  tracker.start_encounter(0, 215657, {p1});
  const std::string add = "Creature-0-4218-2657-23906-215658-00006B1F3B";
  tracker.record_health(1000, kBoss, 1'500'000, 3'000'000);
  tracker.record_health(2000, add, 100'000, 1'000'000);
  auto finish = tracker.finish_encounter();
  ASSERT_FALSE(finish.boss_hp.empty());
  // 50 % of 3M and 10 % of 1M weigh to 40 %.
  EXPECT_EQ(finish.boss_hp.back().hp, 40u);
  ASSERT_TRUE(tracker.fight_pct.has_value());
  EXPECT_EQ(tracker.fight_pct->stage, 40u);
  EXPECT_FALSE(tracker.active());

  // Six samples at one percent within 5 s keep five; a sixth 5 s later is kept.
  EncounterTracker limits;
  limits.start_encounter(0, 215657, {});
  for (int i = 0; i < 6; ++i) limits.record_health(100 * i, kBoss, 50, 100);
  limits.record_health(5400, kBoss, 50, 100);
  auto curve = limits.finish_encounter().boss_hp;
  EXPECT_EQ(curve.size(), 6u);  // five at 50 %, then the one 5 s later
}

TEST(EncounterTracker, PhaseTriggersAndSharesGiveHealthLeft) {
  // Shares 1, 1, 2; the fight ends in the third at 60 %.
  EncounterTracker tracker;
  std::vector<PhaseDef> defs{
      {"A", {PhaseTrigger{TimeTrigger{0}}}, false, {}, 1.0f},
      {"B", {PhaseTrigger{AuraTrigger{9001, AuraState::Applied, std::nullopt}}}, false, {}, 1.0f},
      {"C", {PhaseTrigger{CastTrigger{215657, 9002, CastState::Start, -10}}}, false, {}, 2.0f},
  };
  tracker.start_encounter(0, 215657, defs);
  tracker.record_health(1000, kBoss, 100, 100);
  tracker.record_aura(30'000, 9001, AuraState::Applied);
  tracker.record_aura(90'000, 9001, AuraState::Applied);  // not repeatable: ignored as a start
  tracker.record_cast(70'000, kBoss, 9002, CastState::Start);
  tracker.record_health(65'000, kBoss, 100, 100);
  tracker.record_health(80'000, kBoss, 60, 100);
  auto finish = tracker.finish_encounter();
  ASSERT_EQ(finish.phase_spans.size(), 3u);
  EXPECT_EQ(finish.phase_spans[1].start, 30u);
  EXPECT_EQ(finish.phase_spans[2].start, 60u);
  ASSERT_TRUE(tracker.fight_pct.has_value());
  EXPECT_EQ(tracker.fight_pct->stage, 60u);
  EXPECT_EQ(tracker.fight_pct->overall, 30u);
}

TEST(EncounterTracker, StageRestartNeedsTwentyFivePoints) {
  // Five samples at v, a drop to 40, then v again within 5 s: from 40 up to 70
  // starts a new stage (the counters are cleared and v is kept); up to 60 does
  // not, and the sixth sample at 60 is dropped.
  for (const auto& [v, kept] : {std::pair{70, 8u}, std::pair{60, 7u}}) {
    SCOPED_TRACE(v);
    EncounterTracker tracker;
    tracker.start_encounter(0, 215657, {});
    tracker.record_health(0, kBoss, 100, 100);
    for (int i = 0; i < 5; ++i) tracker.record_health(100 + i, kBoss, v, 100);
    tracker.record_health(200, kBoss, 40, 100);
    tracker.record_health(300, kBoss, v, 100);
    EXPECT_EQ(tracker.finish_encounter().boss_hp.size(), kept);
  }
}

TEST(PhaseRefresh, OpenEncounterFallbackAndKeystones) {
  TempDir dir;
  auto db = parse_encounter_db_json(
      R"({"encounters":{"2902":{"name":"B","entities":[{"npc_id":215657,"label":"Boss","primary":true}],
          "phases":{"16":[{"label":"Go","triggers":[{"type":"time","seconds":0}]}]}}}})");
  ASSERT_TRUE(db.ok()) << db.error();
  std::string open = raid_slice();
  open.erase(open.rfind("5/1 20:02:00.000  ENCOUNTER_END"));
  const auto r = post_process_phase_refresh(write_gz(dir.path() / "open.gz", open), *db);
  ASSERT_EQ(r.phase_spans.size(), 1u);
  EXPECT_EQ(r.phase_spans[0].name, "Go");
  EXPECT_FALSE(r.boss_hp.empty());

  const std::string key =
      "5/1 10:00:00.000  CHALLENGE_MODE_START,Some Dungeon,2652,501,12,[10,9,147]\n"
      "5/1 10:01:00.000  ENCOUNTER_START,2902,Some Boss,16,5,2652\n" +
      spell_damage("10:01:10.000", kShammy, "S", kBoss, "Boss", 1, "Bolt", 50, 100, 1, -1) +
      "5/1 10:02:00.000  ENCOUNTER_END,2902,Some Boss,16,5,1,60000\n";
  const auto k = post_process_phase_refresh(write_gz(dir.path() / "key.gz", key), *db);
  EXPECT_TRUE(k.phase_spans.empty());
  EXPECT_TRUE(k.boss_hp.empty());
  EXPECT_TRUE(post_process_phase_refresh(dir.path() / "none.gz", *db).boss_hp.empty());
}

TEST(EncounterDb, LookupsAndDifficultyFallback) {
  auto db = parse_encounter_db_json(
      R"({"encounters":{"7":{"name":"B","entities":[{"npc_id":11,"label":"A"},{"npc_id":12,"label":"B"}],
          "phases":{"16":[{"label":"P2","triggers":[{"type":"time","seconds":5}]}]}}}})");
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(lookup_encounter_value(*db, 7), 11u);
  EXPECT_EQ(lookup_encounter_record(*db, 7, 233).size(), 1u);
  EXPECT_TRUE(lookup_encounter_record(*db, 7, 15).empty());
  EXPECT_FALSE(lookup_encounter_value(*db, 8).has_value());
}

DefensiveDef one_def(uint8_t charges, uint32_t cooldown, uint32_t duration) {
  DefensiveDef d;
  d.name = "Wall";
  d.kind = "self";
  d.canonical_id = 100;
  d.cast_ids = {100};
  d.aura_ids = {100};
  d.all_ids = {100};
  d.cooldown_secs = cooldown;
  d.duration_secs = duration;
  d.charges = charges;
  return d;
}

TEST(DefensiveTracker, ChargeSimulationCases) {
  struct Case {
    uint8_t charges;
    std::vector<uint64_t> uses;
    uint64_t death;
    std::string status;
    std::optional<uint32_t> secs_ago;
    std::optional<uint32_t> ready_ms;
    uint8_t available;
  };
  const Case cases[] = {
      {2, {10'000, 20'000}, 75'000, "available", 55, 5'000, 1},  // the worked example
      {1, {0}, 61'000, "available", 61, 1'000, 1},
      {1, {0}, 59'000, "on_cooldown", 59, std::nullopt, 0},
      {1, {0}, 5'000, "active_at_death", 5, std::nullopt, 0},
      {1, {5'000}, 5'000, "active_at_death", 0, std::nullopt, 0},  // same millisecond
      {1, {}, 5'000, "available", std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.death);
    DefensiveTracker tracker({one_def(c.charges, 60, 8)});
    for (uint64_t t : c.uses) tracker.record_defensive_cast(t, "Player-1-0A", 100);
    auto states = tracker.defensive_tracker_update(c.death, "Player-1-0A", 0);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].status, c.status);
    EXPECT_EQ(states[0].secs_ago, c.secs_ago);
    EXPECT_EQ(states[0].ready_ms, c.ready_ms);
    EXPECT_EQ(states[0].charges_available, c.available);
  }
}

TEST(DefensiveTracker, BuiltinCatalogueHealthstoneSpecsExternalsAndReset) {
  TempDir dir;
  DefensiveTracker tracker(load_defensive_catalog(dir.path()));
  const std::string lock = "Player-1-0L", war = "Player-1-0W";
  tracker.track_player_defensives(lock, 265, {});
  tracker.track_player_defensives(war, 0, {});
  tracker.record_defensive_cast(1000, lock, 6262);
  tracker.record_defensive_cast(2000, lock, 452930);
  tracker.record_defensive_cast(1000, war, 6262);
  auto find = [](const std::vector<DefensiveState>& states, uint32_t id) {
    auto it = std::find_if(states.begin(), states.end(),
                           [id](const DefensiveState& s) { return s.spell_id == id; });
    return it == states.end() ? std::optional<DefensiveState>() : *it;
  };
  auto lock_states = tracker.defensive_tracker_update(100'000, lock, 265);
  auto stone = find(lock_states, 452930);
  ASSERT_TRUE(stone);
  EXPECT_EQ(stone->name, "Demonic Healthstone");
  EXPECT_EQ(stone->charges_total, 3u);
  EXPECT_EQ(stone->charges_available, 1u);
  auto war_states = tracker.defensive_tracker_update(900'000, war, 0);
  // Only the two consumables apply to an unknown specialisation.
  ASSERT_EQ(war_states.size(), 2u);
  EXPECT_EQ(war_states[0].name, "Healthstone");
  EXPECT_EQ(war_states[0].status, "on_cooldown");
  EXPECT_EQ(war_states[1].status, "available");

  tracker.record_external_aura_applied(1000, war, 33206, "Priest");
  tracker.record_external_aura_removed(4999, war, 33206);
  auto ext = find(tracker.defensive_tracker_update(5000, war, 0), 33206);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->status, "expired");
  EXPECT_EQ(ext->secs_ago, 0u);
  EXPECT_EQ(ext->caster, "Priest");
  tracker.record_external_aura_removed(5000, war, 33206);
  EXPECT_EQ(find(tracker.defensive_tracker_update(5000, war, 0), 33206)->status, "active_at_death");

  tracker.reset_defensive_history();
  EXPECT_FALSE(find(tracker.defensive_tracker_update(5000, war, 0), 33206));
  EXPECT_EQ(tracker.registered_spec(lock), 265u);
}

TEST(DefensiveCatalog, BuiltinCopyAndCacheFile) {
  auto builtin = parse_defensive_catalog_json(builtin_defensives_json());
  ASSERT_TRUE(builtin);
  ASSERT_EQ(builtin->size(), 59u);
  size_t self = 0, external = 0, potion = 0, modifiers = 0;
  for (const auto& d : *builtin) {
    self += d.kind == "self";
    external += d.kind == "external";
    potion += d.kind == "potion";
    modifiers += d.modifiers.size();
  }
  EXPECT_EQ(self, 47u);
  EXPECT_EQ(external, 10u);
  EXPECT_EQ(potion, 2u);
  EXPECT_EQ(modifiers, 70u);  // the conditional one is dropped
  EXPECT_EQ((*builtin)[0].modifiers[0], (TalentModifier{"cooldown_flat", 114154, -90}));

  TempDir dir;
  std::ofstream(dir.path() / "defensives_cache.json") << "[]";
  EXPECT_EQ(load_defensive_catalog(dir.path()).size(), 59u);
  std::ofstream(dir.path() / "defensives_cache.json")
      << R"([{"name":"X","category":"Consumable","spell_ids":{"canonical":5,"cast":[5],"aura":[5]},
             "cooldown":{"base_seconds":0.5},"duration":{"base_seconds":13.4},"charges":{"base":0}}])";
  auto cache = load_defensive_catalog(dir.path());
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].kind, "self");
  EXPECT_EQ(cache[0].all_ids, std::vector<uint32_t>{5});
  EXPECT_EQ(cache[0].cooldown_secs, 1u);
  EXPECT_EQ(cache[0].duration_secs, 13u);
  EXPECT_EQ(cache[0].charges, 1u);

  const char* invalid[] = {
      R"({"name":"X"})",
      R"([{"name":"X","category":"personal","spell_ids":{"canonical":5},"cooldown":{"base_seconds":1},"duration":{"base_seconds":1}}])",
      R"([{"name":"X","category":"personal","spell_ids":{"canonical":5},"cooldown":{"base_seconds":1},"duration":{"base_seconds":1},"charges":{"base":256}}])",
      R"([{"name":"X","category":"personal","spell_ids":{"canonical":5.5},"cooldown":{"base_seconds":1},"duration":{"base_seconds":1},"charges":{"base":1}}])",
  };
  for (const char* text : invalid) EXPECT_FALSE(parse_defensive_catalog_json(text)) << text;
}

TEST(DefensiveScan, SliceDeathsAndAttaching) {
  TempDir dir;
  const auto found = scan_log_for_defensives(write_gz(dir.path() / "r.gz", raid_slice()),
                                             load_defensive_catalog(dir.path()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Shammy");
  EXPECT_EQ(found[0].secs, 50u);

  std::vector<records::DeathRecord> deaths(3);
  deaths[0].name = "Shammy";
  deaths[0].time = 49;
  deaths[1].name = "Shammy";
  deaths[1].time = 52;
  deaths[2].name = "Other";
  deaths[2].time = 50;
  attach_defensives_to_deaths(deaths, found);
  EXPECT_EQ(deaths[0].defensives, found[0].states);
  EXPECT_TRUE(deaths[1].defensives.empty());
  EXPECT_TRUE(deaths[2].defensives.empty());
  EXPECT_TRUE(scan_log_for_defensives(dir.path() / "none.gz", {}).empty());
}

}  // namespace
}  // namespace dl::combatlog

namespace dl::combatlog {
namespace {

// Old real logs (other versions, trimmed excerpts) go through without fault.
TEST(PostProcessRealLogs, OldLogVersionsAreRead) {
  DL_REAL_LOG(dir, "");
  TempDir data;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".gz") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const auto r = post_process_clog(entry.path(), data.path(), EncounterDb{});
    if (entry.path().filename() == "arena-double_start.txt.gz") {
      EXPECT_EQ(r.round_outcomes.size(), 2u);
      EXPECT_EQ(r.recorder, "Loktaar");
      EXPECT_EQ(r.deaths.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace dl::combatlog
