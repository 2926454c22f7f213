// The recording control commands and the manual recording they drive.
#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "base/random.hpp"
#include "cloud/server_time.hpp"
#include "commands/call.hpp"
#include "commands/recording.hpp"
#include "config/config_store.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "library/folder.hpp"
#include "library/storage.hpp"
#include "library/thumbnail.hpp"
#include "log/log.hpp"
#include "orchestrator/activity.hpp"
#include "orchestrator/process_probe.hpp"
#include "recorder/session/recorder_backend.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/sleep.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::commands";
constexpr std::uint64_t kMinFreeBytes = 1'000'000'000;
constexpr std::int64_t kMaxManualMs = 10'800'000;
constexpr const char* kManualTitle = "Manuelle Aufnahme";

std::int64_t wall_ms(const runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock.wall_now().time_since_epoch())
      .count();
}

std::int64_t steady_ms(const runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
      .count();
}

// The end stamp of `r`: its start plus the time it ran on the monotonic
// clock, so that a wall clock set by hand meanwhile neither stretches nor
// shortens it.
std::int64_t ended_at_of(const orchestrator::ManualRecording& r, const runtime::Clock& clock) {
  if (r.started_steady_ms) {
    return r.started_at + std::max<std::int64_t>(0, steady_ms(clock) - *r.started_steady_ms);
  }
  return wall_ms(clock) + r.clock_offset_ms;
}

runtime::Clock& clock_of(const RecordingEnv& env) {
  return env.clock != nullptr ? *env.clock : runtime::system_clock();
}

platform::storage::Volumes& volumes_of(const RecordingEnv& env) {
  return env.volumes != nullptr ? *env.volumes : platform::storage::system_volumes();
}

// Free space known and below 10^9 bytes.
bool disk_low(const fs::path& folder, const RecordingEnv& env) {
  auto space = library::disk_free_space(folder, volumes_of(env));
  return space && space->first < kMinFreeBytes;
}

std::optional<std::string> manual_id(const state::AppState& state) {
  auto slot = state.manual_recording->lock();
  if (!slot || !**slot) return std::nullopt;
  return (**slot)->id;
}

}  // namespace

std::uint32_t abandon_countdown_secs(std::int64_t deadline_ms, std::int64_t now_ms) {
  const std::int64_t remaining = std::max<std::int64_t>(0, deadline_ms - now_ms);
  const std::int64_t secs = (remaining + 999) / 1000;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(secs, std::numeric_limits<std::uint32_t>::max()));
}

runtime::Task<void> set_recording_file_path(std::string id,
                                            std::shared_ptr<recorder::RecorderBackend> recorder,
                                            std::shared_ptr<state::AppState> state,
                                            runtime::Clock& clock) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (auto path = recorder->status_text()) {
      auto guard = state->db->lock();
      if (!guard) {
        DL_WARN(kTarget, "recording {}: library lock poisoned", id);
        co_return;
      }
      auto stored = library::run_statement(
          **guard, "UPDATE recordings SET file_path = ?1 WHERE id = ?2 AND file_path IS NULL",
          {*path, id});
      if (!stored) {
        DL_WARN(kTarget, "recording {}: cannot store file path: {}", id, stored.error().message);
      }
      co_return;
    }
    co_await runtime::sleep_for(clock, std::chrono::milliseconds(250));
  }
  DL_WARN(kTarget, "recording {}: the backend never reported a file path", id);
}

runtime::Task<Result<void, CommandError>> start_manual_recording(
    std::shared_ptr<state::AppState> state, std::shared_ptr<AppHandle> app, RecordingEnv env) {
  // 1. The check and the store below are one step: two starts that overlap
  // cannot both pass it.
  runtime::Clock& clock = clock_of(env);
  orchestrator::NewRecording row;
  {
    auto slot = state->manual_recording->lock();
    if (!slot) co_return Err(CommandError::backend("manual recording lock"));
    if (**slot) co_return Err(CommandError::backend("already recording"));
    // 2. and 3.
    const fs::path config_path = state->app_data_dir / "config.toml";
    const config::AppConfig settings = config::read_config(config_path);
    if (disk_low(settings.recordings_dir, env)) {
      if (app) (void)app->emit("disk-full", "0");
      co_return Err(CommandError::backend("disk full"));
    }
    // 4.
    row.id = new_uuid_v4();
    row.content_type = orchestrator::ContentType::Manual;
    row.title = kManualTitle;
    row.clock_offset_ms = cloud::server_clock_offset();
    row.started_at = wall_ms(clock) + row.clock_offset_ms;
    row.started_steady_ms = steady_ms(clock);
    // 6. Held from here, so that a second start is refused.
    **slot = orchestrator::ManualRecording(row);
  }
  const config::AppConfig settings = config::read_config(state->app_data_dir / "config.toml");
  // 5.
  if (auto guard = state->db->lock()) {
    library::ActiveRecording insert;
    insert.id = row.id;
    insert.content_type = "manual";
    insert.title = row.title;
    insert.started_at = row.started_at;
    if (auto inserted = library::insert_recording(**guard, insert); !inserted) {
      DL_WARN(kTarget, "manual recording DB insert failed: {}", inserted.error().message);
    }
  }
  // 7. to 9.
  const std::string folder = library::recording_folder("manual", wall_ms(clock));
  auto started = co_await state->recorder->start_recording(folder, settings.recorder.lead_in_secs);
  // 10.
  if (!started) {
    if (auto slot = state->manual_recording->lock()) **slot = std::nullopt;
    co_return Err(CommandError::backend(started.error().message));
  }
  // 11.
  if (runtime::Runtime* rt = runtime::Runtime::current()) {
    rt->spawn(set_recording_file_path(row.id, state->recorder, state, clock));
    rt->spawn(watch_disk_space(app, state, settings.recordings_dir, row.id, env));
  }
  co_return Ok();
}

runtime::Task<Result<std::string, CommandError>> stop_manual_recording(
    std::shared_ptr<state::AppState> state, runtime::Clock& clock) {
  // 1. and 2.
  auto stopped = co_await state->recorder->stop_recording();
  std::optional<orchestrator::ManualRecording> taken;
  if (auto slot = state->manual_recording->lock()) taken = std::exchange(**slot, std::nullopt);

  // 3. The stop failed: the manual row ends as aborted.
  if (!stopped) {
    if (taken) {
      if (auto guard = state->db->lock()) {
        const std::int64_t ended_at = ended_at_of(*taken, clock);
        if (library::run_statement(**guard,
                                   "UPDATE recordings SET ended_at = ?1, aborted = 1 WHERE id = ?2",
                                   {ended_at, taken->id})) {
          (*guard)->bump_revision();
        }
      }
    }
    co_return Err(CommandError::backend(stopped.error().message));
  }
  // 4. A pull's recording: its row gets the video's path if the start never
  // learnt it, so that the next start's recovery finds the video.
  if (!taken) {
    std::optional<std::string> active_id;
    if (state->active_recording) {
      auto slot = co_await state->active_recording->lock();
      if (*slot) active_id = (*slot)->id;
    }
    if (active_id && state->db) {
      if (auto guard = state->db->lock()) {
        const auto changed = library::run_statement(
            **guard, "UPDATE recordings SET file_path = ?1 WHERE id = ?2 AND file_path IS NULL",
            {stopped->file_path, *active_id});
        if (changed && *changed > 0) (*guard)->bump_revision();
      }
    }
    co_return stopped->file_path;
  }

  // 5. The manual row is finished.
  const std::int64_t ended_at = ended_at_of(*taken, clock);
  if (auto guard = state->db->lock()) {
    library::FinishArgs finish;
    finish.id = taken->id;
    finish.file_path = stopped->file_path;
    finish.ended_at = ended_at;
    if (auto done = library::finish_recording(**guard, finish); !done) {
      DL_WARN(kTarget, "manual recording DB finish failed: {}", done.error().message);
    }
    (void)library::set_recording_tech(**guard, taken->id, stopped->tech);
  }
  library::spawn_thumbnail_worker(
      stopped->file_path, std::nullopt,
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, (ended_at - taken->started_at) / 1000)));
  if (state->last_finished_recording) {
    if (auto last = state->last_finished_recording->lock()) {
      **last = std::make_pair(taken->id, stopped->file_path);
    }
  }
  if (state->recording_finished_signal) state->recording_finished_signal->store(true);
  co_return stopped->file_path;
}

runtime::Task<void> watch_disk_space(std::shared_ptr<AppHandle> app,
                                     std::shared_ptr<state::AppState> state,
                                     fs::path recordings_dir, std::string id, RecordingEnv env) {
  runtime::Clock& clock = clock_of(env);
  const runtime::SteadyTime started = clock.now();
  for (;;) {
    co_await runtime::sleep_for(clock, std::chrono::seconds(10));
    if (manual_id(*state) != id) co_return;
    const bool low = disk_low(recordings_dir, env);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
    const bool too_long = elapsed > kMaxManualMs;
    // A recording that stopped at a failed write is finished with what it wrote.
    const bool refused = state->recorder && state->recorder->write_failure().has_value();
    if (!low && !too_long && !refused) continue;
    DL_WARN(kTarget, "manual recording {}: stopping ({})", id,
            low ? "disk low" : too_long ? "too long" : "a write failed");
    if (low && app) (void)app->emit("disk-full", "0");
    (void)co_await stop_manual_recording(state, clock);
    co_return;
  }
}

// ---- command bodies ----------------------------------------------------------------

runtime::Task<Outcome> start_recording(Call call, const Row&) {
  auto state = recorder_state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto started = co_await start_manual_recording(*state, call.app);
  if (!started) co_return encode(started.error());
  co_return encode_null();
}

runtime::Task<Outcome> stop_recording(Call call, const Row&) {
  auto state = recorder_state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto stopped = co_await stop_manual_recording(*state);
  if (!stopped) co_return encode(stopped.error());
  co_return json_string(*stopped);
}

runtime::Task<Outcome> get_recording_status(Call call, const Row&) {
  auto state = recorder_state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const bool recording = co_await (*state)->recorder->is_recording();
  co_return std::string(recording ? "true" : "false");
}

runtime::Task<Outcome> get_abandon_countdown(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  std::optional<std::int64_t> deadline;
  {
    auto cell = (*state)->abandon_deadline->lock();
    if (!cell) co_return std::string("null");
    deadline = **cell;
  }
  if (!deadline) co_return std::string("null");
  co_return std::to_string(abandon_countdown_secs(*deadline, wall_ms(runtime::system_clock())));
}

runtime::Task<Outcome> is_game_running(Call, const Row&) {
  co_return std::string(orchestrator::query_process_image_path() ? "true" : "false");
}

}  // namespace dl::commands
