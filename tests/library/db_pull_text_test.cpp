// Pull records read from stored column text: defaults, strict types, array
// forms and whole-text failures.
#include "library/db_pull_text.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace dl::library {
namespace {

// "" when the text reads, else the error's message.
template <typename R>
std::string outcome(const R& r) {
  // An error with an empty message would look like success here, so the tests rely on the readers
  // giving every failure some text.
  return r ? std::string() : r.error().message;
}

// Holds bare pointers, so text built at run time must live in a named string that outlasts the
// table.
struct Case {
  const char* reader;
  const char* text;
  const char* error;  // "" for success; else a part of the message
};

// Any name not listed falls through to the pvp reader, so a misspelt reader in the table is tested
// against the wrong parser instead of being reported.
std::string run_reader(const std::string& reader, const std::string& text) {
  if (reader == "deaths") return outcome(parse_death_records_json(text));
  if (reader == "interrupts") return outcome(parse_interrupt_records_json(text));
  if (reader == "hp") return outcome(parse_hp_samples_json(text));
  if (reader == "tech") return outcome(parse_recording_tech_json(text));
  return outcome(parse_pvp_info_json(text));
}

// Has no braces and leaves out vfr, so each test text can close the object as it is or add its own
// vfr.
constexpr const char* kTech =
    R"("fps":60,"width":1,"height":1,"encoder":"e","path":"cpu","quality":"q","app_version":"v")";

TEST(LibraryPullText, ReadersTable) {
  // Named strings, because the table below keeps their c_str() pointers until the loop ends.
  const std::string tech_no_vfr = std::string("{") + kTech + "}";
  const std::string tech_vfr_1 = std::string("{") + kTech + R"(,"vfr":1})";
  const std::string tech_ok =
      std::string("{") + kTech + R"(,"vfr":false,"first_frame_epoch_ms":null})";
  // The rows probe the edges of each rule. A time of 4294967296 is one more than 32 unsigned bits
  // hold, and 12.0 is refused though it is a whole number. An hp_pct of 255 passes while an hp of
  // 300 does not. Unknown keys such as class are skipped, but a repeated known key is an error.
  // Array forms may stop early only once the required fields are filled: ["Aria",12] reads,
  // ["Aria"] does not.
  const Case cases[] = {
      {"deaths", R"([{"name":"Aria","time":12}])", ""},
      {"deaths", R"([["Aria",12]])", ""},
      {"deaths", R"([{"time":12}])", "missing field `name`"},
      {"deaths", R"([{"name":"Aria"}])", "missing field `time`"},
      {"deaths", R"([["Aria"]])", "struct DeathRecord with 6 elements"},
      {"deaths", R"([{"name":"Aria","time":12,"cause":null}])", "invalid type"},
      {"deaths", R"([{"name":"Aria","time":12,"recap":null}])", "invalid type"},
      {"deaths", R"([{"name":"Aria","time":-1}])", "invalid value"},
      {"deaths", R"([{"name":"Aria","time":4294967296}])", "invalid value"},
      {"deaths", R"([{"name":"Aria","time":12.0}])", "invalid type"},
      {"deaths", R"([{"name":"Aria","time":"12"}])", "invalid type"},
      {"deaths", R"([{"name":"Aria","time":12,"class":{"id":8}}])", ""},
      {"deaths", R"([{"name":"Aria","time":1,"cause_id":2,"cause_id":3}])",
       "duplicate field `cause_id`"},
      {"deaths",
       R"([{"name":"A","time":1,"recap":[{"spell":"s","source":"x","amount":-5,"kind":"damage","overkill":true,"hp_pct":255,"secs_before":1}]}])",
       ""},
      {"deaths",
       R"([{"name":"A","time":1,"recap":[{"spell":"s","source":"x","amount":1,"overkill":true,"hp_pct":1,"secs_before":1}]}])",
       "missing field `kind`"},
      {"deaths",
       R"([{"name":"A","time":1,"recap":[{"spell":"s","source":"x","overkill":true,"hp_pct":1,"secs_before":1}]}])",
       "missing field `amount`"},
      {"deaths", "[{}]", "missing field `name`"},
      {"deaths", "[]", ""},
      {"deaths", " [] ", ""},
      {"deaths", "null", "invalid type"},
      {"deaths", "", "EOF"},
      {"deaths", "[] x", "trailing characters"},
      {"interrupts", R"([{"time":3,"source":"Aria","spell":"Kick"}])", ""},
      {"interrupts", R"([[3,"Aria"]])", "struct InterruptRecord with 4 elements"},
      {"hp", R"([{"t":30,"hp":100}])", ""},
      {"hp", R"([{"hp":50}])", "missing field `t`"},
      {"hp", R"([{"t":30}])", "missing field `hp`"},
      {"hp", R"([{"t":30,"hp":300}])", "invalid value"},
      {"pvp", R"({"match_type":"arena"})", ""},
      {"pvp", R"({"match_type":"arena","rating":null})", ""},
      {"pvp", R"({"rating":1500})", "missing field `match_type`"},
      {"pvp", R"(["arena",null,null,null,null])", ""},
      {"pvp", R"(["arena"])", "struct PvpInfo with 6 elements"},
      {"tech", tech_ok.c_str(), ""},
      {"tech", tech_no_vfr.c_str(), "missing field `vfr`"},
      {"tech", tech_vfr_1.c_str(), "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + " " + c.text);
    const std::string error = run_reader(c.reader, c.text);
    // Success must match exactly, while a failure needs just the expected part, since the full
    // message may carry more text around it.
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(LibraryPullText, DefaultsOfMissingKeys) {
  auto deaths = parse_death_records_json(R"([["Aria",12]])");
  ASSERT_TRUE(deaths);
  // Two of six elements are given; the other four take their defaults of 0, empty text and two
  // empty values.
  EXPECT_EQ((*deaths)[0], (records::DeathRecord{"Aria", 12, 0, "", {}, {}}));
  auto interrupts = parse_interrupt_records_json(R"([{"time":3,"source":"Aria","spell":"Kick"}])");
  ASSERT_TRUE(interrupts);
  EXPECT_EQ((*interrupts)[0].spell_id, 0u);
  // Mixes both ways of giving no value: null in the second, fourth and fifth places and a sixth
  // element left out. The 1500 in third place must still land in rating.
  auto pvp = parse_pvp_info_json(R"(["arena",null,1500,null,null])");
  ASSERT_TRUE(pvp);
  EXPECT_EQ(pvp->rating, 1500u);
  EXPECT_EQ(pvp->map_id, std::nullopt);
}

}  // namespace
}  // namespace dl::library
