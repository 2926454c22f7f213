// Optional nested records in JSON text, and the identity's JSON form.
#include <gtest/gtest.h>

#include <string>

#include "records/optional.hpp"

namespace dl::records {
namespace {

TEST(RecordsOptional, NullAbsentOrRecord) {
  auto none = parse_optional_fight_pct_json(" \n null ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto some = parse_optional_fight_pct_json(R"({"overall":4,"stage":5})");
  ASSERT_TRUE(some);
  EXPECT_EQ(**some, (FightPct{4, 5}));
  auto deaths = parse_optional_death_list_json("[]");
  ASSERT_TRUE(deaths && *deaths);
  EXPECT_TRUE((*deaths)->empty());
  auto no_deaths = parse_optional_death_list_json("null");
  ASSERT_TRUE(no_deaths);
  EXPECT_FALSE(*no_deaths);

  EXPECT_EQ(parse_optional_recording_permissions_json("nul").error().text(),
            "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(parse_optional_plan_json(R"({"name":"p","storage_gb":1})").error().text(),
            "missing field `slug` at line 1 column 27");
  EXPECT_EQ(parse_optional_combatant_stats_json("[1,2,3,4,5,6,7,8,9,10,11]").error().text(),
            "invalid length 11, expected struct CombatantStats with 12 elements at line 1 "
            "column 25");
  EXPECT_EQ(parse_optional_engine_release_json("5").error().text(),
            "invalid type: integer `5`, expected struct EngineRelease at line 1 column 1");
}

TEST(RecordsOptional, IdentityForm) {
  std::string out;
  write_identity_json(out, std::nullopt);
  out += '|';
  config::Identity id;
  id.name = "Ana";
  id.guid = "Player-1-0A";
  write_identity_json(out, id);
  out += '|';
  id.realm = "Blackhand";
  write_identity_json(out, id);
  EXPECT_EQ(out, R"(null|{"name":"Ana","realm":null,"guid":"Player-1-0A"}|)"
                 R"({"name":"Ana","realm":"Blackhand","guid":"Player-1-0A"})");
}

TEST(RecordsOptional, AccountParts) {
  auto none = parse_optional_entitlement_json(" null ");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
  auto limit = parse_optional_guild_limit_json(R"({"owned":1,"max":3})");
  ASSERT_TRUE(limit) << limit.error().text();
  EXPECT_EQ(**limit, (GuildLimit{1, 3}));
  auto as_array = parse_optional_entitlement_json(R"(["trial",null,4])");
  ASSERT_TRUE(as_array) << as_array.error().text();
  EXPECT_EQ((*as_array)->days_left, 4);
  EXPECT_FALSE(parse_optional_guild_limit_json(R"({"owned":"1","max":3})"));
}

}  // namespace
}  // namespace dl::records
