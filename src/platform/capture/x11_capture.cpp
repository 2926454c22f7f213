// X11 capture of a window (its own pixmap, through Composite) or the root
// window, read through MIT-SHM where the server offers it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log/log.hpp"
#include "platform/capture/detail/capture_thread.hpp"
#include "platform/capture/detail/opaque.hpp"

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

constexpr const char* kTarget = "dusklanterns::recorder::wgc";

Display* open_display(const std::string& name) {
  return XOpenDisplay(name.empty() ? nullptr : name.c_str());
}

// Runs `call` and syncs; the X error code it caused, or 0.
template <typename Call>
int trapped(Display* display, Call call) {
  XSync(display, False);
  t_last_error = 0;
  call();
  XSync(display, False);
  return t_last_error;
}

// Runs `call`, one request that waits for its reply, and gives the X error it
// caused, or 0. Xlib handles a request's error before its reply returns, so
// no sync is needed around it, as long as no earlier request that has no
// reply can still fail: the sessions send those through trapped().
template <typename Call>
int replied(Call call) {
  t_last_error = 0;
  call();
  return t_last_error;
}

// The client-side picture of one frame, 32 bits a pixel: a shared-memory
// image filled by XShmGetImage where the server offers MIT-SHM, else an image
// in our own memory filled from XGetImage.
class FrameImage {
 public:
  FrameImage() = default;
  FrameImage(const FrameImage&) = delete;
  FrameImage& operator=(const FrameImage&) = delete;
  ~FrameImage() { release(); }

  Result<void, CaptureError> create(Display* display, Visual* visual, int depth,
                                    std::uint32_t width, std::uint32_t height, bool shm) {
    release();
    display_ = display;
    shm_ = shm;
    auto made = shm ? create_shared(visual, depth, width, height)
                    : create_local(visual, depth, width, height);
    if (!made) return made;
    if (image_->bits_per_pixel != 32) {
      const int bits = image_->bits_per_pixel;
      release();
      return Err(CaptureError{
          fmt::format("Graphics capture error: {} bits a pixel is not a BGRA format", bits)});
    }
    return Ok();
  }

  // Fills the whole image from (x, y) of `drawable`. False when the server
  // refuses: the area is not wholly inside the drawable (a window partly off
  // screen, a pixmap of another size) or the drawable is gone.
  bool read(Drawable drawable, int x, int y) {
    if (!shm_) {
      return read_part(drawable, x, y, static_cast<unsigned>(image_->width),
                       static_cast<unsigned>(image_->height), 0, 0);
    }
    Bool got = False;
    const int error =
        replied([&] { got = XShmGetImage(display_, drawable, image_, x, y, AllPlanes); });
    return error == 0 && got == True;
  }

  // Copies width x height from (x, y) of `drawable` to (to_x, to_y) of the
  // image; the area must fit into the image. False when the server refuses.
  bool read_part(Drawable drawable, int x, int y, unsigned width, unsigned height, int to_x,
                 int to_y) {
    XImage* part = nullptr;
    const int error = trapped(display_, [&] {
      part = XGetImage(display_, drawable, x, y, width, height, AllPlanes, ZPixmap);
    });
    const bool usable = error == 0 && part != nullptr && part->bits_per_pixel == 32;
    if (usable) {
      for (unsigned row = 0; row < height; ++row) {
        std::memcpy(image_->data + (static_cast<std::size_t>(to_y) + row) * pitch() +
                        static_cast<std::size_t>(to_x) * 4,
                    part->data + static_cast<std::size_t>(row) * part->bytes_per_line,
                    static_cast<std::size_t>(width) * 4);
      }
    }
    if (part != nullptr) XDestroyImage(part);
    return usable;
  }

  void clear() { std::memset(image_->data, 0, pitch() * static_cast<std::size_t>(image_->height)); }

  // Sets every alpha byte to 255 (X pixels of depth 24 leave it undefined) and
  // gives the pixels.
  std::uint8_t* opaque_pixels() {
    auto* pixels = reinterpret_cast<std::uint8_t*>(image_->data);
    detail::make_opaque(pixels, static_cast<std::uint32_t>(image_->width),
                        static_cast<std::uint32_t>(image_->height), pitch());
    return pixels;
  }

  std::size_t pitch() const { return static_cast<std::size_t>(image_->bytes_per_line); }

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
      // XDestroyImage frees the data of a local image with free(); the
      // shared segment is ours to detach.
      if (shm_) image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

 private:
  Result<void, CaptureError> create_local(Visual* visual, int depth, std::uint32_t width,
                                          std::uint32_t height) {
    image_ = XCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                          width, height, 32, 0);
    if (image_ == nullptr) return Err(CaptureError{"Graphics capture error: XCreateImage failed"});
    image_->data = static_cast<char*>(std::calloc(pitch(), height));
    if (image_->data == nullptr) {
      release();
      return Err(CaptureError{"Graphics capture error: out of memory for a frame"});
    }
    return Ok();
  }

  Result<void, CaptureError> create_shared(Visual* visual, int depth, std::uint32_t width,
                                           std::uint32_t height) {
    image_ = XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                             &info_, width, height);
    if (image_ == nullptr)
      return Err(CaptureError{"Graphics capture error: XShmCreateImage failed"});
    const std::size_t bytes = pitch() * height;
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
    int error = trapped(display_, [&] { XShmAttach(display_, &info_); });
    // Marked for removal now: the segment goes away with its last user.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (error != 0) {
      release();
      return Err(CaptureError{"Graphics capture error: XShmAttach failed"});
    }
    attached_ = true;
    return Ok();
  }

  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  bool shm_ = true;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

// What the server offers the capture; asked once per source.
struct ServerFeatures {
  bool composite = false;  // Composite 0.2 or later (named window pixmaps)
  bool shm = false;        // MIT-SHM
};

ServerFeatures query_features(Display* display) {
  ServerFeatures features;
  features.shm = XShmQueryExtension(display) == True;
  int event_base = 0;
  int error_base = 0;
  if (XCompositeQueryExtension(display, &event_base, &error_base) == True) {
    int major = 0;
    int minor = 2;
    features.composite =
        XCompositeQueryVersion(display, &major, &minor) != 0 && (major > 0 || minor >= 2);
  }
  return features;
}

// How a session reads its target's pixels.
enum class ReadMode {
  Pixmap,      // the window's own pixmap, redirected through Composite
  ScreenArea,  // the window's area of the screen (the root window: the screen)
};

class X11Session final : public detail::ThreadedSession {
 public:
  X11Session(Display* display, Window window, ServerFeatures features,
             std::chrono::nanoseconds interval, std::shared_ptr<CaptureSink> sink,
             runtime::Clock& clock)
      : ThreadedSession(std::move(sink), clock),
        display_(display),
        window_(window),
        features_(features),
        interval_(interval) {}
  ~X11Session() override {
    stop().ignore();
    release_pixmap();
    if (redirected_) {
      // The window may be gone already; the error is of no interest.
      (void)trapped(display_, [&] {
        XCompositeUnredirectWindow(display_, window_, CompositeRedirectAutomatic);
      });
    }
    image_.release();
    XCloseDisplay(display_);
  }

  // On the starting thread, before launch(): the window's geometry, its
  // redirection and the first frame image.
  Result<void, CaptureError> prepare() {
    XWindowAttributes attributes{};
    Status status = 0;
    int error = trapped(display_, [&] {
      // Its events are asked for before its attributes are read, so that no
      // change after the reading goes unseen.
      XSelectInput(display_, window_, StructureNotifyMask);
      status = XGetWindowAttributes(display_, window_, &attributes);
    });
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
    watch_ancestors();
    seen_ = state_of(attributes);
    width_ = seen_.width;
    height_ = seen_.height;
    border_ = seen_.border;
    if (window_ != DefaultRootWindow(display_)) redirect();
    auto created = image_.create(display_, visual_, depth_, width_, height_, features_.shm);
    if (!created) return created;
    // Hand the connection over to the capture thread.
    XSync(display_, False);
    return Ok();
  }

 protected:
  // The window's state comes with its events (window_gone()); the server is
  // asked only when they leave it open (a map, unmap or reparent somewhere on
  // the window's line of ancestors) or when a read failed. Per frame that
  // leaves the read's own round trip.
  Result<void, CaptureError> run() override {
    runtime::SteadyTime deadline = clock_.now();
    // The next tick is taken after each frame's delivery, so that time spent
    // in the sink counts.
    for (; wait_until(deadline);
         deadline = detail::next_deadline(deadline, interval_, clock_.now())) {
      if (window_gone() || (requery_ && !requery())) {
        closed();
        return outcome();
      }
      if (seen_.width != width_ || seen_.height != height_) {
        // The frame that shows the new size is not handed on.
        auto created =
            image_.create(display_, visual_, depth_, seen_.width, seen_.height, features_.shm);
        if (!created) return created;
        width_ = seen_.width;
        height_ = seen_.height;
        rename_ = true;
        continue;
      }
      if (seen_.border != border_) {
        border_ = seen_.border;
        rename_ = true;
      }
      if (!seen_.viewable) {
        // An unmapped window has no pixmap; a new one comes with the next map.
        rename_ = true;
        continue;
      }
      // Stamped when the read begins: how long the server takes to hand the
      // pixels over does not move the frame's time.
      const runtime::SteadyTime taken = clock_.now();
      const bool got = mode_ == ReadMode::Pixmap ? read_pixmap() : read_screen_area();
      // Every event the server sent before it read the pixels came before the
      // read's reply: a window resized, unmapped or gone by then gives no
      // frame.
      if (window_gone() || (!got && !requery())) {
        closed();
        return outcome();
      }
      if (!got || requery_ || !seen_.viewable || seen_.width != width_ || seen_.height != height_) {
        continue;
      }
      CapturedFrame frame{image_.opaque_pixels(), width_,      height_, image_.pitch(),
                          PixelFormat::Bgra8,     taken};
      if (!deliver(frame)) break;
    }
    return outcome();
  }

 private:
  // Redirects the window (automatic mode: the server still shows it on
  // screen) so that it keeps contents of its own whatever lies over it.
  // Without Composite, or when the server refuses, the window is read from the
  // screen.
  void redirect() {
    if (!features_.composite) {
      DL_WARN(kTarget,
              "the X server lacks the Composite extension: window 0x{:x} is read from the "
              "screen, so windows lying over it show in the capture",
              window_);
      return;
    }
    const int error = trapped(
        display_, [&] { XCompositeRedirectWindow(display_, window_, CompositeRedirectAutomatic); });
    redirected_ = error == 0;
    // BadAccess: a compositing manager holds the window redirected already,
    // so it has a pixmap to name all the same.
    if (error == 0 || error == BadAccess) {
      mode_ = ReadMode::Pixmap;
      return;
    }
    DL_WARN(kTarget, "window 0x{:x} cannot be redirected (X error {}): it is read from the screen",
            window_, error);
  }

  // Names the window's current pixmap. False while the window has none (it
  // is not viewable).
  bool name_pixmap() {
    release_pixmap();
    Pixmap pixmap = None;
    int error = trapped(display_, [&] { pixmap = XCompositeNameWindowPixmap(display_, window_); });
    if (error != 0) return false;
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    Status status = 0;
    error = trapped(display_, [&] {
      status = XGetGeometry(display_, pixmap, &root, &x, &y, &width, &height, &border, &depth);
    });
    if (error != 0 || status == 0) {
      (void)trapped(display_, [&] { XFreePixmap(display_, pixmap); });
      return false;
    }
    pixmap_ = pixmap;
    pixmap_width_ = width;
    pixmap_height_ = height;
    rename_ = false;
    return true;
  }

  void release_pixmap() {
    if (pixmap_ == None) return;
    (void)trapped(display_, [&] { XFreePixmap(display_, pixmap_); });
    pixmap_ = None;
  }

  // The window's contents from its pixmap, which holds the border around
  // them. A pixmap of another size than the window (a resize under way) gives
  // no frame; the next tick names the new one.
  bool read_pixmap() {
    if ((rename_ || pixmap_ == None) && !name_pixmap()) return false;
    const auto edge = static_cast<std::uint32_t>(2 * border_);
    if (pixmap_width_ != width_ + edge || pixmap_height_ != height_ + edge ||
        !image_.read(pixmap_, border_, border_)) {
      rename_ = true;
      return false;
    }
    return true;
  }

  // The window read straight from the screen; a window not wholly on screen
  // has its visible part taken from the root window, black elsewhere.
  bool read_screen_area() { return image_.read(window_, 0, 0) || read_visible_part(); }

  // Copies the on-screen part of the window from the root window into the
  // frame image and clears the rest. False when nothing of it is on screen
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
    image_.clear();
    return image_.read_part(root, left, top, static_cast<unsigned>(right - left),
                            static_cast<unsigned>(bottom - top), left - x, top - y);
  }

  // What the session knows of the window.
  struct WindowState {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int border = 0;
    bool viewable = false;
  };

  static WindowState state_of(const XWindowAttributes& attributes) {
    return {static_cast<std::uint32_t>(attributes.width),
            static_cast<std::uint32_t>(attributes.height), attributes.border_width,
            attributes.map_state == IsViewable};
  }

  // Asks for the structure events of the window's ancestors below the root:
  // their maps and unmaps decide whether the window is viewable as much as
  // its own do.
  void watch_ancestors() {
    (void)trapped(display_, [&] {
      Window current = window_;
      for (;;) {
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, current, &root, &parent, &children, &count) == 0) break;
        if (children != nullptr) XFree(children);
        if (parent == None || parent == root) break;
        XSelectInput(display_, parent, StructureNotifyMask);
        current = parent;
      }
    });
  }

  // Reads the window's state from the server; false when the window is gone.
  bool requery() {
    if (rewatch_) {
      rewatch_ = false;
      watch_ancestors();
    }
    XWindowAttributes attributes{};
    Status status = 0;
    const int error =
        trapped(display_, [&] { status = XGetWindowAttributes(display_, window_, &attributes); });
    if (error != 0 || status == 0) return false;
    seen_ = state_of(attributes);
    requery_ = false;
    return true;
  }

  // Drains the event queue; true once the window was destroyed. The
  // window's configure events carry its size and border; a map, unmap or
  // reparent of it or of an ancestor leaves its state to be asked of the
  // server. A map (of it or of an ancestor), or a size that differs from the
  // named pixmap's, calls for a new pixmap.
  bool window_gone() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      switch (event.type) {
        case DestroyNotify:
          if (event.xdestroywindow.window == window_) return true;
          break;
        case MapNotify:
          rename_ = true;
          requery_ = true;
          break;
        case UnmapNotify:
          requery_ = true;
          break;
        case ReparentNotify:
          requery_ = true;
          rewatch_ = true;
          break;
        case ConfigureNotify:
          if (event.xconfigure.window == window_) {
            const XConfigureEvent& configure = event.xconfigure;
            seen_.width = static_cast<std::uint32_t>(configure.width);
            seen_.height = static_cast<std::uint32_t>(configure.height);
            seen_.border = configure.border_width;
            const auto edge = static_cast<unsigned>(2 * configure.border_width);
            if (static_cast<unsigned>(configure.width) + edge != pixmap_width_ ||
                static_cast<unsigned>(configure.height) + edge != pixmap_height_) {
              rename_ = true;
            }
          }
          break;
        default:
          break;
      }
    }
    return false;
  }

  Display* display_;
  Window window_;
  ServerFeatures features_;
  std::chrono::nanoseconds interval_;
  ReadMode mode_ = ReadMode::ScreenArea;
  bool redirected_ = false;  // by this session, undone at its end
  Visual* visual_ = nullptr;
  int depth_ = 24;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  int border_ = 0;
  Pixmap pixmap_ = None;
  unsigned pixmap_width_ = 0;
  unsigned pixmap_height_ = 0;
  bool rename_ = true;  // the named pixmap (if any) is stale
  WindowState seen_;
  bool requery_ = false;  // the window's state is to be asked of the server
  bool rewatch_ = false;  // its line of ancestors may have changed
  FrameImage image_;
};

class X11Source final : public CaptureSource {
 public:
  X11Source(X11Options options, ServerFeatures features)
      : options_(std::move(options)), features_(features) {}

  Result<std::unique_ptr<CaptureSession>, CaptureError> start(
      const CaptureRequest& request, std::shared_ptr<CaptureSink> sink) override {
    if (request.format != PixelFormat::Bgra8) {
      return Err(CaptureError{"Graphics capture error: the X11 capture offers only BGRA8 frames"});
    }
    Display* display = open_display(options_.display);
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
    auto session =
        std::make_unique<X11Session>(display, window, features_, interval, std::move(sink), clock);
    auto prepared = session->prepare();
    if (!prepared) return Err(prepared.error());
    auto launched = session->launch();
    if (!launched) return Err(launched.error());
    return std::unique_ptr<CaptureSession>(std::move(session));
  }

 private:
  X11Options options_;
  ServerFeatures features_;
};

Result<ServerFeatures, CaptureError> probe_server(const std::string& name) {
  detail::install_x11_error_handler();
  Display* display = open_display(name);
  if (display == nullptr) {
    return Err(CaptureError{"Graphics capture error: cannot open X display " + name});
  }
  const ServerFeatures features = query_features(display);
  XCloseDisplay(display);
  return features;
}

}  // namespace

Result<std::unique_ptr<CaptureSource>, CaptureError> make_x11_capture(X11Options options) {
  auto features = probe_server(options.display);
  if (!features) return Err(features.error());
  return std::unique_ptr<CaptureSource>(std::make_unique<X11Source>(std::move(options), *features));
}

Result<X11WindowRead, CaptureError> x11_window_read(const std::string& display) {
  auto features = probe_server(display);
  if (!features) return Err(features.error());
  return features->composite ? X11WindowRead::Composite : X11WindowRead::ScreenArea;
}

}  // namespace dl::platform::capture
