// The fill of a cover slot as the settings file holds it: tag step, table and
// array content, and the exact texts of each fault; the array form's faults
// as the JSON reader of the interface's records words them.

#include <gtest/gtest.h>

#include "config/settings_file.hpp"
#include "config/settings_json.hpp"
#include "json/read.hpp"
#include "json/record.hpp"

namespace dl::config {
namespace {

std::string slot_with_fill(const std::string& fill) {
  return "[[recorder.cover_slots]]\nid = \"s\"\nx_pct = 0\ny_pct = 0\nw_pct = 1\nh_pct = 1\n"
         "fill = " +
         fill + "\n";
}

TEST(ConfigCoverFillTest, AcceptedFills) {
  using C = CoverFill;
  const struct {
    const char* fill;
    CoverFill expected;
  } cases[] = {
      {"{ type = \"color\", r = 0, g = 128, b = 255 }", {C::Color{0, 128, 255}}},
      {"{ b = 255, g = 128, r = 0, type = \"color\" }", {C::Color{0, 128, 255}}},
      {"{ type = \"color\", r = 1, g = 2, b = 3, a = { deep = [1] } }", {C::Color{1, 2, 3}}},
      {"{ type = \"blur\", radius = 0 }", {C::Blur{0}}},
      {"{ type = \"blur\", radius = 255 }", {C::Blur{255}}},
      {"{ type = \"default\", path = \"x.png\", r = \"junk\" }", {C::Default{}}},
      {"{ type = \"image\", path = \"\" }", {C::Image{""}}},
      {"{ type = \"image\", path = \"C:\\\\covers\\\\a.png\" }", {C::Image{"C:\\covers\\a.png"}}},
      {"[\"color\", 1, 2, 3]", {C::Color{1, 2, 3}}},
      {"[\"default\"]", {C::Default{}}},
      {"[\"image\", \"p.png\"]", {C::Image{"p.png"}}},
      {"[\"blur\", 9]", {C::Blur{9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fill);
    Result<AppConfig, ReadError> config = parse_app_config(slot_with_fill(c.fill));
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    EXPECT_EQ(config->recorder.cover_slots.at(0).fill, c.expected);
  }
}

TEST(ConfigCoverFillTest, FillAsStandardSubTable) {
  Result<AppConfig, ReadError> config = parse_app_config(
      "[[recorder.cover_slots]]\nid = \"s\"\nx_pct = 0\ny_pct = 0\nw_pct = 1\nh_pct = 1\n"
      "[recorder.cover_slots.fill]\ntype = \"blur\"\nradius = 12\n");
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->recorder.cover_slots.at(0).fill, (CoverFill{CoverFill::Blur{12}}));
}

TEST(ConfigCoverFillTest, FaultsWithExactTexts) {
  const struct {
    const char* fill;
    const char* message;
  } cases[] = {
      {"{ type = \"Color\", r = 1, g = 2, b = 3 }",
       "unknown variant `Color`, expected one of `color`, `image`, `default`, `blur`"},
      {"{ type = \"color\", r = 256, g = 0, b = 0 }", "invalid value: integer `256`, expected u8"},
      {"{ type = \"color\", r = -1, g = 0, b = 0 }", "invalid value: integer `-1`, expected u8"},
      {"{ type = \"color\", r = 255.0, g = 0, b = 0 }",
       "invalid type: floating point `255.0`, expected u8"},
      {"{ type = \"color\", r = \"255\", g = 0, b = 0 }",
       "invalid type: string \"255\", expected u8"},
      {"{ type = \"color\", b = 1 }", "missing field `r`"},
      {"{ type = \"color\", r = 1, b = 1 }", "missing field `g`"},
      // Entries are visited in document order: r fails before g.
      {"{ type = \"color\", r = 300, g = -1, b = 0 }", "invalid value: integer `300`, expected u8"},
      {"{ type = \"image\" }", "missing field `path`"},
      {"{ type = \"image\", path = 5 }", "invalid type: integer `5`, expected a string"},
      {"{ type = \"blur\", radius = 256 }", "invalid value: integer `256`, expected u8"},
      {"{ r = 1, g = 2, b = 3 }", "missing field `type`"},
      {"{ type = 5 }", "invalid type: integer `5`, expected variant identifier"},
      {"1979-05-27", "missing field `type`"},
      {"\"default\"",
       "invalid type: string \"default\", expected internally tagged enum CoverFill"},
      {"7", "invalid type: integer `7`, expected internally tagged enum CoverFill"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum CoverFill"},
      {"[]", "missing field `type`"},
      {"[\"color\", 1, 2]",
       "invalid length 2, expected struct variant CoverFill::Color with 3 elements"},
      {"[\"color\", 1, 2, 3, 4]", "invalid length 4, expected 3 elements in sequence"},
      {"[\"color\", 1, 300, 3]", "invalid value: integer `300`, expected u8"},
      {"[\"image\"]", "invalid length 0, expected struct variant CoverFill::Image with 1 element"},
      {"[\"blur\"]", "invalid length 0, expected struct variant CoverFill::Blur with 1 element"},
      {"[\"blur\", 4, 5]", "invalid length 2, expected 1 element in sequence"},
      {"[\"default\", 1]", "invalid length 1, expected 0 elements in sequence"},
      {"[3, 1]", "invalid type: integer `3`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fill);
    Result<AppConfig, ReadError> config = parse_app_config(slot_with_fill(c.fill));
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message, c.message);
    ASSERT_GE(config.error().key_path.size(), 4u);
    EXPECT_EQ(config.error().key_path[3], "fill");
  }
}

// The array form reads alike in the settings file and in JSON (an interface
// record, a command's slot list): too few elements, too many by fill type, a
// bad value before a surplus one.
TEST(ConfigCoverFillTest, ArrayFormFaultsAreWordedAlikeInTomlAndJson) {
  const struct {
    const char* fill;
    const char* message;
  } cases[] = {
      {"[\"color\", 1, 2, 3, 4]", "invalid length 4, expected 3 elements in sequence"},
      {"[\"color\", 1, 2, 3, 4, 5]", "invalid length 5, expected 3 elements in sequence"},
      {"[\"image\", \"p.png\", \"q.png\"]", "invalid length 2, expected 1 element in sequence"},
      {"[\"blur\", 4, 5]", "invalid length 2, expected 1 element in sequence"},
      {"[\"default\", 1]", "invalid length 1, expected 0 elements in sequence"},
      {"[\"default\", 1, 2]", "invalid length 2, expected 0 elements in sequence"},
      {"[\"color\", 1, 300, 3, 4]", "invalid value: integer `300`, expected u8"},
      {"[\"blur\", \"x\", 5]", "invalid type: string \"x\", expected u8"},
      {"[\"color\", 1, 2]",
       "invalid length 2, expected struct variant CoverFill::Color with 3 elements"},
      {"[\"blur\"]", "invalid length 0, expected struct variant CoverFill::Blur with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fill);
    Result<AppConfig, ReadError> config = parse_app_config(slot_with_fill(c.fill));
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message, c.message);
    auto value = json::parse(c.fill);
    ASSERT_TRUE(value) << value.error().text();
    auto fill = json::from_value<CoverFill>(*value);
    ASSERT_FALSE(fill.ok());
    EXPECT_EQ(fill.error().text(), c.message);
  }
}

}  // namespace
}  // namespace dl::config
