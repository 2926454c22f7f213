// BGRA to NV12: BT.709 limited-range values and scaling.
#include <gtest/gtest.h>

#include "platform/encoder/encoder.hpp"

namespace dl::platform::encoder {
namespace {

TEST(Nv12Converter, Bt709LimitedRangeValues) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    int y, u, v;
  };
  // BT.709: Y = 16 + 219 (0.2126 R + 0.7152 G + 0.0722 B), U/V around 128.
  const Case cases[] = {
      {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
      {"red", 0, 0, 255, 63, 102, 240},        {"green", 0, 255, 0, 173, 42, 26},
      {"blue", 255, 0, 0, 32, 240, 118},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 6x4 in, padded rows; 4x2 out (scaled).
    const std::size_t pitch = 6 * 4 + 8;
    std::vector<std::uint8_t> bgra(pitch * 4, 0xEE);
    for (int row = 0; row < 4; ++row) {
      for (int col = 0; col < 6; ++col) {
        std::uint8_t* pixel = &bgra[row * pitch + col * 4];
        pixel[0] = c.b;
        pixel[1] = c.g;
        pixel[2] = c.r;
        pixel[3] = 255;
      }
    }
    auto converter = make_nv12_converter(6, 4, 4, 2);
    ASSERT_TRUE(converter);
    auto image = (*converter)->convert(bgra.data(), pitch);
    ASSERT_TRUE(image);
    for (int at = 0; at < 4; ++at) EXPECT_NEAR(image->y[at], c.y, 1) << at;
    EXPECT_NEAR(image->uv[0], c.u, 1);
    EXPECT_NEAR(image->uv[1], c.v, 1);
  }
}

TEST(Nv12Converter, RefusesBadSizesAndShortPitch) {
  EXPECT_FALSE(make_nv12_converter(6, 4, 3, 2));
  EXPECT_FALSE(make_nv12_converter(1, 4, 4, 2));
  auto converter = make_nv12_converter(6, 4, 4, 2);
  ASSERT_TRUE(converter);
  std::vector<std::uint8_t> bgra(6 * 4 * 4);
  EXPECT_FALSE((*converter)->convert(bgra.data(), 20));
}

}  // namespace
}  // namespace dl::platform::encoder
