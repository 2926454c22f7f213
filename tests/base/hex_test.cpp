// Hex digits and unsigned hex reads: digits after one optional '+', nothing
// else, and no value above the type's maximum.
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace dl {
namespace {

TEST(Hex, DigitValues) {
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                        {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                        {'@', -1}, {'`', -1}, {'x', -1}, {'\0', -1}};
  for (const auto& [c, value] : cases) EXPECT_EQ(hex_digit_value(c), value) << c;
}

TEST(Hex, ReadsWholeHexTextsUpToTheMaximum) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"+1aF", 0x1AF, 0x1AF},
      {"0000ffffffff", 0xFFFFFFFF, 0xFFFFFFFF},
      {"100000000", std::nullopt, 0x100000000},
      {"ffffffffffffffff", std::nullopt, 0xFFFFFFFFFFFFFFFF},
      {"10000000000000000", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1g", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_hex<std::uint32_t>(c.text), c.u32) << c.text;
    EXPECT_EQ(parse_hex<std::uint64_t>(c.text), c.u64) << c.text;
  }
}

}  // namespace
}  // namespace dl
