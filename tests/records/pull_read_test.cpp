// Reading the pull records back from the library's stored text: defaults of missing
// keys and trailing array elements, null, widths and the list texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/record.hpp"
#include "records/pull.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

using dl::test::error_of;
using dl::test::Row;

TEST(PullRead, StoredRecords) {
  auto death = json::from_text<DeathRecord>(R"(["Aria", 12])");
  ASSERT_TRUE(death) << death.error().text();
  EXPECT_EQ(death->cause_id, 0u);
  EXPECT_TRUE(death->recap.empty());
  auto same = json::from_text<DeathRecord>(R"({"name": "Aria", "time": 12})");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *death);

  const char* recap_min =
      R"({"spell":"s","source":"x","amount":-5,"kind":"damage","overkill":false,)"
      R"("hp_pct":255,"secs_before":2})";
  const Row rows[] = {
      {error_of<DeathRecord>, R"({"time": 12})", "missing field `name`"},
      {error_of<DeathRecord>, "{}", "missing field `name`"},
      {error_of<DeathRecord>, R"({"name": "Aria"})", "missing field `time`"},
      {error_of<DeathRecord>, R"(["Aria"])",
       "invalid length 1, expected struct DeathRecord with 6 elements"},
      {error_of<DeathRecord>, R"({"name": "Aria", "time": 12, "cause": null})",
       "invalid type: null, expected a string"},
      {error_of<DeathRecord>, R"({"name": "Aria", "time": 12, "recap": null})",
       "invalid type: null, expected a sequence"},
      {error_of<DeathRecord>, R"({"name": "A", "time": -1})",
       "invalid value: integer `-1`, expected u32"},
      {error_of<DeathRecord>, R"({"name": "A", "time": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {error_of<DeathRecord>, R"({"name": "A", "time": 12.0})",
       "invalid type: floating point `12.0`, expected u32"},
      {error_of<DeathRecord>, R"({"name": "A", "time": "12"})",
       "invalid type: string \"12\", expected u32"},
      {error_of<DeathRecord>, R"({"name": "A", "time": 1, "time": 2})", "duplicate field `time`"},
      {error_of<RecapEntry>, recap_min, "ok"},
      {error_of<RecapEntry>,
       R"({"spell":"s","source":"x","amount":1,"overkill":false,)"
       R"("hp_pct":1,"secs_before":2})",
       "missing field `kind`"},
      {error_of<RecapEntry>, R"({"spell":"s","source":"x","overkill":false})",
       "missing field `amount`"},
      {error_of<RecapEntry>, R"([0,"s",0,"x",1,"k",false,false,1,0,0])",
       "invalid length 11, expected struct RecapEntry with 12 elements"},
      {error_of<RecapEntry>, R"([0,"s"])",
       "invalid length 3, expected struct RecapEntry with 12 elements"},
      {error_of<RecapEntry>, R"([0,"s",0,"x",1,"k",false,false,256,0,0,1])",
       "invalid value: integer `256`, expected u8"},
      {error_of<InterruptRecord>, R"([5,"src"])",
       "invalid length 3, expected struct InterruptRecord with 4 elements"},
      {error_of<InterruptRecord>, R"({"time":5,"source":"s","spell":"k"})", "ok"},
      {error_of<InterruptRecord>, R"({"source":"s"})", "missing field `time`"},
      {error_of<HpSample>, "[1]", "invalid length 1, expected struct HpSample with 2 elements"},
      {error_of<HpSample>, R"({"t":1,"hp":255})", "ok"},
      {error_of<PvpInfo>, R"(["3v3",null,null,null,null])", "ok"},
      {error_of<PvpInfo>, R"(["3v3",null,null,null])",
       "invalid length 4, expected struct PvpInfo with 6 elements"},
      {error_of<PvpInfo>, "{}", "missing field `match_type`"},
      {error_of<RecordingTech>, R"([60,1920,1080,"x264","/v.mp4",false,"high","1.0"])", "ok"},
      {error_of<RecordingTech>, R"([60,1920,1080,"x264","/v.mp4",false,"high"])",
       "invalid length 7, expected struct RecordingTech with 10 elements"},
      {error_of<RecordingTech>,
       R"({"fps":60,"width":1,"height":1,"encoder":"e","path":"p",)"
       R"("vfr":true,"quality":"q"})",
       "missing field `app_version`"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.read(r.text), r.error);
  }
}

TEST(PullRead, GearStatsAndKeystones) {
  auto key = json::from_text<KeystoneInfo>(
      R"({"keystone_level":12,"affixes":[9,10],"on_time_secs":1.5,"time_limit_secs":2400})");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->map_id, 0u);
  EXPECT_EQ(key->run_rio, 1.5);
  EXPECT_EQ(key->total_rio, 2400.0);

  const Row rows[] = {
      {error_of<KeystoneInfo>, R"([12,[9],0,null,null,null])", "ok"},
      {error_of<KeystoneInfo>, R"([12,[9]])",
       "invalid length 3, expected struct KeystoneInfo with 6 elements"},
      {error_of<KeystoneInfo>, R"({"keystone_level":12})", "missing field `affixes`"},
      {error_of<KeystoneInfo>, R"({"keystone_level":12,"affixes":[],"run_rio":1,"on_time_secs":2})",
       "duplicate field `run_rio`"},
      {error_of<GearItem>, "[1,2,3]", "ok"},
      {error_of<GearItem>, "[1,2]", "invalid length 2, expected struct GearItem with 6 elements"},
      {error_of<GearItem>, "[256,2,3]", "invalid value: integer `256`, expected u8"},
      {error_of<GearItem>, "[1,2,3,0,[],[],1]", "trailing characters"},
      {error_of<CombatantStats>, "[1,2,3,4,5,6,7,8,9,10,11]",
       "invalid length 11, expected struct CombatantStats with 12 elements"},
      {error_of<CombatantStats>, "[1,2,3,4,5,6,7,8,9,10,11,12]", "ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.read(r.text), r.error);
  }
}

TEST(PullRead, RosterMembers) {
  const Row rows[] = {
      {error_of<RosterMember>, R"(["","Ayla",null,"MAGE","Frost","dps"])", "ok"},
      {error_of<RosterMember>, R"(["","Ayla",null,"MAGE","Frost"])",
       "invalid length 5, expected struct RosterMember with 12 elements"},
      {error_of<RosterMember>, R"(["","Ayla",null,"MAGE","Frost","dps",0,0,0,[],[],null,1])",
       "trailing characters"},
      {error_of<RosterMember>, R"({"name":"A","class":"c","spec":"s","role":"r","gear":null})",
       "invalid type: null, expected a sequence"},
      {error_of<RosterMember>,
       R"({"name":"A","class":"c","spec":"s","role":"r","stats":null,)"
       R"("realm":null,"x":{"y":[1]}})",
       "ok"},
      {error_of<RosterMember>, R"({"name":"A","class":"c","spec":"s"})", "missing field `role`"},
      {error_of<std::vector<RosterMember>>,
       R"([{"name":"A","class":"c","spec":"s","role":"r"},{"name":"B","class":"c","spec":"s"}])",
       "missing field `role`"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.read(r.text), r.error);
  }
}

TEST(PullRead, ListTexts) {
  const Row rows[] = {
      {error_of<std::vector<DeathRecord>>, " [] \n", "ok"},
      {error_of<std::vector<DeathRecord>>, "{}", "invalid type: map, expected a sequence"},
      {error_of<std::vector<DeathRecord>>, "[] x", "trailing characters"},
      {error_of<std::vector<DeathRecord>>,
       R"([{"name":"A","time":1,"recap":[{"spell":"s","source":"x","amount":1,)"
       R"("overkill":false,"hp_pct":1,"secs_before":2}]}])",
       "missing field `kind`"},
      {error_of<std::vector<HpSample>>, R"([[1,100],{"t":2,"hp":40}])", "ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.read(r.text), r.error);
  }
}

TEST(PullRead, PhaseResults) {
  auto result = json::from_text<PhaseResult>(
      R"({"spans":[["phase",1,"P1",0,30,true],["boss",0,"",0,120]],"curve":[[0,100],[60,41]],)"
      R"("pct":{"overall":41,"stage":12}})");
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->spans.size(), 2u);
  EXPECT_FALSE(result->spans[1].ok);
  EXPECT_EQ(result->pct, (FightPct{41, 12}));

  const Row rows[] = {
      {error_of<PhaseResult>, R"({"spans":[],"curve":[]})", "ok"},
      {error_of<PhaseResult>, R"({"spans":[],"curve":[],"pct":null})", "ok"},
      {error_of<PhaseResult>, R"([[],[]])",
       "invalid length 2, expected struct PhaseResult with 3 elements"},
      {error_of<PhaseResult>, R"([[],[],null])", "ok"},
      {error_of<PhaseResult>, R"({"curve":[]})", "missing field `spans`"},
      {error_of<PhaseResult>, R"({"spans":null,"curve":[]})",
       "invalid type: null, expected a sequence"},
      {error_of<PhaseResult>, R"({"spans":[],"curve":[],"pct":{"overall":256,"stage":0}})",
       "invalid value: integer `256`, expected u8"},
      {error_of<PhaseResult>, R"({"spans":[],"curve":[]} [])", "trailing characters"},
      {error_of<TimelineSpan>, R"(["boss",0,"",0])",
       "invalid length 4, expected struct TimelineSpan with 6 elements"},
      {error_of<TimelineSpan>, R"(["boss",0,"",0,1,false,1])", "trailing characters"},
      {error_of<TimelineSpan>, R"({"kind":"lust","start":3,"end":4,"name":null})",
       "invalid type: null, expected a string"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.read(r.text), r.error);
  }
}

// Talent lists read from stored text agree with the same lists read from a
// parsed value, whichever way the text is written (compact text is read in
// one pass, the rest by the general reader).
TEST(PullRead, TalentListsReadTheSameFromTextAndFromValues) {
  const char* lists[] = {
      "[[1,2,3],[0,5,1]]",     "[[4294967295,0,0]]",  "[ [1, 2, 3] ]",     "[[1,2,3] ,[4,5,6]]",
      "[[4294967296,0,1]]",    "[[01,2,3]]",          "[[-1,2,3]]",        "[[1,2]]",
      "[[1,2,3,4]]",           "[[1.0,2,3]]",         "[[1,2,3],]",        "[[1,2,\"3\"]]",
      "[[1,2,3]",              "[[99999999999999999999,1,1]]",
  };
  for (const char* list : lists) {
    SCOPED_TRACE(list);
    const std::string text =
        std::string(R"({"name":"N","class":"c","spec":"s","role":"r","talents":)") + list + "}";
    auto from_text = json::from_text<RosterMember>(text);
    auto parsed = json::parse(text);
    if (!parsed) {
      EXPECT_FALSE(from_text);
      continue;
    }
    auto from_value = json::from_value<RosterMember>(*parsed);
    // (The two paths word some errors differently; whether they fail agrees.)
    ASSERT_EQ(static_cast<bool>(from_text), static_cast<bool>(from_value));
    if (from_text) {
      EXPECT_EQ(from_text->talents, from_value->talents);
    }
  }
  auto read = json::from_text<RosterMember>(
      R"({"name":"N","class":"c","spec":"s","role":"r","talents":[[1,2,3],[0,4294967295,1]]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->talents, (std::vector<TalentEntry>{{1, 2, 3}, {0, 4294967295u, 1}}));
}

}  // namespace
}  // namespace dl::records
