// Decimal reads: digits after one optional sign ('-' for signed types only),
// nothing else, and no value outside the type.
#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace dl {
namespace {

TEST(Decimal, ReadsWholeDigitTextsUpToTheMaximum) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint16_t> u16;
  };
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"+42", 42, 42, 42},
      {"000065535", 65535, 65535, 65535},
      {"65536", 65536, 65536, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u, std::nullopt},
      {"4294967296", 4294967296u, std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615u, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"1x", std::nullopt, std::nullopt, std::nullopt},
      {"\xd9\xa1", std::nullopt, std::nullopt, std::nullopt},  // U+0661, an Arabic-Indic one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal<std::uint64_t>(c.text), c.u64) << c.text;
    EXPECT_EQ(parse_decimal<std::uint32_t>(c.text), c.u32) << c.text;
    EXPECT_EQ(parse_decimal<std::uint16_t>(c.text), c.u16) << c.text;
  }
}

TEST(Decimal, ReadsSignedTextsDownToTheMinimum) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> i64;
    std::optional<std::int16_t> i16;
  };
  const Case cases[] = {
      {"-0", 0, 0},
      {"+7", 7, 7},
      {"-32768", -32768, -32768},
      {"-32769", -32769, std::nullopt},
      {"32767", 32767, 32767},
      {"32768", 32768, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"- 1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal<std::int64_t>(c.text), c.i64) << c.text;
    EXPECT_EQ(parse_decimal<std::int16_t>(c.text), c.i16) << c.text;
  }
}

}  // namespace
}  // namespace dl
