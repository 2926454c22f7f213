// The compositor: turns each captured frame (BGRA8 or scRGB half-float RGBA,
// any row pitch) into BT.709 limited-range NV12 of the output size, with the
// cover slots painted over it. The work runs on the calling thread, one core.
//
// Per frame (compose_frame):
//   1. init_video_processors   builds the per-size state (once per size pair)
//   2. the animation clock starts at the first composed frame's time
//   3. run_vp1_pass            source -> BGRA overlay of the output size
//                              (bilinear scaling; scRGB goes through the tone map)
//   4. build_cover_textures    colour, image and default slots (cover_slots.hpp)
//   5. apply_blur_readback     blur slots, only when one is enabled
//   6. convert_to_nv12         overlay -> NV12 (white 235/128/128, black 16/128/128)
// After the first frame of a size, a frame allocates nothing.
//
// A CompositorState is used by one thread at a time; a shared one is guarded
// by its owner's mutex. Errors are texts: the failing step's name, ": " and
// the reason, e.g. "VP1 VideoProcessorBlt: source is 640×480, built for 800×600".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/records.hpp"
#include "platform/encoder/encoder.hpp"
#include "recorder/compose/cover_slots.hpp"
#include "recorder/compose/tonemap.hpp"

namespace dl::recorder {

enum class SourceFormat {
  Bgra8,    // 4 bytes a pixel: B, G, R, A
  Rgba16F,  // 8 bytes a pixel: R, G, B, A as IEEE half floats, linear scRGB
};

// One captured frame, borrowed for the duration of a call.
struct SourceFrame {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t row_pitch = 0;  // bytes between row starts; >= width × bytes a pixel
  SourceFormat format = SourceFormat::Bgra8;
  // SDR white level of the monitor showing the game, in nits; read for
  // Rgba16F sources when the per-size state is built (200 is the fallback of
  // the display query).
  double sdr_white_nits = 200.0;
};

// The NV12 result, owned by the state: valid until the next call on it.
// Y: `height` rows of `width` bytes; UV: (height + 1) / 2 rows of
// (width + 1) / 2 interleaved Cb, Cr pairs.
struct Nv12Planes {
  const std::uint8_t* y = nullptr;
  std::size_t y_pitch = 0;
  const std::uint8_t* uv = nullptr;
  std::size_t uv_pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// InjectedFault (tonemap.hpp) makes one step of the compositor fail on purpose.

// The per-size video-processing state; empty until the first successful
// init_video_processors and after every cover-slot change.
struct VpState;

struct CompositorState {
  CompositorState();
  ~CompositorState();
  CompositorState(CompositorState&&) noexcept;
  CompositorState& operator=(CompositorState&&) noexcept;
  CompositorState(const CompositorState&) = delete;
  CompositorState& operator=(const CompositorState&) = delete;

  // Sample time (100-ns ticks) of the first frame composed; never reset.
  std::optional<std::int64_t> clock_start;
  std::vector<config::CoverSlot> slots;
  // Work rows of the blur drawing, reused between frames.
  std::vector<std::uint8_t> readback;
  std::vector<std::uint8_t> blur_scratch;
  // Decoded pictures by source name (path, or "__default__"); nothing
  // records a failed load.
  std::map<std::string, std::optional<OverlayImage>, std::less<>> image_cache;
  // Pictures scaled to a slot rectangle, BGRA, one per picture frame.
  std::map<SlotTextureKey, std::vector<std::vector<std::uint8_t>>> slot_texture_cache;
  std::unique_ptr<VpState> vp;
  std::optional<InjectedFault> fault;
};

// A state with `slots`, an empty clock, empty caches and no VpState.
CompositorState new_compositor_state(std::vector<config::CoverSlot> slots);

// Builds the per-size state for `frame` and the output size, unless one exists
// for the same source and output sizes and source format (then success at
// once). A rebuild empties the slot texture cache and logs the info line
// "compositor: {VP1|tonemap (scRGB→sRGB)} {sw}×{sh}→{ow}×{oh} BGRA, VP2 ...".
// Err (no VpState left): zero sizes, or a failing step (its text).
Result<void, std::string> init_video_processors(CompositorState& state, const SourceFrame& frame,
                                                std::uint32_t out_w, std::uint32_t out_h);

// Fills the overlay from `frame` (scaled; tone-mapped for Rgba16F).
// Err: "VpState not init"; "VP1 VideoProcessorBlt: ..." (or "tonemap
// CreateShaderResourceView: ..." for scRGB) when the frame's size or format
// differs from what the state was built for, or its pitch is short.
Result<void, std::string> run_vp1_pass(CompositorState& state, const SourceFrame& frame);

// Draws every enabled blur slot, in list order, over the overlay.
// Err: "VpState not init", "BGRA staging Map: ..." (overlay unchanged).
Result<void, std::string> apply_blur_readback(CompositorState& state, std::uint32_t out_w,
                                              std::uint32_t out_h);

// Converts the overlay into the state's NV12 planes.
// Err: "VpState not init", "VP2 VideoProcessorBlt: ...".
Result<Nv12Planes, std::string> convert_to_nv12(CompositorState& state);

// Replaces the slot list, drops the VpState and the scaled slot pictures;
// decoded pictures stay.
void set_cover_slots(CompositorState& state, std::vector<config::CoverSlot> slots);

// "VpState not init".
const char* vp_state_not_init_error();

// Whether a frame takes the blur route: an enabled slot with a blur fill.
bool needs_blur_route(const std::vector<config::CoverSlot>& slots);

// The whole per-frame sequence above for a frame with sample time `time`
// (100-ns ticks). Err: the first failing step's text; an init failure is the
// plain text (the caller adds its "VpState init: " context).
Result<Nv12Planes, std::string> compose_frame(CompositorState& state, const SourceFrame& frame,
                                              std::uint32_t out_w, std::uint32_t out_h,
                                              std::int64_t time);

// compose_frame with the NV12 written into `target` (planes of the output
// size, e.g. the encoder's own picture) instead of the state's planes. A BGRA
// frame of the output size without an enabled cover slot is converted
// straight from its pixels, without filling the overlay.
Result<void, std::string> compose_frame_into(CompositorState& state, const SourceFrame& frame,
                                             std::uint32_t out_w, std::uint32_t out_h,
                                             std::int64_t time,
                                             const platform::encoder::Nv12Target& target);

// Scaling and NV12 conversion only, no cover slots and no clock: for a path
// that has drawn the covers onto the captured pixels itself
// (apply_cover_slots). Errors as compose_frame.
Result<Nv12Planes, std::string> convert_frame(CompositorState& state, const SourceFrame& frame,
                                              std::uint32_t out_w, std::uint32_t out_h);

// What the current VpState was built for, or nothing without one.
struct VpInfo {
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  bool tonemap = false;
  bool operator==(const VpInfo&) const = default;
};
std::optional<VpInfo> vp_info(const CompositorState& state);

// The overlay (output size, tightly packed BGRA) between the passes, or
// nullptr without a VpState.
const std::uint8_t* overlay_pixels(const CompositorState& state);

}  // namespace dl::recorder
