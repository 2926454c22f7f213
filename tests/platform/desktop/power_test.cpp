#include "platform/power/power.hpp"

#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "bus_helpers.hpp"
#include "support/private_bus.hpp"

namespace dl::platform {
namespace {

using testing::Journal;

constexpr const char* kLogindXml = R"(<node>
 <interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit">
   <arg name="what" type="s" direction="in"/><arg name="who" type="s" direction="in"/>
   <arg name="why" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
   <arg name="fd" type="h" direction="out"/>
  </method>
  <signal name="PrepareForSleep"><arg name="start" type="b"/></signal>
  <signal name="PrepareForShutdown"><arg name="start" type="b"/></signal>
 </interface>
</node>)";

// logind as the system bus shows it: Inhibit hands out the write end of a
// pipe, whose read end tells the test when the inhibitor is released.
class ScriptedLogind {
 public:
  explicit ScriptedLogind(const std::string& address) {
    thread_ = std::move(*dbus::BusThread::start("logind"));
    connection_ = *dbus::connect(*thread_, address);
    thread_->run([this] {
      info_ = g_dbus_node_info_new_for_xml(kLogindXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&ScriptedLogind::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/org/freedesktop/login1",
                                        info_->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    });
  }
  ~ScriptedLogind() {
    thread_->run([this] {
      g_object_unref(connection_);
      g_dbus_node_info_unref(info_);
    });
    for (int fd : read_ends_) ::close(fd);
  }

  void emit(const char* signal, bool start) {
    thread_->run([&] {
      g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", signal,
                                    g_variant_new("(b)", start), nullptr);
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    });
  }

  // Whether the n-th inhibitor handed out (0-based) is still held.
  bool held(std::size_t n) {
    std::lock_guard lock(mutex_);
    if (n >= read_ends_.size()) return false;
    pollfd probe{read_ends_[n], POLLIN, 0};
    return ::poll(&probe, 1, 0) == 0;
  }
  bool wait_released(std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (n < read_ends_.size()) {
          pollfd probe{read_ends_[n], POLLIN, 0};
          if (::poll(&probe, 1, 10) > 0) return true;
          continue;
        }
      }
      ::usleep(10000);
    }
    return false;
  }

  Journal requests;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ScriptedLogind*>(data);
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe(fds) != 0) return;
    {
      std::lock_guard lock(self->mutex_);
      self->read_ends_.push_back(fds[0]);
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes fds[1]
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                            list);
    g_object_unref(list);
    self->requests.add(std::string(what) + "|" + who + "|" + why + "|" + mode);
  }

  std::unique_ptr<dbus::BusThread> thread_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::mutex mutex_;
  std::vector<int> read_ends_;
};

TEST(PowerWatch, HoldsTheInhibitorUntilTheHandlerIsDoneAndTakesItAgainOnWake) {
  dl::testing::PrivateBus system_bus;
  if (system_bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  ScriptedLogind logind(system_bus.address());
  Journal calls;
  std::atomic<bool> held_during_handler{false};
  PowerHandlers handlers;
  handlers.before_sleep = [&] {
    held_during_handler = logind.held(0);
    calls.add("sleep");
  };
  handlers.after_wake = [&] { calls.add("wake"); };
  handlers.before_shutdown = [&] { calls.add("shutdown"); };
  auto watch = watch_power({.bus_address = system_bus.address()}, std::move(handlers));
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_TRUE(logind.requests.wait_count(1));
  EXPECT_EQ(logind.requests.snapshot()[0],
            "sleep:shutdown|DuskLanterns|DuskLanterns schließt die laufende Aufnahme ab.|delay");
  EXPECT_TRUE((*watch)->inhibiting());

  logind.emit("PrepareForSleep", true);
  ASSERT_TRUE(logind.wait_released(0));
  EXPECT_TRUE(held_during_handler.load());
  EXPECT_EQ(calls.snapshot(), std::vector<std::string>{"sleep"});

  logind.emit("PrepareForSleep", false);
  ASSERT_TRUE(logind.requests.wait_count(2));
  ASSERT_TRUE(calls.wait_count(2));
  EXPECT_TRUE(logind.held(1));

  logind.emit("PrepareForShutdown", true);
  ASSERT_TRUE(logind.wait_released(1));
  EXPECT_EQ(calls.snapshot(), (std::vector<std::string>{"sleep", "wake", "shutdown"}));
}

TEST(PowerWatch, FollowsTheNoticesWhenLogindRefusesTheInhibitor) {
  dl::testing::PrivateBus system_bus;
  if (system_bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  // Nobody owns login1 on this bus: Inhibit fails; the signal still comes
  // from a connection that takes the name afterwards.
  Journal calls;
  PowerHandlers handlers;
  handlers.before_sleep = [&] { calls.add("sleep"); };
  auto watch = watch_power({.bus_address = system_bus.address()}, std::move(handlers));
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_FALSE((*watch)->inhibiting());
  ScriptedLogind logind(system_bus.address());
  logind.emit("PrepareForSleep", true);
  ASSERT_TRUE(calls.wait_count(1));
}

}  // namespace
}  // namespace dl::platform
