// Sample conversion and resampling of captured packets.
#include <gtest/gtest.h>

#include <cstring>

#include "recorder/audio/audio_convert.hpp"

namespace dl::recorder {
namespace {

std::vector<std::uint8_t> floats(std::initializer_list<float> values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::size_t i = 0;
  for (float v : values) std::memcpy(bytes.data() + 4 * i++, &v, 4);
  return bytes;
}

std::vector<std::uint8_t> ints32(std::initializer_list<std::int32_t> values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::size_t i = 0;
  for (std::int32_t v : values) std::memcpy(bytes.data() + 4 * i++, &v, 4);
  return bytes;
}

TEST(ConvertToPcm16, EachFormatAndChannelCount) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t frames;
    std::uint32_t channels, bits;
    bool is_float;
    std::vector<std::int16_t> expected;
  };
  const Case cases[] = {
      {"float clamps, scales by 32767 and truncates",
       floats({1.5f, -1.0f, -1.5f, 0.5f, -0.00002f, 0.99999f}),
       3,
       2,
       32,
       true,
       {32767, -32767, -32767, 16383, 0, 32766}},
      {"six float channels keep front left and right",
       floats({0.5f, -0.5f, 0.9f, 0.9f, 0.9f, 0.9f, 0.25f, -0.25f, 1, 1, 1, 1}),
       2,
       6,
       32,
       true,
       {16383, -16383, 8191, -8191}},
      {"24 bits in 32-bit containers keep the upper 16 bits",
       ints32({0x12345600, static_cast<std::int32_t>(0xFEDCBA00)}),
       1,
       2,
       32,
       false,
       {0x1234, static_cast<std::int16_t>(0xFEDC)}},
      {"mono stays mono", floats({0.5f, 0.25f}), 2, 1, 32, true, {16383, 8191}},
      {"no channels", floats({0.5f}), 1, 0, 32, true, {}},
      {"no frames", floats({0.5f}), 0, 2, 32, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_to_pcm16(c.bytes.data(), c.frames, c.channels, c.bits, c.is_float),
              c.expected);
  }
  const std::int16_t s16[] = {-32768, 7, 32767, -1};
  EXPECT_EQ(convert_to_pcm16(reinterpret_cast<const std::uint8_t*>(s16), 2, 2, 16, false),
            (std::vector<std::int16_t>{-32768, 7, 32767, -1}));
}

TEST(ResampleTo48k, LengthsAndInterpolation) {
  struct Case {
    std::uint32_t rate, channels;
    std::size_t in_frames, out_frames;
  };
  const Case cases[] = {
      {48000, 1, 480, 480}, {48000, 2, 480, 480}, {44100, 2, 441, 480},
      {44100, 2, 448, 487}, {16000, 1, 160, 480}, {96000, 2, 960, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels << ", " << c.in_frames);
    std::vector<std::int16_t> in(c.in_frames * c.channels, 100);
    EXPECT_EQ(resample_to_48k(in, c.rate, c.channels).size(), c.out_frames * 2);
  }

  // Mono at 48 kHz: every sample twice.
  EXPECT_EQ(resample_to_48k({1, -2, 3}, 48000, 1), (std::vector<std::int16_t>{1, 1, -2, -2, 3, 3}));
  // 24 kHz doubles: the frames in between are the means; the last one reads
  // only itself, never past the packet.
  EXPECT_EQ(resample_to_48k({0, 100, 1000, 2000}, 24000, 2),
            (std::vector<std::int16_t>{0, 100, 500, 1050, 1000, 2000, 1000, 2000}));
  // A channel count of 0 counts as 1; fewer samples than channels give nothing.
  EXPECT_EQ(resample_to_48k({5}, 48000, 0), (std::vector<std::int16_t>{5, 5}));
  EXPECT_TRUE(resample_to_48k({5}, 48000, 2).empty());
  EXPECT_TRUE(resample_to_48k({5}, 44100, 2).empty());
}

}  // namespace
}  // namespace dl::recorder
