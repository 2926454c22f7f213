// Writers: float forms, escapes, compact and pretty layout, sorted value trees,
// record round trips, and key order checked by jq.
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "fixture_records.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace dl::json {
namespace {

TEST(JsonWriter, DoubleForms) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {-50.0, "-50.0"},
      {0.1, "0.1"},
      {1e100, "1e100"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {12.34, "12.34"},
  };
  for (auto [d, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_f64(d), text);
  }
}

TEST(JsonWriter, FloatFormsUseTheirOwnPrecision) {
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},          {2.0f, "2.0"},        {1e13f, "1e13"},
      {1e12f, "1000000000000.0"}, {16777216.0f, "16777216.0"}, {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},        {3.4028235e38f, "3.4028235e38"},
  };
  for (auto [f, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_f32(f), text);
  }
  // Put into a value tree, an f32 is widened exactly.
  EXPECT_EQ(to_text(Value(0.1f)), "0.10000000149011612");
  EXPECT_EQ(to_text(Value(2.0f)), "2.0");
}

TEST(JsonWriter, ShortestFormsReadBackToTheSameBits) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = format_f64(d);
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << text;
    ASSERT_EQ(v->as_f64(), d) << text;
    ASSERT_EQ(std::signbit(v->as_f64()), std::signbit(d)) << text;

    float f;
    std::uint32_t fbits = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    std::string ftext = format_f32(f);
    float back = 0;
    std::from_chars(ftext.data(), ftext.data() + ftext.size(), back);
    ASSERT_EQ(back, f) << ftext;
  }
}

TEST(JsonWriter, NonFiniteFloatsAreNull) {
  Writer w;
  w.begin_array();
  w.f64(std::numeric_limits<double>::quiet_NaN());
  w.f64(-std::numeric_limits<double>::infinity());
  w.f32(std::numeric_limits<float>::infinity());
  w.end_array();
  EXPECT_EQ(std::move(w).finish().value(), "[null,null,null]");
  EXPECT_TRUE(Value(std::nan("")).is_null());
}

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(to_text(Value("q\"b\\t\t\x01\x0b\b\f\n\r/\x7f\xC3\xA9")),
            "\"q\\\"b\\\\t\\t\\u0001\\u000b\\b\\f\\n\\r/\x7f\xC3\xA9\"");
}

// Texts and documents far larger than the writer's internal buffer, with
// escapes falling on every offset, come out whole and read back equal.
TEST(JsonWriter, LargeTextsAndDocumentsComeOutWhole) {
  std::string big;
  std::string expected = "\"";
  for (int i = 0; i < 40000; ++i) {
    const char c = i % 7 == 0 ? '"' : i % 11 == 0 ? '\x01' : static_cast<char>('a' + i % 26);
    big += c;
    if (c == '"') expected += "\\\"";
    else if (c == '\x01') expected += "\\u0001";
    else expected += c;
  }
  expected += '"';
  EXPECT_EQ(to_text(Value(big)), expected);

  Value doc = Value::array();
  for (int i = 0; i < 20000; ++i) {
    Value member = Value::object();
    member["n"] = i;
    member["text"] = big.substr(static_cast<std::size_t>(i) % 97, static_cast<std::size_t>(i) % 13);
    doc.push_back(std::move(member));
  }
  doc.push_back(Value(big));
  // After other output, as a record writer puts a value field.
  Writer w;
  w.begin_object();
  w.key("head");
  w.string("x");
  w.key("doc");
  w.value(doc);
  w.end_object();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.ok());
  auto back = parse(*text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back->find("doc"), doc);
  EXPECT_EQ(back->find("head")->as_string(), "x");
}

TEST(JsonWriter, ValueTreesSortTheirKeys) {
  Value v = Value::object();
  v["time"] = 12u;
  v["name"] = "Ana";
  v["cause"] = Value::array();
  v["ab"] = -5;
  v["a"] = 5;
  EXPECT_EQ(to_text(v), R"({"a":5,"ab":-5,"cause":[],"name":"Ana","time":12})");
  EXPECT_EQ(Value(int64_t{5}), Value(uint64_t{5}));
  auto free = parse(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(to_text(*free), R"({"a":{"c":3,"d":2},"b":1})");
}

TEST(JsonWriter, PrettyLayout) {
  auto v = parse(R"({"b":[1,{"c":{}}],"a":[],"d":{"e":null}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_pretty_text(*v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {\n"
            "    \"e\": null\n"
            "  }\n"
            "}");
}

// Runs jq over text and gives its output without the final line feed.
std::string jq(const std::string& filter, const std::string& text) {
  std::string path = testing::TempDir() + "jq_input." + std::to_string(::getpid()) + ".json";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::string cmd = "jq -c '" + filter + "' " + path;
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(JsonWriter, RecordsKeepDeclarationOrderAndValuesSortIt) {
  fixture::DefensiveState d;
  d.spell_id = 871;
  d.name = "Shield \"Wall\"";
  auto text = write_text(d);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"spell_id":871,"name":"Shield \"Wall\"","secs_ago":null,"caster":null,)"
            R"("charges_total":1,"charges_available":0})");
  EXPECT_EQ(jq("keys_unsorted", *text),
            R"(["spell_id","name","secs_ago","caster","charges_total","charges_available"])");
  const std::string sorted = to_text(to_value(d));
  EXPECT_EQ(jq("keys_unsorted", sorted),
            R"(["caster","charges_available","charges_total","name","secs_ago","spell_id"])");
  EXPECT_EQ(jq(".name", *text), R"("Shield \"Wall\"")");
}

TEST(JsonWriter, RecordsRoundTripInBothForms) {
  fixture::Member m;
  m.name = "Ana";
  m.talents = {{1, 2, 3}, {4, 5, 6}};
  m.spells = {{774, "Rejuvenation"}, {2345, "x"}};
  m.window = {3, 7};
  m.volume = 0.1f;
  fixture::CastTrigger cast;
  cast.npc_id = 1;
  cast.spell_id = 2;
  cast.state = fixture::CastState::Success;
  m.triggers.push_back(fixture::PhaseTrigger{cast});
  m.triggers.push_back(fixture::PhaseTrigger{fixture::HpTrigger{5, 50}});

  auto text = write_text(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"name":"Ana","talents":[[1,2,3],[4,5,6]],"spells":{"774":"Rejuvenation","2345":"x"},)"
            R"("window":[3,7],"volume":0.1,"triggers":[{"type":"cast","npc_id":1,"spell_id":2,)"
            R"("state":"success","offset":null},{"type":"hp","npc_id":5,"pct":50}]})");
  auto back = from_text<fixture::Member>(*text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, m);

  Value v = to_value(m);
  EXPECT_EQ(to_text(v.as_object().at("volume")), "0.10000000149011612");
  auto from_tree = from_value<fixture::Member>(v);
  ASSERT_TRUE(from_tree.ok()) << from_tree.error().text();
  EXPECT_EQ(from_tree->triggers, m.triggers);

  auto pretty = write_text(m, Style::Pretty);
  ASSERT_TRUE(pretty.ok());
  auto from_pretty = from_text<fixture::Member>(*pretty);
  ASSERT_TRUE(from_pretty.ok());
  EXPECT_EQ(*from_pretty, m);

  fixture::DeathRecord death{"Ana", 12, 3, "Fire", {{1, "Fire", 100, true}}, {}};
  auto array_form = from_text<fixture::DeathRecord>(R"(["Ana",12,3,"Fire",[[1,"Fire",100,true]],[]])");
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(*array_form, death);
}

TEST(JsonWriter, EmptyFieldsLeftOutWhereDeclared) {
  fixture::Member m;
  m.name = "a";
  m.gear = {};
  auto text = write_text(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("\"gear\""), std::string::npos);
  m.gear = {1};
  EXPECT_NE(write_text(m)->find(R"("gear":[1])"), std::string::npos);
  EXPECT_EQ(write_text(std::vector<fixture::FightPct>{}).value(), "[]");
}

TEST(JsonWriter, PutValueFieldReplacesAndSorts) {
  Value o = Value::object();
  put_value_field(o, "time", std::uint32_t{7});
  put_value_field(o, "name", std::string("Ana"));
  put_value_field(o, "cause", std::optional<std::string>{});
  put_value_field(o, "pairs", std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 7}, {1, 2}});
  put_value_field(o, "time", std::int64_t{-5});
  EXPECT_EQ(to_text(o), R"({"cause":null,"name":"Ana","pairs":[[3,7],[1,2]],"time":-5})");
}

}  // namespace
}  // namespace dl::json
