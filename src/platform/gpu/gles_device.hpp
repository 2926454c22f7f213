// An OpenGL ES 3.1 context without any window: EGL on Mesa's surfaceless
// platform (the machine's GPU driver, else llvmpipe), for off-screen
// rendering into framebuffer objects.
//
//   auto device = dl::platform::gpu::GlesDevice::open();   // current on this thread
//   ... GL calls ...
//   (*device)->release_current();                           // hand it to another thread
//   (*device)->make_current();                              // there
//
// A context is current on at most one thread at a time. GL headers stay in the
// .cpp files that draw.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"

namespace dl::platform::gpu {

// A failed EGL call: the step and the EGL error code, e.g.
// "eglCreateContext: EGL error 0x3003".
struct GpuError {
  std::string message;
  const std::string& text() const { return message; }
};

class GlesDevice {
 public:
  // Opens the display and a 3.1 context, current on the calling thread.
  // Errors name the failed step (no EGL display, no ES 3.1, ...).
  static Result<std::unique_ptr<GlesDevice>, GpuError> open();
  ~GlesDevice();
  GlesDevice(const GlesDevice&) = delete;
  GlesDevice& operator=(const GlesDevice&) = delete;

  // Makes the context current on the calling thread.
  Result<void, GpuError> make_current();
  // Releases it from the calling thread.
  void release_current();
  // Whether the GPU was reset under the context (only a robust context can
  // tell; others always answer false). Calling thread: the one it is current on.
  bool lost() const;
  // GL_RENDERER, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)".
  const std::string& renderer() const { return renderer_; }

 private:
  GlesDevice() = default;
  void* display_ = nullptr;
  void* context_ = nullptr;
  void* reset_status_ = nullptr;  // glGetGraphicsResetStatus of a robust context
  std::string renderer_;
};

}  // namespace dl::platform::gpu
