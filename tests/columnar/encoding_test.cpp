// The footer's building blocks: hybrid runs, the Arrow schema message, base64.
#include "columnar/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
  // Neighbours always differ, so there is no run to find, and 1003 = 125 * 8 + 3 leaves a last
  // group that is only partly used.
  for (uint32_t i = 0; i < 1003; ++i) ramp.push_back(i % 7);
  std::vector<uint32_t> mixed = ramp;
  mixed.insert(mixed.end(), long_run.begin(), long_run.end());
  mixed.insert(mixed.end(), {1, 2, 3});
  std::vector<uint32_t> wide;
  // Odd entries set all 32 bits, while even ones repeat one byte four times, up to 0x4C4C4C4C for
  // i = 76.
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
    // The output is sized beforehand because the decoder writes through a plain pointer and is
    // told the count by its caller.
    std::vector<uint32_t> decoded(c.values.size());
    ASSERT_TRUE(encoding::rle_decode(reinterpret_cast<const uint8_t*>(encoded.data()),
                                     encoded.size(), c.width, c.values.size(), decoded.data()));
    EXPECT_EQ(decoded, c.values);
    // The empty case has to stay out: zero values are complete however short the input is.
    if (c.values.size() > 1) {
      // Cut short, the runs no longer hold all values.
      std::vector<uint32_t> partial(c.values.size());
      EXPECT_FALSE(encoding::rle_decode(reinterpret_cast<const uint8_t*>(encoded.data()),
                                        encoded.size() / 2, c.width, c.values.size(),
                                        partial.data()));
    }
  }
}

// Levels of bit width 1 decoded straight to bytes agree with the general
// decoder, on good input and on input it refuses.
TEST(RleHybrid, BitLevelsToBytesAgreeWithTheGeneralDecoder) {
  std::vector<uint32_t> alternating, sparse, mixed;
  for (uint32_t i = 0; i < 1001; ++i) alternating.push_back(i % 2);
  // Ones stand only at multiples of 97, eight of them in 700 values, so long runs of zeros lie
  // between them.
  for (uint32_t i = 0; i < 700; ++i) sparse.push_back(i % 97 == 0);
  mixed = alternating;
  mixed.insert(mixed.end(), 300, 1);
  mixed.insert(mixed.end(), 13, 0);
  mixed.insert(mixed.end(), {1, 0, 1});
  struct Case {
    const char* name;
    std::string encoded;
    size_t count;
  };
  std::vector<Case> cases;
  for (const auto& [name, values] :
       {std::pair<const char*, std::vector<uint32_t>*>{"alternating", &alternating},
        {"sparse", &sparse},
        {"packed, runs, packed tail", &mixed}}) {
    std::string encoded;
    encoding::rle_encode(values->data(), values->size(), 1, encoded);
    cases.push_back({name, encoded, values->size()});
    // Half of the stream is tried too. No verdict is written down for it; the two decoders just
    // have to agree.
    cases.push_back({name, encoded.substr(0, encoded.size() / 2), values->size()});
  }
  // In a hybrid header the low bit picks the kind and the rest is the count: 0x10 is a run of 16
  // >> 1 = 8 values. The value 2 does not fit bit width 1.
  cases.push_back({"run of value 2", std::string("\x10\x02", 2), 8});
  cases.push_back({"run of length 0", std::string("\x00\x01", 2), 1});
  cases.push_back({"packed run of 0 groups", std::string("\x01\xff", 2), 1});
  // 0x05 has its low bit set and 5 >> 1 = 2, so it announces two packed groups of 8 values. At
  // width 1 they take two bytes, but one is present.
  cases.push_back({"packed run cut short", std::string("\x05\xff", 2), 16});
  // These are the same bytes as above, but the one byte present already holds the 8 values asked
  // for.
  cases.push_back({"packed run short but enough", std::string("\x05\xff", 2), 8});
  // 0x40 announces a run of 32 ones, of which only 5 are wanted, so the decoders must not write
  // past the count.
  cases.push_back({"run longer than needed", std::string("\x40\x01", 2), 5});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" of ") + std::to_string(c.encoded.size()) + " bytes");
    const auto* data = reinterpret_cast<const uint8_t*>(c.encoded.data());
    std::vector<uint32_t> general(c.count);
    const bool general_ok =
        encoding::rle_decode(data, c.encoded.size(), 1, c.count, general.data(), 1);
    std::vector<uint8_t> bytes(c.count);
    // A start other than zero shows that the decoder adds to the counter instead of setting it.
    size_t ones = 3;
    ASSERT_EQ(encoding::rle_decode_bits(data, c.encoded.size(), c.count, bytes.data(), &ones),
              general_ok);
    // After a refusal the output is not compared, so nothing is required of what it holds.
    if (!general_ok) continue;
    size_t expected_ones = 3;
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(bytes[i], general[i]) << "at " << i;
      expected_ones += general[i];
    }
    EXPECT_EQ(ones, expected_ones);
  }
}

// Dictionary indices of the widths that take the grouped path, checked
// against the limit in every group.
TEST(RleHybrid, PackedIndicesOfEveryNarrowWidth) {
  for (int width = 1; width <= 9; ++width) {
    SCOPED_TRACE(width);
    const uint32_t top = (uint32_t(1) << width) - 1;
    std::vector<uint32_t> values;
    // The remainder keeps the low `width` bits of the product. Since the multiplier is odd, any
    // 2^width neighbouring indices give each value once, for example all of 0 to 7 at width 3.
    for (uint32_t i = 0; i < 203; ++i) values.push_back((i * 2654435761u) % (top + 1));
    std::string encoded;
    encoding::rle_encode(values.data(), values.size(), width, encoded);
    const auto* data = reinterpret_cast<const uint8_t*>(encoded.data());
    std::vector<uint32_t> out(values.size());
    ASSERT_TRUE(encoding::rle_decode(data, encoded.size(), width, values.size(), out.data(), top));
    EXPECT_EQ(out, values);
    // At widths 8 and 9 the 203 values cannot cover the whole range, so the largest is looked up
    // instead of taken to be `top`. A limit one below it must then be refused.
    const uint32_t high = *std::max_element(values.begin(), values.end());
    if (high > 0) {
      EXPECT_FALSE(encoding::rle_decode(data, encoded.size(), width, values.size(), out.data(),
                                        high - 1));
    }
  }
}

TEST(RleHybrid, RejectsValuesAboveTheLimit) {
  // The first eight values respect the limit of 8 and only the ninth breaks it, so checking just
  // the first group of eight would not be enough.
  std::vector<uint32_t> values = {0, 1, 2, 3, 4, 5, 6, 7, 9};
  std::string encoded;
  encoding::rle_encode(values.data(), values.size(), 4, encoded);
  std::vector<uint32_t> out(values.size());
  EXPECT_FALSE(encoding::rle_decode(reinterpret_cast<const uint8_t*>(encoded.data()),
                                    encoded.size(), 4, values.size(), out.data(), 8));
}

TEST(PackBools, PacksLowBitFirst) {
  // The first eight give 1 + 4 + 8 = 0x0D. The last two give 0x03, with the unused high bits zero.
  const uint8_t values[] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
  std::string out;
  encoding::pack_bools(values, 10, out);
  EXPECT_EQ(out, std::string("\x0D\x03", 2));
}

TEST(ArrowSchemaMessage, RoundTripsFieldsAndMetadata) {
  Schema schema;
  // The fields cover the seven types that the fixtures handle, both nullable and not. The empty
  // metadata value below must survive as an entry of its own.
  schema.fields = {{"a", Type::UInt32, false},  {"b", Type::Int64, true},
                   {"c", Type::Utf8, true},     {"d", Type::Float32, true},
                   {"e", Type::Boolean, false}, {"f", Type::UInt8, true},
                   {"g", Type::Int32, true}};
  schema.metadata = {{"dusklanterns.package_version", "3"}, {"other", ""}};
  std::string message = encode_schema_message(schema);
  // An Arrow IPC message opens with the continuation marker 0xFFFFFFFF and is padded to a multiple
  // of 8 bytes.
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
  // The loop starts after the marker and the 4-byte length, so the damage lands in the message
  // itself and not in its frame.
  for (size_t i = 8; i < message.size(); ++i) {
    std::string flipped = message;
    flipped[i] = char(flipped[i] ^ 0x5A);
    (void)decode_schema_message(flipped);  // an error or a schema, never a crash
  }
}

TEST(Base64, EncodesAndDecodesWithPadding) {
  // Inputs of 1, 2 and 3 bytes need two, one and no padding signs. The last case holds a zero
  // byte, so its length is given explicitly, and its text uses '/', one of the two signs that are
  // not alphanumeric.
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
  // In order: a length that is not a multiple of 4, a lone digit with only 6 bits, data after
  // padding, a character outside the alphabet, and padding at the front.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zg="}) {
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace dl::columnar
