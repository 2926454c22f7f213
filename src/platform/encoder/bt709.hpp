// BT.709 full-range RGB to limited-range Y'CbCr in 16-bit fixed point, shared
// by the CPU converter and the compositor's NV12 shader.
#pragma once

#include <cstdint>

namespace dl::platform::encoder::bt709 {

constexpr std::int32_t fixed(double v) {
  return static_cast<std::int32_t>(v * 65536.0 + (v < 0 ? -0.5 : 0.5));
}
constexpr double kYScale = 219.0 / 255.0;
constexpr double kCScale = 224.0 / 255.0;
constexpr std::int32_t kYR = fixed(0.2126 * kYScale);
constexpr std::int32_t kYG = fixed(0.7152 * kYScale);
constexpr std::int32_t kYB = fixed(0.0722 * kYScale);
constexpr std::int32_t kCbR = fixed(-0.2126 / 1.8556 * kCScale);
constexpr std::int32_t kCbB = fixed(0.5 * kCScale);
constexpr std::int32_t kCbG = -(kCbR + kCbB);  // greys give exactly 128
constexpr std::int32_t kCrR = fixed(0.5 * kCScale);
constexpr std::int32_t kCrB = fixed(-0.0722 / 1.5748 * kCScale);
constexpr std::int32_t kCrG = -(kCrR + kCrB);

}  // namespace dl::platform::encoder::bt709
