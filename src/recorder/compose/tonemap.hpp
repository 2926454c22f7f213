// HDR to SDR tone mapping of scRGB frames (linear BT.709, half-float RGBA,
// 1.0 = 80 nits) into 8-bit sRGB-encoded BGRA.
//
// Per component: negatives dropped, divided by the SDR white scale, rolled
// off smoothly above the knee towards 1.0, clamped to [0, 1], sRGB-encoded
// and stored rounded to 8 bits; alpha is always 255.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace dl::recorder {

inline constexpr float kTonemapKnee = 0.75f;

// max(sdr_white_nits / 80, 1).
float sdr_white_scale(double sdr_white_nits);

// The encoded output (0..1) of one linear scRGB component.
float tonemap_component(float value, float white_scale, float knee = kTonemapKnee);

// IEEE 754 half <-> float.
float half_to_float(std::uint16_t half);
std::uint16_t float_to_half(float value);

// Makes one step fail as a system call would, for tests of the error paths.
// `step` is the step's name as its error text begins (e.g. "VP2 VideoProcessorBlt",
// "VP1 overlay CreateTexture2D", "BGRA staging Map", "slot CreateTexture2D",
// "tonemap CreateBuffer"); the error reads "{step}: {system_text}".
struct InjectedFault {
  std::string step;
  std::string system_text = "injected failure (0x80004005)";
};

// A ready tone-mapping pass: the output byte of every half-float value.
struct TonemapPass {
  float white_scale = 1.0f;
  float knee = kTonemapKnee;
  std::vector<std::uint8_t> byte_of_half;  // 65536 entries
  std::vector<float> float_of_half;        // 65536 entries
  // Sampling tables and the scratch row of the last draw's sizes, kept so
  // that frames of the same sizes allocate nothing.
  std::uint32_t table_src_w = 0, table_src_h = 0, table_out_w = 0, table_out_h = 0;
  std::vector<std::uint32_t> x_index, y_index;
  std::vector<float> x_weight, y_weight, row;
};

// Builds the pass for `white_scale` and logs "compositor: HDR tone mapping
// active (SDR white at {:.2}× scRGB, knee 0.75)". Err with the failing
// step's text ("tonemap CreateBuffer: ..." when its table cannot be allocated).
Result<TonemapPass, std::string> create_tonemap_pass(float white_scale,
                                                     const InjectedFault* fault = nullptr);

// Draws an scRGB source (src_w × src_h, rows `src_pitch` bytes apart, 8 bytes
// a pixel R,G,B,A) scaled bilinearly to out_w × out_h into tightly packed BGRA
// `out` (out_w × 4 bytes a row). The same sizes as the previous call allocate
// nothing. REQUIRES: all sizes non-zero, out holds out_w × out_h × 4 bytes.
void draw_tonemap(TonemapPass& pass, const std::uint8_t* src, std::uint32_t src_w,
                  std::uint32_t src_h, std::size_t src_pitch, std::uint8_t* out,
                  std::uint32_t out_w, std::uint32_t out_h);

}  // namespace dl::recorder
