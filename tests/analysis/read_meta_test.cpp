// Queries that read only the side-table document: the script death limit and
// the players; the document reader's failures and aura-type completion.
#include <gtest/gtest.h>

#include "analysis/fixture.hpp"
#include "analysis/read.hpp"

namespace dl::analysis {
namespace {

using testing::PackageTest;

class MetaQueries : public PackageTest {};

constexpr const char* kDeathsDoc = R"({
  "meta": {},
  "actors": [
    {"actor_id": 1, "name": "Anna-Realm", "unit_type": "player", "class": "Mage", "spec": "Frost", "ilvl": 620},
    {"actor_id": 2, "name": "Bert", "unit_type": "player", "class": "Priest"},
    {"actor_id": 3, "name": "Wolf", "unit_type": "pet", "owner_actor_id": 1},
    {"actor_id": 4, "name": "Boss", "unit_type": "creature", "npc_id": 900},
    {"actor_id": 5, "name": "Cara", "unit_type": "Player"}
  ],
  "deaths": [
    {"t_ms": 9000, "victim_id": 2},
    {"t_ms": 4000, "victim_id": 3},
    {"t_ms": 5000, "victim_id": 1},
    {"t_ms": 1000, "victim_id": 4},
    {"t_ms": 5000, "victim_id": 2},
    {"t_ms": 2000, "victim_id": 5},
    {"t_ms": 8000, "victim_id": 77}
  ]
})";

TEST_F(MetaQueries, NthPlayerDeathCountsOnlyPlayersInTimeOrder) {
  write_meta(kDeathsDoc);
  // Player deaths: 9000 (Bert), 5000 (Anna), 5000 (Bert) -> sorted 5000, 5000, 9000.
  const std::pair<std::uint32_t, std::optional<std::uint32_t>> cases[] = {
      {0, std::nullopt}, {1, 5000}, {2, 5000}, {3, 9000}, {4, std::nullopt}};
  for (const auto& [n, expected] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(nth_player_death_ms(video(), n), expected);
    EXPECT_EQ(script_pull_records(video(), n), expected);
  }
}

TEST_F(MetaQueries, NthPlayerDeathIsAbsentWithoutAReadableDocument) {
  EXPECT_EQ(nth_player_death_ms(video(), 1), std::nullopt);
  write_meta("{\"actors\": [");
  EXPECT_EQ(nth_player_death_ms(video(), 1), std::nullopt);
  write_meta(R"({"actors": [{"actor_id": 1, "name": "A", "unit_type": "pet"}],
                 "deaths": [{"t_ms": 5, "victim_id": 1}]})");
  EXPECT_EQ(nth_player_death_ms(video(), 1), std::nullopt);
}

TEST_F(MetaQueries, PlayersInDocumentOrderWithShortNames) {
  write_meta(kDeathsDoc);
  auto players = query_players(video());
  ASSERT_TRUE(players) << players.error();
  const std::vector<records::PlayerRow> expected = {
      {"Anna", "Mage", "Frost", 620},
      {"Bert", "Priest", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(*players, expected);
  EXPECT_EQ(read_analysis_players(video()).value(), expected);
}

TEST_F(MetaQueries, DocumentFailuresNameTheMetaPath) {
  const std::string prefix = meta_path().string() + ": ";
  auto missing = query_players(video());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), prefix + "No such file or directory (os error 2)");

  write_meta("{\"actors\": []} trailing");
  auto trailing = read_analysis_meta(video());
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().rfind(prefix, 0), 0u) << trailing.error();
  EXPECT_NE(trailing.error(), prefix);

  write_meta("{\"actors\": [], \"name\": \"\xff\"}");
  auto not_utf8 = read_analysis_meta(video());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), prefix + "stream did not contain valid UTF-8");

  write_meta(R"({"actors": [], "unknown": {"deep": [1, 2]}, "deaths": "ignored"})");
  EXPECT_TRUE(read_analysis_meta(video()));
}

TEST_F(MetaQueries, AuraTypesAreCompletedFromTheSpellThenTheTarget) {
  write_meta(R"({"actors": [{"actor_id": 1, "name": "A", "unit_type": "player"},
                             {"actor_id": 2, "name": "B", "unit_type": "creature"}],
                 "auras": [
                   {"spell_id": 10, "target_id": 2, "start_ms": 0, "end_ms": 1, "max_stacks": 0},
                   {"spell_id": 11, "target_id": 1, "start_ms": 0, "end_ms": 1, "max_stacks": 0},
                   {"spell_id": 12, "target_id": 2, "start_ms": 0, "end_ms": 1, "max_stacks": 0},
                   {"spell_id": 13, "target_id": 99, "start_ms": 0, "end_ms": 1, "max_stacks": 0},
                   {"aura_type": "BUFF", "spell_id": 10, "target_id": 2, "start_ms": 0, "end_ms": 1, "max_stacks": 0}
                 ]})");
  auto meta = read_analysis_meta(video());
  ASSERT_TRUE(meta) << meta.error();
  std::vector<std::string> types;
  for (const auto& aura : meta->auras) types.push_back(aura.aura_type.value_or("?"));
  EXPECT_EQ(types, (std::vector<std::string>{"BUFF", "BUFF", "DEBUFF", "DEBUFF", "BUFF"}));
  auto raw = read_meta_file(video());
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->auras[0].aura_type.has_value());
}

}  // namespace
}  // namespace dl::analysis
