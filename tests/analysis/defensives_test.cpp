// The defensive windows on hand-made side tables, and the usage view and
// the death detail on small packages that show their attribution rules.
#include <gtest/gtest.h>

#include "analysis/death_detail.hpp"
#include "analysis/defensives.hpp"
#include "analysis/fixture.hpp"

namespace dl::analysis {
namespace {

using testing::event;
using testing::PackageTest;

// Builds a catalogue entry whose all_ids starts with the canonical id and then takes the cast ids
// and the aura ids, each id once. With canonical 100, casts {100} and auras {101} it becomes {100,
// 101}. Cooldown and duration are the same fixed numbers for every entry, so no test can tell
// entries apart by them.
DefensiveDef def(std::string name, std::string kind, std::uint32_t canonical,
                 std::vector<std::uint32_t> casts, std::vector<std::uint32_t> auras) {
  DefensiveDef d;
  d.name = std::move(name);
  d.kind = std::move(kind);
  d.canonical_id = canonical;
  d.cast_ids = std::move(casts);
  d.aura_ids = std::move(auras);
  // The canonical id goes in first, so it is present even if neither list names it, and the loops
  // below skip it when they meet it again.
  d.all_ids = {canonical};
  for (auto id : d.cast_ids) {
    if (std::find(d.all_ids.begin(), d.all_ids.end(), id) == d.all_ids.end()) d.all_ids.push_back(id);
  }
  for (auto id : d.aura_ids) {
    if (std::find(d.all_ids.begin(), d.all_ids.end(), id) == d.all_ids.end()) d.all_ids.push_back(id);
  }
  d.cooldown_secs = 120;
  d.duration_secs = 8;
  return d;
}

// The cast of the window tests: two players, a creature without an owner, and a chain of pets.
// Chain (4) belongs to Wolf (3) and Wolf to Bert (2), so finding the player behind actor 4 takes
// two steps.
std::vector<records::MetaActor> actors() {
  std::vector<records::MetaActor> out(5);
  out[0].actor_id = 1, out[0].name = "Anna-Realm", out[0].unit_type = "player";
  out[1].actor_id = 2, out[1].name = "Bert", out[1].unit_type = "player";
  out[2].actor_id = 3, out[2].name = "Wolf", out[2].unit_type = "pet", out[2].owner_actor_id = 2;
  out[3].actor_id = 10, out[3].name = "Boss", out[3].unit_type = "creature";
  out[4].actor_id = 4, out[4].name = "Chain", out[4].unit_type = "pet", out[4].owner_actor_id = 3;
  return out;
}

// An absent source stands for an aura whose giver was not recorded, an absent end for one that was
// still on when the record stopped. Times are on the document's clock, not relative to the fight.
records::MetaAura aura(std::uint32_t spell, std::uint32_t target, std::optional<std::uint32_t> source,
                       std::int64_t start, std::optional<std::int64_t> end) {
  records::MetaAura a;
  a.spell_id = spell, a.target_id = target, a.source_id = source, a.start_ms = start, a.end_ms = end;
  return a;
}
// An instant cast: start and end are the same moment, so the expected windows do not depend on
// which of the two is read.
records::MetaCast cast_of(std::uint32_t caster, std::uint32_t spell, std::int64_t start,
                          bool success = true) {
  records::MetaCast c;
  c.caster_id = caster, c.spell_id = spell, c.start_ms = start, c.end_ms = start, c.success = success;
  return c;
}

// A window is written as catalogue index, start, end, spell id, target, caster. Its times count
// from the fight's start: an aura from 10000 to 18000 in a fight that begins at 1000 gives 9000 to
// 17000.
TEST(DefensiveWindows, FindUsesWithTheirCasterAndTarget) {
  // The order matters, because windows name their entry by index: Shield is 0, Blessing 1, Potion
  // 2, Shield again 3. Aura 101 is in both shield entries on purpose, and the expected index 3
  // shows that the later one wins.
  const std::vector<DefensiveDef> catalogue = {
      def("Shield", "self", 100, {100}, {101}), def("Blessing", "external", 200, {200}, {201}),
      def("Potion", "potion", 300, {300}, {}), def("Shield again", "self", 101, {}, {101})};
  auto list = actors();
  const ActorTable table = build_actor_table(list);
  struct Case {
    const char* name;
    std::vector<records::MetaAura> auras;
    std::vector<records::MetaCast> casts;
    CastTargets targets;
    std::vector<DefensiveWindow> windows;
  };
  // The first two cases mark the edge of the pairing: a cast 1500 ms from the aura's start belongs
  // to it, one at 1501 ms stands alone with zero length. A cast without a known player target
  // counts as used on its caster. For the boss's aura at 20000 the giver is actor 1, who cast 1000
  // ms before, not actor 2, who cast 14999 ms before. The keys of the cast-target table are
  // already relative to the fight, so the cast at 3000 is looked up as 2000.
  const std::vector<Case> cases = {
      {"external with its giver; the giver's cast adds nothing",
       {aura(201, 1, 2, 10000, 18000)}, {cast_of(2, 200, 11500)}, {},
       {{1, 9000, 17000, 201, 1, 2}}},
      {"the cast 1501 ms away is a use of its own", {aura(201, 1, 2, 10000, 18000)},
       {cast_of(2, 200, 11501)}, {}, {{1, 9000, 17000, 201, 1, 2}, {1, 10501, 10501, 200, 2, 2}}},
      {"a pet's source resolves to its player", {aura(201, 1, 4, 10000, 12000)}, {}, {},
       {{1, 9000, 11000, 201, 1, 2}}},
      {"no source and no cast: self-applied, to the fight's end; the later entry owns the id",
       {aura(101, 1, std::nullopt, 5000, std::nullopt)}, {}, {}, {{3, 4000, 59000, 101, 1, 1}}},
      {"a non-player source without a cast gives nothing", {aura(201, 1, 10, 5000, 6000)}, {}, {}, {}},
      {"a non-player source with a matching cast takes the cast's caster",
       {aura(201, 1, 10, 20000, 26000)}, {cast_of(2, 200, 5001), cast_of(1, 200, 19000)}, {},
       {{1, 4001, 4001, 200, 2, 2}, {1, 19000, 25000, 201, 1, 1}}},
      {"two potions 1 s apart, one before the fight; a failed cast is nothing",
       {}, {cast_of(1, 300, 500), cast_of(1, 300, 1500), cast_of(1, 300, 3000, false)}, {},
       {{2, -500, -500, 300, 1, 1}, {2, 500, 500, 300, 1, 1}}},
      {"a cast's target from the cast-target table, players only",
       {}, {cast_of(2, 200, 3000), cast_of(2, 200, 9000)},
       {{CastKey{2, 200, 2000}, 1}, {CastKey{2, 200, 8000}, 10}},
       {{1, 2000, 2000, 200, 1, 2}, {1, 8000, 8000, 200, 2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two arguments are the fight's start and end. The end closes an aura that has none
    // of its own: 60000 - 1000 = 59000.
    EXPECT_EQ(build_defensive_windows(catalogue, table, c.auras, c.casts, c.targets, 1000, 60000),
              c.windows);
  }
  // Without a catalogue no spell is a defensive, and without actors no target is a player; either
  // way the same auras and casts that gave a window above give none.
  EXPECT_TRUE(build_defensive_windows({}, table, cases[0].auras, cases[0].casts, {}, 0, 0).empty());
  EXPECT_TRUE(build_defensive_windows(catalogue, {}, cases[0].auras, cases[0].casts, {}, 0, 0).empty());
}

// The input need not be sorted, and an even count is not averaged: {4, 1, 3, 2} sorts to 1, 2, 3,
// 4 and gives 3, not 2.5.
TEST(DefensiveWindows, MedianTakesTheUpperMiddle) {
  EXPECT_EQ(median_of({}), std::nullopt);
  EXPECT_EQ(median_of({3, 1, 2}), 2.0);
  EXPECT_EQ(median_of({4, 1, 3, 2}), 3.0);
}

// The fight starts at 1000, while event rows count from the fight's start. The shield aura from
// 11000 to 16000 therefore covers event times 10000 to 15000, and the potion cast at 21000 happens
// at 20000. The aura has no source, which makes it self-applied.
constexpr const char* kDoc = R"({"actors": [
    {"actor_id": 1, "name": "Anna-Realm", "unit_type": "player", "class": "Priest", "spec": "Holy",
     "spec_id": 257},
    {"actor_id": 2, "name": "Bert", "unit_type": "player", "class": "Druid", "spec_id": 105},
    {"actor_id": 3, "name": "Wolf", "unit_type": "pet", "owner_actor_id": 2},
    {"actor_id": 10, "name": "Boss", "unit_type": "creature"}],
  "spell_names": {"5": "Smash", "100": "Shield"},
  "casts": [{"caster_id": 1, "spell_id": 300, "start_ms": 21000, "end_ms": 21000, "success": true}],
  "auras": [{"aura_type": "BUFF", "spell_id": 101, "target_id": 1, "start_ms": 11000,
             "end_ms": 16000, "max_stacks": 1}],
  "fights": [{"start_ms": 1000, "end_ms": 61000}]})";

class DefensiveView : public PackageTest {
 protected:
  void SetUp() override {
    write_video();
    write_meta(kDoc);
    catalogue_ = {def("Shield", "self", 100, {100}, {101}), def("Potion", "potion", 300, {300}, {})};
  }
  std::vector<DefensiveDef> catalogue_;
};

// One hit on Anna with spell 5. The ratio of landed to raw is what the reduction is measured from,
// so 600 of 1000 means that 40 % was taken off.
wcl::WclEvent hit(std::uint32_t t, std::uint32_t source, std::int64_t landed, std::int64_t raw) {
  auto e = event(t, "SPELL_DAMAGE", source, 1);
  e.spell_id = 5;
  e.amount = landed;
  e.raw_amount = raw;
  return e;
}

TEST_F(DefensiveView, MeasuresReductionHealsAndIgnoresFriendlyFire) {
  std::vector<wcl::WclEvent> rows;
  // These three lie outside the shield's 10000 to 15000 and land in full, so the share that gets
  // through without the shield is 1.0.
  for (std::uint32_t t : {1000u, 2000u, 3000u}) rows.push_back(hit(t, 10, 1000, 1000));  // baseline
  // All five lie inside the window and land at 0.6 of raw. Against the baseline of 1.0 that is a
  // reduction of 40 %.
  for (std::uint32_t t : {10100u, 11000u, 12000u, 13000u, 14000u}) rows.push_back(hit(t, 10, 600, 1000));
  // Wolf is Bert's pet, so this is friendly fire. It falls within the shield's window and is far
  // larger than the boss's 5 * 600 = 3000, so counting it would upset the expected numbers.
  rows.push_back(hit(12500, 3, 100000, 100000));  // the wolf's hit counts nowhere
  auto heal = event(20500, "SPELL_HEAL", 1, 1);  // the potion's own heal, 0.5 s after it
  heal.spell_id = 300;
  // The amount includes the overhealing: 900 with 100 over is expected as 800 healed.
  heal.amount = 900;
  heal.overhealing = 100;
  rows.push_back(heal);
  write_events(rows);
  auto view = compute_defensives_view(video(), catalogue_);
  ASSERT_TRUE(view) << view.error();
  ASSERT_EQ(view->size(), 2u);
  // Uses come in order of time, the shield at 10000 before the potion at 20000.
  const DefensiveUse& shield = (*view)[0];
  EXPECT_EQ(shield.ms, 10000u);
  EXPECT_EQ(shield.player, "Anna");
  // A use on oneself names no caster, and the player's name is cut at the "-".
  EXPECT_EQ(shield.caster, std::nullopt);
  EXPECT_EQ(shield.duration_ms, 5000u);
  ASSERT_TRUE(shield.reduction_pct);
  EXPECT_FLOAT_EQ(*shield.reduction_pct, 40.0f);
  EXPECT_EQ(shield.prevented, 2000);  // 5 hits of 600 at 40 %: 5 * 400
  const DefensiveUse& potion = (*view)[1];
  EXPECT_EQ(potion.category, "potion");
  // The potion has no aura ids, so its window is only the moment of the cast.
  EXPECT_EQ(potion.duration_ms, 0u);
  EXPECT_EQ(potion.healed, 800);
  EXPECT_EQ(potion.overhealed, 100);
  EXPECT_EQ(potion.reduction_pct, std::nullopt);
}

// Replaces the document from SetUp with one that has no fights and writes no events, so the
// expected text must come from the check of the document.
TEST_F(DefensiveView, FailsWithoutAFightBeforeReadingTheTable) {
  write_meta(R"({"actors": [], "spell_names": {}, "casts": [], "auras": [], "fights": []})");
  auto view = compute_defensives_view(video(), catalogue_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "Paket ohne Kampf");
}

// ---- death detail --------------------------------------------------------------

class DeathDetailTest : public PackageTest {
 protected:
  void SetUp() override {
    write_video();
    write_meta(kDoc);
  }
  // A failure of the build is reported here and then returned as nullopt. Tests that expect
  // nullopt therefore still fail on an error and pass only when there really was no death.
  std::optional<DeathDetail> detail(std::string player, std::int64_t near) {
    auto got = build_death_detail(video(), player, near, {def("Potion", "potion", 300, {300}, {})}, {});
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::nullopt;
  }
};

// The dying actor is the destination of the row; the source is 0.
wcl::WclEvent died(std::uint32_t t, std::uint32_t who) { return event(t, "UNIT_DIED", 0, who); }

// A hit by the boss on Anna. Without hp the row leaves the current health unset, and hp may be
// above max, which the recap test uses.
wcl::WclEvent damage(std::uint32_t t, std::optional<std::int64_t> hp, std::int64_t max = 1000) {
  auto e = event(t, "SPELL_DAMAGE", 10, 1);
  e.spell_id = 5;
  e.amount = 100;
  if (hp) e.current_hp = *hp;
  e.max_hp = max;
  return e;
}

// The deaths are at 97000, 103000 and 110000, all Anna's, so Bert finds none. Near 100000 the
// first two are both 3000 ms away. The lookup ignores upper and lower case, and 175000 - 110000 =
// 65000 is just within reach.
TEST_F(DeathDetailTest, ChoosesTheNearestDeathOfTheNamedPlayer) {
  auto angel = event(103000, "SPELL_AURA_APPLIED", 1, 1);
  angel.spell_id = 27827;
  write_events({died(97000, 1), angel, died(110000, 1)});
  struct Case {
    std::string player;
    std::int64_t near;
    std::optional<std::int64_t> death;
  };
  const std::vector<Case> cases = {
      {"anna", 100000, 97000},   // equal distance: the earlier
      {"ANNA", 102000, 103000},  // the angel's aura counts as a death
      {"Anna-Realm", 100000, std::nullopt},  // compared with the name before the "-"
      {"anna", 175000, 110000},        // 65 s before near is the window's edge
      {"anna", 175001, std::nullopt},
      {"anna", 105000, 103000},
      {"bert", 100000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.player + " " + std::to_string(c.near));
    auto d = detail(c.player, c.near);
    EXPECT_EQ(d ? std::optional<std::int64_t>(d->death_ms) : std::nullopt, c.death);
  }
}

// The window opens 800 ms before the last full health: 40000 gives 39200. When that would leave
// less than 2 s before the death it opens at 98000 instead of 98200. Full health more than 60 s
// back is not used, and the window is then the last 60 s.
TEST_F(DeathDetailTest, RecapWindowStartsAtTheLastFullHealth) {
  struct Case {
    const char* name;
    std::uint32_t full_at;
    std::optional<std::int64_t> full_ms;
    std::int64_t start_ms;
  };
  const std::vector<Case> cases = {
      {"60 s before", 40000, 40000, 39200},
      {"1 s before", 99000, 99000, 98000},
      {"60.001 s before", 39999, std::nullopt, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Health of 1200 against a maximum of 1000 counts as full, yet max_hp must stay 1000. The
    // later hit at 300 must not move the start.
    write_events({damage(c.full_at, 1200), damage(99500, 300), died(100000, 1)});
    auto d = detail("anna", 100000);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->full_ms, c.full_ms);
    EXPECT_EQ(d->start_ms, c.start_ms);
    EXPECT_EQ(d->max_hp, 1000);
  }
}

// The hit at 97000 leaves Anna at full health, so the window opens before the first row and leaves
// out none of them. Only a missing rule can remove or change a row here.
TEST_F(DeathDetailTest, RecapRowsTagHealsAndMarkTheKillingBlow) {
  auto pet_heal = event(98000, "SPELL_HEAL", 3, 1);  // the wolf's heal shows Bert
  pet_heal.spell_id = 7;
  pet_heal.amount = 50;
  auto potion = event(98500, "SPELL_HEAL", 1, 1);
  potion.spell_id = 300;
  // Anna heals herself with a spell outside the catalogue, so the heal gets no tag, although she
  // has a healer's spec herself.
  auto self = event(98600, "SPELL_HEAL", 1, 1);
  self.spell_id = 8;
  // Bert is a healer, but a periodic tick gets no tag; his direct heal at 99000 does.
  auto hot = event(98700, "SPELL_PERIODIC_HEAL", 2, 1);
  hot.spell_id = 9;
  auto own_cast = event(98800, "SPELL_CAST_SUCCESS", 1, 0);
  own_cast.spell_id = 300;
  // The wolf's cast must give no row, while its heal at 98000 does, under its owner's name.
  auto pet_cast = event(98900, "SPELL_CAST_SUCCESS", 3, 0);
  auto healer = event(99000, "SPELL_HEAL", 2, 1);
  healer.spell_id = 10;
  write_events({damage(97000, 1000), pet_heal, potion, self, hot, own_cast, pet_cast, healer,
                damage(99500, 100), died(100000, 1)});
  auto d = detail("anna", 100000);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->player, "Anna");
  EXPECT_EQ(d->class_name, "Priest");
  EXPECT_EQ(d->spec, "Holy");
  std::vector<std::tuple<std::int64_t, std::string, std::string, std::optional<std::string>, bool,
                         bool>>
      got;
  // Of the two hits only the last one before the death, at 99500, is marked as killing. Of the
  // catalogue's spell 300, the heal is tagged and the cast is flagged as defensive.
  for (const auto& e : d->events) got.emplace_back(e.ms, e.kind, e.source, e.heal_tag, e.killing, e.defensive);
  using T = decltype(got)::value_type;
  EXPECT_EQ(got, (std::vector<T>{
                     {97000, "dmg", "Boss", std::nullopt, false, false},
                     {98000, "heal", "Bert", "healer", false, false},
                     {98500, "heal", "Anna", "consumable", false, false},
                     {98600, "heal", "Anna", std::nullopt, false, false},
                     {98700, "heal", "Bert", std::nullopt, false, false},
                     {98800, "cast", "Anna", std::nullopt, false, true},
                     {99000, "heal", "Bert", "healer", false, false},
                     {99500, "dmg", "Boss", std::nullopt, true, false},
                 }));
  EXPECT_EQ(d->events[0].spell, "Smash");
  // Spell 7 has no entry in spell_names, so the row stays with an empty name.
  EXPECT_EQ(d->events[1].spell, "");
}

// The hit at 97500 with full health opens the window at 97500 - 800 = 96700. The debuff on since
// 50000 is cut to that start, and auras never removed run to the death at 100000.
TEST_F(DeathDetailTest, DebuffsAndHealOverTimeAurasBecomeAuraRows) {
  auto apply = [](std::uint32_t t, std::uint32_t spell, std::uint32_t source, const char* type) {
    auto e = event(t, "SPELL_AURA_APPLIED", source, 1);
    e.spell_id = spell;
    e.aura_type = std::string_view(type);
    return e;
  };
  auto remove = [](std::uint32_t t, std::uint32_t spell, std::uint32_t source, const char* type) {
    auto e = event(t, "SPELL_AURA_REMOVED", source, 1);
    e.spell_id = spell;
    e.aura_type = std::string_view(type);
    return e;
  };
  // This tick is what makes aura 21 a heal over time: it has the same spell and source. Aura 23
  // has no such tick and is left out.
  auto tick = event(99000, "SPELL_PERIODIC_HEAL", 3, 1);
  tick.spell_id = 21;
  write_events({apply(50000, 20, 10, "DEBUFF"),            // on since before the window
                apply(60000, 22, 10, "DEBUFF"), remove(61000, 22, 10, "DEBUFF"),  // gone before it
                apply(97000, 21, 3, "BUFF"),               // the wolf's heal-over-time
                apply(97000, 23, 2, "BUFF"),               // a buff that never healed
                damage(97500, 1000), tick, died(100000, 1)});
  auto d = detail("anna", 100000);
  ASSERT_TRUE(d);
  std::vector<std::tuple<std::uint32_t, std::string, bool, std::int64_t, std::int64_t>> got;
  for (const auto& a : d->auras) got.emplace_back(a.spell_id, a.source, a.debuff, a.from_ms, a.to_ms);
  // Sorted so that the comparison does not depend on the order in which the auras are listed.
  std::sort(got.begin(), got.end());
  using T = decltype(got)::value_type;
  EXPECT_EQ(got, (std::vector<T>{{20, "Boss", true, 96700, 100000}, {21, "Bert", false, 97000, 100000}}));
}

// Two different ways to nullopt rather than an error: "nobody" is no actor at all, and Anna is one
// but the only death is Bert's.
TEST_F(DeathDetailTest, NoDeathWithoutThePlayerOrAnEvent) {
  write_events({died(100000, 2)});
  EXPECT_EQ(detail("nobody", 100000), std::nullopt);
  EXPECT_EQ(detail("anna", 100000), std::nullopt);
  EXPECT_TRUE(is_healer_spec(65));
  EXPECT_FALSE(is_healer_spec(66));
}

}  // namespace
}  // namespace dl::analysis
