// Generated frames for tests and benchmarks, paced on a runtime clock, with
// scripted resizes and closes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/capture/detail/capture_thread.hpp"

namespace dl::platform::capture {
namespace {

// IEEE half of v / 255 for every byte value.
std::array<std::uint16_t, 256> half_table() {
  std::array<std::uint16_t, 256> table{};
  for (int value = 0; value < 256; ++value) {
    float f = static_cast<float>(value) / 255.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    if (value == 0) {
      table[value] = 0;
      continue;
    }
    const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
    std::uint32_t mantissa = bits & 0x7FFFFF;
    if (exponent <= 0) {
      // Subnormal half: shift the implicit one in.
      mantissa |= 0x800000;
      const int shift = 14 - exponent;
      std::uint32_t half = mantissa >> shift;
      if ((mantissa >> (shift - 1)) & 1) ++half;
      table[value] = static_cast<std::uint16_t>(half);
      continue;
    }
    std::uint32_t half = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
    if (mantissa & 0x1000) ++half;  // round to nearest
    table[value] = static_cast<std::uint16_t>(half);
  }
  return table;
}

// Whether row y of frame `frame_index` lies on the sweeping bar.
bool on_bar(std::uint64_t frame_index, std::uint32_t y) {
  const auto shift = static_cast<std::uint32_t>(frame_index * 4);
  return ((y + 720 - (shift % 720)) % 720) < 16;
}

class SyntheticSession final : public detail::ThreadedSession {
 public:
  SyntheticSession(const SyntheticOptions& options, const CaptureRequest& request,
                   std::shared_ptr<CaptureSink> sink, runtime::Clock& clock)
      : ThreadedSession(std::move(sink), clock),
        options_(options),
        format_(request.format),
        width_(options.width),
        height_(options.height) {
    interval_ = options.frame_interval;
    if (request.min_update_interval && *request.min_update_interval > interval_) {
      interval_ = *request.min_update_interval;
    }
    if (interval_.count() <= 0) interval_ = std::chrono::milliseconds(1);
  }
  ~SyntheticSession() override { stop().ignore(); }

 protected:
  Result<void, CaptureError> run() override {
    static const std::array<std::uint16_t, 256> halves = half_table();
    std::size_t step = 0;
    std::uint64_t delivered = 0;
    std::uint64_t pattern = 0;
    runtime::SteadyTime deadline = clock_.now();
    std::vector<std::uint8_t> buffer;
    // The next tick is taken after each frame's delivery, so that time spent
    // in the sink counts.
    for (; wait_until(deadline);
         deadline = detail::next_deadline(deadline, interval_, clock_.now())) {
      // Script steps due at this point; a resize swallows this tick's frame.
      bool swallowed = false;
      while (step < options_.script.size() && options_.script[step].at_frame <= delivered) {
        const ScriptStep& next = options_.script[step++];
        if (std::holds_alternative<ScriptClose>(next.action)) {
          closed();
          return outcome();
        }
        const auto& resize = std::get<ScriptResize>(next.action);
        if (resize.width != width_ || resize.height != height_) {
          width_ = resize.width;
          height_ = resize.height;
          swallowed = true;
        }
      }
      ++pattern;
      if (swallowed) continue;

      const std::size_t bpp = bytes_per_pixel(format_);
      const std::size_t pitch = width_ * bpp + options_.row_padding;
      buffer.assign(pitch * height_, 0);
      for (std::uint32_t y = 0; y < height_; ++y) {
        std::uint8_t* row = buffer.data() + y * pitch;
        if (format_ == PixelFormat::Bgra8) {
          fill_bgra_row(row, pattern, y);
          continue;
        }
        for (std::uint32_t x = 0; x < width_; ++x) {
          const auto pixel = synthetic_pixel(pattern, x, y);
          // R, G, B, A halves from the B, G, R, A bytes.
          const std::uint16_t rgba[4] = {halves[pixel[2]], halves[pixel[1]], halves[pixel[0]],
                                         halves[pixel[3]]};
          std::memcpy(row + x * 8, rgba, 8);
        }
      }
      CapturedFrame frame{buffer.data(), width_, height_, pitch, format_, clock_.now()};
      ++delivered;
      if (!deliver(frame)) break;
    }
    return outcome();
  }

 private:
  // One row of synthetic_pixel in BGRA, written without a call per pixel.
  void fill_bgra_row(std::uint8_t* row, std::uint64_t pattern, std::uint32_t y) const {
    const auto shift = static_cast<std::uint32_t>(pattern * 4);
    const std::uint8_t g = synthetic_pixel(pattern, 0, y)[1];
    const bool bar = on_bar(pattern, y);
    for (std::uint32_t x = 0; x < width_; ++x) {
      std::uint8_t* pixel = row + x * 4;
      pixel[0] = static_cast<std::uint8_t>(x + shift);
      pixel[1] = g;
      pixel[2] = bar ? std::uint8_t{255} : static_cast<std::uint8_t>(x ^ y);
      pixel[3] = 255;
    }
  }

  SyntheticOptions options_;
  PixelFormat format_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::chrono::nanoseconds interval_;
};

class SyntheticSource final : public CaptureSource {
 public:
  explicit SyntheticSource(SyntheticOptions options) : options_(std::move(options)) {}

  Result<std::unique_ptr<CaptureSession>, CaptureError> start(
      const CaptureRequest& request, std::shared_ptr<CaptureSink> sink) override {
    if (request.format != PixelFormat::Bgra8 && request.format != PixelFormat::Rgba16F) {
      return Err(CaptureError{"Graphics capture error: unsupported pixel format"});
    }
    if (options_.width == 0 || options_.height == 0) {
      return Err(CaptureError{"Graphics capture error: empty capture size"});
    }
    runtime::Clock& clock = options_.clock != nullptr ? *options_.clock : runtime::system_clock();
    auto session = std::make_unique<SyntheticSession>(options_, request, std::move(sink), clock);
    auto launched = session->launch();
    if (!launched) return Err(launched.error());
    return std::unique_ptr<CaptureSession>(std::move(session));
  }

 private:
  SyntheticOptions options_;
};

}  // namespace

std::array<std::uint8_t, 4> synthetic_pixel(std::uint64_t frame_index, std::uint32_t x,
                                            std::uint32_t y) noexcept {
  // A diagonal gradient drifting right, with a bright bar sweeping down.
  const auto shift = static_cast<std::uint32_t>(frame_index * 4);
  const bool bar = on_bar(frame_index, y);
  const auto b = static_cast<std::uint8_t>((x + shift) & 0xFF);
  const auto g = static_cast<std::uint8_t>((y + shift / 2) & 0xFF);
  const auto r = static_cast<std::uint8_t>(bar ? 255 : ((x ^ y) & 0xFF));
  return {b, g, r, 255};
}

std::unique_ptr<CaptureSource> make_synthetic_capture(SyntheticOptions options) {
  return std::make_unique<SyntheticSource>(std::move(options));
}

}  // namespace dl::platform::capture
