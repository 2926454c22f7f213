#include "recorder/threads/realtime_threads.hpp"

#include <mutex>

#include "log/log.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kTarget = "dusklanterns::recorder::mmcss";

struct Broker {
  std::mutex mutex;
  PriorityBroker raise;      // guarded by mutex; empty: the real service
  PriorityRestorer restore;  // guarded by mutex
};

Broker& broker() {
  static Broker b;
  return b;
}

}  // namespace

const char* mmcss_task_name(MmcssTask task) {
  switch (task) {
    case MmcssTask::Capture:
      return "Capture";
    case MmcssTask::Playback:
      return "Playback";
    case MmcssTask::ProAudio:
      return "Pro Audio";
  }
  return "Playback";
}

MmcssRegistration register_mmcss_thread(MmcssTask task) {
  auto priority = task == MmcssTask::ProAudio ? platform::audio::ThreadPriority::RealTime
                                              : platform::audio::ThreadPriority::High;
  PriorityBroker raise;
  {
    std::lock_guard lock(broker().mutex);
    raise = broker().raise;
  }
  auto granted = raise ? raise(priority) : platform::audio::raise_thread_priority(priority);
  MmcssRegistration registration;
  if (granted) {
    registration.registered = true;
    registration.grant = *granted;
    DL_DEBUG(kTarget, "MMCSS: thread registered as \"{}\"", mmcss_task_name(task));
  } else {
    DL_WARN(kTarget, "MMCSS \"{}\" unavailable ({}) — running at normal priority",
            mmcss_task_name(task), granted.error());
  }
  return registration;
}

void revert_mmcss_thread(const MmcssRegistration& registration) {
  if (!registration.registered) return;
  PriorityRestorer restore;
  {
    std::lock_guard lock(broker().mutex);
    restore = broker().restore;
  }
  if (restore) {
    restore(registration.grant);
  } else {
    platform::audio::restore_thread_priority(registration.grant);
  }
}

void set_priority_broker_for_tests(PriorityBroker raise, PriorityRestorer restore) {
  std::lock_guard lock(broker().mutex);
  broker().raise = std::move(raise);
  broker().restore = std::move(restore);
}

}  // namespace dl::recorder
