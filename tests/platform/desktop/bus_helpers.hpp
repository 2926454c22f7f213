// Small GDBus helpers for the tests' scripted peers.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dbus/bus.hpp"

namespace dl::platform::testing {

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
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready(entries); });
  }
  bool wait_count(std::size_t n) {
    return wait_until([n](const std::vector<std::string>& e) { return e.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

}  // namespace dl::platform::testing
