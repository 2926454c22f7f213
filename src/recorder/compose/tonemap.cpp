/*
 * Converts linear scRGB pixels stored as half floats into 8-bit sRGB BGRA by table lookup.
 * create_tonemap_pass evaluates the tone curve once for every 16-bit pattern, so a draw at the
 * source's own size is one lookup per component. A scaled draw blends linear floats first and
 * encodes the blended value through the same table. The sampling tables and scratch row live in
 * the pass and are rewritten by scaled draws, so two threads must not draw with one pass at the
 * same time.
 */
#include "recorder/compose/tonemap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "log/log.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kLogTarget = "dusklanterns::recorder::tonemap";

// A null `fault` passes every step; otherwise only an exact match of the step name fails.
Result<void, std::string> checkpoint(const InjectedFault* fault, std::string_view step) {
  if (fault != nullptr && fault->step == step) {
    return Err(fmt::format("{}: {}", step, fault->system_text));
  }
  return Ok();
}

// Copies the bytes because a pixel pointer need not be aligned for a 16-bit load.
std::uint16_t load_half(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, sizeof h);
  return h;
}

// The stored byte of a filtered linear value: the value truncated to a half
// and looked up; tiny values give 0 and NaN or negatives give 0 as the
// shader's max(c, 0) does.
inline std::uint8_t byte_of_float(const TonemapPass& pass, float value) {
  // Comparing raw bits as unsigned orders the positive floats by size and puts every value with
  // the sign bit set above +infinity, so negatives reach the last return.
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (bits < 0x38800000u) return 0;  // below the smallest normal half: encodes to 0
  // Dropping 13 mantissa bits and rebasing the exponent gives the half's own pattern: 1.0f is
  // 0x3f800000, shifted 0x1fc00, less 0x1c000 is 0x3c00. The bounds above keep the index within
  // 0x0400 to 0x7bff, the finite normal halves.
  if (bits < 0x47800000u) return pass.byte_of_half[(bits >> 13) - 0x1c000u];
  if (bits <= 0x7f800000u) {  // beyond the half range, up to +infinity
    return static_cast<std::uint8_t>(
        std::lround(tonemap_component(value, pass.white_scale, pass.knee) * 255.0f));
  }
  return 0;  // negative or NaN
}

// Source sample positions of a bilinear scale from `src` to `out` texels,
// centres aligned and clamped at the edges.
void sample_table(std::uint32_t src, std::uint32_t out, std::vector<std::uint32_t>& index,
                  std::vector<float>& weight) {
  index.resize(out);
  weight.resize(out);
  const double ratio = static_cast<double>(src) / out;
  for (std::uint32_t i = 0; i < out; ++i) {
    // Scaling 4 texels to 2 gives a ratio of 2 and positions 0.5 and 2.5, so indexes 0 and 2, each
    // with weight 0.5. Scaling 2 to 4 starts at -0.25, which the clamp turns into texel 0 with
    // weight 0.
    double pos = (i + 0.5) * ratio - 0.5;
    pos = std::clamp(pos, 0.0, static_cast<double>(src - 1));
    const auto base = static_cast<std::uint32_t>(pos);
    index[i] = base;
    weight[i] = static_cast<float>(pos - base);
  }
}

}  // namespace

float sdr_white_scale(double sdr_white_nits) {
  const double scale = sdr_white_nits / 80.0;
  // 200 nits gives 2.5; 80 nits or less gives 1, and so does NaN, because the comparison is then
  // false.
  return static_cast<float>(scale > 1.0 ? scale : 1.0);
}

float tonemap_component(float value, float white_scale, float knee) {
  // `value > 0` is false for NaN, which drops it like a negative.
  double v = value > 0.0f ? value : 0.0;
  v /= white_scale;
  // The roll-off meets the straight part at the knee with the same value and slope, so no edge
  // shows there. With knee 0.75, an input of 1.0 becomes 0.75 + 0.25 × (1 - 1/e), about 0.908,
  // which encodes to byte 244.
  if (v > knee) v = knee + (1.0 - knee) * (1.0 - std::exp(-(v - knee) / (1.0 - knee)));
  v = std::clamp(v, 0.0, 1.0);
  const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  return static_cast<float>(encoded);
}

float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1fu;
  std::uint32_t mantissa = half & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // 112 is the difference between the exponent biases, 127 for float and 15 for half.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise.
    exponent = 113;
    // Each shift halves the scale until the leading bit reaches the implicit position. Half 0x0001
    // takes ten shifts, leaving exponent 103, which is 2^-24.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

std::uint16_t float_to_half(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t abs = bits & 0x7fffffffu;
  if (abs >= 0x7f800000u) {
    // Every NaN becomes a quiet NaN with its sign kept; the payload is dropped.
    return static_cast<std::uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0u));
  }
  // 0x477ff000 is 65520, midway between the largest half, 65504, and 65536; the tie already rounds
  // to infinity.
  if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // overflow
  if (abs < 0x38800000u) {
    // Subnormal half (or zero): round to nearest even on the shifted mantissa.
    if (abs < 0x33000000u) return sign;
    const std::uint32_t mantissa = (abs & 0x7fffffu) | 0x800000u;
    const int shift = 126 - static_cast<int>(abs >> 23);  // 13..24
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = ((abs - 0x38000000u) >> 13);
  const std::uint32_t rest = abs & 0x1fffu;
  // A carry out of the mantissa moves into the exponent, which is the correct next half value.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

Result<TonemapPass, std::string> create_tonemap_pass(float white_scale,
                                                     const InjectedFault* fault) {
  if (auto r = checkpoint(fault, "tonemap D3DCompile"); !r) {
    // The compiler's messages follow the system text; there are none here.
    return Err(r.error() + " ");
  }
  for (const char* step : {"tonemap CreateVertexShader", "tonemap CreatePixelShader",
                           "tonemap CreateSamplerState", "tonemap CreateBuffer"}) {
    if (auto r = checkpoint(fault, step); !r) return Err(std::move(r).error());
  }
  TonemapPass pass;
  pass.white_scale = white_scale;
  try {
    pass.byte_of_half.resize(65536);
    pass.float_of_half.resize(65536);
  } catch (const std::bad_alloc&) {
    return Err(std::string("tonemap CreateBuffer: out of memory"));
  }
  // White scale and knee are baked into the bytes here, so another white level needs a new pass.
  // NaN and negative patterns store 0, and +infinity stores 255.
  for (std::uint32_t h = 0; h < 65536; ++h) {
    pass.float_of_half[h] = half_to_float(static_cast<std::uint16_t>(h));
    const float encoded = tonemap_component(pass.float_of_half[h], white_scale, pass.knee);
    pass.byte_of_half[h] = static_cast<std::uint8_t>(std::lround(encoded * 255.0f));
  }
  DL_INFO(kLogTarget, "compositor: HDR tone mapping active (SDR white at {:.2f}× scRGB, knee {})",
          white_scale, pass.knee);
  return pass;
}

void draw_tonemap(TonemapPass& pass, const std::uint8_t* src, std::uint32_t src_w,
                  std::uint32_t src_h, std::size_t src_pitch, std::uint8_t* out,
                  std::uint32_t out_w, std::uint32_t out_h) {
  const std::uint8_t* lut = pass.byte_of_half.data();
  if (src_w == out_w && src_h == out_h) {
    // Texel centres fall on pixel centres: each output pixel is its source texel.
    for (std::uint32_t y = 0; y < out_h; ++y) {
      const std::uint8_t* s = src + y * src_pitch;
      std::uint8_t* d = out + static_cast<std::size_t>(y) * out_w * 4;
      for (std::uint32_t x = 0; x < out_w; ++x, s += 8, d += 4) {
        d[0] = lut[load_half(s + 4)];
        d[1] = lut[load_half(s + 2)];
        d[2] = lut[load_half(s)];
        d[3] = 255;
      }
    }
    return;
  }

  // All four sizes form the key of the cached tables; a change in any one rebuilds both axes and
  // resizes the scratch row.
  if (pass.table_src_w != src_w || pass.table_src_h != src_h || pass.table_out_w != out_w ||
      pass.table_out_h != out_h) {
    sample_table(src_w, out_w, pass.x_index, pass.x_weight);
    sample_table(src_h, out_h, pass.y_index, pass.y_weight);
    pass.row.resize(static_cast<std::size_t>(src_w) * 3);
    pass.table_src_w = src_w;
    pass.table_src_h = src_h;
    pass.table_out_w = out_w;
    pass.table_out_h = out_h;
  }

  // Bilinear: each output row blends two source rows over the source width
  // (R, G, B floats), then each output pixel blends two of those.
  const float* decode = pass.float_of_half.data();
  float* row = pass.row.data();
  for (std::uint32_t y = 0; y < out_h; ++y) {
    const std::uint32_t y0 = pass.y_index[y];
    const std::uint32_t y1 = std::min(y0 + 1, src_h - 1);
    const float wy = pass.y_weight[y];
    const std::uint8_t* s0 = src + y0 * src_pitch;
    const std::uint8_t* s1 = src + y1 * src_pitch;
    // With zero weight the second row adds nothing, so it is not read. This also keeps an infinite
    // value there from turning the blend into NaN, as infinity times 0 would.
    if (wy == 0.0f || y0 == y1) {
      for (std::uint32_t x = 0; x < src_w; ++x, s0 += 8) {
        for (int c = 0; c < 3; ++c) row[x * 3 + c] = decode[load_half(s0 + c * 2)];
      }
    } else {
      for (std::uint32_t x = 0; x < src_w; ++x, s0 += 8, s1 += 8) {
        for (int c = 0; c < 3; ++c) {
          const float a = decode[load_half(s0 + c * 2)];
          const float b = decode[load_half(s1 + c * 2)];
          row[x * 3 + c] = a + (b - a) * wy;
        }
      }
    }
    std::uint8_t* d = out + static_cast<std::size_t>(y) * out_w * 4;
    for (std::uint32_t x = 0; x < out_w; ++x, d += 4) {
      const std::uint32_t x0 = pass.x_index[x];
      const std::uint32_t x1 = std::min(x0 + 1, src_w - 1);
      const float wx = pass.x_weight[x];
      for (int c = 0; c < 3; ++c) {
        const float a = row[x0 * 3 + c];
        const float b = row[x1 * 3 + c];
        // `c` runs R, G, B while the output is B, G, R, so red lands in byte 2.
        d[2 - c] = byte_of_float(pass, a + (b - a) * wx);
      }
      d[3] = 255;
    }
  }
}

}  // namespace dl::recorder
