// The meter events query: one golden table of events with every kind of row
// and the rules that drop rows, the missing-column failures and the memo.
#include <gtest/gtest.h>

#include "analysis/fixture.hpp"
#include "analysis/package.hpp"
#include "analysis/queries.hpp"

namespace dl::analysis {
namespace {

namespace fs = std::filesystem;
using testing::event;
using testing::PackageTest;

constexpr const char* kActors = R"({"meta": {}, "actors": [
  {"actor_id": 1, "name": "Anna-Realm", "unit_type": "player"},
  {"actor_id": 2, "name": "Bert", "unit_type": "player"},
  {"actor_id": 3, "name": "Wolf", "unit_type": "pet", "owner_actor_id": 1},
  {"actor_id": 10, "name": "Boss", "unit_type": "creature", "npc_id": 900},
  {"actor_id": 11, "name": "Add", "unit_type": "creature"}
]})";
constexpr std::uint32_t kUnknown = 99;

DamageEvent row(std::string kind, std::string source, std::uint32_t target, std::uint32_t spell,
                std::int64_t amount) {
  DamageEvent e;
  e.t = 1;
  e.ms = 1999;
  e.source = std::move(source);
  e.target = target;
  e.spell_id = spell;
  e.kind = std::move(kind);
  e.amount = amount;
  return e;
}

class Meter : public PackageTest {
 protected:
  wcl::WclEvent ev(std::string_view type, std::uint32_t src, std::uint32_t dst,
                   std::optional<std::uint32_t> spell = std::nullopt) {
    wcl::WclEvent e = event(1999, type, src, dst);
    if (spell) e.spell_id = *spell;
    return e;
  }
};

TEST_F(Meter, EveryKindOfRowInTableOrder) {
  std::vector<wcl::WclEvent> rows;
  std::vector<DamageEvent> want;
  {  // A shield on a player hit by the boss: absorbed part, then the shield's heal.
    auto e = ev("SPELL_ABSORBED", 10, 1, 1234);
    e.absorbed = 5000;
    e.absorb_caster_id = 2;
    e.shield_spell_id = 17;
    rows.push_back(e);
    want.push_back(row("taken_absorb", "Anna", 900, 1234, 5000));
    DamageEvent heal = row("heal", "Bert", 0, 17, 5000);
    heal.shield = true;
    want.push_back(heal);
    e.absorbed = std::nullopt;  // nothing absorbed: no row
    rows.push_back(e);
  }
  {  // The pet's swing is the owner's, with the pet named.
    auto e = ev("SWING_DAMAGE", 3, 10);
    e.amount = 1200;
    e.overkill = 5;
    e.absorbed = 40;
    e.critical = true;
    rows.push_back(e);
    DamageEvent d = row("dmg", "Anna", 900, 0, 1200);
    d.over = 5;
    d.absorbed = 40;
    d.crit = true;
    d.pet = true;
    d.pet_name = "Wolf";
    want.push_back(d);
  }
  {  // A boss hit of 0 is still damage taken; a player's hit of 0 is no row.
    auto taken = ev("SPELL_DAMAGE", 10, 1, 5);
    taken.amount = 0;
    taken.raw_amount = 300;
    rows.push_back(taken);
    DamageEvent t = row("taken", "Anna", 900, 5, 0);
    t.raw = 300;
    want.push_back(t);
    auto zero = ev("SPELL_DAMAGE", 1, 10, 5);
    zero.amount = 0;
    rows.push_back(zero);
  }
  {  // Between players: nothing, except the health redistribution spell.
    auto hit = ev("SPELL_DAMAGE", 1, 2, 8);
    hit.amount = 500;
    rows.push_back(hit);
    hit.spell_id = 98021;
    rows.push_back(hit);
    want.push_back(row("heal", "Anna", 0, 98021, -500));
  }
  {  // Heals: all overhealing drops, a partial heal counts, a cheat-death heal drops.
    auto h = ev("SPELL_HEAL", 2, 1, 2061);
    h.amount = 3000;
    h.overhealing = 3000;
    rows.push_back(h);
    h.overhealing = 1000;
    rows.push_back(h);
    DamageEvent heal = row("heal", "Bert", 0, 2061, 2000);
    heal.over = 1000;
    want.push_back(heal);
    h.spell_id = 31850;
    rows.push_back(h);
  }
  {  // Misses both ways; a whole absorb on a player is damage taken of 0.
    auto dodge = ev("SPELL_MISSED", 1, 10, 6);
    dodge.miss_type = std::string_view("DODGE");
    rows.push_back(dodge);
    DamageEvent m = row("miss", "Anna", 900, 6, 1);
    m.miss = "DODGE";
    want.push_back(m);
    auto parry = ev("SWING_MISSED", 10, 1);
    parry.miss_type = std::string_view("PARRY");
    rows.push_back(parry);
    DamageEvent mt = row("miss_taken", "Anna", 900, 0, 1);
    mt.miss = "PARRY";
    want.push_back(mt);
    auto absorbed = ev("SPELL_MISSED", 10, 1, 7);
    absorbed.miss_type = std::string_view("ABSORB");
    absorbed.raw_amount = 800;
    rows.push_back(absorbed);
    DamageEvent ta = row("taken", "Anna", 900, 7, 0);
    ta.raw = 800;
    want.push_back(ta);
    auto on_boss = ev("SPELL_MISSED", 1, 10, 7);
    on_boss.miss_type = std::string_view("ABSORB");
    rows.push_back(on_boss);
  }
  {  // Attackers unknown to the document, and known without an npc id.
    auto e = ev("SPELL_DAMAGE", kUnknown, 1, 9);
    e.amount = 10;
    rows.push_back(e);
    want.push_back(row("taken", "Anna", 0xFFFFFFFFu, 9, 10));
    e.source_actor_id = 11;
    rows.push_back(e);
    want.push_back(row("taken", "Anna", 0, 9, 10));
  }
  {  // A split hit counts for the source's player, then for the player hit.
    auto e = ev("DAMAGE_SPLIT", 3, 2, 11);
    e.amount = 700;
    e.absorbed = 300;
    rows.push_back(e);
    want.push_back(row("taken_split", "Anna", 0, 11, 1000));
    want.push_back(row("taken_split", "Bert", 0, 11, 1000));
  }
  {  // A purge names the removed aura and the unit.
    auto e = ev("SPELL_DISPEL", 1, 10, 19801);
    e.extra_spell_id = 555;
    rows.push_back(e);
    DamageEvent d = row("dispel", "Anna", 555, 19801, 1);
    d.victim = "Boss";
    want.push_back(d);
  }
  {  // Enemy casts at a player, at an unknown unit, at another creature.
    rows.push_back(ev("SPELL_CAST_SUCCESS", 10, 1, 40));
    want.push_back(row("enemy_cast", "Anna", 900, 40, 1));
    rows.push_back(ev("SPELL_CAST_SUCCESS", 10, kUnknown, 41));
    want.push_back(row("enemy_cast", "", 900, 41, 1));
    rows.push_back(ev("SPELL_CAST_SUCCESS", 10, 11, 42));
    rows.push_back(ev("SPELL_CAST_SUCCESS", 1, 10, 43));  // a player's own cast: none
  }
  {  // Resource gains.
    auto e = ev("SPELL_ENERGIZE", 2, 2, 12);
    e.amount = 50;
    e.over_energize = 5;
    rows.push_back(e);
    DamageEvent r = row("resource", "Bert", 0, 12, 50);
    r.over = 5;
    want.push_back(r);
    e.amount = 0;
    rows.push_back(e);
  }
  write_meta(kActors);
  write_events(rows);
  auto got = query_meter_events(video());
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i], want[i]);
  }
}

TEST_F(Meter, MissingColumnsAndDocumentFail) {
  write_meta(kActors);
  using testing::column_of;
  const auto u32 = [](std::uint32_t v) {
    return column_of<std::uint32_t>(columnar::Type::UInt32, {v});
  };
  const auto text = column_of<std::string>(columnar::Type::Utf8, {std::string("SPELL_DAMAGE")});
  const struct {
    const char* name;
    std::vector<std::pair<std::string, columnar::Array>> columns;
    std::string message;
  } cases[] = {
      {"no dest",
       {{"t_ms", u32(1)}, {"source_actor_id", u32(1)}, {"event_type", text}},
       kMissingColumnsText},
      {"t_ms as int64",
       {{"t_ms", column_of<std::int64_t>(columnar::Type::Int64, {1})},
        {"source_actor_id", u32(1)},
        {"dest_actor_id", u32(2)},
        {"event_type", text}},
       kMissingColumnsText},
      {"no event_type",
       {{"t_ms", u32(1)}, {"source_actor_id", u32(1)}, {"dest_actor_id", u32(2)}},
       kMissingEventTypeText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_columns(c.columns);
    auto got = query_meter_events(video());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.message);
  }
  fs::remove(meta_path());
  auto no_meta = query_meter_events(video());
  ASSERT_FALSE(no_meta);
  EXPECT_EQ(no_meta.error(), meta_path().string() + ": No such file or directory (os error 2)");
}

TEST_F(Meter, MemoAnswersRepeatsUntilThePackageIsReplaced) {
  write_meta(kActors);
  auto e = event(1999, "SPELL_DAMAGE", 1, 10);
  e.amount = 7;
  write_events({e});
  auto first = get_meter_events_rows(video());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  fs::remove(events_path());
  auto again = get_meter_events_rows(video());  // from the memo, without the file
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  forget_cached_analysis(video().string());
  EXPECT_FALSE(get_meter_events_rows(video()));
  write_events({e, e});
  auto fresh = get_meter_events_rows(video());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 2u);
  forget_cached_analysis(video());
}

// The shared form hands out the memo's one list: a repeat copies nothing, and
// a replaced package gives a new list while the old one stays intact for its holder.
TEST_F(Meter, SharedRowsAreTheMemosListUntilThePackageIsReplaced) {
  write_meta(kActors);
  auto e = event(1999, "SPELL_DAMAGE", 1, 10);
  e.amount = 7;
  write_events({e});
  auto first = get_meter_events_shared(video());
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)->size(), 1u);
  auto again = get_meter_events_shared(video());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  auto copied = get_meter_events_rows(video());
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, **first);
  forget_cached_analysis(video().string());
  write_events({e, e});
  auto fresh = get_meter_events_shared(video());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_EQ((*fresh)->size(), 2u);
  EXPECT_EQ((*first)->size(), 1u);
  forget_cached_analysis(video());
}

}  // namespace
}  // namespace dl::analysis
