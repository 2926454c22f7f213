// Random bytes as hex tokens and version-4 UUIDs: the forms, not the chance.
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace dl {
namespace {

bool lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Random, UuidSetsVersionAndVariantBitsOnly) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    std::string uuid;
  };
  const Case cases[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
        0xEF},
       "01234567-89ab-4def-8123-456789abcdef"},
  };
  for (const Case& c : cases) EXPECT_EQ(uuid_v4_from_bytes(c.bytes), c.uuid);
}

TEST(Random, TokensAndUuidsHaveTheirForm) {
  for (std::size_t count : {0u, 1u, 16u, 32u}) {
    const std::string token = random_hex(count);
    EXPECT_EQ(token.size(), 2 * count);
    EXPECT_TRUE(lower_hex(token)) << token;
  }
  const std::string uuid = new_uuid_v4();
  ASSERT_EQ(uuid.size(), 36u);
  for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[dash], '-') << uuid;
  EXPECT_EQ(uuid[14], '4') << uuid;
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
  std::string digits = uuid;
  std::erase(digits, '-');
  EXPECT_TRUE(lower_hex(digits)) << uuid;
}

}  // namespace
}  // namespace dl
