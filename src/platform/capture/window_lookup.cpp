#include "platform/capture/window_lookup.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <memory>
#include <thread>

#include "platform/capture/detail/capture_thread.hpp"

namespace dl::platform::capture {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

std::optional<std::string> text_property(Display* display, Window window, Atom property,
                                         Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format, &count,
                         &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (data != nullptr && actual == type && format == 8 && count > 0) {
    out = std::string(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::optional<pid_t> pid_property(Display* display, Window window, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &actual, &format,
                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<pid_t> out;
  if (data != nullptr && actual == XA_CARDINAL && format == 32 && count == 1) {
    // 32-bit properties come as longs.
    out = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return out;
}

}  // namespace

std::optional<std::uint64_t> pick_game_window(const std::vector<TopLevelWindow>& windows,
                                              pid_t pid) {
  for (const TopLevelWindow& window : windows) {
    if (window.pid && *window.pid == pid && !window.title.empty()) return window.id;
  }
  for (const TopLevelWindow& window : windows) {
    if (window.title.find(kGameWindowTitle) != std::string::npos) return window.id;
  }
  return std::nullopt;
}

std::vector<TopLevelWindow> list_top_level_windows(const std::string& display_name) {
  std::vector<TopLevelWindow> out;
  std::unique_ptr<Display, DisplayCloser> display(
      XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str()));
  if (!display) return out;
  // Windows that vanish while they are read give errors, which are ignored.
  detail::install_x11_error_handler();
  Display* d = display.get();
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(d, children[i], &attributes) == 0) continue;
      if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
      if (attributes.width < 1 || attributes.height < 1) continue;
      // A window manager reparents clients into frames: the client is then
      // the frame's child that carries the pid or a name.
      Window client = children[i];
      if (!pid_property(d, client, net_wm_pid) &&
          !text_property(d, client, XA_WM_NAME, XA_STRING)) {
        Window r = 0, p = 0;
        Window* inner = nullptr;
        unsigned int inner_count = 0;
        if (XQueryTree(d, client, &r, &p, &inner, &inner_count) != 0) {
          for (unsigned int j = 0; j < inner_count; ++j) {
            if (pid_property(d, inner[j], net_wm_pid)) {
              client = inner[j];
              break;
            }
          }
          if (inner != nullptr) XFree(inner);
        }
      }
      TopLevelWindow window;
      window.id = client;
      window.pid = pid_property(d, client, net_wm_pid);
      if (auto name = text_property(d, client, net_wm_name, utf8)) {
        window.title = *name;
      } else if (auto legacy = text_property(d, client, XA_WM_NAME, XA_STRING)) {
        window.title = *legacy;
      }
      out.push_back(std::move(window));
    }
    if (children != nullptr) XFree(children);
  }
  XSync(d, False);
  return out;
}

std::optional<std::uint64_t> find_game_window(const std::string& display,
                                              std::optional<pid_t> game_pid) {
  if (!game_pid) return std::nullopt;
  return pick_game_window(list_top_level_windows(display), *game_pid);
}

std::optional<std::uint64_t> wait_for_window_of(const std::string& display, pid_t pid,
                                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const TopLevelWindow& window : list_top_level_windows(display)) {
      if (window.pid && *window.pid == pid) return window.id;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool iconify_window(const std::string& display_name, std::uint64_t id) {
  std::unique_ptr<Display, DisplayCloser> display(
      XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str()));
  if (!display) return false;
  detail::install_x11_error_handler();
  Display* d = display.get();
  const bool sent = XIconifyWindow(d, static_cast<Window>(id), DefaultScreen(d)) != 0;
  XSync(d, False);
  return sent;
}

}  // namespace dl::platform::capture
