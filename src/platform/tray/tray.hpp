// The tray icon as a StatusNotifierItem with its menu as
// com.canonical.dbusmenu, on the session bus. The item registers with the
// StatusNotifierWatcher whenever one appears on the bus (and again when it
// is replaced), so a desktop without a tray host at start still gets the
// icon later; a desktop without any watcher (GNOME as shipped) shows no
// icon at all. Handlers run on the tray's own bus thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace dl::platform {

struct TrayMenuItem {
  std::string id;     // handed to on_menu
  std::string label;
};

struct TrayOptions {
  std::string bus_address;  // empty: the session bus
  std::string id = "dusklanterns";
  std::string title = "DuskLanterns";
  std::string icon_name = "dusklanterns";
  std::vector<TrayMenuItem> items;
};

struct TrayHandlers {
  // The host's activation requests: "Activate" is a left click,
  // "SecondaryActivate" a middle click, "ContextMenu" a right click;
  // each is handed over as a released button.
  enum class Button { Left, Middle, Right };
  std::function<void(Button)> on_click;
  // A menu item was clicked.
  std::function<void(const std::string& id)> on_menu;
  // Whether the icon shows changed: true once a watcher took the item's
  // registration, false when no watcher is there (first known at start) or
  // the one that took it went away.
  std::function<void(bool shown)> on_shown;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The bus name the item is published under.
  virtual std::string service_name() const = 0;
  // Whether a watcher has taken the item now. Any thread.
  virtual bool shown() const = 0;
  // Waits until the first answer of the bus is in (a watcher took the item,
  // refused it, or there is none), at most `limit`; false when it is not.
  virtual bool wait_known(std::chrono::milliseconds limit) const = 0;
};

// Connects, publishes the item and its menu and watches for the watcher.
// Err when the bus cannot be reached.
Result<std::unique_ptr<Tray>, std::string> start_tray(TrayOptions options, TrayHandlers handlers);

}  // namespace dl::platform
