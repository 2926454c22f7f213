// The text reader: syntax errors with their positions, number kinds, strings,
// nesting budget and trailing characters.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/read.hpp"
#include "json/write.hpp"
#include "support/utf8_cases.hpp"

namespace dl::json {
namespace {

struct SyntaxCase {
  std::string input;
  std::string error;
};

TEST(JsonReader, TakesOnlyTheWellFormedStringsOfTheSharedTable) {
  for (const test::Utf8Case& c : test::kUtf8Cases) {
    auto value = parse("\"" + std::string(c.bytes) + "\"");
    if (c.bytes == c.repaired) {
      ASSERT_TRUE(value) << c.bytes;
      EXPECT_EQ(value->as_string(), c.bytes);
    } else {
      ASSERT_FALSE(value) << c.repaired;
      EXPECT_NE(value.error().text().find("invalid unicode code point"), std::string::npos);
    }
  }
}

TEST(JsonReader, SyntaxErrorsCarryTheirPositions) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"\xC2\xA0" "1", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                    "column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\r\n\"a\":1\r\n} x", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Lone surrogates read as U+FFFD when asked for; pairs, other escapes and
// every other fault read as parse() reads them.
TEST(JsonReader, LoneSurrogatesCanBeReadAsReplacementCharacters) {
  struct Case {
    std::string input;
    std::string read;  // the string read, or the error
  };
  const Case cases[] = {
      {"\"a\\ud800b\"", "a\xEF\xBF\xBD" "b"},
      {"\"a\\udc00b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\\ud800\\u0041\"", "\xEF\xBF\xBD" "A"},
      {"\"\\ud800\\ud800\\udc00\"", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\"\\ud800\"", "\xEF\xBF\xBD"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\\\ud800\"", "\\ud800"},
      {"\"\\ud800\\x\"", "invalid escape at line 1 column 9"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_replacing_lone_surrogates(c.input);
    if (!r) {
      EXPECT_EQ(r.error().text(), c.read);
      continue;
    }
    ASSERT_TRUE(r->is_string());
    EXPECT_EQ(r->as_string(), c.read);
  }
  // The plain reading still refuses them.
  EXPECT_FALSE(parse("\"a\\ud800b\""));
}

TEST(JsonReader, NumberKindsAreFixedByTheirText) {
  struct Case {
    std::string input;
    NumberKind kind;
    std::string written;
  };
  const Case cases[] = {
      {"0", NumberKind::U64, "0"},
      {"5", NumberKind::U64, "5"},
      {"-5", NumberKind::I64, "-5"},
      {"-0", NumberKind::F64, "-0.0"},
      {"5.0", NumberKind::F64, "5.0"},
      {"5e0", NumberKind::F64, "5.0"},
      {"1E2", NumberKind::F64, "100.0"},
      {"18446744073709551615", NumberKind::U64, "18446744073709551615"},
      {"18446744073709551616", NumberKind::F64, "1.8446744073709552e19"},
      {"-9223372036854775808", NumberKind::I64, "-9223372036854775808"},
      {"-9223372036854775809", NumberKind::F64, "-9.223372036854776e18"},
      {"1e-400", NumberKind::F64, "0.0"},
      {"0.1", NumberKind::F64, "0.1"},
      {"1.7976931348623157e308", NumberKind::F64, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse(c.input);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(v->number_kind(), c.kind);
    EXPECT_EQ(to_text(*v), c.written);
  }
}

TEST(JsonReader, StringsAreDecoded) {
  auto v = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "\u0000x", "é"])");
  ASSERT_TRUE(v.ok()) << v.error().text();
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(a[2].as_string(), std::string("\0x", 2));
  EXPECT_EQ(a[3].as_string(), "\xC3\xA9");
}

TEST(JsonReader, ObjectsKeepTheLastOfARepeatedKeyAndSortTheirKeys) {
  auto v = parse(R"({"b":1,"a":2,"b":3,"ab":4})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_text(*v), R"({"a":2,"ab":4,"b":3})");
}

TEST(JsonReader, WhiteSpaceIsTheFourBytes) {
  auto v = parse(" \t\r\n[ 1 ,\t2 ]\r\n ");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_text(*v), "[1,2]");
}

TEST(JsonReader, NestingBudgetAllows127Levels) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(127)).ok());
  auto r = parse(nested(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  auto o = parse(std::string(127, '[') + "{}" + std::string(127, ']'));
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().text(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace dl::json
