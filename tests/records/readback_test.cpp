// Records of a pull read back from parsed values: the key named by an empty
// object, the order members are visited in, defaults and older key names.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/record.hpp"
#include "records/pull.hpp"
#include "records/upload_rules.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

using dl::test::value_error;

template <typename T>
T read_value(const std::string& input) {
  auto r = json::from_value<T>(*json::parse(input));
  EXPECT_TRUE(r) << input << ": " << (r ? "" : r.error().text());
  return r ? *r : T{};
}

TEST(ReadBack, EmptyObjectNamesTheFirstRequiredKey) {
  struct Case {
    const char* record;
    std::function<std::string(const std::string&)> read;
    const char* expected;
  };
  const Case cases[] = {
      {"RecapEntry", value_error<RecapEntry>, "missing field `spell`"},
      {"DefensiveState", value_error<DefensiveState>, "missing field `spell_id`"},
      {"RecordingTech", value_error<RecordingTech>, "missing field `fps`"},
      {"FightPct", value_error<FightPct>, "missing field `overall`"},
      {"TimelineSpan", value_error<TimelineSpan>, "missing field `kind`"},
      {"PvpInfo", value_error<PvpInfo>, "missing field `match_type`"},
      {"RosterMember", value_error<RosterMember>, "missing field `name`"},
      {"GearItem", value_error<GearItem>, "missing field `slot`"},
      {"CombatantStats", value_error<CombatantStats>, "missing field `strength`"},
      {"DeathRecord", value_error<DeathRecord>, "missing field `name`"},
      {"HpSample", value_error<HpSample>, "missing field `t`"},
      {"BossKill", value_error<BossKill>, "missing field `name`"},
      {"InterruptRecord", value_error<InterruptRecord>, "missing field `time`"},
      {"KeystoneInfo", value_error<KeystoneInfo>, "missing field `keystone_level`"},
      {"UploadPermissions", value_error<UploadPermissions>, "missing field `default`"},
      {"UploadRule", value_error<UploadRule>, "missing field `raid`"},
      {"MplusRule", value_error<MplusRule>, "missing field `allowed`"},
      {"CleanupRule", value_error<CleanupRule>, "missing field `enabled`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(c.read("{}"), c.expected);
  }
}

TEST(ReadBack, MembersAreVisitedInKeyOrder) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // "overall" sorts first: the text under "stage" is never looked at.
      {R"({"stage": "x", "overall": 300})", "invalid value: integer `300`, expected u8"},
      {R"({"overall": 5.0, "stage": 1})", "invalid type: floating point `5.0`, expected u8"},
      {R"({"overall": -1, "stage": 1})", "invalid value: integer `-1`, expected u8"},
      {R"({"overall": null, "stage": 1})", "invalid type: null, expected u8"},
      {R"({"overall": 10})", "missing field `stage`"},
      {R"({"Overall": 10, "stage": 20})", "missing field `overall`"},
      {R"({"overall": 10, "stage": 20, "phase": {"any": [1, 2]}})", ""},
      {R"([10])", "invalid length 1, expected struct FightPct with 2 elements"},
      {R"("10")", "invalid type: string \"10\", expected struct FightPct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(value_error<FightPct>(c.input), c.expected);
  }
  EXPECT_EQ(read_value<FightPct>("[10, 20]"), (FightPct{10, 20}));
}

TEST(ReadBack, TechnicalRecord) {
  const std::string full =
      R"("fps":60,"width":1920,"height":1080,"encoder":"x264","path":"cpu","quality":"high",)"
      R"("app_version":"1.4.0")";
  EXPECT_EQ(value_error<RecordingTech>("{" + full + "}"), "missing field `vfr`");
  const auto tech = read_value<RecordingTech>("{" + full + R"(,"vfr":false})");
  EXPECT_EQ(tech.first_frame_epoch_ms, std::nullopt);
  EXPECT_EQ(tech.fps, 60u);
  EXPECT_EQ(read_value<RecordingTech>(R"([1,2,3,"e","p",true,"q","v"])").app_version, "v");
}

TEST(ReadBack, DefaultsAndOlderKeystoneNames) {
  const auto defensive = read_value<DefensiveState>(
      R"({"spell_id":1,"name":"n","kind":"k","status":"s","caster":null})");
  EXPECT_EQ(defensive.charges_total, 1);
  EXPECT_EQ(defensive.charges_available, 0);
  EXPECT_EQ(defensive.caster, std::nullopt);
  EXPECT_EQ(read_value<DefensiveState>(R"([1,"n","k","s"])"), defensive);

  const auto keystone =
      read_value<KeystoneInfo>(R"({"keystone_level":12,"affixes":[9],"on_time_secs":1800})");
  EXPECT_EQ(keystone.run_rio, 1800.0);
  EXPECT_EQ(keystone.total_rio, std::nullopt);
  EXPECT_EQ(read_value<KeystoneInfo>(R"({"keystone_level":2,"affixes":[],"time_limit_secs":2.5})")
                .total_rio,
            2.5);
  const auto array = read_value<KeystoneInfo>("[12, [9, 10], 375, null, null, null]");
  EXPECT_EQ(array, (KeystoneInfo{12, {9, 10}, 375, std::nullopt, std::nullopt, std::nullopt}));

  const auto pvp = read_value<PvpInfo>(R"(["arena", null, null, null, null])");
  EXPECT_EQ(pvp, (PvpInfo{"arena", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt}));
  const auto span = read_value<TimelineSpan>(R"({"kind":"phase","start":30,"end":20})");
  EXPECT_EQ(span, (TimelineSpan{"phase", 0, "", 30, 20, false}));
}

// The stored columns: defensive states inside deaths_json and bosses_json.
TEST(ReadBack, StoredDefensivesAndBossKills) {
  auto text_error = [](auto parsed) -> std::string {
    return parsed ? std::string() : parsed.error().message;
  };
  struct Case {
    const char* input;
    std::string error;
  };
  const Case defensives[] = {
      {R"({"spell_id":1,"name":"n","kind":"k","status":"s","charges_available":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"spell_id":1,"name":"n","kind":"k","status":"s","requires_warlock":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"spell_id":1,"name":"n","kind":"k","status":"s","secs_ago":null})", ""},
      {R"({"spell_id":1,"name":"n","kind":"k"})", "missing field `status`"},
      {R"({"spell_id":1,"spell_id":2,"name":"n","kind":"k","status":"s"})",
       "duplicate field `spell_id`"},
      {R"([1,"n","k"])", "invalid length 3, expected struct DefensiveState with 11 elements"},
      {R"([1,"n","k","s",null,null,false,0,1,0,null,7])", "trailing characters"},
      {R"({"spell_id":1,)", "EOF while parsing a value"},
  };
  for (const Case& c : defensives) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_error(json::from_text<DefensiveState>(c.input)), c.error);
  }
  auto four = json::from_text<DefensiveState>(R"([1,"n","k","s"])");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->charges_total, 1);
  EXPECT_EQ(four->ready_ms, std::nullopt);

  const Case bosses[] = {
      {"[]", ""},
      {R"([{"name":"Ulgrax","time":95}, [3010, "Bloodbound", 300]])", ""},
      {R"([[]])", "invalid length 1, expected struct BossKill with 3 elements"},
      {R"([{"encounter_id":1,"time":5}])", "missing field `name`"},
      {R"([{"name":"a","time":5}] [])", "trailing characters"},
  };
  for (const Case& c : bosses) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_error(json::from_text<std::vector<BossKill>>(c.input)), c.error);
  }
  auto list = json::from_text<std::vector<BossKill>>(R"([{"name":"U","time":95}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<BossKill>{{0, "U", 95}}));
}

}  // namespace
}  // namespace dl::records
