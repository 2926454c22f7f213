// X11 capture of a window or the root window through MIT-SHM.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/capture/capture_thread.hpp"

namespace dl::platform::capture {
namespace {

// Xlib reports protocol errors through one process-wide handler; each
// session talks to its own connection on its own thread, so the last error
// is kept per thread. The default handler would end the process.
thread_local int t_last_error = 0;

int record_error(Display*, XErrorEvent* event) {
  t_last_error = event->error_code;
  return 0;
}

}  // namespace

void detail::install_x11_error_handler() {
  static const bool installed = [] {
    XSetErrorHandler(record_error);
    return true;
  }();
  (void)installed;
}

namespace {

// Runs `call` and syncs; the X error code it caused, or 0.
template <typename Call>
int trapped(Display* display, Call call) {
  XSync(display, False);
  t_last_error = 0;
  call();
  XSync(display, False);
  return t_last_error;
}

class ShmImage {
 public:
  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() { release(); }

  Result<void, CaptureError> create(Display* display, Visual* visual, int depth,
                                    std::uint32_t width, std::uint32_t height) {
    release();
    display_ = display;
    image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                             &info_, width, height);
    if (image_ == nullptr)
      return Err(CaptureError{"Graphics capture error: XShmCreateImage failed"});
    const std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * height;
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      release();
      return Err(
          CaptureError{fmt::format("Graphics capture error: shmget: {}", std::strerror(errno))});
    }
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      info_.shmaddr = image_->data = nullptr;
      release();
      return Err(
          CaptureError{fmt::format("Graphics capture error: shmat: {}", std::strerror(errno))});
    }
    int error = trapped(display, [&] { XShmAttach(display, &info_); });
    // Marked for removal now: the segment goes away with its last user.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (error != 0) {
      release();
      return Err(CaptureError{"Graphics capture error: XShmAttach failed"});
    }
    attached_ = true;
    return Ok();
  }

  XImage* image() const { return image_; }

  void release() {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
      attached_ = false;
    }
    if (info_.shmaddr != nullptr) {
      shmdt(info_.shmaddr);
      info_.shmaddr = nullptr;
    }
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

 private:
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

class X11Session final : public detail::ThreadedSession {
 public:
  X11Session(Display* display, Window window, std::chrono::nanoseconds interval,
             std::shared_ptr<CaptureSink> sink, runtime::Clock& clock)
      : ThreadedSession(std::move(sink), clock),
        display_(display),
        window_(window),
        interval_(interval) {}
  ~X11Session() override {
    stop().ignore();
    image_.release();
    XCloseDisplay(display_);
  }

  // On the starting thread, before launch(): the window's geometry and the
  // first shared image.
  Result<void, CaptureError> prepare() {
    XWindowAttributes attributes{};
    Status status = 0;
    int error =
        trapped(display_, [&] { status = XGetWindowAttributes(display_, window_, &attributes); });
    if (error != 0 || status == 0) {
      return Err(CaptureError{
          fmt::format("Graphics capture error: Window error: no window 0x{:X}", window_)});
    }
    if (attributes.depth != 24 && attributes.depth != 32) {
      return Err(CaptureError{fmt::format(
          "Graphics capture error: window depth {} is not a BGRA format", attributes.depth)});
    }
    visual_ = attributes.visual;
    depth_ = attributes.depth;
    width_ = static_cast<std::uint32_t>(attributes.width);
    height_ = static_cast<std::uint32_t>(attributes.height);
    XSelectInput(display_, window_, StructureNotifyMask);
    auto created = image_.create(display_, visual_, depth_, width_, height_);
    if (!created) return created;
    // Hand the connection over to the capture thread.
    XSync(display_, False);
    return Ok();
  }

 protected:
  Result<void, CaptureError> run() override {
    runtime::SteadyTime deadline = clock_.now();
    // The next tick is taken after each frame's delivery, so that time spent
    // in the sink counts.
    for (; wait_until(deadline);
         deadline = detail::next_deadline(deadline, interval_, clock_.now())) {
      if (window_gone()) {
        closed();
        return outcome();
      }
      XWindowAttributes attributes{};
      Status status = 0;
      int error =
          trapped(display_, [&] { status = XGetWindowAttributes(display_, window_, &attributes); });
      if (error != 0 || status == 0) {
        closed();
        return outcome();
      }
      const auto width = static_cast<std::uint32_t>(attributes.width);
      const auto height = static_cast<std::uint32_t>(attributes.height);
      if (width != width_ || height != height_) {
        // The frame that shows the new size is not handed on.
        auto created = image_.create(display_, visual_, depth_, width, height);
        if (!created) return created;
        width_ = width;
        height_ = height;
        continue;
      }
      if (attributes.map_state != IsViewable) continue;
      Bool got = False;
      error = trapped(display_, [&] {
        got = XShmGetImage(display_, window_, image_.image(), 0, 0, AllPlanes);
      });
      // A window not wholly on screen cannot be read directly: take its
      // visible part from the screen, black elsewhere.
      if ((error != 0 || got == False) && !read_visible_part()) continue;
      XImage* image = image_.image();
      const std::size_t pitch = static_cast<std::size_t>(image->bytes_per_line);
      auto* pixels = reinterpret_cast<std::uint8_t*>(image->data);
      for (std::uint32_t row = 0; row < height_; ++row) {
        std::uint8_t* line = pixels + row * pitch;
        for (std::uint32_t col = 0; col < width_; ++col) line[col * 4 + 3] = 255;
      }
      CapturedFrame frame{pixels, width_, height_, pitch, PixelFormat::Bgra8, clock_.now()};
      if (!deliver(frame)) break;
    }
    return outcome();
  }

 private:
  // Copies the on-screen part of the window from the root window into the
  // shared image and clears the rest. False when nothing of it is on screen
  // or the read failed.
  bool read_visible_part() {
    const Window root = DefaultRootWindow(display_);
    int x = 0;
    int y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display_, window_, root, 0, 0, &x, &y, &child)) return false;
    const int screen_width = DisplayWidth(display_, DefaultScreen(display_));
    const int screen_height = DisplayHeight(display_, DefaultScreen(display_));
    const int left = std::max(x, 0);
    const int top = std::max(y, 0);
    const int right = std::min(x + static_cast<int>(width_), screen_width);
    const int bottom = std::min(y + static_cast<int>(height_), screen_height);
    if (right <= left || bottom <= top) return false;
    XImage* part = nullptr;
    int error = trapped(display_, [&] {
      part = XGetImage(display_, root, left, top, static_cast<unsigned>(right - left),
                       static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    });
    if (error != 0 || part == nullptr) {
      if (part != nullptr) XDestroyImage(part);
      return false;
    }
    XImage* image = image_.image();
    const auto pitch = static_cast<std::size_t>(image->bytes_per_line);
    std::memset(image->data, 0, pitch * height_);
    for (int row = 0; row < bottom - top; ++row) {
      std::memcpy(image->data + static_cast<std::size_t>(top - y + row) * pitch +
                      static_cast<std::size_t>(left - x) * 4,
                  part->data + static_cast<std::size_t>(row) * part->bytes_per_line,
                  static_cast<std::size_t>(right - left) * 4);
    }
    XDestroyImage(part);
    return true;
  }

  // Drains the event queue; true once the window was destroyed.
  bool window_gone() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == DestroyNotify && event.xdestroywindow.window == window_) return true;
    }
    return false;
  }

  Display* display_;
  Window window_;
  std::chrono::nanoseconds interval_;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  ShmImage image_;
};

class X11Source final : public CaptureSource {
 public:
  explicit X11Source(X11Options options) : options_(std::move(options)) {}

  Result<std::unique_ptr<CaptureSession>, CaptureError> start(
      const CaptureRequest& request, std::shared_ptr<CaptureSink> sink) override {
    if (request.format != PixelFormat::Bgra8) {
      return Err(CaptureError{"Graphics capture error: the X11 capture offers only BGRA8 frames"});
    }
    Display* display = XOpenDisplay(options_.display.empty() ? nullptr : options_.display.c_str());
    if (display == nullptr) {
      return Err(CaptureError{"Graphics capture error: cannot open X display " + options_.display});
    }
    Window window = DefaultRootWindow(display);
    if (const auto* target = std::get_if<WindowTarget>(&request.target)) {
      window = static_cast<Window>(target->id);
    }
    std::chrono::nanoseconds interval = options_.poll_interval;
    if (request.min_update_interval) interval = *request.min_update_interval;
    if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
    runtime::Clock& clock = options_.clock != nullptr ? *options_.clock : runtime::system_clock();
    auto session = std::make_unique<X11Session>(display, window, interval, std::move(sink), clock);
    auto prepared = session->prepare();
    if (!prepared) return Err(prepared.error());
    auto launched = session->launch();
    if (!launched) return Err(launched.error());
    return std::unique_ptr<CaptureSession>(std::move(session));
  }

 private:
  X11Options options_;
};

}  // namespace

Result<std::unique_ptr<CaptureSource>, CaptureError> make_x11_capture(X11Options options) {
  detail::install_x11_error_handler();
  Display* display = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
  if (display == nullptr) {
    return Err(CaptureError{"Graphics capture error: cannot open X display " + options.display});
  }
  const bool shm = XShmQueryExtension(display) == True;
  XCloseDisplay(display);
  if (!shm) {
    return Err(CaptureError{"Graphics capture error: the X server lacks the MIT-SHM extension"});
  }
  return std::unique_ptr<CaptureSource>(std::make_unique<X11Source>(std::move(options)));
}

}  // namespace dl::platform::capture
