/*
 * Raises the calling thread's scheduling priority by asking RealtimeKit over D-Bus, and puts it
 * back with direct system calls. Raising first reads the limit the service publishes, fits the
 * wanted level into it, and then sends the request with the kernel's thread id. Restoring needs no
 * bus, but must run on the same thread that was raised.
 */
#include "platform/audio/priority.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace dl::platform::audio {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// Applies to each bus call separately, in milliseconds.
constexpr int kTimeoutMs = 2000;
constexpr int kWantedRealTime = 10;
constexpr int kWantedNice = -10;

// Takes ownership of `error` and frees it after copying its text; null gives a fixed text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// A property of the service as a 64-bit number; none when unreadable.
std::optional<std::int64_t> read_property(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, kPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kService, name), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::optional<std::int64_t> value;
  // The variant's type is checked before reading, since the getters accept only their own type.
  // Any other type leaves the value empty.
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_INT32)) {
    value = g_variant_get_int32(boxed);
  } else if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_INT64)) {
    value = g_variant_get_int64(boxed);
  }
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return value;
}

}  // namespace

// The grant carries the level that was requested, and is returned only when the service has
// answered without an error.
Result<PriorityGrant, std::string> raise_thread_priority(ThreadPriority priority) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) return Err("system bus: " + take_error(error));
  // The service expects the kernel's thread id, which differs from the pthread_t handle.
  auto tid = static_cast<guint64>(::syscall(SYS_gettid));
  PriorityGrant grant;
  grant.priority = priority;
  GVariant* reply = nullptr;
  if (priority == ThreadPriority::RealTime) {
    int level = kWantedRealTime;
    // A published maximum of 5 gives 5, while 99 gives the wanted 10. An unreadable property
    // leaves 10.
    if (auto most = read_property(bus, "MaxRealtimePriority")) {
      level = static_cast<int>(std::clamp<std::int64_t>(*most, 1, kWantedRealTime));
    }
    // The service grants a real-time class only to processes that bound the
    // CPU time a real-time thread may take without sleeping.
    if (auto limit = read_property(bus, "RTTimeUSecMax"); limit && *limit > 0) {
      rlimit current{};
      // The limit is only ever lowered. It covers the whole process, and restore_thread_priority()
      // does not lift it.
      if (::getrlimit(RLIMIT_RTTIME, &current) == 0 &&
          (current.rlim_max == RLIM_INFINITY || current.rlim_max > static_cast<rlim_t>(*limit))) {
        rlimit bounded{static_cast<rlim_t>(*limit), static_cast<rlim_t>(*limit)};
        ::setrlimit(RLIMIT_RTTIME, &bounded);
      }
    }
    grant.value = level;
    reply =
        g_dbus_connection_call_sync(bus, kService, kPath, kService, "MakeThreadRealtime",
                                    g_variant_new("(tu)", tid, static_cast<guint32>(level)),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  } else {
    int level = kWantedNice;
    // Nice levels run the other way: a minimum of -5 gives -5, and -15 gives the wanted -10.
    if (auto least = read_property(bus, "MinNiceLevel")) {
      level = static_cast<int>(std::clamp<std::int64_t>(*least, kWantedNice, 0));
    }
    grant.value = level;
    reply =
        g_dbus_connection_call_sync(bus, kService, kPath, kService, "MakeThreadHighPriority",
                                    g_variant_new("(ti)", tid, static_cast<gint32>(level)), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  }
  g_object_unref(bus);
  if (reply == nullptr) return Err(take_error(error));
  g_variant_unref(reply);
  return grant;
}

void restore_thread_priority(const PriorityGrant& grant) {
  if (grant.priority == ThreadPriority::RealTime) {
    sched_param normal{};
    // SCHED_OTHER accepts no static priority but 0.
    normal.sched_priority = 0;
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
  } else {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 0);
  }
}

}  // namespace dl::platform::audio
