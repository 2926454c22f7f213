// Scheduling classes of the recorder's real-time threads. A thread registers
// itself for a task when it starts and reverts the registration before it
// ends; a refusal leaves it at normal priority after a warning and never
// stops it. Log target "dusklanterns::recorder::mmcss".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/audio/priority.hpp"

namespace dl::recorder {

enum class MmcssTask {
  Capture,   // "Capture": the frame-capture callback thread
  Playback,  // "Playback": the video encode thread, the sidecar writer
  ProAudio,  // "Pro Audio": audio source threads and the mixer
};

// The task's name as logged: "Capture", "Playback", "Pro Audio".
const char* mmcss_task_name(MmcssTask task);

// A registration: made or not, and what to undo. Owned by the thread that
// made it.
struct MmcssRegistration {
  bool registered = false;
  platform::audio::PriorityGrant grant;
};

// Registers the calling thread for `task`: "Pro Audio" asks for a real-time
// class, the others for a raised priority. Logs DEBUG "MMCSS: thread
// registered as \"<task>\"", or WARN "MMCSS \"<task>\" unavailable (<error>)
// — running at normal priority".
MmcssRegistration register_mmcss_thread(MmcssTask task);
// Undoes a registration that was made; does nothing otherwise.
void revert_mmcss_thread(const MmcssRegistration& registration);

// Tests: replaces the priority service and its undo (empty: the real ones).
using PriorityBroker = std::function<Result<platform::audio::PriorityGrant, std::string>(
    platform::audio::ThreadPriority)>;
using PriorityRestorer = std::function<void(const platform::audio::PriorityGrant&)>;
void set_priority_broker_for_tests(PriorityBroker broker, PriorityRestorer restorer);

}  // namespace dl::recorder
