// The NV12 conversion against ffmpeg's own (libswscale, BT.709 limited range).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "helpers.hpp"
#include "recorder/compose/compositor.hpp"

namespace dl::recorder {
namespace {

TEST(CompositorReference, MatchesFfmpegBt709Limited) {
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not found";
  // Primaries, greys and a spread of mixed colours; each a uniform 4×4 frame
  // so that chroma subsampling filters cannot differ.
  std::vector<std::array<std::uint8_t, 3>> colours = {
      {255, 255, 255}, {0, 0, 0},     {255, 0, 0},   {0, 255, 0},     {0, 0, 255},
      {255, 255, 0},   {0, 255, 255}, {255, 0, 255}, {128, 128, 128}, {1, 2, 3}};
  std::uint32_t seed = 12345;
  for (int i = 0; i < 54; ++i) {
    std::array<std::uint8_t, 3> c{};
    for (auto& v : c) {
      seed = seed * 1103515245u + 12345u;
      v = static_cast<std::uint8_t>(seed >> 16);
    }
    colours.push_back(c);
  }
  test::TempDir dir;
  const auto in = dir.path() / "in.raw";
  const auto out = dir.path() / "out.raw";
  {
    std::ofstream file(in, std::ios::binary);
    for (const auto& [r, g, b] : colours) {
      for (int px = 0; px < 16; ++px)
        file << static_cast<char>(b) << static_cast<char>(g) << static_cast<char>(r)
             << static_cast<char>(255);
    }
  }
  const std::string command =
      "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s 4x4 -i '" + in.string() +
      "' -vf 'scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+bitexact' "
      "-pix_fmt nv12 -f rawvideo '" +
      out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(out, std::ios::binary);
  const std::vector<char> theirs{std::istreambuf_iterator<char>(file), {}};
  ASSERT_EQ(theirs.size(), colours.size() * 24);

  for (std::size_t i = 0; i < colours.size(); ++i) {
    const auto& [r, g, b] = colours[i];
    SCOPED_TRACE(::testing::Message() << int(r) << "," << int(g) << "," << int(b));
    test::BgraImage image(4, 4);
    image.fill(r, g, b);
    auto state = new_compositor_state({});
    auto nv12 = compose_frame(state, image.frame(), 4, 4, 0);
    ASSERT_TRUE(nv12) << nv12.error();
    const auto* frame = reinterpret_cast<const std::uint8_t*>(theirs.data()) + i * 24;
    EXPECT_NEAR(nv12->y[0], frame[0], 1);
    EXPECT_NEAR(nv12->uv[0], frame[16], 1);
    EXPECT_NEAR(nv12->uv[1], frame[17], 1);
  }
}

}  // namespace
}  // namespace dl::recorder
