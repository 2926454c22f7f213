#include "platform/gpu/gles_device.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl31.h>
#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace dl::platform::gpu {
namespace {

GpuError egl_error(const char* step) {
  return GpuError{
      fmt::format("{}: EGL error 0x{:04X}", step, static_cast<unsigned>(eglGetError()))};
}

bool has_extension(const char* list, const char* name) {
  if (list == nullptr) return false;
  const std::size_t length = std::strlen(name);
  for (const char* at = std::strstr(list, name); at != nullptr; at = std::strstr(at + 1, name)) {
    const bool starts = at == list || at[-1] == ' ';
    const bool ends = at[length] == ' ' || at[length] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

// The surfaceless display where Mesa offers it, else the default one. EGL
// displays live for the process: nothing terminates them, so several
// contexts can share one.
EGLDisplay find_display() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (has_extension(client, "EGL_MESA_platform_surfaceless")) {
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display != nullptr) {
      EGLDisplay display =
          get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      if (display != EGL_NO_DISPLAY) return display;
    }
  }
  return eglGetDisplay(EGL_DEFAULT_DISPLAY);
}

}  // namespace

Result<std::unique_ptr<GlesDevice>, GpuError> GlesDevice::open() {
  // eglInitialize of one display from several threads at once is not safe
  // on every driver.
  static std::mutex open_mutex;
  std::lock_guard lock(open_mutex);
  EGLDisplay display = find_display();
  if (display == EGL_NO_DISPLAY) return Err(GpuError{"eglGetDisplay: no EGL display"});
  EGLint major = 0;
  EGLint minor = 0;
  if (eglInitialize(display, &major, &minor) != EGL_TRUE) return Err(egl_error("eglInitialize"));
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (!has_extension(extensions, "EGL_KHR_surfaceless_context")) {
    return Err(GpuError{"eglInitialize: the display has no surfaceless contexts"});
  }
  if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) return Err(egl_error("eglBindAPI"));

  EGLConfig config = EGL_NO_CONFIG_KHR;
  if (!has_extension(extensions, "EGL_KHR_no_config_context") &&
      !has_extension(extensions, "EGL_MESA_configless_context")) {
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_SURFACE_TYPE, 0,
                             EGL_NONE};
    EGLint count = 0;
    if (eglChooseConfig(display, wanted, &config, 1, &count) != EGL_TRUE || count < 1) {
      return Err(egl_error("eglChooseConfig"));
    }
  }
  // A robust context reports a GPU reset (driver restart, hang) instead of
  // failing silently; drivers without it get a plain one.
  EGLContext context = EGL_NO_CONTEXT;
  bool robust = false;
  if (has_extension(extensions, "EGL_EXT_create_context_robustness")) {
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 3,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 1,
                                 EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT,
                                 EGL_TRUE,
                                 EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT,
                                 EGL_LOSE_CONTEXT_ON_RESET_EXT,
                                 EGL_NONE};
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
    robust = context != EGL_NO_CONTEXT;
  }
  if (context == EGL_NO_CONTEXT) {
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 1,
                                 EGL_NONE};
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
  }
  if (context == EGL_NO_CONTEXT) return Err(egl_error("eglCreateContext"));
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) != EGL_TRUE) {
    GpuError error = egl_error("eglMakeCurrent");
    eglDestroyContext(display, context);
    return Err(std::move(error));
  }
  std::unique_ptr<GlesDevice> device(new GlesDevice());
  device->display_ = display;
  device->context_ = context;
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  device->renderer_ = renderer != nullptr ? renderer : "unknown renderer";
  if (robust) {
    device->reset_status_ = reinterpret_cast<void*>(eglGetProcAddress("glGetGraphicsResetStatus"));
    if (device->reset_status_ == nullptr) {
      device->reset_status_ =
          reinterpret_cast<void*>(eglGetProcAddress("glGetGraphicsResetStatusEXT"));
    }
  }
  return device;
}

GlesDevice::~GlesDevice() {
  if (eglGetCurrentContext() == static_cast<EGLContext>(context_)) {
    eglMakeCurrent(static_cast<EGLDisplay>(display_), EGL_NO_SURFACE, EGL_NO_SURFACE,
                   EGL_NO_CONTEXT);
  }
  eglDestroyContext(static_cast<EGLDisplay>(display_), static_cast<EGLContext>(context_));
}

Result<void, GpuError> GlesDevice::make_current() {
  if (eglMakeCurrent(static_cast<EGLDisplay>(display_), EGL_NO_SURFACE, EGL_NO_SURFACE,
                     static_cast<EGLContext>(context_)) != EGL_TRUE) {
    return Err(egl_error("eglMakeCurrent"));
  }
  return Ok();
}

bool GlesDevice::lost() const {
  if (reset_status_ == nullptr) return false;
  using ResetStatus = GLenum (*)();
  return reinterpret_cast<ResetStatus>(reset_status_)() != GL_NO_ERROR;
}

void GlesDevice::release_current() {
  if (eglGetCurrentContext() == static_cast<EGLContext>(context_)) {
    eglMakeCurrent(static_cast<EGLDisplay>(display_), EGL_NO_SURFACE, EGL_NO_SURFACE,
                   EGL_NO_CONTEXT);
  }
}

}  // namespace dl::platform::gpu
