// BGRA to NV12: BT.709 limited-range values and scaling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.hpp"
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
  // 6x4 in scaled to 4x2 (libswscale), and 4x2 in as it is (our own conversion);
  // padded rows.
  for (const int in_w : {6, 4}) {
    const int in_h = in_w == 6 ? 4 : 2;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_w == 6 ? " scaled" : " unscaled"));
      const std::size_t pitch = in_w * 4 + 8;
      std::vector<std::uint8_t> bgra(pitch * in_h, 0xEE);
      for (int row = 0; row < in_h; ++row) {
        for (int col = 0; col < in_w; ++col) {
          std::uint8_t* pixel = &bgra[row * pitch + col * 4];
          pixel[0] = c.b;
          pixel[1] = c.g;
          pixel[2] = c.r;
          pixel[3] = 255;
        }
      }
      auto converter = make_nv12_converter(in_w, in_h, 4, 2);
      ASSERT_TRUE(converter);
      auto image = (*converter)->convert(bgra.data(), pitch);
      ASSERT_TRUE(image);
      for (int at = 0; at < 4; ++at) EXPECT_NEAR(image->y[at], c.y, 1) << at;
      EXPECT_NEAR(image->uv[0], c.u, 1);
      EXPECT_NEAR(image->uv[1], c.v, 1);
    }
  }
}

// The same frame converted by ffmpeg (BT.709, limited range): every Y and UV
// byte within 2 of ffmpeg's, Y within 1. Smooth gradients in all three
// channels at even sizes (the only ones the encoder gets; at odd ones ffmpeg
// resamples the chroma rows and reads past the row end for the last column).
TEST(Nv12Converter, MatchesFfmpegOnAGradientFrame) {
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  struct Size {
    std::uint32_t w, h;
  };
  for (const Size size : {Size{64, 48}, Size{320, 180}}) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    const std::uint32_t w = size.w;
    const std::uint32_t h = size.h;
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
        p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
        p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
        p[2] = static_cast<std::uint8_t>(255 - (x + y) * 255 / (w + h - 2));
        p[3] = 255;
      }
    }
    const std::uint32_t cw = (w + 1) / 2;
    const std::uint32_t ch = (h + 1) / 2;
    std::vector<std::uint8_t> y_plane(std::size_t{w} * h);
    std::vector<std::uint8_t> uv_plane(std::size_t{cw} * 2 * ch);
    bgra_to_nv12(bgra.data(), std::size_t{w} * 4, w, h, y_plane.data(), w, uv_plane.data(),
                 std::size_t{cw} * 2);

    dl::testing::TempDir dir;
    const auto in = dir.path() / "in.bgra";
    const auto out = dir.path() / "out.nv12";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(bgra.data()), static_cast<std::streamsize>(bgra.size()));
    const std::string dims = std::to_string(w) + "x" + std::to_string(h);
    ASSERT_EQ(dl::testing::run_command(
                  {"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", dims,
                   "-i", in.string(), "-vf",
                   "scale=out_color_matrix=bt709:out_range=tv:flags=bilinear,format=nv12", "-f",
                   "rawvideo", "-y", out.string()}),
              0);
    std::ifstream file(out, std::ios::binary);
    const std::vector<std::uint8_t> theirs((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    ASSERT_EQ(theirs.size(), y_plane.size() + uv_plane.size());
    int worst_y = 0;
    for (std::size_t i = 0; i < y_plane.size(); ++i) {
      worst_y = std::max(worst_y, std::abs(int{y_plane[i]} - int{theirs[i]}));
    }
    int worst_uv = 0;
    for (std::size_t i = 0; i < uv_plane.size(); ++i) {
      worst_uv = std::max(worst_uv, std::abs(int{uv_plane[i]} - int{theirs[y_plane.size() + i]}));
    }
    EXPECT_LE(worst_y, 1);
    EXPECT_LE(worst_uv, 2);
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
