// The preview's work per frame on one core: a 1280x720 frame with two cover
// slots copied, covered and encoded as JPEG (budget 4 ms), and a 1920x1080
// frame shrunk to 1280x720 first. At 30 fps the core share is 30 x the time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "recorder/capture/preview.hpp"
#include "recorder/compose/compositor.hpp"

namespace {

std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(x ^ y);
      p[2] = static_cast<std::uint8_t>(y * 3);
      p[3] = 255;
    }
  }
  return px;
}

void preview_frame(benchmark::State& bench, std::uint32_t w, std::uint32_t h) {
  const std::vector<std::uint8_t> source = pattern(w, h);
  dl::config::CoverSlot colour;
  colour.w_pct = 20;
  colour.h_pct = 10;
  dl::config::CoverSlot picture;
  picture.x_pct = 70;
  picture.y_pct = 70;
  picture.w_pct = 25;
  picture.h_pct = 25;
  picture.fill.value = dl::config::CoverFill::Default{};
  dl::recorder::CompositorState state = dl::recorder::new_compositor_state({colour, picture});
  std::int64_t time = 0;
  for (auto _ : bench) {
    std::vector<std::uint8_t> frame = source;
    dl::recorder::apply_cover_slots(state, frame, w, h, time += 333'333);
    auto jpeg = dl::recorder::encode_preview_jpeg(frame, w, h);
    benchmark::DoNotOptimize(jpeg.data());
  }
}

void BM_Preview720p(benchmark::State& bench) { preview_frame(bench, 1280, 720); }
void BM_Preview1080p(benchmark::State& bench) { preview_frame(bench, 1920, 1080); }
BENCHMARK(BM_Preview720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preview1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
