// Cover slots: rectangles of the recorded picture hidden behind a colour, a
// picture (PNG, JPEG, animated GIF), the built-in cover picture or a blur.
//
// Every function runs on the thread that owns (or has locked) the
// CompositorState it is given. Pictures are decoded on first use and cached
// in the state for its whole life; a picture that failed to load is
// remembered as absent and not retried.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/records.hpp"

namespace dl::recorder {

struct CompositorState;

// One decoded picture frame: width × height RGBA pixels (straight alpha),
// rows top to bottom, beginning at `start` ticks (100 ns) within the loop.
struct OverlayFrame {
  std::vector<std::uint8_t> pixels;
  std::int64_t start = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A decoded cover picture: at least one frame; `loop_length` 0 for a still.
struct OverlayImage {
  std::vector<OverlayFrame> frames;
  std::int64_t loop_length = 0;
};

// Cache key of a picture scaled to one slot rectangle.
struct SlotTextureKey {
  std::string source;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  auto operator<=>(const SlotTextureKey&) const = default;
};

// The cache name of the built-in cover picture.
inline constexpr std::string_view kDefaultCoverName = "__default__";

// A slot's pixel rectangle in a W × H frame: columns x0..x0+w-1, rows y0..y0+h-1.
struct SlotRect {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const SlotRect&) const = default;
};

// The rectangle of `slot` in a W × H frame (percentages truncated/ceiled and
// clipped to the frame), or nothing when it is empty. Ignores `enabled`.
std::optional<SlotRect> slot_rect(const config::CoverSlot& slot, std::uint32_t frame_w,
                                  std::uint32_t frame_h);

// Index of the frame to show `elapsed` ticks after the animation start.
std::size_t select_overlay_frame(const OverlayImage& image, std::int64_t elapsed);

// Decodes PNG, JPEG or GIF (first frame) bytes into a one-frame picture.
// Failure: logs "compositor: cannot decode {name}: {reason}" and returns nothing.
std::optional<OverlayImage> decode_still_image(std::span<const std::uint8_t> bytes,
                                               std::string_view name);

// Reads and decodes a picture file; a ".gif" (any case) is decoded with all
// its frames. Failure: logs one warning and returns nothing.
std::optional<OverlayImage> load_overlay_image(const std::filesystem::path& path);

// The built-in cover picture, encoded (an opaque PNG).
std::span<const std::uint8_t> default_cover_png();

// Draws an RGBA picture, scaled by nearest neighbour, into the rectangle
// (x0, y0, rw, rh) of a BGRA frame `frame_w` pixels wide, blending by the
// picture's alpha. REQUIRES: the rectangle lies inside the frame.
void blend_image_bgra(std::uint8_t* frame, std::uint32_t frame_w, std::uint32_t x0,
                      std::uint32_t y0, std::uint32_t rw, std::uint32_t rh,
                      const std::uint8_t* rgba, std::uint32_t image_w, std::uint32_t image_h);

// Draws one slot (whatever its `enabled`) into a tightly packed BGRA frame of
// W × H pixels. REQUIRES: frame.size() >= W × H × 4. Never fails.
void draw_cover_slot(CompositorState& state, std::span<std::uint8_t> frame, std::uint32_t frame_w,
                     std::uint32_t frame_h, std::int64_t elapsed, const config::CoverSlot& slot);

// Draws every enabled slot of the state's list, in list order, into a
// tightly packed BGRA frame (the CPU drawing of the preview and the CPU
// recording path). REQUIRES: frame.size() >= W × H × 4. Never fails.
void apply_cover_slots(CompositorState& state, std::span<std::uint8_t> frame, std::uint32_t frame_w,
                       std::uint32_t frame_h, std::int64_t elapsed);

// Draws the enabled colour, image and default slots into the compositor's
// overlay (output size): colours fill, pictures are copied without blending
// from per-size scaled copies kept in the state. Success at once when there
// is no such slot; Err "VpState not init" without video processors, or
// "slot CreateTexture2D: {}" when a scaled copy cannot be made.
Result<void, std::string> build_cover_textures(CompositorState& state, std::uint32_t out_w,
                                               std::uint32_t out_h, std::int64_t elapsed);

// The picture of an image or default slot scaled to `rect` (BGRA, rect.w ×
// rect.h, tightly packed) for `elapsed`, from the state's caches (loaded and
// scaled on first use); null when the slot shows no picture or its picture
// failed to load. Valid until the state's caches change. Err "slot
// CreateTexture2D: {}" when the scaled copy cannot be made.
Result<const std::uint8_t*, std::string> slot_picture_pixels(CompositorState& state,
                                                             const config::CoverSlot& slot,
                                                             const SlotRect& rect,
                                                             std::int64_t elapsed);

}  // namespace dl::recorder
