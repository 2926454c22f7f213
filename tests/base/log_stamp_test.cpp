#include "base/log_stamp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dl {
namespace {

// What follows the seconds' dot: the first three digits are the
// milliseconds, whatever comes after them.
TEST(LogStamp, MillisecondsAndWhatMayFollowThem) {
  const struct {
    const char* fraction;
    std::int64_t ms;
  } cases[] = {
      {"399", 399},     {"399-4", 399},     {"399-10", 399}, {"399-0", 399},      {"3992", 399},
      {"39910", 399},   {"399+2", 399},     {"5", 500},      {"05", 50},          {"5-4", 500},
      {"7891-4", 789},  {"123456789", 123}, {"000-4", 0},    {"999+14", 999},     {"", 0},
      {"-4", 0},        {"+399", 0},        {"399-", 399},   {"399-100", 399},    {"399--4", 399},
      {"399-4x", 399},  {"1a3", 100},       {"399 -4", 399}, {"1234567890", 123}, {"399-4-4", 399},
      {"399-3.5", 399}, {"399+5:30", 399},  {"3995.5", 399}, {"399+12:45", 399},  {"39914", 399},
      {"399Z", 399},    {"39", 390},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(log_stamp_ms(std::string("12/17/2026 19:30:16.") + c.fraction),
              std::optional<std::int64_t>(70'216'000 + c.ms));
  }
}

TEST(LogStamp, ClockFields) {
  const struct {
    const char* stamp;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"4/23 21:34:56.789", 77'696'789},
      {"21:34:56.789", 77'696'789},   // no date
      {"4/23 21:34:56", 77'696'000},  // no fraction
      {"  4/26 20:15:30.5\t", 72'930'500},
      {"4/23 +7:05:09.001", 25'509'001},
      {"4/23 07:05:09.001", 25'509'001},
      {"4/23 7:5:9.001", 25'509'001},
      {"1/1 00:00:00.000", 0},
      {"12/31 23:59:59.999", 86'399'999},
      {"1/1 24:00:00.000", std::nullopt},
      {"1/1 25:00:00.000", std::nullopt},
      {"1/1 23:60:00.000", std::nullopt},
      {"1/1 23:59:60.000", std::nullopt},
      {"1/1 -1:00:00.000", std::nullopt},
      {"1/1 21:-4:00.000", std::nullopt},
      {"1/1 99999999999999999999:00:00.000", std::nullopt},
      {"1/1 21:34", std::nullopt},
      {"1/1 21:34:", std::nullopt},
      {"1/1 21::56.000", std::nullopt},
      {"1/1 21: 34:56", std::nullopt},
      {"1/1 2x:34:56.000", std::nullopt},
      {"4/23 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(log_stamp_ms(c.stamp), c.ms);
  }
}

}  // namespace
}  // namespace dl
