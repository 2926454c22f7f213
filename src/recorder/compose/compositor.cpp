#include "recorder/compose/compositor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "log/log.hpp"
#include "platform/encoder/encoder.hpp"
#include "recorder/compose/vp_state.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kLogTarget = "dusklanterns::recorder::compositor";

// A step made to fail by the state's injected fault.
Result<void, std::string> checkpoint(const CompositorState& state, std::string_view step) {
  if (state.fault && state.fault->step == step) [[unlikely]] {
    return Err(fmt::format("{}: {}", step, state.fault->system_text));
  }
  return Ok();
}

const char* format_name(SourceFormat format) {
  return format == SourceFormat::Bgra8 ? "BGRA8" : "RGBA16F";
}

std::size_t bytes_per_pixel(SourceFormat format) { return format == SourceFormat::Bgra8 ? 4 : 8; }

// Bilinear sample positions in 8-bit fixed point, centres aligned, clamped.
void build_axis(std::uint32_t src, std::uint32_t out, std::uint32_t stride,
                std::vector<std::uint32_t>& first, std::vector<std::uint32_t>& second,
                std::vector<std::uint16_t>& weight) {
  first.resize(out);
  second.resize(out);
  weight.resize(out);
  const double ratio = static_cast<double>(src) / out;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double pos = std::clamp((i + 0.5) * ratio - 0.5, 0.0, static_cast<double>(src - 1));
    auto base = static_cast<std::uint32_t>(pos);
    auto w = static_cast<std::uint32_t>((pos - base) * 256.0 + 0.5);
    if (w == 256) {
      ++base;
      w = 0;
    }
    first[i] = base * stride;
    second[i] = std::min(base + 1, src - 1) * stride;
    weight[i] = static_cast<std::uint16_t>(w);
  }
}

// Weighted mean of two packed BGRA words, w/256 of `b`: two channels at a
// time in 16-bit lanes (255 × 256 fits), rounded back to 8 bits.
inline std::uint32_t lerp_bgra(std::uint32_t a, std::uint32_t b, std::uint32_t w) {
  constexpr std::uint32_t kLanes = 0x00ff00ffu;
  constexpr std::uint32_t kHalf = 0x00800080u;
  const std::uint32_t even = ((a & kLanes) * (256 - w) + (b & kLanes) * w + kHalf) >> 8;
  const std::uint32_t odd = (((a >> 8) & kLanes) * (256 - w) + ((b >> 8) & kLanes) * w + kHalf);
  return (even & kLanes) | (odd & ~kLanes);
}

inline std::uint32_t load_word(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// out[i] = a[i] + (b[i] - a[i]) × w / 256, rounded, for `n` bytes.
void blend_rows(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t w, std::uint8_t* out,
                std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i weight = _mm_set1_epi16(static_cast<short>(w));
  const __m128i inverse = _mm_set1_epi16(static_cast<short>(256 - w));
  const __m128i half = _mm_set1_epi16(128);
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    // 255 × 256 + 128 fits an unsigned 16-bit lane.
    __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(va, zero), inverse),
                               _mm_mullo_epi16(_mm_unpacklo_epi8(vb, zero), weight));
    __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(va, zero), inverse),
                               _mm_mullo_epi16(_mm_unpackhi_epi8(vb, zero), weight));
    lo = _mm_srli_epi16(_mm_add_epi16(lo, half), 8);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, half), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>((a[i] * (256 - w) + b[i] * w + 128) >> 8);
}

// BGRA source -> overlay: row copies at the same size, else bilinear, the
// rows first (over the source width) and then the columns.
void scale_bgra(VpState& vp, const SourceFrame& frame) {
  const std::uint32_t out_w = vp.output_width;
  const std::size_t out_row = static_cast<std::size_t>(out_w) * 4;
  const std::size_t src_row = static_cast<std::size_t>(vp.source_width) * 4;
  std::uint8_t* out = vp.overlay.data();
  if (vp.source_width == out_w && vp.source_height == vp.output_height) {
    for (std::uint32_t y = 0; y < vp.output_height; ++y) {
      std::memcpy(out + y * out_row, frame.pixels + y * frame.row_pitch, out_row);
    }
    return;
  }
  const std::uint32_t* x0 = vp.x0_offset.data();
  const std::uint32_t* x1 = vp.x1_offset.data();
  const std::uint16_t* xw = vp.x_weight.data();
  for (std::uint32_t y = 0; y < vp.output_height; ++y) {
    const std::uint8_t* r0 = frame.pixels + vp.y0_row[y] * frame.row_pitch;
    const std::uint8_t* r1 = frame.pixels + vp.y1_row[y] * frame.row_pitch;
    const std::uint32_t w = vp.y_weight[y];
    const std::uint8_t* row = r0;
    if (w != 0 && r0 != r1) {
      blend_rows(r0, r1, w, vp.blended_row.data(), src_row);
      row = vp.blended_row.data();
    }
    std::uint8_t* d = out + y * out_row;
    if (vp.source_width == out_w) {
      std::memcpy(d, row, out_row);
      continue;
    }
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const std::uint32_t v = lerp_bgra(load_word(row + x0[x]), load_word(row + x1[x]), xw[x]);
      std::memcpy(d + x * 4, &v, sizeof v);
    }
  }
}

void overlay_to_nv12(VpState& vp) {
  platform::encoder::bgra_to_nv12(vp.overlay.data(), static_cast<std::size_t>(vp.output_width) * 4,
                                  vp.output_width, vp.output_height, vp.nv12_y.data(),
                                  vp.output_width, vp.nv12_uv.data(), vp.uv_pitch);
}

Result<void, std::string> check_frame(const VpState& vp, const SourceFrame& frame) {
  const char* step = vp.tonemap ? "tonemap CreateShaderResourceView" : "VP1 VideoProcessorBlt";
  if (frame.format != vp.format) {
    return Err(fmt::format("{}: source is {}, built for {}", step, format_name(frame.format),
                           format_name(vp.format)));
  }
  if (frame.width != vp.source_width || frame.height != vp.source_height) {
    return Err(fmt::format("{}: source is {}×{}, built for {}×{}", step, frame.width, frame.height,
                           vp.source_width, vp.source_height));
  }
  if (frame.pixels == nullptr) return Err(fmt::format("{}: no pixels", step));
  if (frame.row_pitch < frame.width * bytes_per_pixel(frame.format)) {
    return Err(fmt::format("{}: row pitch {} too short for {} pixels", step, frame.row_pitch,
                           frame.width));
  }
  return Ok();
}

}  // namespace

CompositorState::CompositorState() = default;
CompositorState::~CompositorState() = default;
CompositorState::CompositorState(CompositorState&&) noexcept = default;
CompositorState& CompositorState::operator=(CompositorState&&) noexcept = default;

CompositorState new_compositor_state(std::vector<config::CoverSlot> slots) {
  CompositorState state;
  state.slots = std::move(slots);
  return state;
}

const char* vp_state_not_init_error() { return "VpState not init"; }

bool needs_blur_route(const std::vector<config::CoverSlot>& slots) {
  return std::any_of(slots.begin(), slots.end(), [](const config::CoverSlot& slot) {
    return slot.enabled && std::holds_alternative<config::CoverFill::Blur>(slot.fill.value);
  });
}

void set_cover_slots(CompositorState& state, std::vector<config::CoverSlot> slots) {
  state.slots = std::move(slots);
  state.vp.reset();
  state.slot_texture_cache.clear();
}

Result<void, std::string> init_video_processors(CompositorState& state, const SourceFrame& frame,
                                                std::uint32_t out_w, std::uint32_t out_h) {
  if (state.vp && state.vp->source_width == frame.width &&
      state.vp->source_height == frame.height && state.vp->output_width == out_w &&
      state.vp->output_height == out_h && state.vp->format == frame.format) {
    return Ok();
  }
  state.vp.reset();
  state.slot_texture_cache.clear();

  auto vp = std::make_unique<VpState>();
  vp->source_width = frame.width;
  vp->source_height = frame.height;
  vp->output_width = out_w;
  vp->output_height = out_h;
  vp->format = frame.format;

  if (frame.format == SourceFormat::Rgba16F) {
    const InjectedFault* fault = state.fault ? &*state.fault : nullptr;
    auto pass = create_tonemap_pass(sdr_white_scale(frame.sdr_white_nits), fault);
    if (!pass) return Err(std::move(pass).error());
    vp->tonemap = std::move(*pass);
  }
  for (const char* step :
       {"ID3D11VideoDevice cast", "ID3D11VideoContext cast", "ID3D11DeviceContext1 cast"}) {
    if (auto r = checkpoint(state, step); !r) return r;
  }
  if (auto r = checkpoint(state, "VP1 CreateVideoProcessorEnumerator"); !r) return r;
  if (frame.width == 0 || frame.height == 0) {
    return Err(fmt::format("VP1 CreateVideoProcessorEnumerator: source size {}×{}", frame.width,
                           frame.height));
  }
  if (auto r = checkpoint(state, "VP1 CreateVideoProcessor"); !r) return r;
  if (auto r = checkpoint(state, "VP1 overlay CreateTexture2D"); !r) return r;
  if (out_w == 0 || out_h == 0) {
    return Err(fmt::format("VP1 overlay CreateTexture2D: output size {}×{}", out_w, out_h));
  }
  try {
    vp->overlay.resize(static_cast<std::size_t>(out_w) * out_h * 4);
    build_axis(frame.width, out_w, 4, vp->x0_offset, vp->x1_offset, vp->x_weight);
    build_axis(frame.height, out_h, 1, vp->y0_row, vp->y1_row, vp->y_weight);
    vp->blended_row.resize(static_cast<std::size_t>(frame.width) * 4);
  } catch (const std::bad_alloc&) {
    return Err(std::string("VP1 overlay CreateTexture2D: out of memory"));
  }
  for (const char* step : {"VP1 CreateVideoProcessorOutputView", "VP1 CreateRenderTargetView",
                           "VP2 CreateVideoProcessorEnumerator", "VP2 CreateVideoProcessor",
                           "VP2 encode CreateTexture2D"}) {
    if (auto r = checkpoint(state, step); !r) return r;
  }
  try {
    vp->uv_pitch = static_cast<std::size_t>((out_w + 1) / 2) * 2;
    vp->nv12_y.resize(static_cast<std::size_t>(out_w) * out_h);
    vp->nv12_uv.resize(vp->uv_pitch * ((out_h + 1) / 2));
  } catch (const std::bad_alloc&) {
    return Err(std::string("VP2 encode CreateTexture2D: out of memory"));
  }
  for (const char* step :
       {"VP2 CreateVideoProcessorOutputView", "VP2 CreateVideoProcessorInputView (cached)"}) {
    if (auto r = checkpoint(state, step); !r) return r;
  }

  DL_INFO(kLogTarget, "compositor: {} {}×{}→{}×{} BGRA, VP2 {}×{} BGRA→NV12 (BT.709 full→limited)",
          vp->tonemap ? "tonemap (scRGB→sRGB)" : "VP1", frame.width, frame.height, out_w, out_h,
          out_w, out_h);
  state.vp = std::move(vp);
  return Ok();
}

Result<void, std::string> run_vp1_pass(CompositorState& state, const SourceFrame& frame) {
  if (!state.vp) return Err(std::string(vp_state_not_init_error()));
  VpState& vp = *state.vp;
  if (auto r = check_frame(vp, frame); !r) return r;
  if (vp.tonemap) {
    if (auto r = checkpoint(state, "tonemap CreateShaderResourceView"); !r) return r;
    draw_tonemap(*vp.tonemap, frame.pixels, frame.width, frame.height, frame.row_pitch,
                 vp.overlay.data(), vp.output_width, vp.output_height);
    return Ok();
  }
  if (auto r = checkpoint(state, "VP1 CreateVideoProcessorInputView"); !r) return r;
  if (auto r = checkpoint(state, "VP1 VideoProcessorBlt"); !r) return r;
  scale_bgra(vp, frame);
  return Ok();
}

Result<void, std::string> apply_blur_readback(CompositorState& state, std::uint32_t out_w,
                                              std::uint32_t out_h) {
  if (!state.vp) return Err(std::string(vp_state_not_init_error()));
  VpState& vp = *state.vp;
  if (!vp.staging_ready) {
    if (auto r = checkpoint(state, "BGRA staging CreateTexture2D"); !r) return r;
    vp.staging_ready = true;
  }
  if (auto r = checkpoint(state, "BGRA staging Map"); !r) return r;
  if (out_w != vp.output_width || out_h != vp.output_height) {
    return Err(fmt::format("BGRA staging Map: overlay is {}×{}, not {}×{}", vp.output_width,
                           vp.output_height, out_w, out_h));
  }
  std::vector<config::CoverSlot> slots = std::move(state.slots);
  struct PutBack {
    CompositorState& state;
    std::vector<config::CoverSlot>& slots;
    ~PutBack() { state.slots = std::move(slots); }
  } put_back{state, slots};
  for (const config::CoverSlot& slot : slots) {
    if (slot.enabled && std::holds_alternative<config::CoverFill::Blur>(slot.fill.value)) {
      draw_cover_slot(state, vp.overlay, out_w, out_h, 0, slot);
    }
  }
  return Ok();
}

Result<Nv12Planes, std::string> convert_to_nv12(CompositorState& state) {
  if (!state.vp) return Err(std::string(vp_state_not_init_error()));
  if (auto r = checkpoint(state, "VP2 VideoProcessorBlt"); !r) return Err(std::move(r).error());
  VpState& vp = *state.vp;
  overlay_to_nv12(vp);
  return Nv12Planes{vp.nv12_y.data(), vp.output_width, vp.nv12_uv.data(),
                    vp.uv_pitch,      vp.output_width, vp.output_height};
}

namespace {

// compose_frame up to the NV12 conversion: the overlay, covers drawn.
Result<void, std::string> compose_overlay(CompositorState& state, const SourceFrame& frame,
                                          std::uint32_t out_w, std::uint32_t out_h,
                                          std::int64_t time) {
  const std::int64_t elapsed = time - *state.clock_start;
  if (auto r = run_vp1_pass(state, frame); !r) return r;
  if (auto r = build_cover_textures(state, out_w, out_h, elapsed); !r) return r;
  if (needs_blur_route(state.slots)) return apply_blur_readback(state, out_w, out_h);
  return Ok();
}

Result<void, std::string> start_frame(CompositorState& state, const SourceFrame& frame,
                                      std::uint32_t out_w, std::uint32_t out_h, std::int64_t time) {
  if (auto r = init_video_processors(state, frame, out_w, out_h); !r) return r;
  if (!state.clock_start) state.clock_start = time;
  return Ok();
}

}  // namespace

Result<Nv12Planes, std::string> compose_frame(CompositorState& state, const SourceFrame& frame,
                                              std::uint32_t out_w, std::uint32_t out_h,
                                              std::int64_t time) {
  if (auto r = start_frame(state, frame, out_w, out_h, time); !r) return Err(std::move(r).error());
  if (auto r = compose_overlay(state, frame, out_w, out_h, time); !r) {
    return Err(std::move(r).error());
  }
  return convert_to_nv12(state);
}

Result<void, std::string> compose_frame_into(CompositorState& state, const SourceFrame& frame,
                                             std::uint32_t out_w, std::uint32_t out_h,
                                             std::int64_t time,
                                             const platform::encoder::Nv12Target& target) {
  if (auto r = start_frame(state, frame, out_w, out_h, time); !r) return r;
  VpState& vp = *state.vp;
  const bool covered = std::any_of(state.slots.begin(), state.slots.end(),
                                   [](const config::CoverSlot& slot) { return slot.enabled; });
  const std::uint8_t* pixels = vp.overlay.data();
  std::size_t pitch = static_cast<std::size_t>(out_w) * 4;
  if (!covered && !vp.tonemap && frame.width == out_w && frame.height == out_h) {
    // Nothing to scale or draw: the overlay would be a copy of the frame.
    if (auto r = check_frame(vp, frame); !r) return r;
    for (const char* step : {"VP1 CreateVideoProcessorInputView", "VP1 VideoProcessorBlt"}) {
      if (auto r = checkpoint(state, step); !r) return r;
    }
    pixels = frame.pixels;
    pitch = frame.row_pitch;
  } else if (auto r = compose_overlay(state, frame, out_w, out_h, time); !r) {
    return r;
  }
  if (auto r = checkpoint(state, "VP2 VideoProcessorBlt"); !r) return r;
  platform::encoder::bgra_to_nv12(pixels, pitch, out_w, out_h, target.y, target.y_pitch, target.uv,
                                  target.uv_pitch);
  return Ok();
}

Result<Nv12Planes, std::string> convert_frame(CompositorState& state, const SourceFrame& frame,
                                              std::uint32_t out_w, std::uint32_t out_h) {
  if (auto r = init_video_processors(state, frame, out_w, out_h); !r) {
    return Err(std::move(r).error());
  }
  if (auto r = run_vp1_pass(state, frame); !r) return Err(std::move(r).error());
  return convert_to_nv12(state);
}

std::optional<VpInfo> vp_info(const CompositorState& state) {
  if (!state.vp) return std::nullopt;
  const VpState& vp = *state.vp;
  return VpInfo{vp.source_width, vp.source_height, vp.output_width, vp.output_height,
                vp.tonemap.has_value()};
}

const std::uint8_t* overlay_pixels(const CompositorState& state) {
  return state.vp ? state.vp->overlay.data() : nullptr;
}

}  // namespace dl::recorder
