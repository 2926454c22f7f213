// Per-frame composition on one core: a captured frame with cover slots to
// NV12 of the output size. Budget: 16.7 ms a frame (60 fps).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "recorder/compose/compositor.hpp"
#include "recorder/compose/gpu_compositor.hpp"
#include "recorder/compose/tonemap.hpp"

namespace {

using dl::recorder::SourceFormat;
using dl::recorder::SourceFrame;

// Fills h rows of w BGRA pixels. The pitch is in bytes and must be at least w * 4; padding past
// the last pixel of a row stays zero. The channels wrap at 256, so neighbouring pixels differ: at
// x = 100, y = 10 blue is 710 mod 256 = 198, green 100 ^ 10 = 110 and red 30.
std::vector<std::uint8_t> bgra_pattern(std::uint32_t w, std::uint32_t h, std::size_t pitch) {
  std::vector<std::uint8_t> px(pitch * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + y * pitch + x * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(x ^ y);
      p[2] = static_cast<std::uint8_t>(y * 3);
      p[3] = 255;
    }
  }
  return px;
}

dl::config::CoverSlot make_slot(float x, float y, float w, float h, dl::config::CoverFill fill) {
  dl::config::CoverSlot slot;
  slot.x_pct = x;
  slot.y_pct = y;
  slot.w_pct = w;
  slot.h_pct = h;
  slot.fill = std::move(fill);
  return slot;
}

// Shared loop of the CPU cases. The frame only points at its pixels, so the caller's buffer has to
// outlive this call.
void run(benchmark::State& bench, const SourceFrame& frame, std::uint32_t out_w,
         std::uint32_t out_h, std::vector<dl::config::CoverSlot> slots) {
  // Made once before the timed loop, so that its set-up is not measured and all iterations share
  // one state, as successive frames of a recording would.
  auto state = dl::recorder::new_compositor_state(std::move(slots));
  std::int64_t time = 0;
  for (auto _ : bench) {
    auto nv12 = dl::recorder::compose_frame(state, frame, out_w, out_h, time);
    if (!nv12) {
      // SkipWithError marks the run as failed but does not leave the loop; the return does that.
      bench.SkipWithError(nv12.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(nv12->y[0]);
    // One 60 fps frame in 100 ns units: 10,000,000 / 60 = 166,667. The clock has to move on, or
    // each iteration would compose the same instant.
    time += 166'667;
  }
}

// A chat-box colour slot and the built-in picture over a name plate.
std::vector<dl::config::CoverSlot> two_slots() {
  // The first slot spans 0 to 25 % across and 60 to 95 % down, the second 40 to 60 % across and 2
  // to 10 % down, so they don't overlap. The order matters to BM_Bgra1080pBlurSlot, which replaces
  // entry 1.
  return {make_slot(0, 60, 25, 35, dl::config::CoverFill{dl::config::CoverFill::Color{0, 0, 0}}),
          make_slot(40, 2, 20, 8, dl::config::CoverFill{dl::config::CoverFill::Default{}})};
}

void BM_Bgra1080pTwoSlots(benchmark::State& bench) {
  const std::size_t pitch = 1920 * 4 + 64;  // padded rows, as captures hand them over
  const auto px = bgra_pattern(1920, 1080, pitch);
  run(bench, SourceFrame{px.data(), 1920, 1080, pitch, SourceFormat::Bgra8}, 1920, 1080,
      two_slots());
}
// Milliseconds, so that the result reads directly against the frame budget.
BENCHMARK(BM_Bgra1080pTwoSlots)->Unit(benchmark::kMillisecond);

// Scales down by 4/3 on each axis; the rows are tight, 10,240 bytes each.
void BM_Bgra1440pTo1080pTwoSlots(benchmark::State& bench) {
  const std::size_t pitch = 2560 * 4;
  const auto px = bgra_pattern(2560, 1440, pitch);
  run(bench, SourceFrame{px.data(), 2560, 1440, pitch, SourceFormat::Bgra8}, 1920, 1080,
      two_slots());
}
BENCHMARK(BM_Bgra1440pTo1080pTwoSlots)->Unit(benchmark::kMillisecond);

// Exactly 2:1 on each axis, so four source pixels stand behind each output pixel and the source
// holds about 33 MB.
void BM_Bgra2160pTo1080pTwoSlots(benchmark::State& bench) {
  const std::size_t pitch = 3840 * 4;
  const auto px = bgra_pattern(3840, 2160, pitch);
  run(bench, SourceFrame{px.data(), 3840, 2160, pitch, SourceFormat::Bgra8}, 1920, 1080,
      two_slots());
}
BENCHMARK(BM_Bgra2160pTo1080pTwoSlots)->Unit(benchmark::kMillisecond);

void BM_Bgra1080pBlurSlot(benchmark::State& bench) {
  const std::size_t pitch = 1920 * 4;
  const auto px = bgra_pattern(1920, 1080, pitch);
  auto slots = two_slots();
  // The same rectangle as the picture slot it replaces, so only the fill of this slot changes. The
  // rows here are tight, unlike those of BM_Bgra1080pTwoSlots.
  slots[1] = make_slot(40, 2, 20, 8, dl::config::CoverFill{dl::config::CoverFill::Blur{12}});
  run(bench, SourceFrame{px.data(), 1920, 1080, pitch, SourceFormat::Bgra8}, 1920, 1080,
      std::move(slots));
}
BENCHMARK(BM_Bgra1080pBlurSlot)->Unit(benchmark::kMillisecond);

// Fills the buffer with half floats, low byte first, in a ramp from 0 to just under 8 that
// restarts every 4,096 bytes, or 512 pixels. Byte offset 512 gives 1.0, so most values lie above
// 1.0 and give the tone mapping real work. The ramp runs through all four components, alpha
// included.
std::vector<std::uint8_t> scrgb_pattern(std::size_t bytes) {
  std::vector<std::uint8_t> px(bytes);
  // Steps by one two-byte value; the bound keeps px[i + 1] inside the buffer, and an odd last byte
  // stays zero.
  for (std::size_t i = 0; i + 1 < px.size(); i += 2) {
    const std::uint16_t h = dl::recorder::float_to_half(static_cast<float>(i % 4096) / 512.0f);
    px[i] = static_cast<std::uint8_t>(h);
    px[i + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  return px;
}

void BM_ScRgb1080pTwoSlots(benchmark::State& bench) {
  // Eight bytes a pixel: four components of 16 bits.
  const std::size_t pitch = 1920 * 8;
  const auto px = scrgb_pattern(pitch * 1080);
  run(bench, SourceFrame{px.data(), 1920, 1080, pitch, SourceFormat::Rgba16F, 200}, 1920, 1080,
      two_slots());
}
BENCHMARK(BM_ScRgb1080pTwoSlots)->Unit(benchmark::kMillisecond);

void BM_ScRgb2160pTo1080pTwoSlots(benchmark::State& bench) {
  const std::size_t pitch = 3840 * 8;
  const auto px = scrgb_pattern(pitch * 2160);
  run(bench, SourceFrame{px.data(), 3840, 2160, pitch, SourceFormat::Rgba16F, 200}, 1920, 1080,
      two_slots());
}
BENCHMARK(BM_ScRgb2160pTo1080pTwoSlots)->Unit(benchmark::kMillisecond);

// The shader compositor on the machine's GPU device (llvmpipe without one):
// upload, passes and the NV12 read-back; wall time, as the work runs on the
// driver's threads.
void run_gpu(benchmark::State& bench, const SourceFrame& frame, std::uint32_t out_w,
             std::uint32_t out_h) {
  // Created before the loop, so the cost of bringing up the device stays out of the frame time. A
  // machine where this fails reports an error for the case and the other benchmarks still run.
  auto gpu = dl::recorder::GpuCompositor::create();
  if (!gpu) {
    bench.SkipWithError(gpu.error().c_str());
    return;
  }
  // The same slots and time step as the CPU cases, so that the two compositors can be compared on
  // equal input.
  auto state = dl::recorder::new_compositor_state(two_slots());
  std::int64_t time = 0;
  for (auto _ : bench) {
    auto nv12 = (*gpu)->compose(state, frame, out_w, out_h, time);
    if (!nv12) {
      bench.SkipWithError(nv12.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(nv12->y[0]);
    time += 166'667;
  }
}

void BM_Gles_Bgra1080pTwoSlots(benchmark::State& bench) {
  // The same padded rows as BM_Bgra1080pTwoSlots, so the upload also has to cope with a pitch
  // wider than the picture.
  const std::size_t pitch = 1920 * 4 + 64;
  const auto px = bgra_pattern(1920, 1080, pitch);
  run_gpu(bench, SourceFrame{px.data(), 1920, 1080, pitch, SourceFormat::Bgra8}, 1920, 1080);
}
// Real time also decides how many iterations run; the main thread's CPU time would miss the work
// done on other threads.
BENCHMARK(BM_Gles_Bgra1080pTwoSlots)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gles_Bgra1440pTo1080pTwoSlots(benchmark::State& bench) {
  const std::size_t pitch = 2560 * 4;
  const auto px = bgra_pattern(2560, 1440, pitch);
  run_gpu(bench, SourceFrame{px.data(), 2560, 1440, pitch, SourceFormat::Bgra8}, 1920, 1080);
}
BENCHMARK(BM_Gles_Bgra1440pTo1080pTwoSlots)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gles_ScRgb1080pTwoSlots(benchmark::State& bench) {
  const std::size_t pitch = 1920 * 8;
  const auto px = scrgb_pattern(pitch * 1080);
  run_gpu(bench, SourceFrame{px.data(), 1920, 1080, pitch, SourceFormat::Rgba16F, 200}, 1920,
          1080);
}
BENCHMARK(BM_Gles_ScRgb1080pTwoSlots)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
