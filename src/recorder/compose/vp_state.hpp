// The compositor's per-size state. Shared only by compositor.cpp and
// cover_slots.cpp; other modules use compositor.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "recorder/compose/compositor.hpp"
#include "recorder/compose/tonemap.hpp"

namespace dl::recorder {

struct VpState {
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  SourceFormat format = SourceFormat::Bgra8;
  // Present exactly when the source frames are scRGB.
  std::optional<TonemapPass> tonemap;

  // The BGRA work frame of the output size, tightly packed.
  std::vector<std::uint8_t> overlay;
  std::vector<std::uint8_t> nv12_y;
  std::vector<std::uint8_t> nv12_uv;
  std::size_t uv_pitch = 0;

  // Bilinear scale tables: byte offsets of the two source texels of each
  // output column and the weight (0..256) of the second; rows likewise.
  std::vector<std::uint32_t> x0_offset, x1_offset;
  std::vector<std::uint16_t> x_weight;
  std::vector<std::uint32_t> y0_row, y1_row;
  std::vector<std::uint16_t> y_weight;
  // One source-width row blended between two source rows.
  std::vector<std::uint8_t> blended_row;

  // Set by the first blur-route frame.
  bool staging_ready = false;
  // Per slot index: its scaled pictures in the state's slot texture cache,
  // resolved on first use. Valid while this state lives (the cache is
  // emptied only together with dropping it); the picture and size are kept
  // to notice a slot list replaced without set_cover_slots.
  struct ResolvedSlot {
    const std::vector<std::vector<std::uint8_t>>* textures = nullptr;
    const void* image = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::vector<ResolvedSlot> slot_textures;
};

}  // namespace dl::recorder
