// Recording by hand: the manual start, its file-path task and disk-space
// watchdog, and the one manual stop that the stop command, the watchdog and
// the shell's exit paths share. Log target "dusklanterns::commands".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "commands/command_error.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::platform::storage {
class Volumes;
}
namespace dl::recorder {
class RecorderBackend;
}
namespace dl::state {
struct AppState;
}

namespace dl::commands {

// Where the recording commands look: the clock of their waits and the volumes
// of the free-space checks (tests give their own).
struct RecordingEnv {
  runtime::Clock* clock = nullptr;                // none: the system clock
  platform::storage::Volumes* volumes = nullptr;  // none: the system's
};

// Starts a manual recording: a "manual" row titled "Manuelle Aufnahme", the
// recorder, then the file-path task and the watchdog. Errors: "already
// recording", "disk full" (after "disk-full" with 0), or the recorder's own.
runtime::Task<Result<void, CommandError>> start_manual_recording(
    std::shared_ptr<state::AppState> state, std::shared_ptr<AppHandle> app, RecordingEnv env = {});

// Stops whatever the recorder records and, when a manual recording ran,
// finishes its row (or marks it aborted when the stop failed). The finished
// video's path, or the recorder's error. The row's end is its start plus
// the time it ran on `clock`'s monotonic time.
runtime::Task<Result<std::string, CommandError>> stop_manual_recording(
    std::shared_ptr<state::AppState> state, runtime::Clock& clock = runtime::system_clock());

// Stores the recording's video path in its row once the recorder reports it:
// asked up to 40 times, 250 ms apart.
runtime::Task<void> set_recording_file_path(std::string id,
                                            std::shared_ptr<recorder::RecorderBackend> recorder,
                                            std::shared_ptr<state::AppState> state,
                                            runtime::Clock& clock);

// Every 10 s: stops the manual recording `id` when the recordings volume has
// less than 10^9 bytes free ("disk low", after "disk-full" with 0) or it has
// run longer than three hours ("too long"); ends once the slot holds another
// recording or none.
runtime::Task<void> watch_disk_space(std::shared_ptr<AppHandle> app,
                                     std::shared_ptr<state::AppState> state,
                                     std::filesystem::path recordings_dir, std::string id,
                                     RecordingEnv env);

// Whole seconds until `deadline_ms` from `now_ms`, rounded up, 0 when past.
std::uint32_t abandon_countdown_secs(std::int64_t deadline_ms, std::int64_t now_ms);

}  // namespace dl::commands
