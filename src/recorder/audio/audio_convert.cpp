#include "recorder/audio/audio_convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace dl::recorder {

std::vector<std::int16_t> convert_to_pcm16(const std::uint8_t* samples, std::size_t frames,
                                           std::uint32_t channels, std::uint32_t bits,
                                           bool is_float) {
  std::vector<std::int16_t> out;
  if (channels == 0 || frames == 0 || samples == nullptr) return out;
  const std::uint32_t kept = std::min<std::uint32_t>(channels, 2);
  out.reserve(frames * kept);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    for (std::uint32_t channel = 0; channel < kept; ++channel) {
      const std::size_t index = frame * channels + channel;
      if (is_float) {
        float value = 0;
        std::memcpy(&value, samples + index * 4, 4);
        float clamped = std::clamp(value, -1.0f, 1.0f);
        if (std::isnan(value)) clamped = 0.0f;
        float scaled = std::clamp(clamped * 32767.0f, -32768.0f, 32767.0f);
        out.push_back(static_cast<std::int16_t>(scaled));
      } else if (bits == 16) {
        std::int16_t value = 0;
        std::memcpy(&value, samples + index * 2, 2);
        out.push_back(value);
      } else {
        std::int32_t value = 0;
        std::memcpy(&value, samples + index * 4, 4);
        out.push_back(static_cast<std::int16_t>(value >> 16));
      }
    }
  }
  return out;
}

std::vector<std::int16_t> resample_to_48k(const std::vector<std::int16_t>& samples,
                                          std::uint32_t rate, std::uint32_t channels) {
  const std::size_t c = std::max<std::uint32_t>(channels, 1);
  std::vector<std::int16_t> out;
  if (samples.size() < c) return out;
  const std::size_t n = samples.size() / c;
  auto left_of = [&](std::size_t frame) { return samples[frame * c]; };
  auto right_of = [&](std::size_t frame) { return samples[frame * c + (c > 1 ? 1 : 0)]; };
  if (rate == 48000) {
    out.reserve(n * 2);
    for (std::size_t frame = 0; frame < n; ++frame) {
      out.push_back(left_of(frame));
      out.push_back(right_of(frame));
    }
    return out;
  }
  const double ratio = 48000.0 / static_cast<double>(rate);
  const double exact = static_cast<double>(n) * ratio;
  const std::size_t m = exact >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 4)
                            ? std::numeric_limits<std::size_t>::max() / 4
                            : static_cast<std::size_t>(exact);
  out.reserve(m * 2);
  auto lerp = [](std::int16_t a, std::int16_t b, double frac) {
    double value = a + (static_cast<double>(b) - a) * frac;
    return static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
  };
  for (std::size_t i = 0; i < m; ++i) {
    const double pos = static_cast<double>(i) / ratio;
    std::size_t r = std::min(static_cast<std::size_t>(std::floor(pos)), n - 1);
    std::size_t t = std::min(r + 1, n - 1);
    const double frac = pos - static_cast<double>(r);
    out.push_back(lerp(left_of(r), left_of(t), frac));
    out.push_back(lerp(right_of(r), right_of(t), frac));
  }
  return out;
}

}  // namespace dl::recorder
