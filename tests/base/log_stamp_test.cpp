#include "base/log_stamp.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace dl {
namespace {

TEST(LogStampFraction, MillisecondsAndWhatMayFollowThem) {
  const struct {
    const char* fraction;
    std::optional<int64_t> ms;
  } cases[] = {
      {"399", 399},
      {"399-4", 399},
      {"399-10", 399},
      {"399-0", 399},
      {"3992", 399},
      {"39910", 399},
      {"399+2", 399},
      {"5", 500},
      {"05", 50},
      {"5-4", 500},
      {"7891-4", 789},
      {"123456789", 123},
      {"000-4", 0},
      {"999+14", 999},
      {"", std::nullopt},
      {"-4", std::nullopt},
      {"+399", std::nullopt},
      {"399-", std::nullopt},
      {"399-100", std::nullopt},
      {"399--4", std::nullopt},
      {"399-4x", std::nullopt},
      {"1a3", std::nullopt},
      {"399 -4", std::nullopt},
      {"1234567890", std::nullopt},
      {"399-4-4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(log_stamp_fraction_ms(c.fraction), c.ms);
  }
}

}  // namespace
}  // namespace dl
