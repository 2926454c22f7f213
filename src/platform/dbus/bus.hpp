// The process's D-Bus connections (tray, power notices) live on threads of
// their own, each running a GLib main loop on its own main context, so that
// their callbacks never touch the shell's event loop. GDBus from gio.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;

namespace dl::platform::dbus {

class BusThread {
 public:
  // Starts the thread and its loop. Err when the thread cannot start.
  static Result<std::unique_ptr<BusThread>, std::string> start(std::string name);
  // Quits the loop and joins the thread.
  ~BusThread();
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  // Runs `work` on the bus thread, with its context as the thread default,
  // and waits for it. Calls from the bus thread itself run at once.
  void run(const std::function<void()>& work);
  GMainContext* context() const;

 private:
  BusThread();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// $DBUS_SESSION_BUS_ADDRESS; empty when unset.
std::string session_bus_address();
// $DBUS_SYSTEM_BUS_ADDRESS, else the standard system socket.
std::string system_bus_address();

// A message-bus connection to `address`, made on `thread` (its signals and
// method calls are served there). The caller owns the reference
// (g_object_unref). Err with GLib's message.
Result<GDBusConnection*, std::string> connect(BusThread& thread, const std::string& address);

}  // namespace dl::platform::dbus
