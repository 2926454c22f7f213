// The per-pull queries besides the meter events, each on a small package
// that shows its rules: crediting pets, dropping units, merging, sorting.
#include "analysis/queries.hpp"

#include <gtest/gtest.h>

#include "analysis/fixture.hpp"

namespace dl::analysis {
namespace {

namespace fs = std::filesystem;
using testing::event;
using testing::PackageTest;

constexpr const char* kDoc = R"({"meta": {},
  "actors": [
    {"actor_id": 1, "name": "Anna-Realm", "unit_type": "player"},
    {"actor_id": 2, "name": "Bert", "unit_type": "player"},
    {"actor_id": 3, "name": "Imp", "unit_type": "pet", "owner_actor_id": 1},
    {"actor_id": 10, "name": "Boss", "unit_type": "creature", "npc_id": 900},
    {"actor_id": 11, "name": "Boss Twin", "unit_type": "creature", "npc_id": 900},
    {"actor_id": 12, "name": "Add", "unit_type": "creature", "npc_id": 50},
    {"actor_id": 13, "name": "Zero", "unit_type": "creature", "npc_id": 0},
    {"actor_id": 14, "name": "Bat", "unit_type": "pet", "npc_id": 77, "owner_actor_id": 12}
  ],
  "spell_names": {"100": "Frostbolt", "101": "Frostbolt", "200": "arcane", "300": "Blink",
                  "188499": "Blade Dance", "185123": "Throw Glaive"},
  "casts": [
    {"caster_id": 1, "spell_id": 100, "start_ms": 500, "end_ms": 2500, "success": true},
    {"caster_id": 1, "spell_id": 101, "start_ms": 3000, "end_ms": 50000, "success": true},
    {"caster_id": 1, "spell_id": 101, "start_ms": 60000, "end_ms": 61000, "success": false},
    {"caster_id": 3, "spell_id": 300, "start_ms": 4000, "end_ms": 4000, "success": true},
    {"caster_id": 2, "spell_id": 219199, "start_ms": 4000, "end_ms": 4000, "success": true},
    {"caster_id": 2, "spell_id": 188499, "start_ms": 5000, "end_ms": 5000, "success": true},
    {"caster_id": 2, "spell_id": 185123, "start_ms": 5020, "end_ms": 5020, "success": true},
    {"caster_id": 2, "spell_id": 185123, "start_ms": 5021, "end_ms": 5021, "success": true},
    {"caster_id": 14, "spell_id": 300, "start_ms": 6000, "end_ms": 6000, "success": true}
  ],
  "auras": [
    {"aura_type": "BUFF", "spell_id": 7, "target_id": 1, "source_id": 3, "start_ms": 0, "end_ms": 2000, "max_stacks": 1},
    {"aura_type": "BUFF", "spell_id": 7, "target_id": 1, "source_id": 2, "start_ms": 2000, "end_ms": 4000, "max_stacks": 3},
    {"aura_type": "BUFF", "spell_id": 8, "target_id": 10, "source_id": 10, "start_ms": 1000, "end_ms": 9000, "max_stacks": 1},
    {"aura_type": "DEBUFF", "spell_id": 9, "target_id": 10, "source_id": 1, "start_ms": 5000, "max_stacks": 1},
    {"spell_id": 9, "target_id": 99, "source_id": 1, "start_ms": 5000, "end_ms": 6000, "max_stacks": 1}
  ],
  "fights": [{"start_ms": 1000, "end_ms": 11000}]
})";

class Queries : public PackageTest {
 protected:
  void SetUp() override {
    write_video();
    write_meta(kDoc);
  }
};

TEST_F(Queries, InterruptsCreditPlayersAndResurrectsSortByTime) {
  std::vector<wcl::WclEvent> rows;
  auto kick = event(2500, "SPELL_INTERRUPT", 3, 10);  // the imp's kick is Anna's
  kick.extra_spell_id = 4444;
  rows.push_back(kick);
  rows.push_back(event(2600, "SPELL_INTERRUPT", 10, 1));  // an enemy's: not listed
  rows.push_back(event(2700, "SPELL_INTERRUPT", 2, 98));  // target unknown
  auto res = event(9000, "SPELL_RESURRECT", 98, 2);       // by an unknown unit
  res.spell_id = 2006;
  rows.push_back(res);
  rows.push_back(event(8000, "SPELL_RESURRECT", 3, 1));
  rows.push_back(event(7000, "SPELL_RESURRECT", 2, 3));  // a pet: none
  write_events(rows);

  auto interrupts = query_interrupts(video());
  ASSERT_TRUE(interrupts) << interrupts.error();
  ASSERT_EQ(interrupts->size(), 2u);
  DamageEvent first;
  first.t = 2;
  first.ms = 2500;
  first.source = "Anna";
  first.target = 900;
  first.spell_id = 4444;
  first.kind = "interrupt";
  first.amount = 1;
  first.victim = "Boss";
  EXPECT_EQ((*interrupts)[0], first);
  EXPECT_EQ((*interrupts)[1].source, "Bert");
  EXPECT_EQ((*interrupts)[1].target, 0u);
  EXPECT_EQ((*interrupts)[1].victim, std::nullopt);

  auto resurrects = query_resurrects(video());
  ASSERT_TRUE(resurrects) << resurrects.error();
  const std::vector<ResurrectRow> want = {{"Anna", 8000, "Anna", 0},
                                          {"Bert", 9000, std::nullopt, 2006}};
  EXPECT_EQ(*resurrects, want);
}

TEST_F(Queries, RowGroupsWithoutTheEventAreSkippedWithoutChangingRows) {
  // More rows than one row group holds: the kick sits in the second group,
  // the swings and casts in both.
  std::vector<wcl::WclEvent> rows;
  for (std::uint32_t i = 0; i < 70'000; ++i) {
    rows.push_back(event(i, i % 2 ? "SWING_DAMAGE" : "SPELL_CAST_SUCCESS", 10, 1));
    rows.back().spell_id = i % 2 ? 1 : 2;
  }
  auto kick = event(69'000, "SPELL_INTERRUPT", 2, 10);
  kick.extra_spell_id = 9;
  rows[69'000] = kick;
  write_events(rows);
  auto interrupts = query_interrupts(video());
  ASSERT_TRUE(interrupts) << interrupts.error();
  ASSERT_EQ(interrupts->size(), 1u);
  EXPECT_EQ((*interrupts)[0].ms, std::optional<std::uint32_t>(69'000));
  auto hits = query_melee_hits(video());
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 35'000u);
  auto events = query_spell_events(video(), {2});
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 34'999u);
  auto targets = read_cast_targets(video());
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->size(), 34'999u);
  auto none = query_resurrects(video());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Queries, NpcsByIdWithFirstNameAndHighestHealth) {
  std::vector<wcl::WclEvent> rows;
  for (auto [dst, hp] : {std::pair{11u, 500}, {10u, 900}, {13u, 5000}, {14u, 7000}}) {
    auto e = event(1, "SPELL_DAMAGE", 1, dst);
    e.max_hp = hp;
    rows.push_back(e);
  }
  write_events(rows);
  auto npcs = query_npcs(video());
  ASSERT_TRUE(npcs) << npcs.error();
  EXPECT_EQ(*npcs, (std::vector<NpcRow>{{50, "Add", 0}, {900, "Boss", 900}}));
  fs::remove(events_path());  // without the table every health is 0
  npcs = query_npcs(video());
  ASSERT_TRUE(npcs);
  EXPECT_EQ(*npcs, (std::vector<NpcRow>{{50, "Add", 0}, {900, "Boss", 0}}));
}

TEST_F(Queries, AuraUptimesMergeWindowsAndSkipBuffsOnCreatures) {
  auto dose = event(0, "SPELL_AURA_APPLIED_DOSE", 2, 1);
  dose.spell_id = 7;
  dose.stacks = 5;
  auto later = event(10, "SPELL_AURA_REMOVED_DOSE", 2, 1);
  later.spell_id = 7;
  later.stacks = 1;
  write_events({dose, later});
  auto auras = query_aura_uptimes(video());
  ASSERT_TRUE(auras) << auras.error();
  ASSERT_EQ(auras->size(), 2u);
  // Largest uptime first: the debuff runs to the fight's end (6 s), the buff 4 s.
  const AuraUptime& debuff = (*auras)[0];
  const AuraUptime& touching = (*auras)[1];
  EXPECT_EQ(debuff.kind, "DEBUFF");
  EXPECT_EQ(debuff.uptime, 6.0);  // no end: the fight's end
  EXPECT_EQ(debuff.target, "Boss");
  EXPECT_EQ(debuff.source, "Anna");
  EXPECT_FALSE(debuff.self_applied);
  EXPECT_EQ(touching.uptime, 4.0);  // touching windows merge; time before the fight counts
  EXPECT_EQ(touching.count, 2u);
  EXPECT_EQ(touching.max_stacks, 3u);
  EXPECT_EQ(touching.source, "Anna");  // the first entry's source, the imp, owner-resolved
  EXPECT_FALSE(touching.self_applied);
  EXPECT_EQ(touching.windows, (std::vector<std::array<double, 2>>{{0.0, 3.0}}));
  EXPECT_EQ(touching.start_stacks, std::optional<std::uint32_t>(4));
}

TEST_F(Queries, CastsKeepOneSpellPerNameAndDropTriggeredCasts) {
  auto success = event(1500, "SPELL_CAST_SUCCESS", 1, 10);  // 2500 - fight start
  success.spell_id = 100;
  write_events({success});
  auto casts = query_casts(video());
  ASSERT_TRUE(casts) << casts.error();
  // Frostbolt: 101 cast twice beats 100 once. The imp's Blink is Anna's; the
  // skipped spell, the glaive 20 ms after the dance and the add's pet drop out.
  std::vector<std::tuple<std::string, std::uint32_t, std::int32_t, std::uint32_t, bool>> got;
  for (const CastRow& c : *casts) got.emplace_back(c.source, c.spell_id, c.ms, c.dur, c.pet);
  const std::vector<std::tuple<std::string, std::uint32_t, std::int32_t, std::uint32_t, bool>>
      want = {{"Anna", 101, 2000, 30000, false},
              {"Anna", 101, 59000, 0, false},
              {"Anna", 300, 3000, 0, true},
              {"Bert", 188499, 4000, 0, false},
              {"Bert", 185123, 4021, 0, false}};
  EXPECT_EQ(got, want);
  EXPECT_EQ((*casts)[1].hostile, std::nullopt);  // failed cast
  fs::remove(events_path());
  EXPECT_FALSE(query_casts(video()));  // the target index needs the table
}

TEST_F(Queries, CastTargetsKeepTheLastOfEqualKeys) {
  auto a = event(100, "SPELL_CAST_SUCCESS", 1, 10);
  a.spell_id = 5;
  auto b = a;
  b.dest_actor_id = 12;
  auto start = event(100, "SPELL_CAST_START", 1, 2);
  start.spell_id = 6;
  auto no_spell = event(100, "SPELL_CAST_SUCCESS", 1, 2);
  write_events({a, b, start, no_spell});
  auto targets = read_cast_targets(video());
  ASSERT_TRUE(targets) << targets.error();
  EXPECT_EQ(*targets, (CastTargets{{CastKey{1, 5, 100}, 12}}));
}

TEST_F(Queries, CastTargetsKeepTheLastOfEqualKeysAmongMany) {
  // Three rounds over the same 5,000 keys, each round with its own targets:
  // the last round's stand for every key, however the keys fall in the index.
  std::vector<wcl::WclEvent> rows;
  CastTargets want;
  for (std::uint32_t round = 0; round < 3; ++round) {
    for (std::uint32_t k = 0; k < 5'000; ++k) {
      auto e = event(k / 10, "SPELL_CAST_SUCCESS", 1 + k % 10, 100 * round + k % 3);
      e.spell_id = 7;
      rows.push_back(e);
      want[CastKey{1 + k % 10, 7, k / 10}] = 100 * round + k % 3;
    }
  }
  write_events(rows);
  auto targets = read_cast_targets(video());
  ASSERT_TRUE(targets) << targets.error();
  EXPECT_EQ(targets->size(), 5'000u);
  EXPECT_EQ(*targets, want);
}

TEST_F(Queries, SpellsByLowerCaseNameWithTheMostFrequentSchool) {
  std::vector<wcl::WclEvent> rows;
  auto with = [&](std::uint32_t spell, std::optional<std::uint8_t> school) {
    auto e = event(1, "SPELL_DAMAGE", 1, 10);
    e.spell_id = spell;
    e.school = school;
    rows.push_back(e);
  };
  for (int i = 0; i < 3; ++i) with(300, 4);
  with(300, 1);
  with(200, std::nullopt);
  with(100, 16);
  with(4242, 8);
  with(0, 8);
  write_events(rows);
  auto spells = query_spells(video());
  ASSERT_TRUE(spells) << spells.error();
  const std::vector<SpellRow> want = {
      {4242, "#4242", 8}, {200, "arcane", 0}, {300, "Blink", 4}, {100, "Frostbolt", 16}};
  EXPECT_EQ(*spells, want);
  fs::remove(events_path());
  auto failed = query_spells(video());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), events_path().string() + ": No such file or directory (os error 2)");
}

TEST_F(Queries, MeleeHitsOfNonPlayersOnPlayersSortedByTime) {
  write_events({event(300, "SWING_DAMAGE", 10, 1), event(100, "SWING_MISSED", 3, 2),
                event(100, "SWING_DAMAGE_LANDED", 12, 1), event(50, "SWING_DAMAGE", 2, 1),
                event(60, "SWING_DAMAGE", 10, 3), event(70, "SPELL_DAMAGE", 10, 1)});
  auto hits = query_melee_hits(video());
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(*hits, (std::vector<MeleeHitRow>{{100, 3, 2}, {100, 12, 1}, {300, 10, 1}}));
}

TEST_F(Queries, SpellEventsOfTheListedSpells) {
  auto dmg = event(500, "SPELL_DAMAGE", 10, 1);
  dmg.spell_id = 9;
  dmg.amount = 900;
  dmg.absorbed = 300;
  auto raw = dmg;
  raw.t_ms = 400;
  raw.raw_amount = 1250;
  auto dose = event(400, "SPELL_AURA_APPLIED_DOSE", 10, 1);
  dose.spell_id = 9;
  dose.stacks = 3;
  auto heal = event(100, "SPELL_HEAL", 10, 1);
  heal.spell_id = 9;
  auto other = event(100, "SPELL_DAMAGE", 10, 1);
  other.spell_id = 10;
  write_events({dmg, raw, dose, heal, other});
  auto got = query_spell_events(video(), {9});
  ASSERT_TRUE(got) << got.error();
  const std::vector<SpellEventRow> want = {
      {400, "SPELL_DAMAGE", 10, 1, 9, 1250, std::nullopt},
      {400, "SPELL_AURA_APPLIED_DOSE", 10, 1, 9, std::nullopt, 3},
      {500, "SPELL_DAMAGE", 10, 1, 9, 1200, std::nullopt}};
  EXPECT_EQ(*got, want);
  fs::remove(events_path());
  auto none = query_spell_events(video(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Queries, FightLengthAndExternals) {
  auto ms = query_fight_ms(video());
  ASSERT_TRUE(ms);
  EXPECT_EQ(*ms, std::optional<std::uint32_t>(10000));
  auto ext = query_externals(video(), {7, 9});
  ASSERT_TRUE(ext) << ext.error();
  // The aura on an unknown unit gives no row; the one before the pull starts at 0.
  const std::vector<ExternalRow> want = {
      {7, "Anna", "Anna", 0.0, 2.0}, {7, "Bert", "Anna", 1.0, 2.0}, {9, "Anna", "Boss", 4.0, 6.0}};
  EXPECT_EQ(*ext, want);
  write_meta(R"({"actors": [], "spell_names": {}, "casts": [], "auras": [],
                 "fights": [{"start_ms": 5, "end_ms": 5}]})");
  ms = query_fight_ms(video());
  ASSERT_TRUE(ms);
  EXPECT_EQ(*ms, std::nullopt);
}

}  // namespace
}  // namespace dl::analysis
