// Pull records: golden texts, value trees, defaults, the array form and every
// reading error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fixtures.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "records/pull.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

using json::from_text;
using json::from_value;

template <typename T>
std::string text_of(const T& v) {
  return *json::write_text(v);
}

using dl::test::value_error;

TEST(RecordsPullText, GoldenForms) {
  std::string death;
  write_death_record_json(death, testing::full_death());
  EXPECT_EQ(death,
            R"({"name":"Ana","time":95,"cause_id":1234,"cause":"Flamme \"heiß\"\t",)"
            R"("recap":[{"spell_id":1234,"spell":"Flamme","source_id":7,"source":"Boss",)"
            R"("amount":-5,"kind":"dmg","overkill":true,"periodic":false,"hp_pct":0,"hp":0,)"
            R"("max_hp":812000,"secs_before":0}],)"
            R"("defensives":[{"spell_id":48707,"name":"Antimagiehülle","kind":"self",)"
            R"("status":"on_cooldown","secs_ago":12,"caster":null,"requires_warlock":false,)"
            R"("duration_secs":5,"charges_total":1,"charges_available":0,"ready_ms":null},)"
            R"({"spell_id":33206,"name":"Schmerzunterdrückung","kind":"external",)"
            R"("status":"available","secs_ago":null,"caster":"Priest","requires_warlock":false,)"
            R"("duration_secs":0,"charges_total":2,"charges_available":1,"ready_ms":3500}]})");

  std::string member;
  write_roster_member_json(member, testing::full_member());
  EXPECT_EQ(member,
            R"({"guid":"Player-1-0A","name":"Ana","realm":"Blackhand","class":"dk",)"
            R"("spec":"Blood","role":"tank","faction":1,"spec_id":250,"item_level":489,)"
            R"("talents":[[1,2,3],[0,5,1]],"gear":[{"slot":1,"item_id":905,"ilvl":489,)"
            R"("enchant":753,"bonus_ids":[103,665],"gems":[213]},)"
            R"({"slot":2,"item_id":906,"ilvl":480,"enchant":0}],)"
            R"("stats":{"strength":1,"agility":2,"stamina":3,"intellect":4,"crit":5,)"
            R"("haste":6,"mastery":7,"versatility":8,"speed":9,"leech":10,"avoidance":11,)"
            R"("armor":12}})");

  RosterMember bare;
  bare.guid = "g";
  bare.name = "N";
  bare.class_name = "mage";
  bare.spec = "Arcane";
  bare.role = "dps";
  std::string bare_text;
  write_roster_member_json(bare_text, bare);
  EXPECT_EQ(bare_text,
            R"({"guid":"g","name":"N","realm":null,"class":"mage","spec":"Arcane","role":"dps",)"
            R"("faction":0,"spec_id":0,"item_level":0,"talents":[]})");

  KeystoneInfo running{12, {9, 10}, 375, std::nullopt, std::nullopt, std::nullopt};
  KeystoneInfo done{12, {9}, 375, 1800000, 1800.0, std::numeric_limits<double>::quiet_NaN()};
  std::string ks;
  write_keystone_info_json(ks, running);
  ks += '|';
  write_keystone_info_json(ks, done);
  EXPECT_EQ(ks,
            R"({"keystone_level":12,"affixes":[9,10],"map_id":375,"duration_ms":null,)"
            R"("run_rio":null,"total_rio":null}|{"keystone_level":12,"affixes":[9],)"
            R"("map_id":375,"duration_ms":1800000,"run_rio":1800.0,"total_rio":null})");

  std::string rest;
  write_pvp_info_json(rest, PvpInfo{"3v3", "3v3", std::nullopt, 240, 1, std::nullopt});
  rest += '|';
  write_boss_kill_json(rest, BossKill{2400, "Boss", 300});
  rest += '|';
  write_hp_sample_json(rest, HpSample{12, 87});
  rest += '|';
  write_interrupt_record_json(rest, InterruptRecord{40, "Ana", 396, "Blitz"});
  rest += '|';
  write_timeline_span_json(rest, TimelineSpan{"phase", 1, "Phase 2", 60, 120, true});
  rest += '|';
  write_recording_tech_json(rest, RecordingTech{60, 1920, 1080, "libx264", "cpu", false, "high",
                                                "1.2.0", std::nullopt});
  EXPECT_EQ(rest,
            R"({"match_type":"3v3","bracket":"3v3","rating":null,"duration_secs":240,)"
            R"("winner":1,"map_id":null}|{"encounter_id":2400,"name":"Boss","time":300}|)"
            R"({"t":12,"hp":87}|{"time":40,"source":"Ana","spell_id":396,"spell":"Blitz"}|)"
            R"({"kind":"phase","id":1,"name":"Phase 2","start":60,"end":120,"ok":true}|)"
            R"({"fps":60,"width":1920,"height":1080,"encoder":"libx264","path":"cpu",)"
            R"("vfr":false,"quality":"high","app_version":"1.2.0","first_frame_epoch_ms":null})");
}

TEST(RecordsPullText, KeyOrderAsJqReadsIt) {
  if (!testing::have_jq()) GTEST_SKIP() << "jq not installed";
  std::string death;
  write_death_record_json(death, testing::full_death());
  EXPECT_EQ(testing::jq_keys(death), R"(["name","time","cause_id","cause","recap","defensives"])");
  std::string member;
  write_roster_member_json(member, testing::full_member());
  EXPECT_EQ(testing::jq_keys(member),
            R"(["guid","name","realm","class","spec","role","faction","spec_id","item_level",)"
            R"("talents","gear","stats"])");
  EXPECT_EQ(testing::jq_keys(json::to_text(convert_roster_member_to_value(testing::full_member()))),
            R"(["class","faction","gear","guid","item_level","name","realm","role","spec",)"
            R"("spec_id","stats","talents"])");
}

TEST(RecordsPullText, ListColumnsAndFields) {
  std::string out;
  write_death_record_list_json(out, {});
  out += '|';
  write_hp_sample_list_json(out, {{1, 100}, {2, 99}});
  out += '|';
  write_recording_pvp_field(out, std::nullopt);
  out += '|';
  write_recording_recorder_tech_field(out, std::nullopt);
  out += '|';
  write_death_record_list_json(out, {DeathRecord{"A", 1, 0, "", {}, {}}});
  EXPECT_EQ(out,
            R"([]|[{"t":1,"hp":100},{"t":2,"hp":99}]|null|null|)"
            R"([{"name":"A","time":1,"cause_id":0,"cause":"","recap":[],"defensives":[]}])");
}

TEST(RecordsPullValue, SortedKeysAndLeftOutMembers) {
  const json::Value recap = json::to_value(testing::full_death().recap[0]);
  EXPECT_EQ(json::to_text(recap),
            R"({"amount":-5,"hp":0,"hp_pct":0,"kind":"dmg","max_hp":812000,"overkill":true,)"
            R"("periodic":false,"secs_before":0,"source":"Boss","source_id":7,"spell":"Flamme",)"
            R"("spell_id":1234})");

  const json::Value member = convert_roster_member_to_value(testing::full_member());
  std::string keys;
  for (const auto& [k, v] : member.as_object()) keys += k + ",";
  EXPECT_EQ(keys, "class,faction,gear,guid,item_level,name,realm,role,spec,spec_id,stats,talents,");

  RosterMember bare = testing::full_member();
  bare.gear.clear();
  bare.stats.reset();
  bare.realm.reset();
  const json::Value bare_value = convert_roster_member_to_value(bare);
  EXPECT_EQ(bare_value.find("gear"), nullptr);
  EXPECT_EQ(bare_value.find("stats"), nullptr);
  ASSERT_NE(bare_value.find("realm"), nullptr);
  EXPECT_TRUE(bare_value.find("realm")->is_null());

  EXPECT_EQ(json::to_text(convert_death_record_to_value(DeathRecord{"A", 3, 0, "", {}, {}})),
            R"({"cause":"","cause_id":0,"defensives":[],"name":"A","recap":[],"time":3})");
  EXPECT_EQ(json::to_text(convert_timeline_span_to_value({"boss", 1, "B", 0, 9, false})),
            R"({"end":9,"id":1,"kind":"boss","name":"B","ok":false,"start":0})");
  EXPECT_EQ(json::to_text(convert_hp_sample_list_to_value_for_upload({})), "[]");
  EXPECT_EQ(json::to_text(convert_hp_sample_list_to_value_for_upload({{12, 87}})),
            R"([{"hp":87,"t":12}])");
  EXPECT_EQ(json::to_text(convert_keystone_info_to_value(
                {1, {}, 0, std::nullopt, std::numeric_limits<double>::infinity(), 0.5})),
            R"({"affixes":[],"duration_ms":null,"keystone_level":1,"map_id":0,)"
            R"("run_rio":null,"total_rio":0.5})");
  EXPECT_EQ(json::to_text(convert_fight_pct_to_value({40, 100})), R"({"overall":40,"stage":100})");
  EXPECT_EQ(json::to_text(convert_recording_tech_to_value(
                {30, 1, 2, "e", "gpu-dxgi", true, "q", "v", -7})),
            R"({"app_version":"v","encoder":"e","first_frame_epoch_ms":-7,"fps":30,"height":2,)"
            R"("path":"gpu-dxgi","quality":"q","vfr":true,"width":1})");
}

TEST(RecordsPullRead, DefaultsOfShortObjects) {
  auto death = from_text<DeathRecord>(R"({"name":"A","time":3})");
  ASSERT_TRUE(death) << death.error().text();
  EXPECT_EQ(*death, (DeathRecord{"A", 3, 0, "", {}, {}}));

  auto def = from_text<DefensiveState>(R"({"spell_id":1,"name":"n","kind":"self","status":"s"})");
  ASSERT_TRUE(def) << def.error().text();
  EXPECT_EQ(def->charges_total, 1);
  EXPECT_EQ(def->charges_available, 0);
  EXPECT_FALSE(def->secs_ago || def->caster || def->ready_ms);
  std::string written;
  write_defensive_state_json(written, *def);
  EXPECT_NE(written.find(R"("secs_ago":null,"caster":null)"), std::string::npos);

  auto member = from_text<RosterMember>(
      R"({"name":"N","class":"c","spec":"s","role":"r","stats":null,"realm":null})");
  ASSERT_TRUE(member) << member.error().text();
  EXPECT_EQ(member->guid, "");
  EXPECT_FALSE(member->realm || member->stats);
  EXPECT_TRUE(member->gear.empty() && member->talents.empty());

  auto ks = from_text<KeystoneInfo>(R"({"keystone_level":12,"affixes":[9,10],"on_time_secs":1800})");
  ASSERT_TRUE(ks) << ks.error().text();
  EXPECT_EQ(*ks, (KeystoneInfo{12, {9, 10}, 0, std::nullopt, 1800.0, std::nullopt}));
  std::string ks_text;
  write_keystone_info_json(ks_text, *ks);
  EXPECT_EQ(ks_text, R"({"keystone_level":12,"affixes":[9,10],"map_id":0,"duration_ms":null,)"
                     R"("run_rio":1800.0,"total_rio":null})");
  auto older = from_text<KeystoneInfo>(R"({"keystone_level":2,"affixes":[],"time_limit_secs":2.5})");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->total_rio, 2.5);

  auto pvp = from_text<PvpInfo>(R"({"match_type":"arena","rating":null,"extra":{"a":[1]}})");
  ASSERT_TRUE(pvp);
  EXPECT_EQ(*pvp, PvpInfo{"arena"});

  auto interrupt = from_text<InterruptRecord>(R"({"time":1,"source":"a","spell":"b"})");
  ASSERT_TRUE(interrupt);
  EXPECT_EQ(interrupt->spell_id, 0u);
  auto span = from_text<TimelineSpan>(R"({"kind":"lust","start":30,"end":20})");
  ASSERT_TRUE(span);
  EXPECT_EQ(*span, (TimelineSpan{"lust", 0, "", 30, 20, false}));
  auto hp = from_text<HpSample>(R"({"t":5,"hp":101,"x":"y"})");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->hp, 101);
  auto recap = from_text<RecapEntry>(R"({"spell":"s","source":"o","amount":-5,"kind":"heal",)"
                                     R"("overkill":false,"hp_pct":255,"secs_before":1})");
  ASSERT_TRUE(recap) << recap.error().text();
  EXPECT_EQ(recap->amount, -5);
  EXPECT_EQ(recap->hp_pct, 255);
}

TEST(RecordsPullRead, ArrayForms) {
  auto death = from_text<DeathRecord>(R"(["A",3])");
  ASSERT_TRUE(death);
  EXPECT_EQ(*death, (DeathRecord{"A", 3, 0, "", {}, {}}));
  auto member = from_text<RosterMember>(R"(["g","N",null,"C","S","R"])");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->role, "R");
  EXPECT_FALSE(member->realm);
  auto def = from_text<DefensiveState>(R"([1,"a","b","c"])");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->charges_total, 1);
  auto ks = from_text<KeystoneInfo>(R"([12,[9,10],375,null,null,null])");
  ASSERT_TRUE(ks);
  EXPECT_EQ(ks->map_id, 375u);
  auto pvp = from_text<PvpInfo>(R"(["m",null,null,null,null])");
  ASSERT_TRUE(pvp);
  auto span = from_text<TimelineSpan>(R"(["boss",1,"B",0,5])");
  ASSERT_TRUE(span);
  EXPECT_FALSE(span->ok);
  auto tech = from_text<RecordingTech>(R"([60,1,2,"e","cpu",false,"q","v"])");
  ASSERT_TRUE(tech);
  EXPECT_FALSE(tech->first_frame_epoch_ms);
  auto gear = from_text<GearItem>(R"([1,905,489])");
  ASSERT_TRUE(gear);
  EXPECT_EQ(*gear, (GearItem{1, 905, 489, 0, {}, {}}));
  auto member_with_array_gear =
      from_text<RosterMember>(R"({"name":"N","class":"c","spec":"s","role":"r",)"
                              R"("gear":[[1,2,3,4,[5],[6]]],"stats":[1,2,3,4,5,6,7,8,9,10,11,12]})");
  ASSERT_TRUE(member_with_array_gear) << member_with_array_gear.error().text();
  EXPECT_EQ(member_with_array_gear->gear[0], (GearItem{1, 2, 3, 4, {5}, {6}}));
  EXPECT_EQ(member_with_array_gear->stats->armor, 12u);
}

struct ErrorCase {
  const char* what;
  std::string (*read)(const std::string&);
  std::string input;
  std::string error;
};

TEST(RecordsPullRead, ErrorTexts) {
  const ErrorCase cases[] = {
      {"death time negative", value_error<DeathRecord>, R"({"name":"a","time":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"death time float", value_error<DeathRecord>, R"({"name":"a","time":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {"death array of name", value_error<DeathRecord>, R"(["a"])",
       "invalid length 1, expected struct DeathRecord with 6 elements"},
      {"death array of seven", value_error<DeathRecord>, R"(["a",1,0,"",[],[],1])",
       "invalid length 7, expected fewer elements in array"},
      {"death as string", value_error<DeathRecord>, R"("a")",
       "invalid type: string \"a\", expected struct DeathRecord"},
      {"death without time", value_error<DeathRecord>, R"({"name":"a"})",
       "missing field `time`"},
      {"recap array of eleven", value_error<RecapEntry>,
       R"([1,"s",2,"o",3,"dmg",false,false,4,5,6])",
       "invalid length 11, expected struct RecapEntry with 12 elements"},
      {"recap empty array", value_error<RecapEntry>, "[]",
       "invalid length 1, expected struct RecapEntry with 12 elements"},
      {"recap empty object", value_error<RecapEntry>, "{}", "missing field `spell`"},
      {"recap hp_pct 256", value_error<RecapEntry>,
       R"({"spell":"s","source":"o","amount":1,"kind":"k","overkill":true,"hp_pct":256,)"
       R"("secs_before":1})",
       "invalid value: integer `256`, expected u8"},
      {"recap amount above i64", value_error<RecapEntry>,
       R"({"spell":"s","source":"o","amount":9223372036854775808,"kind":"k",)"
       R"("overkill":true,"hp_pct":1,"secs_before":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"defensive empty object", value_error<DefensiveState>, "{}", "missing field `spell_id`"},
      {"defensive charges null", value_error<DefensiveState>,
       R"({"spell_id":1,"name":"n","kind":"k","status":"s","charges_total":null})",
       "invalid type: null, expected u8"},
      {"defensive short array", value_error<DefensiveState>, R"([1,"a","b"])",
       "invalid length 3, expected struct DefensiveState with 11 elements"},
      {"defensive in recap list", value_error<DeathRecord>,
       R"({"name":"a","time":1,"defensives":[5]})",
       "invalid type: integer `5`, expected struct DefensiveState"},
      {"talent pair", value_error<RosterMember>,
       R"({"name":"N","class":"c","spec":"s","role":"r","talents":[[1,2]]})",
       "invalid length 2, expected an array of length 3"},
      {"talent of four", value_error<RosterMember>,
       R"({"name":"N","class":"c","spec":"s","role":"r","talents":[[1,2,3,4]]})",
       "invalid length 4, expected fewer elements in array"},
      {"talent as object", value_error<RosterMember>,
       R"({"name":"N","class":"c","spec":"s","role":"r","talents":[{"a":1}]})",
       "invalid type: map, expected an array of length 3"},
      {"faction null", value_error<RosterMember>,
       R"({"name":"N","class":"c","spec":"s","role":"r","faction":null})",
       "invalid type: null, expected u32"},
      {"gear null", value_error<RosterMember>,
       R"({"name":"N","class":"c","spec":"s","role":"r","gear":null})",
       "invalid type: null, expected a sequence"},
      {"second gear item without ilvl", value_error<RosterMember>,
       R"({"name":"N","class":"c","spec":"s","role":"r",)"
       R"("gear":[{"slot":1,"item_id":2,"ilvl":3},{"slot":2,"item_id":3}]})",
       "missing field `ilvl`"},
      {"gear element a string", value_error<RosterMember>,
       R"({"name":"N","class":"c","spec":"s","role":"r","gear":["x"]})",
       "invalid type: string \"x\", expected struct GearItem"},
      {"roster array of two", value_error<RosterMember>, R"(["g","N"])",
       "invalid length 3, expected struct RosterMember with 12 elements"},
      {"gear slot 300", value_error<GearItem>, R"({"slot":300,"item_id":1,"ilvl":1})",
       "invalid value: integer `300`, expected u8"},
      {"gear slot 5.0", value_error<GearItem>, R"({"slot":5.0,"item_id":1,"ilvl":1})",
       "invalid type: floating point `5.0`, expected u8"},
      {"gear negative item", value_error<GearItem>, R"({"slot":1,"item_id":-1,"ilvl":1})",
       "invalid value: integer `-1`, expected u32"},
      {"gear array of two", value_error<GearItem>, "[1,2]",
       "invalid length 2, expected struct GearItem with 6 elements"},
      {"stats without armor", value_error<CombatantStats>,
       R"({"strength":1,"agility":1,"stamina":1,"intellect":1,"crit":1,"haste":1,)"
       R"("mastery":1,"versatility":1,"speed":1,"leech":1,"avoidance":1})",
       "missing field `armor`"},
      {"stats crit too big", value_error<CombatantStats>, R"({"crit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"stats array of eleven", value_error<CombatantStats>, "[1,2,3,4,5,6,7,8,9,10,11]",
       "invalid length 11, expected struct CombatantStats with 12 elements"},
      {"keystone run_rio twice", value_error<KeystoneInfo>,
       R"({"keystone_level":1,"affixes":[],"run_rio":1,"on_time_secs":2})",
       "duplicate field `run_rio`"},
      {"keystone total_rio twice", value_error<KeystoneInfo>,
       R"({"keystone_level":1,"affixes":[],"time_limit_secs":1,"total_rio":2})",
       "duplicate field `total_rio`"},
      {"keystone without affixes", value_error<KeystoneInfo>, R"({"keystone_level":1})",
       "missing field `affixes`"},
      {"keystone duration -1", value_error<KeystoneInfo>,
       R"({"keystone_level":1,"affixes":[],"duration_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"keystone array of two", value_error<KeystoneInfo>, "[12,[9,10]]",
       "invalid length 3, expected struct KeystoneInfo with 6 elements"},
      {"keystone rio a string", value_error<KeystoneInfo>,
       R"({"keystone_level":1,"affixes":[],"run_rio":"x"})",
       "invalid type: string \"x\", expected f64"},
      {"pvp array of one", value_error<PvpInfo>, R"(["arena"])",
       "invalid length 1, expected struct PvpInfo with 6 elements"},
      {"pvp empty object", value_error<PvpInfo>, "{}", "missing field `match_type`"},
      {"span array of four", value_error<TimelineSpan>, R"(["boss",1,"B",0])",
       "invalid length 4, expected struct TimelineSpan with 6 elements"},
      {"span array of kind", value_error<TimelineSpan>, R"(["boss"])",
       "invalid length 3, expected struct TimelineSpan with 6 elements"},
      {"span empty array", value_error<TimelineSpan>, "[]",
       "invalid length 0, expected struct TimelineSpan with 6 elements"},
      {"span without end", value_error<TimelineSpan>, R"({"kind":"k","start":1})",
       "missing field `end`"},
      {"hp 300", value_error<HpSample>, R"({"t":1,"hp":300})",
       "invalid value: integer `300`, expected u8"},
      {"hp missing", value_error<HpSample>, R"({"t":5})", "missing field `hp`"},
      {"fight pct of three", value_error<FightPct>, "[40,75,0]",
       "invalid length 3, expected fewer elements in array"},
      {"fight pct empty", value_error<FightPct>, "{}", "missing field `overall`"},
      {"boss kill array of two", value_error<BossKill>, R"([1,"a"])",
       "invalid length 2, expected struct BossKill with 3 elements"},
      {"interrupt array of three", value_error<InterruptRecord>, R"([1,"a",2])",
       "invalid length 3, expected struct InterruptRecord with 4 elements"},
      {"tech without quality", value_error<RecordingTech>,
       R"({"fps":1,"width":1,"height":1,"encoder":"e","path":"p","vfr":true,"app_version":"v"})",
       "missing field `quality`"},
      {"tech vfr 1", value_error<RecordingTech>, R"({"vfr":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"tech fps 59.94", value_error<RecordingTech>, R"({"fps":59.94})",
       "invalid type: floating point `59.94`, expected u32"},
      {"tech array of seven", value_error<RecordingTech>, R"([1,1,1,"e","p",true,"q"])",
       "invalid length 7, expected struct RecordingTech with 10 elements"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(c.input), c.error);
  }
}

TEST(RecordsPullRead, TextErrorsCarryTheirPosition) {
  auto r = from_text<DeathRecord>(R"({"name":"a","time":-1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid value: integer `-1`, expected u32 at line 1 column 21");
  auto extra = from_text<FightPct>("[40,75,0]");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message, "trailing characters");
  // Stored text names a short talent as a tuple; a parsed value as an array.
  const std::string roster = R"({"name":"N","class":"c","spec":"s","role":"r","talents":[[1,2]]})";
  auto from_column = from_text<RosterMember>(roster);
  ASSERT_FALSE(from_column);
  EXPECT_EQ(from_column.error().message, "invalid length 2, expected a tuple of size 3");
  EXPECT_EQ(value_error<RosterMember>(roster), "invalid length 2, expected an array of length 3");
  auto four = from_text<RosterMember>(
      R"({"name":"N","class":"c","spec":"s","role":"r","talents":[[1,2,3,4]]})");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message, "trailing characters");
}

template <typename T>
void expect_round_trip(const T& record) {
  const std::string text = text_of(record);
  auto from_object = from_text<T>(text);
  ASSERT_TRUE(from_object) << from_object.error().text() << " in " << text;
  EXPECT_EQ(*from_object, record);
  auto from_tree = from_value<T>(json::to_value(record));
  ASSERT_TRUE(from_tree) << from_tree.error().text();
  EXPECT_EQ(*from_tree, record);
}

TEST(RecordsPullRead, WrittenRecordsReadBackEqual) {
  expect_round_trip(testing::full_death());
  expect_round_trip(testing::full_member());
  expect_round_trip(KeystoneInfo{12, {9, 10}, 375, 1234, 0.1, 2.0});
  expect_round_trip(PvpInfo{"Solo", "Solo Shuffle", 1800, 300, 0, 1552});
  expect_round_trip(PvpInfo{"x"});
  expect_round_trip(BossKill{1, "B", 2});
  expect_round_trip(FightPct{1, 2});
  expect_round_trip(HpSample{1, 2});
  expect_round_trip(InterruptRecord{1, "a", 2, "b"});
  expect_round_trip(TimelineSpan{"lust", 2825, "", 1, 40, true});
  expect_round_trip(RecordingTech{60, 1, 2, "e", "cpu", false, "q", "v", 1700000000000});
  // The frame account follows the first-frame time, only where the recorder kept one.
  const RecordingTech counted{60,  1,   2,           "e", "cpu", false, "q",
                              "v", std::nullopt, FrameAccount{13, 3, 1, 7, 0, 0, 2}};
  expect_round_trip(counted);
  std::string counted_text;
  write_recording_tech_json(counted_text, counted);
  EXPECT_TRUE(counted_text.ends_with(
      R"("first_frame_epoch_ms":null,"frames":{"expected":13,"written":3,"paced_out":1,)"
      R"("capture_missed":7,"mailbox_dropped":0,"queue_dropped":0,"write_errors":2}})"))
      << counted_text;
  expect_round_trip(std::vector<DeathRecord>{testing::full_death(), DeathRecord{"b", 1}});

  // The array form in field order reads to the same record.
  auto from_array = from_text<RecapEntry>(R"([1234,"Flamme",7,"Boss",-5,"dmg",true,false,0,0,)"
                                          R"(812000,0])");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, testing::full_death().recap[0]);
}

TEST(RecordsPullTech, BuiltFromMetrics) {
  TechMetrics metrics{60, 1920, 1080, "h264_nvenc", "gpu-dxgi", 0};
  RecordingTech none = build_recording_tech(metrics, "high", true, "1.0.0");
  EXPECT_FALSE(none.first_frame_epoch_ms);
  EXPECT_TRUE(none.vfr);
  metrics.first_frame_epoch_ms = 1700000000123;
  RecordingTech some = build_recording_tech(metrics, "low", false, "1.0.0");
  EXPECT_EQ(some.first_frame_epoch_ms, 1700000000123);
  EXPECT_FALSE(some.vfr);
  EXPECT_EQ(some.quality, "low");
}

}  // namespace
}  // namespace dl::records
