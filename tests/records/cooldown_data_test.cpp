// Reading the cooldown data file.
#include "records/cooldown_data.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/read_errors.hpp"

namespace dl::records {
namespace {

std::string error_of(const std::string& text) {
  return dl::test::ok_or_message(parse_raw_def_list_json(text));
}

constexpr const char* kDef =
    R"({"name":"Ice Block","category":"personal","subtype":"immunity","class":"MAGE",)"
    R"("spell_ids":{"canonical":45438,"cast":[45438],"aura":[45438]},)"
    R"("cooldown":{"base_seconds":240},"duration":{"base_seconds":1.5},)"
    R"("charges":{"base":1,"max_with_talents":2},"talent_modifiers":[)"
    R"({"talent_id":1,"effect":"cooldown_flat","amount":-30,"talent_name":"x","rank":1}]})";

TEST(CooldownDataRead, Definitions) {
  auto defs = parse_raw_def_list_json(std::string("[") + kDef + "]\n");
  ASSERT_TRUE(defs) << defs.error().text();
  ASSERT_EQ(defs->size(), 1u);
  const RawDef& def = (*defs)[0];
  EXPECT_TRUE(def.spec_ids.empty());
  EXPECT_FALSE(def.requires_warlock);
  EXPECT_EQ(def.cooldown.base_seconds, 240.0);
  EXPECT_EQ(def.duration.base_seconds, 1.5);
  ASSERT_EQ(def.talent_modifiers.size(), 1u);
  EXPECT_EQ(def.talent_modifiers[0], (RawMod{1, "cooldown_flat", -30.0, false}));

  const std::string ids = R"({"canonical":1})";
  const std::string head =
      R"([{"name":"n","category":"c","spell_ids":)" + ids +
      R"(,"cooldown":{"base_seconds":1},"duration":{"base_seconds":1},"charges":{"base":)";
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "ok"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[] []", "trailing characters"},
      {head + "0}}]", "ok"},
      {head + "256}}]", "invalid value: integer `256`, expected u8"},
      {head + "-1}}]", "invalid value: integer `-1`, expected u8"},
      {head + "1.5}}]", "invalid type: floating point `1.5`, expected u8"},
      {head + R"(1},"spec_ids":null}])", "invalid type: null, expected a sequence"},
      {head + R"(1},"requires_warlock":null}])", "invalid type: null, expected a boolean"},
      {head + R"(1},"talent_modifiers":null}])", "invalid type: null, expected a sequence"},
      {head + R"(1},"cooldown":{"base_seconds":2}}])", "duplicate field `cooldown`"},
      {R"([{"name":"n","category":"c","spell_ids":{"canonical":1},"cooldown":120}])",
       "invalid type: integer `120`, expected struct RawSecs"},
      {R"([{"name":"n","category":"c","spell_ids":{"canonical":1},)"
       R"("cooldown":{"base_seconds":"120"}}])",
       "invalid type: string \"120\", expected f64"},
      {R"([{"category":"c"}])", "missing field `name`"},
      {R"([{"name":"n","category":"c","spell_ids":{"canonical":1},"cooldown":{}}])",
       "missing field `base_seconds`"},
      {R"([["n","c"]])", "invalid length 3, expected struct RawDef with 9 elements"},
      {R"([["n","c",[],[1],[1],[1],[1]]])", "ok"},
      {R"([["n","c",[],[1],[1],[1],[1],true]])", "ok"},
      {R"([["n","c",[],[1],[1],[1],[]]])",
       "invalid length 0, expected struct RawCharges with 1 element"},
      {R"([["n","c",[],[],[1],[1],[1]]])",
       "invalid length 0, expected struct RawIds with 3 elements"},
      {R"([["n","c",[],[1],[1],[1],[1],false,[[1,"e"]]]])",
       "invalid length 2, expected struct RawMod with 4 elements"},
      {R"([["n","c",[],[1],[1],[1],[1],false,[[1,"e",2]]]])", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.error);
  }
}

}  // namespace
}  // namespace dl::records
