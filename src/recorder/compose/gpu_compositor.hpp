// The shader compositor of the hardware recording path: the same work as the
// CPU compositor (compositor.hpp) — bilinear scaling, the scRGB tone map,
// cover slots, BT.709 limited-range NV12 — drawn with OpenGL ES 3.1 shaders
// into framebuffer objects of a surfaceless EGL context, then read back as
// NV12 planes for the encoder. The scaling and conversion use the CPU
// compositor's integer arithmetic, so both paths agree within one code value.
//
//   auto gpu = GpuCompositor::create();            // context current on this thread
//   (*gpu)->release_thread();                      // hand it to the encode thread
//   (*gpu)->bind_thread();                         // there, once
//   auto planes = (*gpu)->compose(state, frame, 1920, 1080, time);
//
// The CompositorState carries the cover slots, the picture caches and the
// animation clock exactly as for the CPU compositor; its VpState is unused.
// One thread at a time. Log target "dusklanterns::recorder::compositor".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "recorder/compose/compositor.hpp"

namespace dl::recorder {

class GpuCompositor {
 public:
  // Opens the GPU device and builds the shader programs. Err: the failed
  // step ("EGL: ...", "gles compile ...").
  static Result<std::unique_ptr<GpuCompositor>, std::string> create();
  ~GpuCompositor();
  GpuCompositor(const GpuCompositor&) = delete;
  GpuCompositor& operator=(const GpuCompositor&) = delete;

  // Makes the context current on the calling thread / lets go of it.
  Result<void, std::string> bind_thread();
  void release_thread();

  // The per-frame sequence of compose_frame on the GPU. The planes stay valid
  // until the next call. Y rows are `y_pitch` bytes apart (at least the
  // width), UV rows `uv_pitch`. Err: the failing step's text.
  Result<Nv12Planes, std::string> compose(CompositorState& state, const SourceFrame& frame,
                                          std::uint32_t out_w, std::uint32_t out_h,
                                          std::int64_t time);

  // compose with the NV12 read back into `target` (planes of the output
  // size, e.g. the encoder's own picture) instead of the compositor's planes.
  Result<void, std::string> compose_into(CompositorState& state, const SourceFrame& frame,
                                         std::uint32_t out_w, std::uint32_t out_h,
                                         std::int64_t time,
                                         const platform::encoder::Nv12Target& target);

  // Whether the GPU device was reset (driver restart, hang): the context is
  // then useless.
  bool device_lost() const;

  // The GL renderer, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)".
  const std::string& renderer() const;

  struct Impl;

 private:
  explicit GpuCompositor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dl::recorder
