#include "recorder/compose/tonemap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "helpers.hpp"
#include "recorder/compose/compositor.hpp"

namespace dl::recorder {
namespace {

using test::LogCapture;

TEST(TonemapScale, FromSdrWhiteLevel) {
  struct Case {
    double nits;
    float scale;
  };
  for (const Case& c :
       {Case{0, 1.0f}, Case{60, 1.0f}, Case{80, 1.0f}, Case{200, 2.5f}, Case{240, 3.0f}}) {
    SCOPED_TRACE(c.nits);
    EXPECT_FLOAT_EQ(sdr_white_scale(c.nits), c.scale);
  }
}

// The encoded output per linear scRGB input with the white scale 2.5.
TEST(TonemapComponent, CurveValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto srgb = [](double v) { return 1.055 * std::pow(v, 1 / 2.4) - 0.055; };
  struct Case {
    const char* what;
    float input;
    double encoded;
    double tolerance;
  };
  const Case cases[] = {
      {"at the SDR white: roll-off 0.9080", 2.5f, 0.9584, 5e-4},
      {"half the SDR white stays linear 0.5", 1.25f, 0.7354, 5e-4},
      {"the knee passes unchanged", 0.75f * 2.5f, srgb(0.75), 1e-6},
      {"twice the SDR white: roll-off 0.9983", 5.0f, srgb(0.9983), 2e-4},
      {"negative is dropped", -3.0f, 0.0, 0},
      {"NaN is dropped", nan, 0.0, 0},
      {"infinity stays at 1", inf, 1.0, 1e-6},
      {"the linear toe", 0.001f * 2.5f, 12.92 * 0.001, 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const float out = tonemap_component(c.input, 2.5f);
    EXPECT_NEAR(out, c.encoded, c.tolerance);
    EXPECT_LE(out, 1.0f);
  }
}

TEST(TonemapHalf, EveryHalfRoundTrips) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const auto half = static_cast<std::uint16_t>(h);
    const bool nan = (half & 0x7c00) == 0x7c00 && (half & 0x3ff) != 0;
    if (nan) {
      EXPECT_TRUE(std::isnan(half_to_float(half)));
      continue;
    }
    ASSERT_EQ(float_to_half(half_to_float(half)), half) << h;
  }
}

TEST(TonemapHalf, RoundsToNearestEven) {
  struct Case {
    float value;
    std::uint16_t half;
  };
  const Case cases[] = {
      {1.0f, 0x3c00},
      {1.0f + 1.0f / 2048, 0x3c00},                 // halfway: down to even
      {1.0f + 3.0f / 2048, 0x3c02},                 // halfway: up to even
      {1.0f + 1.0f / 2048 + 1.0f / 65536, 0x3c01},  // above halfway
      {65504.0f, 0x7bff},
      {65520.0f, 0x7c00},               // rounds to infinity
      {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},  // halfway to 0: even
      {std::ldexp(1.5f, -25), 0x0001},
      {-2.0f, 0xc000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(float_to_half(c.value), c.half);
  }
}

TEST(TonemapPassTest, StoredBytesAndLogLine) {
  LogCapture logs;
  auto pass = create_tonemap_pass(sdr_white_scale(200));
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(pass->byte_of_half[float_to_half(2.5f)], 244);
  EXPECT_EQ(pass->byte_of_half[float_to_half(1.25f)], 188);
  EXPECT_EQ(pass->byte_of_half[float_to_half(-1.0f)], 0);
  EXPECT_EQ(pass->byte_of_half[float_to_half(1000.0f)], 255);
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0],
            "compositor: HDR tone mapping active (SDR white at 2.50× scRGB, knee 0.75)");
  EXPECT_EQ(logs.targets()[0], "dusklanterns::recorder::tonemap");
}

TEST(TonemapPassTest, FailingSteps) {
  struct Case {
    const char* step;
    const char* error;
  };
  const Case cases[] = {
      {"tonemap D3DCompile", "tonemap D3DCompile: E_FAIL "},
      {"tonemap CreateVertexShader", "tonemap CreateVertexShader: E_FAIL"},
      {"tonemap CreatePixelShader", "tonemap CreatePixelShader: E_FAIL"},
      {"tonemap CreateSamplerState", "tonemap CreateSamplerState: E_FAIL"},
      {"tonemap CreateBuffer", "tonemap CreateBuffer: E_FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    LogCapture logs;
    const InjectedFault fault{c.step, "E_FAIL"};
    auto pass = create_tonemap_pass(2.5f, &fault);
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error(), c.error);
    EXPECT_TRUE(logs.messages().empty());
  }
}

// An scRGB frame: every pixel (r, g, b, a) as halves, rows padded.
struct HalfImage {
  std::uint32_t width, height;
  std::size_t pitch;
  std::vector<std::uint8_t> bytes;
  HalfImage(std::uint32_t w, std::uint32_t h, std::size_t padding = 0)
      : width(w), height(h), pitch(w * 8 + padding), bytes(pitch * h, 0xEE) {}
  void set(std::uint32_t x, std::uint32_t y, float r, float g, float b, float a) {
    const std::uint16_t v[4] = {float_to_half(r), float_to_half(g), float_to_half(b),
                                float_to_half(a)};
    std::memcpy(bytes.data() + y * pitch + x * 8, v, 8);
  }
  SourceFrame frame(double nits) const {
    return SourceFrame{bytes.data(), width, height, pitch, SourceFormat::Rgba16F, nits};
  }
};

TEST(TonemapCompose, OverlayBytesAtTheSameSize) {
  LogCapture logs;
  HalfImage image(3, 1, 16);
  image.set(0, 0, 2.5f, 1.25f, -0.5f, 0.0f);   // white, half white, out of gamut
  image.set(1, 0, 5.0f, 0.0f, 2.5f, 0.25f);    // twice white
  image.set(2, 0, 1.25f, 1.25f, 1.25f, 1.0f);  // grey
  auto state = new_compositor_state({});
  auto nv12 = compose_frame(state, image.frame(200), 3, 1, 0);
  ASSERT_TRUE(nv12) << nv12.error();
  const std::uint8_t* o = overlay_pixels(state);
  const std::vector<std::uint8_t> got(o, o + 12);
  // B, G, R, A per pixel; alpha is 255 whatever the source's.
  const std::uint8_t twice =
      static_cast<std::uint8_t>(std::lround((1.055 * std::pow(0.99832, 1 / 2.4) - 0.055) * 255));
  EXPECT_EQ(got,
            (std::vector<std::uint8_t>{0, 188, 244, 255, 244, 0, twice, 255, 188, 188, 188, 255}));
  EXPECT_EQ(nv12->y[2], std::lround(16 + 188 * 219 / 255.0));
  const auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1],
            "compositor: tonemap (scRGB→sRGB) 3×1→3×1 BGRA, VP2 3×1 BGRA→NV12 (BT.709 "
            "full→limited)");
  ASSERT_TRUE(vp_info(state));
  EXPECT_TRUE(vp_info(state)->tonemap);
}

TEST(TonemapCompose, ScaledUniformFrameKeepsItsBytes) {
  for (const auto& [w, h] : {std::pair{64u, 36u}, std::pair{7u, 5u}}) {
    SCOPED_TRACE(w);
    HalfImage image(w, h, 8);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) image.set(x, y, 2.5f, 1.25f, 0.0f, 1.0f);
    auto state = new_compositor_state({});
    const std::uint32_t ow = w == 64 ? 32 : 11;
    const std::uint32_t oh = h == 36 ? 18 : 9;
    auto nv12 = compose_frame(state, image.frame(200), ow, oh, 0);
    ASSERT_TRUE(nv12) << nv12.error();
    const std::uint8_t* o = overlay_pixels(state);
    for (std::uint32_t i = 0; i < ow * oh; ++i) {
      ASSERT_EQ(o[i * 4 + 0], 0) << i;
      ASSERT_EQ(o[i * 4 + 1], 188) << i;
      ASSERT_EQ(o[i * 4 + 2], 244) << i;
      ASSERT_EQ(o[i * 4 + 3], 255) << i;
    }
  }
}

TEST(TonemapCompose, ScaledEdgeIsFilteredBeforeTheCurve) {
  // A left half at 0 and a right half at the SDR white, halved in width: the
  // middle output pixel samples both, the outer ones only their side.
  HalfImage image(4, 1);
  for (std::uint32_t x = 0; x < 4; ++x) {
    const float v = x < 2 ? 0.0f : 2.5f;
    image.set(x, 0, v, v, v, 1.0f);
  }
  auto state = new_compositor_state({});
  ASSERT_TRUE(compose_frame(state, image.frame(200), 3, 1, 0));
  const std::uint8_t* o = overlay_pixels(state);
  EXPECT_EQ(o[0], 0);
  EXPECT_EQ(o[8], 244);
  // The middle output pixel sits halfway between texels 1 and 2.
  const float mid = tonemap_component(1.25f, 2.5f);
  EXPECT_NEAR(o[4], std::lround(mid * 255), 1);
}

TEST(TonemapCompose, ScaledOutOfGamutAndTinyValuesGiveZero) {
  // Halved in both directions: each output pixel is the mean of a 2×2 block.
  HalfImage image(4, 2);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      image.set(x, y, x < 2 ? -1.0f : 2.5f, x < 2 ? 1e-6f : 1.25f, 0.0f, 0.0f);
    }
  auto state = new_compositor_state({});
  ASSERT_TRUE(compose_frame(state, image.frame(200), 2, 1, 0));
  const std::uint8_t* o = overlay_pixels(state);
  // B, G, R, A: red -1 and green 1e-6 give 0; 2.5 and 1.25 keep their bytes.
  EXPECT_EQ((std::vector<int>{o[1], o[2], o[5], o[6], o[7]}),
            (std::vector<int>{0, 0, 188, 244, 255}));
}

}  // namespace
}  // namespace dl::recorder
