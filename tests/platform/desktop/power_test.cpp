#include "platform/power/power.hpp"

#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "support/bus_peers.hpp"
#include "support/private_bus.hpp"

namespace dl::platform {
namespace {

using dl::testing::Journal;
using dl::testing::ScriptedLogind;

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
