// Analysis rows: left-out keys, f32 forms in text and value trees, the rows with
// "n" of the multi-pull comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "json/record.hpp"
#include "json/write.hpp"
#include "records/analysis.hpp"

namespace dl::records {
namespace {

template <typename T>
std::string text_of(const T& v) {
  return *json::write_text(v);
}

std::string keys_of(const json::Value& object) {
  std::string keys;
  for (const auto& [k, v] : object.as_object()) keys += k + ",";
  return keys;
}

TEST(RecordsAnalysis, RowForms) {
  const CastRow cast{5, 5120, 1500, "Ana", 100, true, std::nullopt, false};
  CastRow pet_cast = cast;
  pet_cast.pet = true;
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"cast", text_of(cast),
       R"({"t":5,"ms":5120,"dur":1500,"source":"Ana","spell_id":100,"success":true,)"
       R"("hostile":null})"},
      {"pet cast", text_of(pet_cast),
       R"({"t":5,"ms":5120,"dur":1500,"source":"Ana","spell_id":100,"success":true,)"
       R"("hostile":null,"pet":true})"},
      {"counted cast", text_of(CountedCast{cast, 3}),
       R"({"t":5,"ms":5120,"dur":1500,"source":"Ana","spell_id":100,"success":true,)"
       R"("hostile":null,"n":3})"},
      {"spell event bare", text_of(SpellEventRow{1, "cast", 2, 3, 4, std::nullopt, std::nullopt}),
       R"({"t":1,"type":"cast","src":2,"dst":3,"spell":4})"},
      {"spell event full", text_of(SpellEventRow{1, "aura", 2, 3, 4, -7, 2}),
       R"({"t":1,"type":"aura","src":2,"dst":3,"spell":4,"amount":-7,"stacks":2})"},
      {"defensive use", text_of(DefensiveUse{1, "Ana", std::nullopt, 2, "n", "c", 3, 4, 5, 6, 7,
                                             std::nullopt, 0}),
       R"({"ms":1,"player":"Ana","caster":null,"spell_id":2,"name":"n","category":"c",)"
       R"("duration_ms":3,"healed":4,"overhealed":5,"absorbed":6,"prevented":7,)"
       R"("reduction_pct":null,"immune_hits":0})"},
      {"defensive use f32", text_of(DefensiveUse{1, "A", "B", 2, "n", "c", 3, 4, 5, 6, 7,
                                                 0.1f, 0}),
       R"({"ms":1,"player":"A","caster":"B","spell_id":2,"name":"n","category":"c",)"
       R"("duration_ms":3,"healed":4,"overhealed":5,"absorbed":6,"prevented":7,)"
       R"("reduction_pct":0.1,"immune_hits":0})"},
      {"aura uptime", text_of(AuraUptime{"buff", 1, "Ana", std::nullopt, true, 0.5, 2, 1,
                                         {{0.0, 12.5}}, std::nullopt}),
       R"({"kind":"buff","spell_id":1,"target":"Ana","source":null,"self_applied":true,)"
       R"("uptime":0.5,"count":2,"max_stacks":1,"windows":[[0.0,12.5]],"start_stacks":null})"},
      {"player", text_of(PlayerRow{"Ana", "dk", std::nullopt, 489}),
       R"({"name":"Ana","class":"dk","spec":null,"ilvl":489})"},
      {"death detail none", [] {
         std::string out;
         encode_death_detail_result(out, std::nullopt);
         return out;
       }(),
       "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(RecordsAnalysis, ReplayTrackKeysAndFloats) {
  ReplayActorTrack track;
  track.actor = 7;
  track.name = "Ana";
  track.kind = "player";
  track.max_hp = 100;
  track.t = {0, 1};
  track.x = {0.1f, std::numeric_limits<float>::quiet_NaN()};
  track.y = {1.5f, 2.0f};
  track.facing = {std::nullopt, std::numeric_limits<float>::infinity()};
  track.hp = {100, std::nullopt};
  track.map = {1, 1};
  track.markers = {{1, 2}};
  const std::string text = text_of(track);
  EXPECT_EQ(text,
            R"({"actor":7,"name":"Ana","kind":"player","class":null,"specId":null,"npcId":null,)"
            R"("maxHp":100,"t":[0,1],"x":[0.1,null],"y":[1.5,2.0],"facing":[null,null],)"
            R"("hp":[100,null],"map":[1,1],"markers":[{"t":1,"m":2}],"powerType":null})");

  const json::Value value = json::to_value(track);
  EXPECT_EQ(keys_of(value), "actor,class,facing,hp,kind,map,markers,maxHp,name,npcId,powerType,"
                            "specId,t,x,y,");
  EXPECT_EQ(json::to_text(*value.find("x")), "[0.10000000149011612,null]");

  track.shield = {{1, 50, 100}};
  track.angel = {{3, 4}};
  const json::Value with_series = json::to_value(track);
  EXPECT_EQ(json::to_text(*with_series.find("shield")), R"([{"cap":100,"t":1,"v":50}])");
  EXPECT_EQ(json::to_text(*with_series.find("angel")), "[[3,4]]");
  EXPECT_EQ(with_series.find("saves"), nullptr);
  EXPECT_NE(text_of(track).find(R"("powerType":null,"angel":[[3,4]]})"), std::string::npos);

  // Integer map keys sort as text in a value tree.
  const std::map<std::uint32_t, std::vector<TimelineSpan>> phases{{999, {}}, {1000, {}}};
  EXPECT_EQ(json::to_text(json::to_value(phases)), R"({"1000":[],"999":[]})");
}

TEST(RecordsAnalysis, MultiPullResult) {
  MultiPullResult result;
  result.pulls = {MultiPull{"a", 0.0, 312.5, {"Ana"}}};
  DamageEvent e{};
  e.t = 1;
  e.source = "Ana";
  e.kind = "dmg";
  result.events = {CountedEvent{e, 2}};
  result.interrupts = {e};
  result.deaths = {MultiPullDeath{0, 12.5, "Ana", std::nullopt, 5, 100, CheatDeathUse{87, true}}};
  result.active["Ana"]["a"] = 3;
  result.curve["Ana"]["a"] = {0.5, 1.0};
  result.total = 2.0;
  result.counted = 1.0;
  result.cheats = 1;
  std::string out;
  encode_analysis_multi_result(out, result);
  EXPECT_EQ(out,
            R"({"pulls":[{"id":"a","offset":0.0,"dur":312.5,"players":["Ana"]}],)"
            R"("events":[{"t":1,"source":"Ana","target":0,"spell_id":0,"kind":"dmg","amount":0,)"
            R"("over":0,"pet":false,"crit":false,"n":2}],"casts":[],"auras":[],"players":[],)"
            R"("npcs":[],"spells":[],"interrupts":[{"t":1,"source":"Ana","target":0,)"
            R"("spell_id":0,"kind":"dmg","amount":0,"over":0,"pet":false,"crit":false}],)"
            R"("deaths":[{"pull":0,"t":12.5,"player":"Ana","class":null,"spell_id":5,)"
            R"("amount":100,"cheat":{"spell_id":87,"survived":true}}],)"
            R"("active":{"Ana":{"a":3}},"curve":{"Ana":{"a":[0.5,1.0]}},"total":2.0,)"
            R"("counted":1.0,"cheats":1})");
}

}  // namespace
}  // namespace dl::records
