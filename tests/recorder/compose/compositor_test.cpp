/*
 * Feeds small synthetic frames to the compositor and checks what comes out: the NV12 planes, the
 * BGRA overlay, error texts, log lines and the state left behind. A frame is scaled into the
 * overlay, cover slots are drawn on it, blurs run last, and the result is converted to NV12. Most
 * tests go through compose_frame, which builds the VpState when needed; those that call a single
 * pass must first run init_video_processors, or they get an error. The state lives across frames,
 * so many tests compose twice on one state to show what is kept and what is rebuilt.
 */
#include "recorder/compose/compositor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "helpers.hpp"

namespace dl::recorder {
namespace {

using test::BgraImage;
using test::blur;
using test::colour;
using test::LogCapture;
using test::slot;

// Holds ints rather than bytes, so that a failed comparison prints numbers and not characters.
struct Ycc {
  int y, cb, cr;
  bool operator==(const Ycc&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Ycc& v) {
  return os << v.y << "/" << v.cb << "/" << v.cr;
}

// BT.709 full-range RGB to limited-range Y'CbCr, in double precision.
Ycc reference(double r, double g, double b) {
  // Pure red gives y = 54.2, so Y = 16 + 46.6 = 63, Cb = 128 - 25.7 = 102 and Cr = 128 + 112 =
  // 240. The divisors 1.8556 and 1.5748 are 2 × (1 - 0.0722) and 2 × (1 - 0.2126), which keep both
  // differences within ±0.5 of full scale.
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return Ycc{static_cast<int>(std::lround(16 + 219 * y / 255)),
             static_cast<int>(std::lround(128 + 224 * (b - y) / 1.8556 / 255)),
             static_cast<int>(std::lround(128 + 224 * (r - y) / 1.5748 / 255))};
}

// Chroma is stored at half size in both directions as Cb, Cr byte pairs, so four pixels share one
// pair. For x = 5 the pair starts at byte 5 / 2 * 2 = 4 of its row.
Ycc sample(const Nv12Planes& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* uv = p.uv + (y / 2) * p.uv_pitch + (x / 2) * 2;
  return Ycc{p.y[y * p.y_pitch + x], uv[0], uv[1]};
}

TEST(CompositorNv12, UniformColours) {
  struct Case {
    const char* name;
    std::uint8_t r, g, b;
    Ycc expected;
  };
  const Case cases[] = {
      {"white", 255, 255, 255, {235, 128, 128}}, {"black", 0, 0, 0, {16, 128, 128}},
      {"red", 255, 0, 0, {63, 102, 240}},        {"green", 0, 255, 0, {173, 42, 26}},
      {"blue", 0, 0, 255, {32, 240, 118}},       {"grey", 128, 128, 128, {126, 128, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BgraImage image(6, 4);
    image.fill(c.r, c.g, c.b);
    auto state = new_compositor_state({});
    auto nv12 = compose_frame(state, image.frame(), 6, 4, 0);
    ASSERT_TRUE(nv12) << nv12.error();
    // Checks the helper against the hand-written table, so the tests that rely on reference() do
    // not rest on an unchecked formula.
    EXPECT_EQ(reference(c.r, c.g, c.b), c.expected);
    for (std::uint32_t y = 0; y < 4; ++y)
      for (std::uint32_t x = 0; x < 6; ++x) ASSERT_EQ(sample(*nv12, x, y), c.expected);
  }
}

// The two rows are equal, and each chroma block mixes two neighbouring greys such as 6 and 7.
// Their mean still has equal red, green and blue, so both chroma bytes must be exactly 128, with
// no rounding tint.
TEST(CompositorNv12, EveryGreyHasNeutralChroma) {
  BgraImage image(256, 2);
  for (std::uint32_t x = 0; x < 256; ++x) {
    const auto v = static_cast<std::uint8_t>(x);
    image.set(x, 0, v, v, v);
    image.set(x, 1, v, v, v);
  }
  auto state = new_compositor_state({});
  auto nv12 = compose_frame(state, image.frame(), 256, 2, 0);
  ASSERT_TRUE(nv12) << nv12.error();
  for (std::uint32_t x = 0; x < 256; ++x) {
    EXPECT_EQ(nv12->y[x], reference(x, x, x).y) << x;
    EXPECT_EQ(nv12->uv[x / 2 * 2], 128) << x;
    EXPECT_EQ(nv12->uv[x / 2 * 2 + 1], 128) << x;
  }
}

// Odd sizes and padded rows: luma per pixel, chroma from each 2×2 block (the
// last column and row pair with themselves).
TEST(CompositorNv12, OddSizesAndPaddedRows) {
  // The sizes cover an odd width, an odd height, a single pixel and rows without padding. Some of
  // the pattern's values pass 255 and wrap (x = 6 gives 303, stored as 47); this is harmless
  // because the expected values are read back from the image.
  for (const auto& [w, h, padding] : {std::tuple{5u, 3u, 12u}, std::tuple{1u, 1u, 4u},
                                      std::tuple{7u, 2u, 0u}, std::tuple{2u, 5u, 60u}}) {
    SCOPED_TRACE(::testing::Message() << w << "×" << h << " +" << padding);
    BgraImage image(w, h, padding);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        image.set(x, y, static_cast<std::uint8_t>(x * 50 + 3), static_cast<std::uint8_t>(y * 70),
                  static_cast<std::uint8_t>(255 - x * 30 - y * 10));
    auto state = new_compositor_state({});
    auto nv12 = compose_frame(state, image.frame(), w, h, 0);
    ASSERT_TRUE(nv12) << nv12.error();
    EXPECT_EQ(nv12->y_pitch, w);
    // An odd width rounds up to a whole chroma pair: 5 pixels need 3 pairs, so 6 bytes a row.
    EXPECT_EQ(nv12->uv_pitch, (w + 1) / 2 * 2);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* p = image.at(x, y);
        EXPECT_NEAR(nv12->y[y * w + x], reference(p[2], p[1], p[0]).y, 1) << x << "," << y;
      }
    }
    for (std::uint32_t by = 0; by < (h + 1) / 2; ++by) {
      for (std::uint32_t bx = 0; bx < (w + 1) / 2; ++bx) {
        double sum[3] = {0, 0, 0};
        for (std::uint32_t dy = 0; dy < 2; ++dy) {
          for (std::uint32_t dx = 0; dx < 2; ++dx) {
            // Clamping repeats the last column or row. With w = 5 and bx = 2 the block would read
            // columns 4 and 5, and reads column 4 twice instead. The sum therefore has four
            // samples at the edges too, and dividing by 4 stays right.
            const std::uint8_t* p =
                image.at(std::min(bx * 2 + dx, w - 1), std::min(by * 2 + dy, h - 1));
            // Pixels are stored blue first, so 2 - c turns them into red, green, blue order for
            // reference().
            for (int c = 0; c < 3; ++c) sum[c] += p[2 - c];
          }
        }
        const Ycc want = reference(sum[0] / 4, sum[1] / 4, sum[2] / 4);
        const std::uint8_t* uv = nv12->uv + by * nv12->uv_pitch + bx * 2;
        EXPECT_NEAR(uv[0], want.cb, 1) << bx << "," << by;
        EXPECT_NEAR(uv[1], want.cr, 1) << bx << "," << by;
      }
    }
  }
}

TEST(CompositorScale, BilinearQuadrantsAndEdges) {
  // 4×4 of four uniform 2×2 quadrants.
  BgraImage big(4, 4, 8);
  const std::uint8_t quad[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      // Quadrants are numbered row by row: x = 3, y = 0 gives index 1, green.
      const auto& q = quad[(y / 2) * 2 + x / 2];
      big.set(x, y, q[0], q[1], q[2]);
    }
  // Halving puts each output centre midway between two source texels of the same quadrant, so
  // bilinear weights mix equal values and the result must be exact.
  auto down = new_compositor_state({});
  ASSERT_TRUE(compose_frame(down, big.frame(), 2, 2, 0));
  const std::uint8_t* o = overlay_pixels(down);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(o[i * 4 + 2], quad[i][0]);
    EXPECT_EQ(o[i * 4 + 1], quad[i][1]);
    EXPECT_EQ(o[i * 4 + 0], quad[i][2]);
  }

  // 2 pixels (0 and 255) enlarged to 4: the outer pixels clamp to their
  // texel, the inner ones take a quarter and three quarters.
  BgraImage small(2, 1);
  small.set(0, 0, 0, 0, 0);
  small.set(1, 0, 255, 255, 255);
  auto up = new_compositor_state({});
  ASSERT_TRUE(compose_frame(up, small.frame(), 4, 1, 0));
  o = overlay_pixels(up);
  EXPECT_EQ(o[0], 0);
  // Output pixel 1 has its centre at 1.5 × 2/4 - 0.5 = 0.25 between the two texels, so 0.25 × 255
  // = 63.75. Pixel 2 lands at 0.75, giving 191.25. Pixel 0 lands at -0.25 and is clamped to texel
  // 0.
  EXPECT_NEAR(o[4], 64, 1);
  EXPECT_NEAR(o[8], 191, 1);
  EXPECT_EQ(o[12], 255);
}

TEST(CompositorScale, UniformFramesStayUniformAtAnySize) {
  struct Case {
    std::uint32_t sw, sh, ow, oh;
  };
  // The ratios include a plain 1.5, one that is almost 1, a width enlarged while the height
  // shrinks, and a reduction to one pixel. Equality is exact: filter weights that did not add up
  // to one would shift the colour.
  for (const Case& c : {Case{1920, 1080, 1280, 720}, Case{1365, 767, 1364, 766},
                        Case{33, 17, 100, 3}, Case{3, 3, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.sw << "×" << c.sh << "→" << c.ow << "×" << c.oh);
    BgraImage image(c.sw, c.sh, 20);
    image.fill(200, 40, 90);
    auto state = new_compositor_state({});
    auto nv12 = compose_frame(state, image.frame(), c.ow, c.oh, 0);
    ASSERT_TRUE(nv12) << nv12.error();
    const Ycc want = reference(200, 40, 90);
    for (std::uint32_t y = 0; y < c.oh; ++y)
      for (std::uint32_t x = 0; x < c.ow; ++x)
        ASSERT_EQ(sample(*nv12, x, y), want) << x << "," << y;
  }
}

TEST(CompositorState, RebuildsOnlyWhenSizesOrFormatChange) {
  LogCapture logs;
  auto state = new_compositor_state({});
  BgraImage a(64, 48);
  BgraImage b(64, 48);  // another buffer of the same size: nothing rebuilt
  BgraImage c(80, 60);
  a.fill(0, 0, 0);
  b.fill(255, 255, 255);
  c.fill(255, 255, 255);
  ASSERT_TRUE(compose_frame(state, a.frame(), 32, 24, 0));
  // A marker entry: rebuilding the VpState empties this cache, so the entry still being there
  // after the next frame shows that nothing was rebuilt.
  state.slot_texture_cache[{"x", 1, 1}] = {};
  auto white = compose_frame(state, b.frame(), 32, 24, 1);
  ASSERT_TRUE(white);
  EXPECT_EQ(white->y[0], 235);  // the new buffer's pixels, through the kept state
  EXPECT_EQ(state.slot_texture_cache.size(), 1u);
  // A new source size with the same output size is enough to rebuild, which drops the marker. The
  // next call changes the output size alone.
  ASSERT_TRUE(compose_frame(state, c.frame(), 32, 24, 2));
  EXPECT_EQ(state.slot_texture_cache.size(), 0u);
  EXPECT_EQ(vp_info(state), (VpInfo{80, 60, 32, 24, false}));
  ASSERT_TRUE(compose_frame(state, c.frame(), 40, 30, 3));
  EXPECT_EQ(vp_info(state), (VpInfo{80, 60, 40, 30, false}));

  // Four frames but three lines: the line is written once per build, and the second frame reused
  // the first build.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "compositor: VP1 64×48→32×24 BGRA, VP2 32×24 BGRA→NV12 (BT.709 full→limited)",
                "compositor: VP1 80×60→32×24 BGRA, VP2 32×24 BGRA→NV12 (BT.709 full→limited)",
                "compositor: VP1 80×60→40×30 BGRA, VP2 40×30 BGRA→NV12 (BT.709 full→limited)",
            }));
  for (const auto& target : logs.targets()) EXPECT_EQ(target, "dusklanterns::recorder::compositor");
  // Rebuilding does not restart the clock; it keeps the time of the first frame.
  EXPECT_EQ(state.clock_start, 0);
}

TEST(CompositorState, SwitchToScRgbAtTheSameSizeBuildsTheToneMap) {
  auto state = new_compositor_state({});
  BgraImage sdr(8, 8);
  sdr.fill(1, 2, 3);
  ASSERT_TRUE(compose_frame(state, sdr.frame(), 8, 8, 0));
  // Rgba16F takes 8 bytes a pixel, so a row of 8 is 64 bytes. All-zero half floats are black.
  std::vector<std::uint8_t> hdr(8 * 8 * 8, 0);
  SourceFrame frame{hdr.data(), 8, 8, 64, SourceFormat::Rgba16F, 80};
  auto nv12 = compose_frame(state, frame, 8, 8, 1);
  ASSERT_TRUE(nv12) << nv12.error();
  EXPECT_TRUE(vp_info(state)->tonemap);
  // Black is 16 in limited range. The earlier 1, 2, 3 frame would give 18, so this also shows that
  // the new pixels were used.
  EXPECT_EQ(nv12->y[0], 16);
}

// Calls each pass on a state that no frame has built yet. The slot has to be enabled, because
// build_cover_textures succeeds without a VpState when there is nothing to draw.
TEST(CompositorState, PassesWithoutVpStateFail) {
  auto state = new_compositor_state({slot(0, 0, 50, 50, colour(1, 2, 3))});
  BgraImage image(4, 4);
  EXPECT_EQ(run_vp1_pass(state, image.frame()).error(), "VpState not init");
  EXPECT_EQ(convert_to_nv12(state).error(), "VpState not init");
  EXPECT_EQ(apply_blur_readback(state, 4, 4).error(), "VpState not init");
  EXPECT_EQ(build_cover_textures(state, 4, 4, 0).error(), "VpState not init");
  EXPECT_EQ(std::string(vp_state_not_init_error()), "VpState not init");
  // Nothing to draw needs no VpState.
  auto empty = new_compositor_state({slot(0, 0, 50, 50, colour(1, 2, 3), false)});
  EXPECT_TRUE(build_cover_textures(empty, 4, 4, 0));
}

TEST(CompositorState, BadFramesAndSizes) {
  BgraImage image(4, 4);
  struct Case {
    const char* what;
    SourceFrame frame;
    std::uint32_t ow, oh;
    const char* error;
  };
  const std::uint8_t* px = image.bytes.data();
  // Each error names the step that refuses the frame, then the offending value. The short pitch is
  // one byte under the 4 × 4 = 16 that a row of 4 BGRA pixels needs.
  const Case cases[] = {
      {"zero source",
       {px, 0, 4, 16, SourceFormat::Bgra8},
       4,
       4,
       "VP1 CreateVideoProcessorEnumerator: source size 0×4"},
      {"zero output",
       {px, 4, 4, 16, SourceFormat::Bgra8},
       4,
       0,
       "VP1 overlay CreateTexture2D: output size 4×0"},
      {"short pitch",
       {px, 4, 4, 15, SourceFormat::Bgra8},
       4,
       4,
       "VP1 VideoProcessorBlt: row pitch 15 too short for 4 pixels"},
      {"no pixels",
       {nullptr, 4, 4, 16, SourceFormat::Bgra8},
       4,
       4,
       "VP1 VideoProcessorBlt: no pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = new_compositor_state({});
    auto r = compose_frame(state, c.frame, c.ow, c.oh, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A frame of another size than the state was built for.
  auto state = new_compositor_state({});
  // The pass is called directly here because compose_frame would rebuild for the new size, and the
  // mismatch would not arise.
  ASSERT_TRUE(init_video_processors(state, image.frame(), 4, 4));
  BgraImage other(5, 4);
  EXPECT_EQ(run_vp1_pass(state, other.frame()).error(),
            "VP1 VideoProcessorBlt: source is 5×4, built for 4×4");
}

// Builds a working 4×4 state first, then makes one step of the rebuild for 8×8 fail. This shows
// that a failed rebuild leaves neither a half-built VpState nor the old one, which would no longer
// match the frame.
TEST(CompositorFaults, InitStepsLeaveNoVpState) {
  const char* steps[] = {
      "ID3D11VideoDevice cast",
      "ID3D11VideoContext cast",
      "ID3D11DeviceContext1 cast",
      "VP1 CreateVideoProcessorEnumerator",
      "VP1 CreateVideoProcessor",
      "VP1 overlay CreateTexture2D",
      "VP1 CreateVideoProcessorOutputView",
      "VP1 CreateRenderTargetView",
      "VP2 CreateVideoProcessorEnumerator",
      "VP2 CreateVideoProcessor",
      "VP2 encode CreateTexture2D",
      "VP2 CreateVideoProcessorOutputView",
      "VP2 CreateVideoProcessorInputView (cached)",
  };
  BgraImage small(4, 4);
  BgraImage image(8, 8);
  image.fill(255, 255, 255);
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    LogCapture logs;
    auto state = new_compositor_state({});
    ASSERT_TRUE(compose_frame(state, small.frame(), 4, 4, 0));
    // The fault is matched by step name, and the error returned is that name, a colon and this
    // message. Renaming a step in the compositor means changing these strings too.
    state.fault = InjectedFault{step, "The parameter is incorrect. (0x80070057)"};
    auto r = compose_frame(state, image.frame(), 8, 8, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(step) + ": The parameter is incorrect. (0x80070057)");
    EXPECT_FALSE(vp_info(state));
    EXPECT_EQ(logs.messages().size(), 1u);  // only the first, successful build
    // With the fault cleared, the same state must recover by building again on the next frame,
    // without being recreated.
    state.fault.reset();
    auto again = compose_frame(state, image.frame(), 8, 8, 2);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->y[0], 235);
  }
}

TEST(CompositorFaults, ToneMapFailureEndsTheInit) {
  std::vector<std::uint8_t> hdr(4 * 4 * 8, 0);
  auto state = new_compositor_state({});
  // This step is reached through the Rgba16F source below; a Bgra8 state has no tone map.
  state.fault = InjectedFault{"tonemap CreatePixelShader", "E_FAIL"};
  auto r = compose_frame(state, SourceFrame{hdr.data(), 4, 4, 32, SourceFormat::Rgba16F}, 4, 4, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tonemap CreatePixelShader: E_FAIL");
  EXPECT_FALSE(vp_info(state));
}

// These steps run while a frame is drawn, not while the VpState is built. A failure here loses
// that frame alone: the VpState stays, and the next frame on the same state succeeds.
TEST(CompositorFaults, PerFrameStepsKeepTheVpState) {
  test::TempDir dir;
  std::vector<std::uint8_t> rgba(2 * 2 * 4, 255);
  test::write_png(dir.path() / "p.png", 2, 2, rgba);
  struct Case {
    const char* step;
    config::CoverFill fill;
  };
  // The fill is chosen so that the frame reaches the step under test: the staging copy needs a
  // blur, the slot texture needs a picture, and the VP1 and VP2 steps run with a plain colour.
  const Case cases[] = {
      {"VP1 CreateVideoProcessorInputView", colour(0, 0, 0)},
      {"VP1 VideoProcessorBlt", colour(0, 0, 0)},
      {"VP2 VideoProcessorBlt", colour(0, 0, 0)},
      {"BGRA staging CreateTexture2D", blur(2)},
      {"BGRA staging Map", blur(2)},
      {"slot CreateTexture2D", test::picture((dir.path() / "p.png").string())},
  };
  BgraImage image(8, 8);
  image.fill(0, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    auto state = new_compositor_state({slot(0, 0, 50, 50, c.fill)});
    state.fault = InjectedFault{c.step, "E_OUTOFMEMORY (0x8007000E)"};
    auto r = compose_frame(state, image.frame(), 8, 8, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(c.step) + ": E_OUTOFMEMORY (0x8007000E)");
    EXPECT_TRUE(vp_info(state));
    state.fault.reset();
    EXPECT_TRUE(compose_frame(state, image.frame(), 8, 8, 1));
  }
}

TEST(CompositorFaults, FailedStagingMapLeavesTheOverlay) {
  BgraImage image(4, 1);
  for (std::uint32_t x = 0; x < 4; ++x) image.set(x, 0, x * 80, 0, 0);
  auto state = new_compositor_state({slot(0, 0, 100, 100, blur(1))});
  // Runs the passes one by one, so that the overlay can be read between scaling and blurring.
  ASSERT_TRUE(init_video_processors(state, image.frame(), 4, 1));
  ASSERT_TRUE(run_vp1_pass(state, image.frame()));
  // A copy of 4 pixels × 4 bytes, because overlay_pixels points at the state's own buffer, which
  // the blur changes in place.
  const std::vector<std::uint8_t> before(overlay_pixels(state), overlay_pixels(state) + 16);
  state.fault = InjectedFault{"BGRA staging Map", "E_FAIL"};
  EXPECT_FALSE(apply_blur_readback(state, 4, 1));
  EXPECT_EQ(std::vector<std::uint8_t>(overlay_pixels(state), overlay_pixels(state) + 16), before);
  state.fault.reset();
  ASSERT_TRUE(apply_blur_readback(state, 4, 1));
  // Reds 0, 80, 160, 240 with radius 1: 40, 80, 160, 200.
  const std::uint8_t* o = overlay_pixels(state);
  // The window is cut off at the borders, and the mean is taken over the pixels that remain: (0 +
  // 80) / 2 = 40 and (160 + 240) / 2 = 200 at the ends, (0 + 80 + 160) / 3 = 80 inside.
  EXPECT_EQ((std::vector<int>{o[2], o[6], o[10], o[14]}), (std::vector<int>{40, 80, 160, 200}));
}

// Two caches with different lifetimes: slot_texture_cache holds pictures scaled for a rectangle
// and goes with the VpState, while image_cache holds the loaded files by path and survives a
// change of slots.
TEST(CompositorCovers, SlotChangeDropsTheVpStateAndKeepsPictures) {
  test::TempDir dir;
  const auto path = (dir.path() / "c.png").string();
  test::write_png(dir.path() / "c.png", 1, 1, {10, 20, 30, 255});
  LogCapture logs;
  auto state = new_compositor_state({slot(0, 0, 50, 50, test::picture(path))});
  BgraImage image(8, 8);
  image.fill(0, 0, 0);
  ASSERT_TRUE(compose_frame(state, image.frame(), 8, 8, 0));
  EXPECT_EQ(state.slot_texture_cache.size(), 1u);
  set_cover_slots(state, {slot(50, 50, 50, 50, test::picture(path))});
  EXPECT_FALSE(vp_info(state));
  EXPECT_TRUE(state.slot_texture_cache.empty());
  ASSERT_EQ(state.image_cache.count(path), 1u);
  std::filesystem::remove(path);  // a reload would now fail
  ASSERT_TRUE(compose_frame(state, image.frame(), 8, 8, 1));
  EXPECT_EQ(logs.messages().size(), 2u);  // the init line twice, no warning
  const std::uint8_t* o = overlay_pixels(state);
  // The last pixel of the tightly packed 8×8 overlay, at byte 63 × 4 = 252. It lies inside the new
  // slot, which covers the lower right quarter.
  const std::uint8_t* corner = o + (7 * 8 + 7) * 4;
  EXPECT_EQ((std::vector<int>{corner[0], corner[1], corner[2]}), (std::vector<int>{30, 20, 10}));
  EXPECT_EQ(o[0], 0);  // the old rectangle is gone
}

TEST(CompositorCovers, PicturesAreCopiedNotBlended) {
  // A half-transparent picture pixel (A = 128) over a black frame: the
  // picture's own colour and alpha reach the overlay.
  test::TempDir dir;
  const auto path = (dir.path() / "half.png").string();
  test::write_png(path, 1, 1, {200, 100, 50, 128});
  auto state = new_compositor_state({slot(0, 0, 100, 100, test::picture(path))});
  BgraImage image(2, 2);
  image.fill(0, 0, 0);
  auto nv12 = compose_frame(state, image.frame(), 2, 2, 0);
  ASSERT_TRUE(nv12) << nv12.error();
  const std::uint8_t* o = overlay_pixels(state);
  EXPECT_EQ((std::vector<int>{o[0], o[1], o[2], o[3]}), (std::vector<int>{50, 100, 200, 128}));
  // The conversion ignores alpha and takes the full colour. Blending over black would have about
  // halved it.
  EXPECT_EQ(sample(*nv12, 0, 0), reference(200, 100, 50));
}

TEST(CompositorCovers, BlurComesAfterEveryOtherSlot) {
  // A blur listed first still blurs the colour slot listed after it.
  BgraImage image(4, 1);
  image.fill(0, 0, 0);
  auto state = new_compositor_state(
      {slot(0, 0, 100, 100, blur(1)), slot(50, 0, 50, 100, colour(255, 255, 255))});
  ASSERT_TRUE(compose_frame(state, image.frame(), 4, 1, 0));
  const std::uint8_t* o = overlay_pixels(state);
  // The white slot fills columns 2 and 3, giving 0, 0, 255, 255 before the blur. Radius 1 then
  // makes (0 + 0 + 255) / 3 = 85 and (0 + 255 + 255) / 3 = 170. Blurring first would have met only
  // black and left a hard edge.
  EXPECT_EQ((std::vector<int>{o[2], o[6], o[10], o[14]}), (std::vector<int>{0, 85, 170, 255}));

  // Without an enabled blur slot no frame is blurred.
  set_cover_slots(
      state, {slot(0, 0, 100, 100, blur(1), false), slot(50, 0, 50, 100, colour(255, 255, 255))});
  ASSERT_TRUE(compose_frame(state, image.frame(), 4, 1, 1));
  // The pointer is fetched again because set_cover_slots dropped the VpState, and the last frame
  // built a new one.
  o = overlay_pixels(state);
  EXPECT_EQ((std::vector<int>{o[2], o[6], o[10], o[14]}), (std::vector<int>{0, 0, 255, 255}));
}

TEST(CompositorCovers, ClockStartsAtTheFirstFrame) {
  test::TempDir dir;
  const auto path = (dir.path() / "a.gif").string();
  // Frame 0 red for 100 ms, frame 1 green for 100 ms.
  test::write_gif(path, 1, 1,
                  {{0, 0, 1, 1, {1}, 10, NO_TRANSPARENT_COLOR, DISPOSAL_UNSPECIFIED},
                   {0, 0, 1, 1, {2}, 10, NO_TRANSPARENT_COLOR, DISPOSAL_UNSPECIFIED}});
  auto state = new_compositor_state({slot(0, 0, 100, 100, test::picture(path))});
  BgraImage image(2, 2);
  image.fill(0, 0, 0);
  // Times are in 100 ns units. Counted from the first step, they are 0, 120, 200 and 310 ms; the
  // loop lasts 200 ms, so the last two fall at 0 and 110 ms of the second round, showing red and
  // then green again.
  struct Step {
    std::int64_t time;
    int red, green;
  };
  // Times are absolute; the animation counts from the first (5 s).
  for (const Step& s : {Step{50'000'000, 255, 0}, Step{51'200'000, 0, 255},
                        Step{52'000'000, 255, 0}, Step{53'100'000, 0, 255}}) {
    SCOPED_TRACE(s.time);
    ASSERT_TRUE(compose_frame(state, image.frame(), 2, 2, s.time));
    const std::uint8_t* o = overlay_pixels(state);
    EXPECT_EQ(o[2], s.red);
    EXPECT_EQ(o[1], s.green);
  }
  // Later frames must not move the start, or the animation would stand still on its first picture.
  EXPECT_EQ(state.clock_start, 50'000'000);
}

// The white slot would cover the whole output, so black luma of 16 shows that convert_frame leaves
// the covers out. It takes no time argument and leaves the animation clock unset for a later
// compose_frame.
TEST(CompositorConvertFrame, NoCoversNoClock) {
  auto state = new_compositor_state({slot(0, 0, 100, 100, colour(255, 255, 255))});
  BgraImage image(4, 4);
  image.fill(0, 0, 0);
  auto nv12 = convert_frame(state, image.frame(), 2, 2);
  ASSERT_TRUE(nv12) << nv12.error();
  EXPECT_EQ(sample(*nv12, 0, 0), (Ycc{16, 128, 128}));
  EXPECT_FALSE(state.clock_start);
}

}  // namespace
}  // namespace dl::recorder

namespace dl::recorder {
namespace {

TEST(CompositorCovers, SlotListAssignedDirectlyRedrawsAtTheNewSize) {
  // The slot list is a public field: replacing it without set_cover_slots
  // keeps the VpState, and the scaled pictures must follow the new rectangles.
  test::TempDir dir;
  const auto path = (dir.path() / "p.png").string();
  test::write_png(path, 1, 1, {9, 8, 7, 255});
  auto state = new_compositor_state({test::slot(0, 0, 25, 25, test::picture(path))});
  test::BgraImage image(8, 8);
  image.fill(0, 0, 0);
  ASSERT_TRUE(compose_frame(state, image.frame(), 8, 8, 0));
  // A quarter of 8 pixels is 2, so the first frame scaled the picture to 2×2, while the new
  // rectangle needs 8×8. The frame sizes are unchanged and nothing clears the texture cache, so a
  // texture looked up by path alone would come back at the old size.
  state.slots = {test::slot(0, 0, 100, 100, test::picture(path))};
  ASSERT_TRUE(compose_frame(state, image.frame(), 8, 8, 1));
  const std::uint8_t* o = overlay_pixels(state);
  // Checks all 64 pixels, since a leftover 2×2 texture could still give the right colour in the
  // first corner.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ((std::vector<int>{o[i * 4], o[i * 4 + 1], o[i * 4 + 2]}), (std::vector<int>{7, 8, 9}))
        << i;
  }
}

}  // namespace
}  // namespace dl::recorder
