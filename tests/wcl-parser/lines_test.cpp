#include "wcl-parser/lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_stamp_cases.hpp"
#include "wcl-parser/tables.hpp"

namespace dl::wcl {
namespace {

TEST(WclLines, StampMilliseconds) {
  struct Case {
    const char* stamp;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {"4/26 20:15:30.123", 72930123},   {"4/26 20:15:30.1234", 72930123},
      {"  4/26 20:15:30.5  ", 72930500}, {"1/1 25:00:00.000", std::nullopt},
      {"4/26 20:15:30", 72930000},       {"20:15:30.123", 72930123},
      {"4/26 20:15:30.1a3", 72930100},   {"4/26 20:15", std::nullopt},
      {"4/26 :15:30.000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(parse_stamp_ms(c.stamp), c.ms);
  }
}

TEST(WclLines, StampsEveryReaderReadsAlike) {
  for (const auto& c : test::kLogStampCases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(parse_stamp_ms(c.stamp), c.ms);
  }
}

TEST(WclLines, TimestampSplit) {
  auto both = split_timestamp("1/2 00:00:00.000  \tEV,1\tx");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first, "1/2 00:00:00.000");
  EXPECT_EQ(both->second, "EV,1\tx");
  auto tab = split_timestamp("1/2 00:00:00.000\t EV,1");
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->second, " EV,1");  // leading blanks kept after a tab
  EXPECT_FALSE(split_timestamp("1/2 00:00:00.000 EV,1"));
}

TEST(WclLines, FieldSplit) {
  struct Case {
    const char* text;
    std::vector<std::string_view> fields;
  };
  const Case cases[] = {
      {R"(A,"Name, with comma",0x1)", {"A", "Name, with comma", "0x1"}},
      {"(1,2,[3,4]),5", {"(1,2,[3,4])", "5"}},
      {R"(a,"[x",b)", {"a", "[x", "b"}},
      {"a],b,(c,d", {"a],b,(c", "d"}},  // a stray ] keeps commas joined until ( balances it
      {"", {""}},
      {"a,", {"a", ""}},
      {"a,,b", {"a", "", "b"}},
      {R"(",x)", {R"(",x)"}},  // the quote never closes
      {R"("")", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_event_fields(c.text), c.fields);
  }
  EXPECT_EQ(unquote("\""), "\"");
}

TEST(WclLines, FieldSplitAtEveryOffset) {
  // The quoted comma and the brackets move across every position of a
  // 16-byte block as the first field grows.
  for (size_t k = 0; k <= 40; ++k) {
    std::string x(k, 'x'), y(k, 'y');
    std::string text = x + ",\"q,(u\",[1,(2,3)]," + y + ",z\"\"";
    SCOPED_TRACE(text);
    std::vector<std::string_view> want = {x, "q,(u", "[1,(2,3)]", y, "z\"\""};
    EXPECT_EQ(split_event_fields(text), want);
  }
}

TEST(WclLines, FieldSplitOfEveryProcessorAgrees) {
  // Quotes, brackets and commas at every offset of a 64-byte block, and
  // lines that end inside, at and past a block's end.
  const std::string middles[] = {"a", "\"q,u\"", "[1,(2,3)]", "\"\"", "x]", "(y", ""};
  for (size_t lead = 0; lead < 70; ++lead) {
    for (const std::string& middle : middles) {
      const std::string text = std::string(lead, 'x') + "," + middle + ",b,\"n,m\"," + middle +
                               std::string(lead % 7, 'z');
      SCOPED_TRACE(text);
      Fields wide, narrow, in_buffer;
      split_event_fields(text, wide);
      split_event_fields_narrow(text, narrow);
      EXPECT_EQ(std::vector<std::string_view>(wide.begin(), wide.end()),
                std::vector<std::string_view>(narrow.begin(), narrow.end()));
      // The text at the start of a larger buffer whose bytes after it are
      // read but not split: commas, quotes and brackets there change nothing.
      const std::string buffer = text + ",\"[(," + std::string(64, ',');
      split_event_fields(std::string_view(buffer).substr(0, text.size()), in_buffer,
                         buffer.size());
      EXPECT_EQ(std::vector<std::string_view>(wide.begin(), wide.end()),
                std::vector<std::string_view>(in_buffer.begin(), in_buffer.end()));
    }
  }
}

TEST(WclLines, VersionLine) {
  auto meta = [](const char* text) { return parse_log_version(split_event_fields(text)); };
  WclMeta m =
      meta("COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.2,PROJECT_ID,1");
  EXPECT_EQ(m.format_version, 22u);
  EXPECT_TRUE(m.advanced_logging);
  EXPECT_EQ(m.build_version, "11.0.2");
  EXPECT_EQ(m.parser_version, "0.1.0");
  EXPECT_FALSE(meta("COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,true,B,1").advanced_logging);
  EXPECT_EQ(meta("COMBAT_LOG_VERSION,x22,A,1").format_version, 0u);
  WclMeta short_line = meta("COMBAT_LOG_VERSION,22,A");
  EXPECT_FALSE(short_line.advanced_logging);
  EXPECT_EQ(short_line.build_version, "");
}

TEST(WclTables, NameTests) {
  for (const char* yes : {"SPELL_DAMAGE_SUPPORT", "SPELL_HEAL_SUPPORT", "_SUPPORT",
                          "SWING_DAMAGE_LANDED", "DAMAGE_SPLIT"})
    EXPECT_TRUE(is_listed_event_or_suffix(yes)) << yes;
  for (const char* no : {"SWING_DAMAGE", "swing_damage_landed", ""})
    EXPECT_FALSE(is_listed_event_or_suffix(no)) << no;
  EXPECT_TRUE(is_listed_event("SPELL_PERIODIC_HEAL_SUPPORT"));
  EXPECT_FALSE(is_listed_event("SPELL_HEAL"));
  WclLookupTables t = new_wcl_lookup_tables();
  EXPECT_EQ(t.event_schemas.size(), 52u);
  EXPECT_EQ(t.specs.size(), 40u);
  EXPECT_EQ(t.schema("SPELL_PERIODIC_MISSED"), nullptr);
  EXPECT_EQ(t.schema("SPELL_PERIODIC_HEAL_SUPPORT"), nullptr);
  EXPECT_EQ(t.spec(0), nullptr);
  ASSERT_NE(t.spec(1480), nullptr);
  EXPECT_EQ(t.spec(1480)->second, "Devourer");
  EXPECT_TRUE(is_cheat_death_spell(31850));
  EXPECT_TRUE(is_ignored_cast_spell(1245414));
  EXPECT_FALSE(is_ignored_cast_spell(116));
}

}  // namespace
}  // namespace dl::wcl
