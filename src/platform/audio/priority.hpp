// Scheduling priority of media threads, through the RealtimeKit service on
// the system bus (which may grant a real-time class or a raised nice level
// to an unprivileged process). Stands in for the multimedia class scheduler.
//
//   auto grant = raise_thread_priority(ThreadPriority::RealTime);
//   ... the thread's work ...
//   if (grant) restore_thread_priority(*grant);
//
// Both calls act on the calling thread only.
#pragma once

#include <string>

#include "base/result.hpp"

namespace dl::platform::audio {

enum class ThreadPriority {
  High,      // a raised nice level
  RealTime,  // a real-time scheduling class
};

struct PriorityGrant {
  ThreadPriority priority = ThreadPriority::High;
  int value = 0;  // the nice level or the real-time priority granted
};

// Asks for `priority` for the calling thread. Err: the service's or the
// bus's text (no system bus, no RealtimeKit, a refusal); the thread's
// scheduling is then unchanged. Blocks up to about 2 s.
Result<PriorityGrant, std::string> raise_thread_priority(ThreadPriority priority);

// Puts the calling thread back to normal scheduling; failures are ignored.
void restore_thread_priority(const PriorityGrant& grant);

}  // namespace dl::platform::audio
