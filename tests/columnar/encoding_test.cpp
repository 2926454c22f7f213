// The footer's building blocks: hybrid runs, the Arrow schema message, base64.
#include "columnar/encoding.hpp"

#include <gtest/gtest.h>

#include "columnar/arrow_ipc.hpp"

namespace dl::columnar {
namespace {

TEST(RleHybrid, RoundTripsRunsAndPackedGroups) {
  struct Case {
    const char* name;
    int width;
    std::vector<uint32_t> values;
  };
  std::vector<uint32_t> long_run(1000, 5);
  std::vector<uint32_t> ramp;
  for (uint32_t i = 0; i < 1003; ++i) ramp.push_back(i % 7);
  std::vector<uint32_t> mixed = ramp;
  mixed.insert(mixed.end(), long_run.begin(), long_run.end());
  mixed.insert(mixed.end(), {1, 2, 3});
  std::vector<uint32_t> wide;
  for (uint32_t i = 0; i < 77; ++i) wide.push_back(i % 2 ? 0xFFFFFFFFu : i * 0x01010101u);
  const Case cases[] = {
      {"empty", 3, {}},
      {"one value", 1, {1}},
      {"a long run", 3, long_run},
      {"runs of 7, 8 and 9", 2, {1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                                 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
      {"no runs, not a multiple of 8", 3, ramp},
      {"packed, run, packed tail", 3, mixed},
      {"width 0", 0, std::vector<uint32_t>(20, 0)},
      {"width 32", 32, wide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string encoded;
    encoding::rle_encode(c.values.data(), c.values.size(), c.width, encoded);
    std::vector<uint32_t> decoded(c.values.size());
    ASSERT_TRUE(encoding::rle_decode(reinterpret_cast<const uint8_t*>(encoded.data()),
                                     encoded.size(), c.width, c.values.size(), decoded.data()));
    EXPECT_EQ(decoded, c.values);
    if (c.values.size() > 1) {
      // Cut short, the runs no longer hold all values.
      std::vector<uint32_t> partial(c.values.size());
      EXPECT_FALSE(encoding::rle_decode(reinterpret_cast<const uint8_t*>(encoded.data()),
                                        encoded.size() / 2, c.width, c.values.size(),
                                        partial.data()));
    }
  }
}

TEST(RleHybrid, RejectsValuesAboveTheLimit) {
  std::vector<uint32_t> values = {0, 1, 2, 3, 4, 5, 6, 7, 9};
  std::string encoded;
  encoding::rle_encode(values.data(), values.size(), 4, encoded);
  std::vector<uint32_t> out(values.size());
  EXPECT_FALSE(encoding::rle_decode(reinterpret_cast<const uint8_t*>(encoded.data()),
                                    encoded.size(), 4, values.size(), out.data(), 8));
}

TEST(PackBools, PacksLowBitFirst) {
  const uint8_t values[] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
  std::string out;
  encoding::pack_bools(values, 10, out);
  EXPECT_EQ(out, std::string("\x0D\x03", 2));
}

TEST(ArrowSchemaMessage, RoundTripsFieldsAndMetadata) {
  Schema schema;
  schema.fields = {{"a", Type::UInt32, false},  {"b", Type::Int64, true},
                   {"c", Type::Utf8, true},     {"d", Type::Float32, true},
                   {"e", Type::Boolean, false}, {"f", Type::UInt8, true},
                   {"g", Type::Int32, true}};
  schema.metadata = {{"dusklanterns.package_version", "3"}, {"other", ""}};
  std::string message = encode_schema_message(schema);
  ASSERT_EQ(message.substr(0, 4), std::string(4, '\xFF'));
  EXPECT_EQ(message.size() % 8, 0u);
  Result<Schema> decoded = decode_schema_message(message);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, schema);
}

TEST(ArrowSchemaMessage, CorruptMessagesAreErrors) {
  Schema schema;
  schema.fields = {{"a", Type::UInt32, false}};
  std::string message = encode_schema_message(schema);
  for (size_t cut = 0; cut < message.size(); ++cut) {
    EXPECT_FALSE(decode_schema_message(message.substr(0, cut)).ok()) << cut;
  }
  for (size_t i = 8; i < message.size(); ++i) {
    std::string flipped = message;
    flipped[i] = char(flipped[i] ^ 0x5A);
    (void)decode_schema_message(flipped);  // an error or a schema, never a crash
  }
}

TEST(Base64, EncodesAndDecodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\xFF\x00\x80", 3), "/wCA"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text);
    Result<std::string> back = base64_decode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, raw);
  }
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zg="}) {
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace dl::columnar
