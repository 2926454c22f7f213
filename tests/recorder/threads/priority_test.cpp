// Scheduling registrations of the real-time threads.
#include <gtest/gtest.h>

#include <thread>

#include "recorder/threads/realtime_threads.hpp"
#include "support/log_capture.hpp"

namespace dl::recorder {
namespace {

namespace pa = platform::audio;

class Broker : public ::testing::Test {
 protected:
  void TearDown() override { set_priority_broker_for_tests({}, {}); }
};

TEST_F(Broker, ARefusalWarnsOnceAndIsNeverReverted) {
  testing::LogCapture logs;
  int reverts = 0;
  set_priority_broker_for_tests(
      [](pa::ThreadPriority) -> Result<pa::PriorityGrant, std::string> {
        return Err(std::string("RealtimeKit not available"));
      },
      [&reverts](const pa::PriorityGrant&) { ++reverts; });
  MmcssRegistration registration = register_mmcss_thread(MmcssTask::ProAudio);
  EXPECT_FALSE(registration.registered);
  revert_mmcss_thread(registration);
  EXPECT_EQ(reverts, 0);
  EXPECT_EQ(logs.messages_of("dusklanterns::recorder::mmcss"),
            std::vector<std::string>{
                "MMCSS \"Pro Audio\" unavailable (RealtimeKit not available) — running at normal "
                "priority"});
}

TEST_F(Broker, AGrantIsRevertedAndTasksAskForTheirClass) {
  std::vector<pa::ThreadPriority> asked;
  int reverts = 0;
  set_priority_broker_for_tests(
      [&asked](pa::ThreadPriority p) -> Result<pa::PriorityGrant, std::string> {
        asked.push_back(p);
        return pa::PriorityGrant{p, 5};
      },
      [&reverts](const pa::PriorityGrant&) { ++reverts; });
  for (MmcssTask task : {MmcssTask::ProAudio, MmcssTask::Playback, MmcssTask::Capture}) {
    MmcssRegistration registration = register_mmcss_thread(task);
    EXPECT_TRUE(registration.registered);
    revert_mmcss_thread(registration);
  }
  EXPECT_EQ(asked,
            (std::vector<pa::ThreadPriority>{pa::ThreadPriority::RealTime, pa::ThreadPriority::High,
                                             pa::ThreadPriority::High}));
  EXPECT_EQ(reverts, 3);
}

// Without a RealtimeKit on the system bus the real service refuses and the
// thread runs on.
TEST_F(Broker, WithoutTheServiceTheRealCallFailsWithAText) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/dl-no-bus", 1);
  std::string error;
  std::thread([&error] {
    auto granted = pa::raise_thread_priority(pa::ThreadPriority::RealTime);
    if (!granted) error = granted.error();
  }).join();
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace dl::recorder
