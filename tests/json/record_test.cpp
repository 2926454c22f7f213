// Record descriptors: both forms, defaults, aliases, duplicates, wrong types and
// lengths, read from text (with positions) and from parsed values (without).
#include <gtest/gtest.h>

#include <string>

#include "fixture_records.hpp"
#include "json/envelope.hpp"
#include "json/read.hpp"
#include "json/record.hpp"

namespace fixture {
namespace {

using dl::json::Error;
using dl::json::from_text;
using dl::json::from_value;
using dl::json::parse;

// The error text of reading T from text, and of reading it from the parsed value
// ("" where the read succeeds).
template <typename T>
std::pair<std::string, std::string> errors(const std::string& input) {
  std::pair<std::string, std::string> out;
  auto t = from_text<T>(input);
  if (!t) out.first = t.error().text();
  auto v = parse(input);
  if (!v) {
    out.second = "(no value: " + v.error().text() + ")";
    return out;
  }
  auto r = from_value<T>(*v);
  if (!r) out.second = r.error().text();
  return out;
}

struct Case {
  std::string input;
  std::string text_error;   // reading from text, with position
  std::string value_error;  // reading from the parsed value
};

template <typename T>
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto [from_text_error, from_value_error] = errors<T>(c.input);
    EXPECT_EQ(from_text_error, c.text_error);
    EXPECT_EQ(from_value_error, c.value_error);
  }
}

TEST(JsonRecord, FightPctCases) {
  run<FightPct>({
      {"{}", "missing field `overall` at line 1 column 2", "missing field `overall`"},
      {R"({"overall": 10})", "missing field `stage` at line 1 column 15", "missing field `stage`"},
      // Text is read in its order; a value in ascending key order.
      {R"({"stage": "x", "overall": 300})",
       R"(invalid type: string "x", expected u8 at line 1 column 13)",
       "invalid value: integer `300`, expected u8"},
      {R"({"overall": 5.0, "stage": 1})",
       "invalid type: floating point `5.0`, expected u8 at line 1 column 15",
       "invalid type: floating point `5.0`, expected u8"},
      {R"({"overall": -1, "stage": 1})", "invalid value: integer `-1`, expected u8 at line 1 column 14",
       "invalid value: integer `-1`, expected u8"},
      {R"({"overall": null, "stage": 1})", "invalid type: null, expected u8 at line 1 column 16",
       "invalid type: null, expected u8"},
      {R"({"overall": 10, "stage": 20, "phase": {"any": [1, 2]}})", "", ""},
      {R"({"Overall": 10, "stage": 20})", "missing field `overall` at line 1 column 28",
       "missing field `overall`"},
      {"[10, 20]", "", ""},
      {"[10]", "invalid length 1, expected struct FightPct with 2 elements at line 1 column 4",
       "invalid length 1, expected struct FightPct with 2 elements"},
      {"[10, 20, 30]", "trailing characters at line 1 column 10",
       "invalid length 3, expected fewer elements in array"},
      {R"("10")", R"(invalid type: string "10", expected struct FightPct at line 1 column 4)",
       R"(invalid type: string "10", expected struct FightPct)"},
      {"true", "invalid type: boolean `true`, expected struct FightPct at line 1 column 4",
       "invalid type: boolean `true`, expected struct FightPct"},
      {R"({"overall": 1, "overall": 2, "stage": 3})",
       "duplicate field `overall` at line 1 column 24", ""},
      {R"({"overall": 255, "stage": 256})",
       "invalid value: integer `256`, expected u8 at line 1 column 29",
       "invalid value: integer `256`, expected u8"},
  });
}

TEST(JsonRecord, DeathRecordDefaultsAndListsInBothForms) {
  run<DeathRecord>({
      {R"(["Ana", 12])", "", ""},
      {R"(["Ana"])", "invalid length 1, expected struct DeathRecord with 6 elements at line 1 column 7",
       "invalid length 1, expected struct DeathRecord with 6 elements"},
      {R"(["a", 1, 0, "", [], [], 7])", "trailing characters at line 1 column 25",
       "invalid length 7, expected fewer elements in array"},
      {R"({"name": "a", "time": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 24",
       "invalid value: integer `-1`, expected u32"},
      {R"({"name": "a", "time": 1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 25",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"name": "a", "time": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 32",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name": "a", "time": 4294967295})", "", ""},
      {R"({"name": "a", "time": 1, "recap": null})",
       "invalid type: null, expected a sequence at line 1 column 38",
       "invalid type: null, expected a sequence"},
      {R"({"name": "a", "time": 1, "recap": {}})",
       "invalid type: map, expected a sequence at line 1 column 34",
       "invalid type: map, expected a sequence"},
      // Elements mix the two forms; the failing element fails the whole record.
      {R"({"name": "a", "time": 1, "recap": [[1, "s", 5, true], {"spell": "t", "amount": -5, "overkill": false}]})",
       "", ""},
      {R"({"name": "a", "time": 1, "recap": [[1, "s", 5, true], "x"]})",
       R"(invalid type: string "x", expected struct RecapEntry at line 1 column 57)",
       R"(invalid type: string "x", expected struct RecapEntry)"},
  });
  auto d = from_text<DeathRecord>(R"({"name":"Ana","time":12,"extra":[{"a":[1,{"b":null}]}]})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->cause_id, 0u);
  EXPECT_EQ(d->cause, "");
  EXPECT_TRUE(d->recap.empty());
}

TEST(JsonRecord, ShortArraysNameTheFirstFieldWithoutDefault) {
  run<RecapEntry>({
      {"[]", "invalid length 1, expected struct RecapEntry with 4 elements at line 1 column 2",
       "invalid length 1, expected struct RecapEntry with 4 elements"},
  });
  run<KeystoneInfo>({
      {"[12, [9]]",
       "invalid length 3, expected struct KeystoneInfo with 6 elements at line 1 column 9",
       "invalid length 3, expected struct KeystoneInfo with 6 elements"},
      {"[12, [9], 0]",
       "invalid length 3, expected struct KeystoneInfo with 6 elements at line 1 column 12",
       "invalid length 3, expected struct KeystoneInfo with 6 elements"},
      {"[12, [9], 0, null, null, null]", "", ""},
  });
  run<MplusRule>({
      {"[true, null]", "invalid length 2, expected struct MplusRule with 3 elements at line 1 column 12",
       "invalid length 2, expected struct MplusRule with 3 elements"},
      {"[true, null, null]", "", ""},
      {R"({"allowed": true})", "", ""},
  });
  run<AllowedRule>({
      {"[true]", "", ""},
      {"[]", "invalid length 0, expected struct AllowedRule with 1 element at line 1 column 2",
       "invalid length 0, expected struct AllowedRule with 1 element"},
      {"[true, false]", "trailing characters at line 1 column 8",
       "invalid length 2, expected fewer elements in array"},
      {"[true,]", "trailing comma at line 1 column 7",
       "(no value: trailing comma at line 1 column 7)"},
  });
  run<QueuedUpload>({
      {R"(["a", null])",
       "invalid length 4, expected struct QueuedUpload with 5 elements at line 1 column 11",
       "invalid length 4, expected struct QueuedUpload with 5 elements"},
      {R"(["a", null, {"k": [1]}, "u", true])", "", ""},
  });
}

TEST(JsonRecord, OlderKeysFillTheSameField) {
  auto k = from_text<KeystoneInfo>(R"({"keystone_level": 12, "affixes": [9, 10], "on_time_secs": 1800})");
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(k->run_rio, 1800.0);
  EXPECT_EQ(k->map_id, 0u);
  EXPECT_FALSE(k->duration_ms.has_value());
  run<KeystoneInfo>({
      {R"({"keystone_level": 1, "affixes": [], "on_time_secs": 1, "run_rio": 2})",
       "duplicate field `run_rio` at line 1 column 65", "duplicate field `run_rio`"},
  });
}

TEST(JsonRecord, DefaultsAndNulls) {
  auto d = from_text<DefensiveState>(R"({"spell_id": 1, "name": "Wall"})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->charges_total, 1);
  EXPECT_EQ(d->charges_available, 0);
  EXPECT_FALSE(d->secs_ago.has_value());
  run<DefensiveState>({
      // A default applies to an absent key only; null in a non-optional field fails.
      {R"({"spell_id": 1, "name": "W", "charges_total": null})",
       "invalid type: null, expected u8 at line 1 column 50", "invalid type: null, expected u8"},
      {R"({"spell_id": 1, "name": "W", "secs_ago": null, "caster": null})", "", ""},
  });
}

TEST(JsonRecord, NestedRecordsAndMaps) {
  run<UploadPermissions>({
      {"[]", "invalid length 1, expected struct UploadPermissions with 2 elements at line 1 column 2",
       "invalid length 1, expected struct UploadPermissions with 2 elements"},
      {R"([{}, [[true], [true, null, null], [false]]])", "", ""},
      {R"([[], [[true], [true, null, null], [false]]])",
       "invalid type: sequence, expected a map at line 1 column 1",
       "invalid type: sequence, expected a map"},
      {R"({"default": [[true], [true, null, null]]})",
       "invalid length 2, expected struct UploadRule with 3 elements at line 1 column 40",
       "invalid length 2, expected struct UploadRule with 3 elements"},
      {R"({"versions": {"retail": {"raid": [true], "mplus": {"allowed": false}}}, "default": [[true], [true, null, null], [false]]})",
       "missing field `other` at line 1 column 69", "missing field `other`"},
  });
}

TEST(JsonRecord, TaggedChoices) {
  run<PhaseTrigger>({
      {R"({"type": "hp", "npc_id": 1})", "missing field `pct` at line 1 column 27",
       "missing field `pct`"},
      {R"({"npc_id": 1, "type": "hp", "pct": 50})", "", ""},
      {R"({"type": "whatever", "x": [1]})", "", ""},
      {R"({"npc_id": 1})", "missing field `type` at line 1 column 13", "missing field `type`"},
      {R"({"type": "cast", "npc_id": 1, "spell_id": 2, "state": "begin"})",
       "unknown variant `begin`, expected `start` or `success` at line 1 column 62",
       "unknown variant `begin`, expected `start` or `success`"},
      {R"({"type": "hp", "type": "hp", "npc_id": 1, "pct": 2})",
       "duplicate field `type` at line 1 column 51", ""},
      {R"(["hp", 1])",
       "invalid length 1, expected struct variant PhaseTrigger::Hp with 2 elements at line 1 column 9",
       "invalid length 1, expected struct variant PhaseTrigger::Hp with 2 elements"},
      {R"(["cast", 1, 2, "success"])", "", ""},
      {"[]", "missing field `type` at line 1 column 2", "missing field `type`"},
      {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 3",
       "invalid type: integer `5`, expected variant identifier"},
      {"5", "invalid type: integer `5`, expected internally tagged enum PhaseTrigger at line 1 column 1",
       "invalid type: integer `5`, expected internally tagged enum PhaseTrigger"},
  });
  auto t = from_text<PhaseTrigger>(R"({"type": "cast", "npc_id": 1, "spell_id": 2, "state": "start"})");
  ASSERT_TRUE(t.ok());
  const auto& cast = std::get<CastTrigger>(t->kind);
  EXPECT_EQ(cast.state, CastState::Start);
  EXPECT_FALSE(cast.offset.has_value());
  auto u = from_text<PhaseTrigger>(R"({"type": "later"})");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(std::holds_alternative<UnknownTrigger>(u->kind));
}

TEST(JsonRecord, UntaggedChoicesTryEachShape) {
  auto one = from_text<OneOrMany>("5");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(std::get<std::uint32_t>(one->v), 5u);
  auto many = from_text<OneOrMany>("[1, 2]");
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(std::get<std::vector<std::uint32_t>>(many->v).size(), 2u);
  run<OneOrMany>({
      {R"("x")", "data did not match any variant of untagged enum OneOrMany at line 1 column 3",
       "data did not match any variant of untagged enum OneOrMany"},
  });
}

TEST(JsonRecord, TuplesArraysAndIntegerKeys) {
  run<Member>({
      {R"({"name": "a", "talents": [[1, 2, 3], [4, 5, 6]]})", "", ""},
      {R"({"name": "a", "talents": [[1, 2]]})",
       "invalid length 2, expected an array of length 3 at line 1 column 32",
       "invalid length 2, expected an array of length 3"},
      {R"({"name": "a", "talents": [[1, 2, 3, 4]]})", "trailing characters at line 1 column 37",
       "invalid length 4, expected fewer elements in array"},
      {R"({"name": "a", "window": [1]})", "invalid length 1, expected a tuple of size 2 at line 1 column 27",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"name": "a", "spells": {"774": "x", "12": "y"}})", "", ""},
      {R"({"name": "a", "spells": {"abc": "x"}})",
       "invalid value: expected key to be a number in quotes at line 1 column 30",
       "invalid value: expected key to be a number in quotes"},
      {R"({"name": "a", "spells": {"12a": "x"}})", "expected `\"` at line 1 column 30",
       "expected `\"`"},
      {R"({"name": "a", "spells": {"4294967296": "x"}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name": "a", "spells": {"-1": "x"}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 29",
       "invalid value: integer `-1`, expected u32"},
      {R"({"name": "a", "volume": 3})", "", ""},
      {R"({"name": "a", "volume": "3"})", R"(invalid type: string "3", expected f32 at line 1 column 27)",
       R"(invalid type: string "3", expected f32)"},
  });
}

TEST(JsonRecord, UnlistedKeysAreSkippedButMustBeWellFormed) {
  // Skipped values spend no nesting budget and are not checked for UTF-8.
  std::string deep = R"({"x": )" + std::string(1000, '[') + std::string(1000, ']') +
                     R"(, "y": "\udc00 )" + "\xFF" + R"(", "overall": 1, "stage": 2})";
  EXPECT_TRUE(from_text<FightPct>(deep).ok());
  // Number arrays, compact or not, nested or not (talent lists are such).
  for (const char* array : {"[[0,10,2],[3,40,1]]", "[]", "[[],[[]]]", "[1.5,2e3,-4,0]",
                            "[[1,2] , [3]]", "[ 7 ]", "[1,\"a\",[2]]"}) {
    SCOPED_TRACE(array);
    EXPECT_TRUE(
        from_text<FightPct>(std::string(R"({"x": )") + array + R"(, "overall": 1, "stage": 2})")
            .ok());
  }
  run<FightPct>({
      {R"({"x": [[1,2],[01]], "overall": 1, "stage": 2})", "invalid number at line 1 column 16",
       "(no value: invalid number at line 1 column 16)"},
      {R"({"x": [[1,2],[3,]], "overall": 1, "stage": 2})", "trailing comma at line 1 column 17",
       "(no value: trailing comma at line 1 column 17)"},
      {R"({"x": [[1,2]]], "overall": 1, "stage": 2})", "expected `,` or `}` at line 1 column 14",
       "(no value: expected `,` or `}` at line 1 column 14)"},
      {R"({"x": [1,], "overall": 1, "stage": 2})", "trailing comma at line 1 column 10",
       "(no value: trailing comma at line 1 column 10)"},
      {R"({"x": "\q", "overall": 1, "stage": 2})", "invalid escape at line 1 column 9",
       "(no value: invalid escape at line 1 column 9)"},
      {R"({"x": 01, "overall": 1, "stage": 2})", "invalid number at line 1 column 8",
       "(no value: invalid number at line 1 column 8)"},
      {R"({"x": {"a" 1}, "overall": 1, "stage": 2})", "expected `:` at line 1 column 12",
       "(no value: expected `:` at line 1 column 12)"},
  });
}

TEST(JsonRecord, FailedReadsLeaveNothingBehind) {
  // A list whose fifth element fails yields only the error.
  auto r = from_text<std::vector<FightPct>>("[[1,2],[1,2],[1,2],[1,2],[1]]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "invalid length 1, expected struct FightPct with 2 elements at line 1 column 28");
}

// ---- envelope and page ------------------------------------------------------------

using dl::json::Envelope;
using dl::json::ListMeta;
using dl::json::Page;
using dl::json::Value;

TEST(JsonEnvelope, ReadingRules) {
  run<Envelope<Value>>({
      {"", "EOF while parsing a value at line 1 column 0",
       "(no value: EOF while parsing a value at line 1 column 0)"},
      {"\xEF\xBB\xBF{\"data\":1}", "expected value at line 1 column 1",
       "(no value: expected value at line 1 column 1)"},
      {"{}", "missing field `data` at line 1 column 2", "missing field `data`"},
      {"[]", "invalid length 0, expected struct Envelope with 1 element at line 1 column 2",
       "invalid length 0, expected struct Envelope with 1 element"},
      {"null", "invalid type: null, expected struct Envelope at line 1 column 4",
       "invalid type: null, expected struct Envelope"},
      {R"({"Data":{}})", "missing field `data` at line 1 column 11", "missing field `data`"},
      {R"({"data":1,"data":2})", "duplicate field `data` at line 1 column 16", ""},
      {R"({"data":1} x)", "trailing characters at line 1 column 12",
       "(no value: trailing characters at line 1 column 12)"},
      {"{\"data\":1} \t\r\n", "", ""},
      {"[1]", "", ""},
      {"[1,2]", "trailing characters at line 1 column 4",
       "invalid length 2, expected fewer elements in array"},
      {R"({"data":null})", "", ""},
  });
  run<Envelope<FightPct>>({
      {R"({"data":null})", "invalid type: null, expected struct FightPct at line 1 column 12",
       "invalid type: null, expected struct FightPct"},
  });
  run<Envelope<std::vector<Value>>>({
      {R"({"data": [1, "x", null, {"b": 1}]})", "", ""},
      {R"({"data": null})", "invalid type: null, expected a sequence at line 1 column 13",
       "invalid type: null, expected a sequence"},
      {R"({"data": {}})", "invalid type: map, expected a sequence at line 1 column 9",
       "invalid type: map, expected a sequence"},
  });
  auto null_payload = dl::json::deserialize_envelope<Value>(R"({"data":null})");
  ASSERT_TRUE(null_payload.ok());
  EXPECT_TRUE(null_payload->is_null());
}

TEST(JsonEnvelope, NestingBudgetCountsTheEnvelope) {
  auto body = [](int arrays) {
    return R"({"data":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(dl::json::deserialize_envelope<Value>(body(126)).ok());
  auto r = dl::json::deserialize_envelope<Value>(body(127));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 135");
  std::string skipped = R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') +
                        R"(,"data":1})";
  EXPECT_TRUE(dl::json::deserialize_envelope<Value>(skipped).ok());
}

TEST(JsonPage, ReadingRules) {
  for (const char* ok : {R"({"data":[]})", "[[]]", R"({"data":[],"extra":1})"}) {
    SCOPED_TRACE(ok);
    auto p = dl::json::deserialize_page<FightPct>(ok);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_TRUE(p->data.empty());
    EXPECT_EQ(p->meta, ListMeta{});
  }
  auto with_cursor = dl::json::deserialize_page<FightPct>(R"([[[1,2]], ["c2"]])");
  ASSERT_TRUE(with_cursor.ok());
  EXPECT_EQ(with_cursor->meta.next_cursor, "c2");
  EXPECT_EQ(with_cursor->data.size(), 1u);
  run<Page<FightPct>>({
      {R"({"meta":{}})", "missing field `data` at line 1 column 11", "missing field `data`"},
      {R"({"data":[],"meta":null})", "invalid type: null, expected struct ListMeta at line 1 column 22",
       "invalid type: null, expected struct ListMeta"},
      {R"({"data":null})", "invalid type: null, expected a sequence at line 1 column 12",
       "invalid type: null, expected a sequence"},
      {R"({"data":{}})", "invalid type: map, expected a sequence at line 1 column 8",
       "invalid type: map, expected a sequence"},
      {"[]", "invalid length 0, expected struct Page with 2 elements at line 1 column 2",
       "invalid length 0, expected struct Page with 2 elements"},
  });
  run<ListMeta>({
      {R"({"next_cursor": null})", "", ""},
      {R"({"next_cursor": "", "deleted": null})",
       "invalid type: null, expected a sequence at line 1 column 35",
       "invalid type: null, expected a sequence"},
      {"[\"c\"]", "", ""},
      {"[]", "invalid length 0, expected struct ListMeta with 2 elements at line 1 column 2",
       "invalid length 0, expected struct ListMeta with 2 elements"},
  });
  auto empty_cursor = dl::json::from_text<ListMeta>(R"({"next_cursor": ""})");
  ASSERT_TRUE(empty_cursor.ok());
  EXPECT_EQ(empty_cursor->next_cursor, std::optional<std::string>(""));
}

}  // namespace
}  // namespace fixture

namespace fixture {
namespace {

// Each field kind's accepted values and refusals; one member per input.
TEST(JsonRecord, ValueRulesByFieldKind) {
  struct KindCase {
    std::string member;  // "key": value
    std::string error;   // "" when it reads
  };
  const KindCase cases[] = {
      {R"("u8": 255)", ""},
      {R"("u8": 256)", "invalid value: integer `256`, expected u8"},
      {R"("u8": 1.0)", "invalid type: floating point `1.0`, expected u8"},
      {R"("u8": -1)", "invalid value: integer `-1`, expected u8"},
      {R"("u16": 65536)", "invalid value: integer `65536`, expected u16"},
      {R"("u32": 4294967295)", ""},
      {R"("u32": 1.5)", "invalid type: floating point `1.5`, expected u32"},
      {R"("u32": 5e0)", "invalid type: floating point `5.0`, expected u32"},
      {R"("u32": 1e300)", "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected u32"},
      {R"("u32": 0.0000001)", "invalid type: floating point `0.0000001`, expected u32"},
      {R"("u64": 18446744073709551615)", ""},
      {R"("u64": -1)", "invalid value: integer `-1`, expected u64"},
      {R"("u64": 18446744073709551616)",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"("i32": -2147483649)", "invalid value: integer `-2147483649`, expected i32"},
      {R"("i64": 9223372036854775807)", ""},
      {R"("i64": 9223372036854775808)", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("i64": -9223372036854775808)", ""},
      {R"("f64": 5)", ""},
      {R"("f64": "5")", R"(invalid type: string "5", expected f64)"},
      {R"("flag": 1)", "invalid type: integer `1`, expected a boolean"},
      {R"("flag": "true")", R"(invalid type: string "true", expected a boolean)"},
      {R"("text": 5)", "invalid type: integer `5`, expected a string"},
      {R"("text": false)", "invalid type: boolean `false`, expected a string"},
      {R"("text": [])", "invalid type: sequence, expected a string"},
      {R"("text": {})", "invalid type: map, expected a string"},
      {R"("u8": "a\"b\\c\n\u0001")", R"(invalid type: string "a\"b\\c\n\u{1}", expected u8)"},
      {R"("starts": [1, -2, 3.5])", ""},
      {R"("days": [1, 256])", "invalid value: integer `256`, expected u8"},
      {R"("days": ["1"])", R"(invalid type: string "1", expected u8)"},
      {R"("dir": "C:/Games")", ""},
      {R"("dir": 5)", "invalid type: integer `5`, expected path string"},
  };
  for (const auto& c : cases) {
    const std::string input = "{" + c.member + "}";
    SCOPED_TRACE(input);
    auto t = from_text<Kinds>(input);
    auto v = from_value<Kinds>(parse(input).value());
    if (c.error.empty()) {
      EXPECT_TRUE(t.ok()) << t.error().text();
      ASSERT_TRUE(v.ok()) << v.error().text();
      EXPECT_EQ(*t, *v);
    } else {
      ASSERT_FALSE(t.ok());
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(t.error().message, c.error);
      EXPECT_EQ(v.error().text(), c.error);
    }
  }
  auto starts = from_text<Kinds>(R"({"starts": [1, -2, 3.5], "f64": 5})");
  ASSERT_TRUE(starts.ok());
  EXPECT_EQ(starts->starts, (std::vector<double>{1.0, -2.0, 3.5}));
  EXPECT_EQ(starts->f64, 5.0);
}

TEST(JsonRecord, EnumerationWithoutNames) {
  auto r = from_text<Nothing>(R"("x")");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unknown variant `x`, there are no variants at line 1 column 3");
}

TEST(JsonRecord, PathsThatAreNotUtf8CannotBeWritten) {
  Kinds k;
  k.dir = std::filesystem::path("/games/\xFF");
  auto r = dl::json::write_text(k);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
  k.dir = "/games/wow";
  EXPECT_NE(dl::json::write_text(k)->find(R"("dir":"/games/wow")"), std::string::npos);
}

TEST(JsonRecord, ListsFromTextReportSyntaxInsideTheList) {
  const std::pair<const char*, const char*> cases[] = {
      {"[1, 2,]", "trailing comma at line 1 column 7"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
  };
  for (auto [input, error] : cases) {
    SCOPED_TRACE(input);
    auto r = from_text<std::vector<std::uint32_t>>(input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), error);
  }
}

}  // namespace
}  // namespace fixture

namespace fixture {
namespace {

TEST(JsonRecord, AllDefaultRecordsReadFromEmptyForms) {
  for (const char* input : {"[]", "{}"}) {
    SCOPED_TRACE(input);
    auto t = from_text<Kinds>(input);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(*t, Kinds{});
  }
}

TEST(JsonRecord, ExtraKeysOfEveryKindLeaveNoTrace) {
  const std::string input =
      R"({"overall": 1, "n": null, "b": true, "i": -3, "f": 1.5e3, "s": "x", "a": [[{}]],)"
      R"( "o": {"k": [1, {"z": null}]}, "stage": 2})";
  auto t = from_text<FightPct>(input);
  auto v = from_value<FightPct>(parse(input).value());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*t, (FightPct{1, 2}));
  EXPECT_EQ(*v, *t);
}

}  // namespace
}  // namespace fixture
