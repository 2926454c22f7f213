#include "combatlog/line.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/log_stamp_cases.hpp"

namespace dl::combatlog {
namespace {

TEST(SplitLogLine, SplitsAtTwoBlanksElseTab) {
  const auto two = split_log_line("4/23 21:34:56.789  ZONE_CHANGE,1,x");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->time, "4/23 21:34:56.789");
  EXPECT_EQ(two->event, "ZONE_CHANGE,1,x");

  const auto tab = split_log_line("4/23 21:34:56.789\tZONE_CHANGE,1");
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->time, "4/23 21:34:56.789");
  EXPECT_EQ(tab->event, "ZONE_CHANGE,1");

  // Two blanks win over an earlier tab; nothing is trimmed.
  const auto both = split_log_line("a\tb  c ");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->time, "a\tb");
  EXPECT_EQ(both->event, "c ");

  EXPECT_FALSE(split_log_line("4/23 21:34:56.789 ZONE_CHANGE,1"));
  EXPECT_FALSE(split_log_line(""));
}

TEST(ParseLogTime, Cases) {
  const struct {
    const char* text;
    std::optional<uint64_t> ms;
  } cases[] = {
      {"4/23 21:34:56.789", 77'696'789},
      {"4/23/2025 21:34:56.7891-4", 77'696'789},
      {"21:34:56", 77'696'000},
      {"21:34:56.5", 77'696'500},
      {"21:34:56.0421", 77'696'042},
      {"21:34:56.x5", 77'696'000},
      {"+7:05:09.001", 25'509'001},
      {"00:00:00.000", 0},
      {"23:59:59.999", 86'399'999},
      {"24:00:00.000", std::nullopt},
      {"23:60:00.000", std::nullopt},
      {"23:59:60.000", std::nullopt},
      {"21:34", std::nullopt},
      {"21: 34:56", std::nullopt},
      {"-1:00:00", std::nullopt},
      {"4/23 ", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_log_time_ms(c.text), c.ms);
  }
}

TEST(ParseLogTime, StampsEveryReaderReadsAlike) {
  for (const auto& c : test::kLogStampCases) {
    SCOPED_TRACE(c.stamp);
    const std::optional<uint64_t> ms = parse_log_time_ms(c.stamp);
    EXPECT_EQ(ms, c.ms ? std::optional<uint64_t>(uint64_t(*c.ms)) : std::nullopt);
  }
}

TEST(SplitLogFields, QuotesAndEmptyFields) {
  const struct {
    const char* text;
    std::vector<std::string> fields;
  } cases[] = {
      {R"(a,"b,c",d)", {"a", "b,c", "d"}},
      {"", {""}},
      {"x,,", {"x", "", ""}},
      {R"("Gnomsen-Mal'Ganis",0x511)", {"Gnomsen-Mal'Ganis", "0x511"}},
      {R"(a""b,c)", {"ab", "c"}},
      {R"(x"y,z"w,v)", {"xy,zw", "v"}},
      {R"("unterminated,rest)", {"unterminated,rest"}},
      {R"("",1)", {"", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_log_fields(c.text), c.fields);
  }
}

TEST(SplitLogFields, ReusedListKeepsScratchFieldsIntact) {
  // Several fields that need the scratch buffer in one line must not
  // overwrite each other.
  FieldList list;
  list.split(R"(a"1"b,c"2"d,e"3"f)");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "a1b");
  EXPECT_EQ(list[1], "c2d");
  EXPECT_EQ(list[2], "e3f");
  list.split("p,q");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], "q");
  EXPECT_FALSE(list.get(2));
}

TEST(ParseLogHeader, Cases) {
  const struct {
    const char* line;
    std::optional<bool> advanced;
  } cases[] = {
      {"1/2 3:04:05.678  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.2", true},
      {"1/2 3:04:05.678  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,11.0.2", false},
      {"COMBAT_LOG_VERSION,21, ADVANCED_LOG_ENABLED , 1 ", true},
      {"COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,yes,BUILD_VERSION,1", std::nullopt},
      {"COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED", std::nullopt},
      {"COMBAT_LOG_VERSION,21,BUILD_VERSION,1", std::nullopt},
      {"ZONE_CHANGE,ADVANCED_LOG_ENABLED,1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_log_header(c.line), c.advanced);
  }
}

TEST(NumberConventions, UnsignedSignedAndFlags) {
  EXPECT_EQ(parse_u32("+42"), 42u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_FALSE(parse_u32("4294967296"));
  EXPECT_FALSE(parse_u32(" 1"));
  EXPECT_FALSE(parse_u32("+"));
  EXPECT_FALSE(parse_u32("-1"));
  EXPECT_FALSE(parse_u32(""));
  EXPECT_EQ(parse_u32_trimmed(" \t7\xC2\xA0"), 7u);  // U+00A0 trims
  EXPECT_EQ(parse_u32_trimmed("\xE3\x80\x80"
                              "9"),
            9u);  // U+3000 trims
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_u64("18446744073709551616"));
  EXPECT_EQ(parse_i64_trimmed(" -9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parse_i64_trimmed("9223372036854775808"));
  EXPECT_EQ(parse_i64_trimmed("+5"), 5);
  EXPECT_TRUE(parse_flag(" 1 "));
  EXPECT_FALSE(parse_flag("01"));
  EXPECT_FALSE(parse_flag("true"));
}

TEST(NumberConventions, Floats) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"324.5", 324.5},        {" .5 ", 0.5},          {"5.", 5.0},
      {"-2e3", -2000.0},       {"+1E-2", 0.01},        {"7", 7.0},
      {"1e", std::nullopt},    {".", std::nullopt},    {"", std::nullopt},
      {"1.2.3", std::nullopt}, {"0x10", std::nullopt}, {"1e999", INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_f64_trimmed(c.text), c.value);
  }
  EXPECT_EQ(parse_f64_trimmed("INF"), INFINITY);
  EXPECT_EQ(parse_f64_trimmed("-Infinity"), -INFINITY);
  const auto nan = parse_f64_trimmed("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_FALSE(parse_f64_trimmed("nanx"));
}

}  // namespace
}  // namespace dl::combatlog
