// Screen capture: one capture session per consumer, each on a thread of its
// own that hands every new frame to the consumer's sink.
//
//   auto source = dl::platform::capture::make_x11_capture({});   // or make_synthetic_capture
//   CaptureRequest request{.target = WindowTarget{id}, .format = PixelFormat::Bgra8};
//   auto session = (*source)->start(request, sink);               // blocks until running
//   ... poll session->finished() ...
//   Result<void, CaptureError> result = session->stop();          // the thread's result
//
// A session ends when the consumer stops it, when the sink returns an error or
// halts its CaptureControl, or when the captured window goes away (the sink's
// on_closed runs first). It is never restarted.
//
// Size changes: the frame that reveals a new size is not handed on; later
// frames come at the new size.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "runtime/clock.hpp"

namespace dl::platform::capture {

// A failed capture; `message` is the text the consumers log after their own
// prefix, e.g. "Graphics capture error: ..." or "Frame handler error: ...".
struct CaptureError {
  std::string message;
  const std::string& text() const { return message; }
};

// Pixel formats of captured frames; the values are the DXGI format numbers.
enum class PixelFormat : std::uint32_t {
  Bgra8 = 87,    // B, G, R, A bytes
  Rgba16F = 10,  // R, G, B, A as IEEE half floats, little-endian
};

// 4 for Bgra8, 8 for Rgba16F.
std::size_t bytes_per_pixel(PixelFormat format) noexcept;

// What to capture: a window by its id, or the whole screen (root window or
// primary monitor).
struct WindowTarget {
  std::uint64_t id = 0;
};
struct ScreenTarget {};
using CaptureTarget = std::variant<WindowTarget, ScreenTarget>;

enum class CursorCapture { Default, On, Off };
enum class BorderOption { Default, Required, NotRequired };

struct CaptureRequest {
  CaptureTarget target = ScreenTarget{};
  CursorCapture cursor = CursorCapture::Default;
  BorderOption border = BorderOption::Default;
  // Frames come at most this often; none lets the source decide.
  std::optional<std::chrono::nanoseconds> min_update_interval;
  PixelFormat format = PixelFormat::Bgra8;
};

// One captured frame, valid only during CaptureSink::on_frame. Rows are
// top-down; `row_pitch` may exceed width * bytes_per_pixel(format) (padding).
struct CapturedFrame {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t row_pitch = 0;
  PixelFormat format = PixelFormat::Bgra8;
  // When the frame was captured, on the source's clock.
  runtime::SteadyTime time{};
};

// Handed to the sink beside each frame; halt() ends the capture after this
// frame.
class CaptureControl {
 public:
  void halt() noexcept { halted_ = true; }
  bool halted() const noexcept { return halted_; }

 private:
  bool halted_ = false;
};

// The consumer of one capture session. Both operations run on the session's
// capture thread, one at a time, under the session's sink mutex.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // An error ends the capture; the session's result is then
  // "Frame handler error: " + the error's message.
  virtual Result<void, CaptureError> on_frame(const CapturedFrame& frame,
                                              CaptureControl& control) = 0;
  // The captured window or screen went away; the session ends with success
  // (unless a sink error is pending).
  virtual void on_closed() {}
};

// A running (or ended) capture session. Destroying it stops it.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  // Whether the capture thread has ended by itself (window closed, sink error
  // or halt). Never blocks.
  virtual bool finished() const = 0;
  // Sets the stop flag (frames arriving afterwards are not handed on), ends
  // the capture thread and returns its result. Later calls return the same
  // result. Any thread but the capture thread may call it.
  virtual Result<void, CaptureError> stop() = 0;
  // Held by the capture thread around every sink call: lock it to read the
  // sink's state consistently while frames arrive.
  virtual std::mutex& sink_mutex() = 0;
};

// A capture backend: starts sessions.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Starts a capture thread for `request` and returns once it runs, or the
  // error with which it ended during its set-up (e.g. an unknown window or an
  // unsupported format). The sink is shared with the capture thread.
  virtual Result<std::unique_ptr<CaptureSession>, CaptureError> start(
      const CaptureRequest& request, std::shared_ptr<CaptureSink> sink) = 0;
};

// --- Synthetic source (tests, benchmarks, `dlctl record --source synthetic`) ---

// A step of the synthetic source's script, taken once `at_frame` frames have
// been delivered.
struct ScriptResize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct ScriptClose {};  // the "window" goes away
struct ScriptStep {
  std::uint64_t at_frame = 0;
  std::variant<ScriptResize, ScriptClose> action;
};

struct SyntheticOptions {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  // Extra bytes at the end of every row (row_pitch = width * bpp + padding).
  std::size_t row_padding = 0;
  // Frame spacing when the request has no (or a shorter) minimum interval.
  std::chrono::nanoseconds frame_interval = std::chrono::nanoseconds(1'000'000'000 / 60);
  std::vector<ScriptStep> script;
  // Frames are paced and stamped on this clock; none uses the system clock.
  // A VirtualClock makes a test move frame by frame with advance().
  runtime::Clock* clock = nullptr;
};

// A source of generated frames in the requested format (Bgra8 or Rgba16F):
// a moving pattern whose pixel values depend on the frame index, so that
// consecutive frames differ. Window and screen targets behave the same.
std::unique_ptr<CaptureSource> make_synthetic_capture(SyntheticOptions options);

// The pixel the synthetic source draws at (x, y) of frame `frame_index` as
// B, G, R, A bytes (Rgba16F frames carry the same colour as halves in 0..1).
std::array<std::uint8_t, 4> synthetic_pixel(std::uint64_t frame_index, std::uint32_t x,
                                            std::uint32_t y) noexcept;

// --- X11 source ---

struct X11Options {
  // X display name; empty uses $DISPLAY.
  std::string display;
  // Poll spacing when the request has no minimum interval.
  std::chrono::nanoseconds poll_interval = std::chrono::nanoseconds(1'000'000'000 / 60);
  runtime::Clock* clock = nullptr;  // none: the system clock
};

// Captures a window (by X window id) or the root window, Bgra8 only (alpha is
// 255); pixels are read through MIT-SHM where the server offers it, else with
// XGetImage. Fails when the display cannot be opened; a session fails to
// start for an unknown window or an Rgba16F request.
//
// A window is redirected through the Composite extension (automatic mode, so
// the screen still shows it) and read from its own pixmap: what lies over it
// or off screen does not matter. On a server without Composite it is read
// from the screen instead (see X11WindowRead), and a WARN line on
// "dusklanterns::recorder::wgc" says so.
//
// A destroyed window closes the session. While the window is unmapped no
// frames come; once it is mapped again they come from it again. A new size
// follows the rule of every source (the frame that reveals it is not handed
// on); a frame is never taken from a pixmap of another size than the window.
Result<std::unique_ptr<CaptureSource>, CaptureError> make_x11_capture(X11Options options);

// How the X11 source reads a window on a display.
enum class X11WindowRead {
  Composite,   // the window's own pixmap: covering windows do not show
  ScreenArea,  // no Composite: the window's area of the screen, covering
               // windows included; of a window partly off screen the rest is black
};

// What make_x11_capture's sessions will use on `display` (empty: $DISPLAY).
// Error: the display cannot be opened.
Result<X11WindowRead, CaptureError> x11_window_read(const std::string& display);

}  // namespace dl::platform::capture
