// Replaying a combat log through the real tailer reader, classifier and
// orchestrator, on a clock that follows the log's own times, with the fake
// recorder backend. Writes the real library rows and slices into a data
// folder; for developers and end-to-end tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "runtime/clock.hpp"

namespace dl::orchestrator {

// A clock that moves only forward, when told to, and that jumps to the
// deadline of every sleep scheduled beyond its time: a wait takes no real
// time and later events simply arrive late, as they would queue during it.
// Thread-safe.
class ReplayClock final : public runtime::Clock {
 public:
  explicit ReplayClock(runtime::WallTime start);

  runtime::SteadyTime now() const override;
  runtime::WallTime wall_now() const override;
  // Moves the time to `deadline` when it is later, then runs `on_due` on the
  // calling thread before returning.
  runtime::TimerId schedule(runtime::SteadyTime deadline, std::function<void()> on_due) override;
  // Timers never wait, so there is nothing to withdraw: always false.
  bool cancel(runtime::TimerId id) override;

  // Moves the wall time to `time`; earlier times leave the clock as it is.
  void advance_to(runtime::WallTime time);
  // Sets the wall time off by `by` (either way) while the monotonic time
  // stays: a clock set by hand.
  void step_wall(runtime::Duration by);

 private:
  mutable std::mutex mutex_;
  runtime::Duration elapsed_{0};      // guarded by mutex_
  runtime::Duration wall_offset_{0};  // guarded by mutex_
  const runtime::SteadyTime steady_start_;
  const runtime::WallTime wall_start_;
  runtime::TimerId next_id_ = 1;  // guarded by mutex_
};

struct ReplayOptions {
  std::filesystem::path log_path;
  // Holds "library.db", the optional "config.toml" and "encounter_db.json";
  // videos and slices go to its "recordings" folder.
  std::filesystem::path data_dir;
};

// Replays the whole log, then lets it fall silent until the tailer reports the
// silence (or, when the tailer stops following the file, reports the game as
// closed). `report` receives one line per action: start, refuse, stop,
// discard, finalise. Err: why the replay could not run (log missing or too
// large for the tailer to read from its start, library not opened).
Result<void, std::string> replay_combat_log(const ReplayOptions& options,
                                            const std::function<void(const std::string&)>& report);

}  // namespace dl::orchestrator
