// The project's headers come first: Xlib's macros (Bool, None, ...) would
// break them.
#include "platform/display/display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>

namespace dl::platform::display {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ResourcesFree {
  void operator()(XRRScreenResources* resources) const { XRRFreeScreenResources(resources); }
};

std::unique_ptr<Display, DisplayCloser> open(const std::string& name) {
  return std::unique_ptr<Display, DisplayCloser>(
      XOpenDisplay(name.empty() ? nullptr : name.c_str()));
}

bool has_randr(Display* display) {
  int event_base = 0;
  int error_base = 0;
  return XRRQueryExtension(display, &event_base, &error_base) == True;
}

struct Output {
  std::string name;
  int x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
};

std::vector<Output> connected_outputs(Display* display) {
  std::vector<Output> out;
  if (!has_randr(display)) return out;
  const Window root = DefaultRootWindow(display);
  std::unique_ptr<XRRScreenResources, ResourcesFree> resources(
      XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return out;
  const RROutput primary = XRRGetOutputPrimary(display, root);
  for (int i = 0; i < resources->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(display, resources.get(), resources->outputs[i]);
    if (info == nullptr) continue;
    if (info->connection == RR_Connected && info->crtc != 0) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources.get(), info->crtc)) {
        out.push_back(Output{std::string(info->name, static_cast<std::size_t>(info->nameLen)),
                             crtc->x, crtc->y, crtc->width, crtc->height,
                             resources->outputs[i] == primary});
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(info);
  }
  return out;
}

}  // namespace

std::vector<DisplayResolution> collect_display_resolutions(const std::string& name) {
  auto display = open(name);
  if (!display) return {};
  std::vector<DisplayResolution> sizes;
  for (const Output& output : connected_outputs(display.get())) {
    sizes.push_back(DisplayResolution{output.width, output.height});
  }
  return distinct_by_area(sizes);
}

std::optional<std::string> find_game_monitor_name(const std::string& name,
                                                  std::optional<std::uint64_t> window) {
  auto display = open(name);
  if (!display) return std::nullopt;
  const std::vector<Output> outputs = connected_outputs(display.get());
  if (outputs.empty()) return std::nullopt;
  if (window) {
    XWindowAttributes attributes{};
    Window child = 0;
    int x = 0;
    int y = 0;
    const Window id = static_cast<Window>(*window);
    if (XGetWindowAttributes(display.get(), id, &attributes) != 0 &&
        XTranslateCoordinates(display.get(), id, DefaultRootWindow(display.get()),
                              attributes.width / 2, attributes.height / 2, &x, &y, &child)) {
      for (const Output& output : outputs) {
        if (x >= output.x && y >= output.y && x < output.x + static_cast<int>(output.width) &&
            y < output.y + static_cast<int>(output.height)) {
          return output.name;
        }
      }
    }
  }
  for (const Output& output : outputs) {
    if (output.primary) return output.name;
  }
  return outputs.front().name;
}

}  // namespace dl::platform::display
