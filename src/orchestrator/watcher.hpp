// Three background tasks of the whole application life: the game-exit watcher and
// the clock, which feed the orchestrator's channel beside the tailer, and the
// heartbeat, which tells the service every 45 s that this installation runs.
// Every wait is on the given clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "combatlog/event.hpp"
#include "orchestrator/activity.hpp"
#include "orchestrator/process_probe.hpp"
#include "orchestrator/service_port.hpp"
#include "runtime/cells.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::orchestrator {

using RecordingSlot = runtime::AsyncLocked<std::optional<ActiveRecording>>;
using EventSender = runtime::mpsc::Sender<combatlog::LogEvent>;

// Never returns. Every 5 s: when an automatic (not manual) recording is in `slot`
// and the game is not found by `query` (asked on the blocking pool, without the
// slot's lock), logs "game closed mid-recording — aborting active auto-recording"
// and sends one GameClosed (time 0), once per recording: the report is armed again
// only after a check that found no automatic recording. A closed channel drops it.
runtime::Task<void> watch_game_exit(runtime::Runtime& runtime, runtime::Clock& clock,
                                    RecordingSlot slot, GameProcessQuery query, EventSender events);

// The local time of day of `when` in milliseconds (the process's time zone).
std::uint64_t local_time_of_day_ms(runtime::WallTime when);

// Sends a Tick with the local time of day at once and then every 15 s, waiting
// while the channel is full; ends when the channel is closed.
runtime::Task<void> send_clock_ticks(runtime::Clock& clock, EventSender events);

// Never returns. At once and then every 45 s reads the settings at `config_path`
// (on the blocking pool); when telemetry is enabled and the client id is not empty,
// awaits the heartbeat request. Failures are logged at debug level as
// "heartbeat: {error}", never retried before the next tick.
runtime::Task<void> run_heartbeat(runtime::Runtime& runtime, runtime::Clock& clock,
                                  std::filesystem::path config_path, ServicePort& service);

}  // namespace dl::orchestrator
