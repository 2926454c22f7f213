// Scripted D-Bus peers for tests, each on a connection and thread of its
// own: the desktop's StatusNotifierWatcher and logind as the system bus shows
// it. Plus blocking call helpers and a journal to wait on.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus/bus.hpp"

namespace dl::testing {


// A connection for plain blocking calls from the test thread.
inline GDBusConnection* client_connection(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Calls a method and returns the reply (null on error, with the message).
inline GVariant* call(GDBusConnection* connection, const std::string& dest, const char* path,
                      const char* iface, const char* method, GVariant* args,
                      std::string* error_text = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, dest.c_str(), path, iface, method,
                                                args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                                nullptr, &error);
  if (!reply && error_text) *error_text = error ? error->message : "?";
  if (error) g_error_free(error);
  return reply;
}

// Notes of what happened, waited for from the test thread.
struct Journal {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> entries;
  void add(std::string entry) {
    {
      std::lock_guard lock(mutex);
      entries.push_back(std::move(entry));
    }
    cv.notify_all();
  }
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& ready) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready(entries); });
  }
  bool wait_count(std::size_t n) {
    return wait_until([n](const std::vector<std::string>& e) { return e.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return entries;
  }
};


// Registers as org.kde.StatusNotifierWatcher and notes every item that
// registers with it.
class TestWatcher {
 public:
  explicit TestWatcher(const std::string& address);
  ~TestWatcher();
  Journal registered;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  std::unique_ptr<platform::dbus::BusThread> thread_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
};

// logind: owns org.freedesktop.login1; Inhibit hands out the write end of a
// pipe, whose read end tells the test when the inhibitor is released.
class ScriptedLogind {
 public:
  explicit ScriptedLogind(const std::string& address);
  ~ScriptedLogind();
  // Emits a Manager signal with one boolean.
  void emit(const char* signal, bool start);
  // Whether the n-th inhibitor handed out (0-based) is still held.
  bool held(std::size_t n);
  // Waits (up to 60 s) until the n-th inhibitor is released.
  bool wait_released(std::size_t n);
  // "what|who|why|mode" of every Inhibit call.
  Journal requests;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  std::unique_ptr<platform::dbus::BusThread> thread_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::mutex mutex_;
  std::vector<int> read_ends_;
};

// The desktop portal's file chooser: owns org.freedesktop.portal.Desktop and
// answers OpenFile and SaveFile on /org/freedesktop/portal/desktop with the
// scripted Response on the request object the caller's handle_token names.
struct PortalAnswer {
  std::uint32_t response = 0;  // 0 chosen, 1 cancelled, 2 ended otherwise
  std::string uri;             // the one entry of "uris" when chosen
};

class ScriptedPortal {
 public:
  using Answer = PortalAnswer;
  explicit ScriptedPortal(const std::string& address, Answer answer = {});
  ~ScriptedPortal();
  void answer(Answer answer);
  // Another client of the bus answers each later request first, with
  // `answer`, on the same request object.
  void forge(Answer answer);
  // "METHOD|title|directory=0/1|current_name|filter name:pattern,…" per call.
  Journal requests;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  std::unique_ptr<platform::dbus::BusThread> thread_;
  GDBusConnection* connection_ = nullptr;
  GDBusConnection* forger_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::mutex mutex_;
  Answer answer_;
  std::optional<Answer> forged_;
};

}  // namespace dl::testing
