#include "screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/child_process.hpp"

namespace dl::testing::app {

struct Screen::Connection {
  ::Display* display = nullptr;
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

namespace {

// The first `count` 32-bit items of a property of `window`, or none.
std::optional<std::vector<long>> property(::Display* x, ::Window window, const char* name,
                                          Atom type, long count) {
  Atom got_type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::vector<long>> out;
  if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, count, False, type, &got_type,
                         &format, &items, &after, &data) == Success &&
      data != nullptr && format == 32 && items == static_cast<unsigned long>(count)) {
    const long* values = reinterpret_cast<const long*>(data);
    out = std::vector<long>(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

Screen::Screen(std::string display) : display_(std::move(display)), x_(new Connection) {
  x_->display = XOpenDisplay(display_.c_str());
}

Screen::~Screen() = default;

bool Screen::open() const { return x_->display != nullptr; }

bool Screen::managed() {
  return property(x_->display, DefaultRootWindow(x_->display), "_NET_SUPPORTING_WM_CHECK",
                  XA_WINDOW, 1)
      .has_value();
}

std::vector<platform::capture::TopLevelWindow> Screen::windows_titled(
    const std::string& title) const {
  std::vector<platform::capture::TopLevelWindow> out;
  for (auto& window : platform::capture::list_top_level_windows(display_)) {
    if (window.title == title) out.push_back(window);
  }
  return out;
}

std::uint64_t Screen::active() {
  auto active =
      property(x_->display, DefaultRootWindow(x_->display), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
  return active ? static_cast<std::uint64_t>((*active)[0]) : 0;
}

void Screen::close_by_window_manager(std::uint64_t window) {
  ::Display* x = x_->display;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<::Window>(window);
  event.xclient.message_type = XInternAtom(x, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // from a pager or a task bar
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(x);
}

std::optional<std::pair<int, int>> Screen::close_button(std::uint64_t id) {
  ::Display* x = x_->display;
  const auto window = static_cast<::Window>(id);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x, window, &attributes)) return std::nullopt;
  int left = 0, top = 0;
  ::Window child = 0;
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &left, &top, &child);
  // left, right, top, bottom
  auto frame = property(x, window, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
  if (!frame || (*frame)[2] <= 0) return std::nullopt;
  const int bar = static_cast<int>((*frame)[2]);
  return std::make_pair(left + attributes.width + static_cast<int>((*frame)[1]) - bar / 2,
                        top - bar / 2);
}

int Screen::run(const std::vector<std::string>& argv) {
  return run_command(argv, {.env = {{"DISPLAY", display_}}});
}

}  // namespace dl::testing::app
