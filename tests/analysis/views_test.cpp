// The replay views on small packages that show their rules: cast bars and
// their outcomes, position sampling, shields, power, markers and the JSON
// forms of a track.
#include <gtest/gtest.h>

#include "analysis/fixture.hpp"
#include "analysis/positions.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace dl::analysis {
namespace {

using testing::event;
using testing::PackageTest;

constexpr const char* kActors = R"({"meta": {},
  "actors": [
    {"actor_id": 1, "name": "Anna-Realm", "unit_type": "player", "class": "Mage", "spec_id": 63},
    {"actor_id": 2, "name": "Imp", "unit_type": "pet", "owner_actor_id": 1},
    {"actor_id": 3, "name": "Totem", "unit_type": "creature", "owner_actor_id": 1},
    {"actor_id": 10, "name": "Boss", "unit_type": "creature", "npc_id": 900},
    {"actor_id": 11, "name": "Add", "unit_type": "creature", "npc_id": 901, "owner_actor_id": 10}
  ],
  "spell_names": {"500": "Fireball", "600": "Drain"},
  "casts": [], "auras": [], "fights": [{"start_ms": 0, "end_ms": 100000}]
})";

class Views : public PackageTest {
 protected:
  void SetUp() override {
    write_video();
    write_meta(kActors);
  }
};

wcl::WclEvent cast(std::uint32_t t, std::string_view type, std::uint32_t actor, std::uint32_t spell) {
  auto e = event(t, type, actor, 1);
  e.spell_id = spell;
  return e;
}

TEST_F(Views, CastBarsFollowEachCastToItsOutcome) {
  struct Case {
    const char* name;
    std::vector<wcl::WclEvent> rows;
    std::vector<CastBar> bars;
  };
  auto interrupt = event(2000, "SPELL_INTERRUPT", 1, 10);
  interrupt.spell_id = 2139;
  interrupt.extra_spell_id = 500;
  const std::vector<Case> cases = {
      {"completed", {cast(1000, "SPELL_CAST_START", 10, 500), cast(2500, "SPELL_CAST_SUCCESS", 10, 500)},
       {{10, 500, "Fireball", 1000, 2500, "success"}}},
      {"capped at 15 s", {cast(1000, "SPELL_CAST_START", 10, 500), cast(30000, "SPELL_CAST_SUCCESS", 10, 500)},
       {{10, 500, "Fireball", 1000, 16000, "success"}}},
      {"superseded start",
       {cast(1000, "SPELL_CAST_START", 10, 500), cast(4000, "SPELL_CAST_START", 10, 500),
        cast(5000, "SPELL_CAST_SUCCESS", 10, 500)},
       {{10, 500, "Fireball", 1000, 4000, "unknown"}, {10, 500, "Fireball", 4000, 5000, "success"}}},
      {"never resolved", {cast(1000, "SPELL_CAST_START", 10, 500)},
       {{10, 500, "Fireball", 1000, 16000, "unknown"}}},
      {"interrupt names the caster and its spell",
       {cast(1000, "SPELL_CAST_START", 10, 500), interrupt},
       {{10, 500, "Fireball", 1000, 2000, "interrupted"}}},
      {"failed", {cast(1000, "SPELL_CAST_START", 11, 7), cast(1200, "SPELL_CAST_FAILED", 11, 7)},
       {{11, 7, "", 1000, 1200, "failed"}}},
      {"failure and interrupt without a start add nothing",
       {cast(1000, "SPELL_CAST_FAILED", 10, 500), interrupt}, {}},
      {"channel", {cast(1000, "SPELL_CAST_SUCCESS", 10, 600), cast(1500, "SPELL_AURA_APPLIED", 10, 600),
                   cast(9000, "SPELL_AURA_REMOVED", 10, 600)},
       {{10, 600, "Drain", 1000, 9000, "channel"}}},
      {"aura too late for a channel",
       {cast(1000, "SPELL_CAST_SUCCESS", 10, 600), cast(1501, "SPELL_AURA_APPLIED", 10, 600),
        cast(9000, "SPELL_AURA_REMOVED", 10, 600)},
       {{10, 600, "Drain", 1000, 1000, "instant"}}},
      {"channel on two targets ends at the second removal",
       {cast(1000, "SPELL_CAST_SUCCESS", 10, 600), cast(1100, "SPELL_AURA_APPLIED", 10, 600),
        cast(1200, "SPELL_AURA_APPLIED", 10, 600), cast(3000, "SPELL_AURA_REMOVED", 10, 600),
        cast(4000, "SPELL_AURA_REMOVED", 10, 600)},
       {{10, 600, "Drain", 1000, 4000, "channel"}}},
      {"channel never removed, and one removed after 70 s",
       {cast(1000, "SPELL_CAST_SUCCESS", 10, 600), cast(1000, "SPELL_AURA_APPLIED", 10, 600),
        cast(2000, "SPELL_CAST_SUCCESS", 11, 600), cast(2000, "SPELL_AURA_APPLIED", 11, 600),
        cast(72000, "SPELL_AURA_REMOVED", 11, 600)},
       {{10, 600, "Drain", 1000, 61000, "channel"}, {11, 600, "Drain", 2000, 62000, "channel"}}},
      {"success handled before the aura of the same millisecond",
       {cast(1000, "SPELL_AURA_APPLIED", 10, 600), cast(1000, "SPELL_CAST_SUCCESS", 10, 600),
        cast(5000, "SPELL_AURA_REMOVED", 10, 600)},
       {{10, 600, "Drain", 1000, 5000, "channel"}}},
      {"players, their pets and guardians get no bars",
       {cast(1000, "SPELL_CAST_START", 1, 500), cast(1000, "SPELL_CAST_START", 2, 500),
        cast(1000, "SPELL_CAST_START", 3, 500)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_events(c.rows);
    auto bars = build_cast_tracks(video());
    ASSERT_TRUE(bars) << bars.error();
    EXPECT_EQ(*bars, c.bars);
  }
}

TEST_F(Views, CastBarsNeedTheSpellColumnButNotTheInterruptedSpell) {
  write_columns({{"t_ms", testing::column_of<std::uint32_t>(columnar::Type::UInt32, {1000, 2000})},
                 {"event_type", testing::column_of<std::string>(
                                    columnar::Type::Utf8, {"SPELL_CAST_START", "SPELL_INTERRUPT"})},
                 {"source_actor_id", testing::column_of<std::uint32_t>(columnar::Type::UInt32, {10, 1})},
                 {"dest_actor_id", testing::column_of<std::uint32_t>(columnar::Type::UInt32, {0, 10})},
                 {"spell_id", testing::column_of<std::uint32_t>(columnar::Type::UInt32,
                                                                {std::nullopt, 2139})}});
  auto bars = build_cast_tracks(video());
  ASSERT_TRUE(bars) << bars.error();
  // Without extra_spell_id the interrupt matches the pending cast of spell 0.
  EXPECT_EQ(*bars, (std::vector<CastBar>{{10, 0, "", 1000, 2000, "interrupted"}}));

  write_columns({{"t_ms", testing::column_of<std::uint32_t>(columnar::Type::UInt32, {1000})},
                 {"event_type", testing::column_of<std::string>(columnar::Type::Utf8, {"SPELL_CAST_START"})},
                 {"source_actor_id", testing::column_of<std::uint32_t>(columnar::Type::UInt32, {10})},
                 {"dest_actor_id", testing::column_of<std::uint32_t>(columnar::Type::UInt32, {0})}});
  auto failed = build_cast_tracks(video());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Parquet ohne die erwarteten Spalten");
}

TEST_F(Views, CastBarsOfAPullWithoutNonPlayers) {
  write_meta(R"({"actors": [{"actor_id": 1, "name": "A", "unit_type": "player"}],
                 "spell_names": {}, "casts": [], "auras": [], "fights": []})");
  write_events({cast(1000, "SPELL_CAST_START", 10, 500)});
  auto bars = build_cast_tracks(video());
  ASSERT_TRUE(bars) << bars.error();
  EXPECT_TRUE(bars->empty());
}

wcl::WclEvent at(std::uint32_t t, std::uint32_t actor, std::optional<std::int64_t> hp = 100,
                 std::optional<std::int64_t> max = 100) {
  auto e = event(t, "SPELL_DAMAGE", 10, actor);
  e.adv_actor_id = actor;
  e.pos_x = float(t);
  e.pos_y = 2.5f;
  if (hp) e.current_hp = *hp;
  if (max) e.max_hp = *max;
  return e;
}

const ActorTrack* track_of(const std::vector<ActorTrack>& tracks, std::uint32_t actor) {
  for (const auto& t : tracks) {
    if (t.actor == actor) return &t;
  }
  return nullptr;
}

TEST_F(Views, PositionSamplesAreThinnedButADropToZeroIsKept) {
  struct Case {
    const char* name;
    std::vector<wcl::WclEvent> rows;
    std::vector<std::uint32_t> t;
    std::vector<std::optional<std::uint8_t>> hp;
  };
  const std::vector<Case> cases = {
      {"one per 100 ms", {at(0, 1), at(50, 1), at(99, 1), at(100, 1), at(250, 1)}, {0, 100, 250},
       {100, 100, 100}},
      {"drop to zero", {at(0, 1, 40), at(30, 1, 0), at(60, 1, 0), at(130, 1, 0)}, {0, 30, 130},
       {40, 0, 0}},
      {"health clamped or absent",
       {at(0, 1, 150, 100), at(100, 1, -5, 100), at(200, 1, 50, 0), at(300, 1, 50, std::nullopt),
        at(400, 1, std::nullopt, 100)},
       {0, 100, 200, 300, 400},
       {100, 0, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_events(c.rows);
    auto tracks = build_position_tracks(video());
    ASSERT_TRUE(tracks) << tracks.error();
    const ActorTrack* anna = track_of(*tracks, 1);
    ASSERT_NE(anna, nullptr);
    EXPECT_EQ(anna->t, c.t);
    EXPECT_EQ(anna->hp, c.hp);
    EXPECT_EQ(anna->x.size(), c.t.size());
    EXPECT_EQ(anna->facing.size(), c.t.size());
    EXPECT_EQ(anna->map.size(), c.t.size());
  }
}

TEST_F(Views, TracksCoverPlayersAndNonPlayersButNotPetsOrPlayerGuardians) {
  auto big = at(50, 1, 10, 500);  // dropped sample, its max health still counts
  write_events({at(0, 1), big, at(0, 2), at(0, 3), at(0, 11)});
  auto tracks = build_position_tracks(video());
  ASSERT_TRUE(tracks) << tracks.error();
  ASSERT_EQ(tracks->size(), 2u);
  EXPECT_EQ((*tracks)[0].actor, 1u);
  EXPECT_EQ((*tracks)[0].kind, "player");
  EXPECT_EQ((*tracks)[0].max_hp, 500);
  EXPECT_EQ((*tracks)[0].class_name, "Mage");
  EXPECT_EQ((*tracks)[1].actor, 11u);
  EXPECT_EQ((*tracks)[1].kind, "npc");
  EXPECT_EQ((*tracks)[1].npc_id, 901u);
}

TEST_F(Views, ShieldsOnABossAreSummedPerMillisecond) {
  auto aura = [](std::uint32_t t, std::string_view type, std::uint32_t spell, std::int64_t amount) {
    auto e = event(t, type, 1, 10);
    e.spell_id = spell;
    e.amount = amount;
    return e;
  };
  auto absorbed = event(6000, "SPELL_ABSORBED", 1, 10);
  absorbed.shield_spell_id = 77;
  absorbed.amount = 300;
  auto huge = absorbed;
  huge.t_ms = 7000;
  huge.amount = 5000;
  write_events({at(0, 10), aura(5000, "SPELL_AURA_APPLIED", 77, 1000), absorbed,
                aura(6500, "SPELL_AURA_APPLIED", 78, 100), aura(6500, "SPELL_AURA_REFRESH", 78, 800),
                huge, aura(8000, "SPELL_AURA_REMOVED", 77, 0), aura(8000, "SPELL_AURA_REMOVED", 78, 0)});
  auto tracks = build_position_tracks(video());
  ASSERT_TRUE(tracks) << tracks.error();
  const ActorTrack* boss = track_of(*tracks, 10);
  ASSERT_NE(boss, nullptr);
  EXPECT_EQ(boss->shield, (std::vector<records::ShieldSample>{{5000, 1000, 1000},
                                                             {6000, 700, 1000},
                                                             {6500, 1500, 1800},
                                                             {7000, 800, 1800},
                                                             {8000, 0, 0}}));
}

TEST_F(Views, PowerTakesTheMostSampledTypeAndCarriesItsValue) {
  auto powered = [](std::uint32_t t, std::optional<std::int32_t> type, std::int64_t current) {
    auto e = at(t, 1);
    if (type) {
      e.adv_power_type = *type;
      e.adv_power_current = current;
    }
    return e;
  };
  struct Case {
    const char* name;
    std::vector<wcl::WclEvent> rows;
    std::optional<std::int32_t> type;
    std::vector<std::optional<std::int64_t>> abs;
    std::vector<std::optional<std::uint8_t>> pct;
  };
  const std::vector<Case> cases = {
      {"more samples win", {powered(0, 3, 50), powered(100, 0, 200), powered(200, 0, 100),
                            powered(300, std::nullopt, 0)},
       0, {std::nullopt, 200, 100, 100}, {std::nullopt, 100, 50, 50}},
      {"equal counts take the smaller type", {powered(0, 3, 50), powered(100, 0, 10)}, 0,
       {std::nullopt, 10}, {std::nullopt, 100}},
      {"ignored types give no power", {powered(0, 4, 5), powered(100, 4, 5)}, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_events(c.rows);
    auto tracks = build_position_tracks(video());
    ASSERT_TRUE(tracks) << tracks.error();
    ASSERT_EQ(tracks->size(), 1u);
    EXPECT_EQ((*tracks)[0].power_type, c.type);
    EXPECT_EQ((*tracks)[0].power_abs, c.abs);
    EXPECT_EQ((*tracks)[0].power, c.pct);
  }
}

TEST_F(Views, MarkerChangesAndCheatDeathAurasOfPlayers) {
  std::vector<wcl::WclEvent> rows;
  const std::uint8_t marks[] = {0, 0, 8, 8, 0};
  for (int i = 0; i < 5; ++i) {
    auto e = at(std::uint32_t(i * 1000), 1);
    e.dest_marker = marks[i];
    rows.push_back(e);
  }
  auto angel = [](std::uint32_t t, std::string_view type, std::uint32_t spell) {
    auto e = event(t, type, 1, 1);
    e.spell_id = spell;
    return e;
  };
  rows.push_back(angel(10000, "SPELL_AURA_APPLIED", 27827));
  rows.push_back(angel(11000, "SPELL_AURA_APPLIED", 27827));
  rows.push_back(angel(12000, "SPELL_AURA_REMOVED", 27827));
  rows.push_back(angel(13000, "SPELL_AURA_APPLIED", 27827));
  rows.push_back(angel(14000, "SPELL_AURA_APPLIED", 45181));
  write_events(rows);
  auto tracks = build_position_tracks(video());
  ASSERT_TRUE(tracks) << tracks.error();
  ASSERT_EQ(tracks->size(), 1u);
  const ActorTrack& anna = (*tracks)[0];
  EXPECT_EQ(anna.markers, (std::vector<records::TrackMarker>{{2000, 8}, {4000, 0}}));
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(anna.angel, (std::vector<P>{{10000, 4294967295u}, {11000, 12000}, {13000, 4294967295u}}));
  EXPECT_EQ(anna.saves, (std::vector<P>{{14000, 45181}}));
}

TEST_F(Views, PositionColumnsMissingOrOfAnotherType) {
  using columnar::Type;
  auto u32 = [](std::vector<std::optional<std::uint32_t>> v) {
    return testing::column_of<std::uint32_t>(Type::UInt32, v);
  };
  write_columns({{"t_ms", u32({0})}, {"adv_actor_id", u32({1})},
                 {"pos_x", testing::column_of<float>(Type::Float32, {1.0f})}});
  auto missing = build_position_tracks(video());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->empty());

  write_columns({{"t_ms", u32({0})}, {"adv_actor_id", u32({1})},
                 {"pos_x", testing::column_of<std::int64_t>(Type::Int64, {1})},
                 {"pos_y", testing::column_of<float>(Type::Float32, {1.0f})}});
  auto typed = build_position_tracks(video());
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "Parquet mit unerwarteten Positionsspalten");
}

TEST_F(Views, TrackJsonFormsLeaveEmptyListsOut) {
  auto no_facing = at(100, 10);
  auto faced = at(0, 10);
  faced.facing = 1.5f;
  auto player = at(0, 1);
  player.adv_power_type = 0;
  player.adv_power_current = 50;
  write_events({faced, no_facing, player});
  auto tracks = build_position_tracks(video());
  ASSERT_TRUE(tracks) << tracks.error();
  auto text = json::write_text(*tracks);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"([{"actor":1,"name":"Anna-Realm","kind":"player","class":"Mage","specId":63,)"
            R"("npcId":null,"maxHp":100,"t":[0],"x":[0.0],"y":[2.5],"facing":[null],"hp":[100],)"
            R"("map":[0],"markers":[],"power":[100],"powerAbs":[50],"powerType":0},)"
            R"({"actor":10,"name":"Boss","kind":"npc","class":null,"specId":null,"npcId":900,)"
            R"("maxHp":100,"t":[0,100],"x":[0.0,100.0],"y":[2.5,2.5],"facing":[1.5,null],)"
            R"("hp":[100,100],"map":[0,0],"markers":[],"powerType":null}])");
  auto value = json::to_value(*tracks);
  std::string sorted = json::to_text(value);
  EXPECT_EQ(sorted.substr(0, 40), R"([{"actor":1,"class":"Mage","facing":[nul)");
}

}  // namespace
}  // namespace dl::analysis
