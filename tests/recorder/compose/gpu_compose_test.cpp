// The shader compositor against the CPU compositor: the same frames, cover
// slots and sizes must give the same NV12 within one code value per sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recorder/compose/compositor.hpp"
#include "recorder/compose/gpu_compositor.hpp"
#include "recorder/compose/tonemap.hpp"

namespace dl::recorder {
namespace {

struct Frame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t pitch = 0;
  SourceFormat format = SourceFormat::Bgra8;
  SourceFrame view() const { return {pixels.data(), width, height, pitch, format}; }
};

// BGRA frame: every pixel from `pixel(x, y)`; rows padded by `padding` bytes.
template <typename F>
Frame bgra(std::uint32_t w, std::uint32_t h, F pixel, std::size_t padding = 0) {
  Frame frame{{}, w, h, w * 4 + padding, SourceFormat::Bgra8};
  frame.pixels.assign(frame.pitch * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::array<std::uint8_t, 4> p = pixel(x, y);
      std::memcpy(&frame.pixels[y * frame.pitch + x * 4], p.data(), 4);
    }
  }
  return frame;
}

// scRGB frame: linear R, G, B as halves.
template <typename F>
Frame scrgb(std::uint32_t w, std::uint32_t h, F colour) {
  Frame frame{{}, w, h, w * 8, SourceFormat::Rgba16F};
  frame.pixels.resize(frame.pitch * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::array<float, 3> c = colour(x, y);
      const std::uint16_t halves[4] = {float_to_half(c[0]), float_to_half(c[1]),
                                       float_to_half(c[2]), float_to_half(1.0f)};
      std::memcpy(&frame.pixels[y * frame.pitch + x * 8], halves, 8);
    }
  }
  return frame;
}

std::array<std::uint8_t, 4> solid(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  return {b, g, r, 255};
}

// A busy pattern: gradients and hard edges, so that scaling weights matter.
std::array<std::uint8_t, 4> busy(std::uint32_t x, std::uint32_t y) {
  const auto b = static_cast<std::uint8_t>((x * 7 + y * 3) & 0xff);
  const auto g = static_cast<std::uint8_t>(((x / 5) % 2) ? 250 : 5);
  const auto r = static_cast<std::uint8_t>((x * y) & 0xff);
  return {b, g, r, 255};
}

config::CoverSlot slot(float x, float y, float w, float h, config::CoverFill fill) {
  config::CoverSlot s;
  s.x_pct = x;
  s.y_pct = y;
  s.w_pct = w;
  s.h_pct = h;
  s.fill = std::move(fill);
  return s;
}

struct Plane {
  std::vector<std::uint8_t> y, uv;
};

// Copies the planes, dropping the row padding.
Plane copy(const Nv12Planes& planes) {
  Plane out;
  const std::uint32_t cw = (planes.width + 1) / 2 * 2;
  const std::uint32_t ch = (planes.height + 1) / 2;
  for (std::uint32_t row = 0; row < planes.height; ++row) {
    out.y.insert(out.y.end(), planes.y + row * planes.y_pitch,
                 planes.y + row * planes.y_pitch + planes.width);
  }
  for (std::uint32_t row = 0; row < ch; ++row) {
    out.uv.insert(out.uv.end(), planes.uv + row * planes.uv_pitch,
                  planes.uv + row * planes.uv_pitch + cw);
  }
  return out;
}

// The largest difference between two planes, and where it is.
std::pair<int, std::size_t> worst(const std::vector<std::uint8_t>& a,
                                  const std::vector<std::uint8_t>& b) {
  int most = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const int d = std::abs(int{a[i]} - int{b[i]});
    if (d > most) {
      most = d;
      at = i;
    }
  }
  return {most, at};
}

class GpuCompose : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = GpuCompositor::create();
    ASSERT_TRUE(created) << created.error();
    gpu = std::move(*created);
  }

  // Both compositors on the same frames (the last one compared), each with
  // a state of its own.
  void expect_agree(const std::vector<Frame>& frames, std::uint32_t out_w, std::uint32_t out_h,
                    std::vector<config::CoverSlot> slots = {}) {
    CompositorState cpu_state = new_compositor_state(slots);
    CompositorState gpu_state = new_compositor_state(slots);
    Plane cpu_planes, gpu_planes;
    std::int64_t time = 0;
    for (const Frame& frame : frames) {
      auto cpu = compose_frame(cpu_state, frame.view(), out_w, out_h, time);
      ASSERT_TRUE(cpu) << cpu.error();
      cpu_planes = copy(*cpu);
      auto shaded = gpu->compose(gpu_state, frame.view(), out_w, out_h, time);
      ASSERT_TRUE(shaded) << shaded.error();
      ASSERT_GE(shaded->y_pitch, out_w);
      gpu_planes = copy(*shaded);
      time += 333'333;
    }
    ASSERT_EQ(cpu_planes.y.size(), gpu_planes.y.size());
    ASSERT_EQ(cpu_planes.uv.size(), gpu_planes.uv.size());
    const auto [y_diff, y_at] = worst(cpu_planes.y, gpu_planes.y);
    const auto [uv_diff, uv_at] = worst(cpu_planes.uv, gpu_planes.uv);
    EXPECT_LE(y_diff, 1) << "Y at row " << y_at / out_w << " column " << y_at % out_w << ": cpu "
                         << int{cpu_planes.y[y_at]} << ", gpu " << int{gpu_planes.y[y_at]};
    EXPECT_LE(uv_diff, 1) << "UV byte " << uv_at << ": cpu " << int{cpu_planes.uv[uv_at]}
                          << ", gpu " << int{gpu_planes.uv[uv_at]};
    last_gpu = gpu_planes;
  }

  std::unique_ptr<GpuCompositor> gpu;
  Plane last_gpu;
};

TEST_F(GpuCompose, WhiteAndBlackGiveTheLimitedRangeEnds) {
  struct Case {
    std::uint8_t level;
    std::uint8_t luma;
  };
  for (const Case& c : {Case{255, 235}, Case{0, 16}}) {
    SCOPED_TRACE(int{c.level});
    const Frame frame = bgra(64, 48, [&](auto, auto) { return solid(c.level, c.level, c.level); });
    expect_agree({frame}, 32, 24);
    ASSERT_FALSE(last_gpu.y.empty());
    EXPECT_EQ(last_gpu.y.front(), c.luma);
    EXPECT_EQ(last_gpu.y.back(), c.luma);
    EXPECT_EQ(last_gpu.uv.front(), 128);
    EXPECT_EQ(last_gpu.uv.back(), 128);
  }
}

TEST_F(GpuCompose, ScaledBgraAgreesAtEvenAndOddSizes) {
  struct Case {
    std::uint32_t sw, sh, ow, oh;
    std::size_t padding;
  };
  const Case cases[] = {
      {64, 48, 64, 48, 0},       // same size: plain copy
      {333, 187, 251, 141, 12},  // odd sizes, padded rows
      {1280, 720, 854, 480, 0},  // a common downscale
      {97, 61, 97, 31, 4},       // one axis only, odd
      {2, 2, 2, 2, 0},           // the smallest picture
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh);
    expect_agree({bgra(c.sw, c.sh, busy, c.padding)}, c.ow, c.oh);
  }
}

TEST_F(GpuCompose, ToneMappedScrgbAgrees) {
  // Linear values below, at and far above SDR white (2.5 at 200 nits), and
  // values the tone map drops (negative, NaN).
  const float levels[] = {0.0f, 0.18f, 1.0f, 1.9f, 2.5f, 6.0f, 80.0f, -1.0f, NAN};
  for (float level : levels) {
    SCOPED_TRACE(level);
    expect_agree({scrgb(48, 32,
                        [&](auto, auto) {
                          return std::array<float, 3>{level, level, level};
                        })},
                 48, 32);
  }
  // A gradient over a wide range, scaled (filtered in linear light).
  const Frame ramp = scrgb(203, 117, [](std::uint32_t x, std::uint32_t y) {
    return std::array<float, 3>{x * 0.05f, y * 0.1f, (x % 7) * 1.5f};
  });
  expect_agree({ramp}, 128, 74);
  expect_agree({ramp}, 203, 117);
}

TEST_F(GpuCompose, CoverSlotsAgree) {
  std::vector<config::CoverSlot> slots = {
      slot(5, 5, 30, 20, config::CoverFill{config::CoverFill::Color{200, 30, 90}}),
      slot(50, 10, 40, 50, config::CoverFill{config::CoverFill::Default{}}),
      slot(10, 60, 35, 30, config::CoverFill{config::CoverFill::Blur{6}}),
      // Disabled: never drawn.
      slot(0, 0, 100, 100, config::CoverFill{config::CoverFill::Color{255, 0, 0}}),
  };
  slots.back().enabled = false;
  // Several frames: the cached slot pictures are reused from the second on.
  const Frame a = bgra(320, 180, busy);
  const Frame b = bgra(320, 180, [](auto x, auto y) { return busy(y, x); });
  expect_agree({a, b, a}, 320, 180, slots);
  expect_agree({a, b}, 250, 140, slots);
}

// Composing into a picture of its own (the encoder's) gives the planes that
// composing into the compositor's does, at any row pitch: the CPU compositor
// straight from a frame it need not scale or cover, the shader one read back
// straight into rows of whole texels and through its own planes otherwise.
TEST_F(GpuCompose, ComposingIntoAPictureGivesTheComposedPlanes) {
  struct Case {
    const char* name;
    bool shader;
    std::uint32_t ow, oh;
    std::size_t padding;  // of the picture's rows
    bool covered;
  };
  const Case cases[] = {
      {"cpu, same size, nothing to draw", false, 96, 54, 32, false},
      {"cpu, same size, a slot", false, 96, 54, 32, true},
      {"cpu, scaled", false, 62, 38, 3, false},
      {"shader, rows of whole texels", true, 96, 54, 32, true},
      {"shader, rows of part texels", true, 62, 38, 6, false},
  };
  const Frame a = bgra(96, 54, busy, 8);
  const Frame b = bgra(
      96, 54, [](auto x, auto y) { return busy(y, x); }, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<config::CoverSlot> slots;
    if (c.covered)
      slots.push_back(
          slot(10, 10, 30, 40, config::CoverFill{config::CoverFill::Color{200, 30, 90}}));
    CompositorState own = new_compositor_state(slots);
    CompositorState given = new_compositor_state(slots);
    const std::size_t pitch = c.ow + c.padding;
    const std::uint32_t rows = (c.oh + 1) / 2;
    std::vector<std::uint8_t> y(pitch * c.oh, 0xEE), uv(pitch * rows, 0xEE);
    const platform::encoder::Nv12Target target{y.data(), pitch, uv.data(), pitch};
    Plane expected;
    std::int64_t time = 0;
    for (const Frame* frame : {&a, &b}) {
      auto planes = c.shader ? gpu->compose(own, frame->view(), c.ow, c.oh, time)
                             : compose_frame(own, frame->view(), c.ow, c.oh, time);
      ASSERT_TRUE(planes) << planes.error();
      expected = copy(*planes);
      auto into = c.shader ? gpu->compose_into(given, frame->view(), c.ow, c.oh, time, target)
                           : compose_frame_into(given, frame->view(), c.ow, c.oh, time, target);
      ASSERT_TRUE(into) << into.error();
      time += 333'333;
    }
    const Plane written = copy(Nv12Planes{y.data(), pitch, uv.data(), pitch, c.ow, c.oh});
    EXPECT_EQ(written.y, expected.y);
    EXPECT_EQ(written.uv, expected.uv);
  }
}

TEST_F(GpuCompose, ASizeChangeRebuildsAndAFrameWithoutPixelsFails) {
  CompositorState state = new_compositor_state({});
  const Frame small = bgra(40, 30, busy);
  const Frame large = bgra(80, 60, busy);
  ASSERT_TRUE(gpu->compose(state, small.view(), 40, 30, 0));
  ASSERT_TRUE(gpu->compose(state, large.view(), 40, 30, 1));
  Frame broken = small;
  SourceFrame view = broken.view();
  view.pixels = nullptr;
  auto failed = gpu->compose(state, view, 40, 30, 2);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("no pixels"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace dl::recorder
