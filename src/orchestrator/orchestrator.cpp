#include "orchestrator/orchestrator.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "combatlog/file_reader.hpp"
#include "combatlog/post_process.hpp"
#include "combatlog/slice.hpp"
#include "library/cleanup.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "library/folder.hpp"
#include "library/storage.hpp"
#include "log/log.hpp"
#include "orchestrator/watcher.hpp"
#include "recorder/session/recorder_backend.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace dl::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace combatlog;

constexpr const char* kTarget = "dusklanterns::orchestrator";
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::uint64_t kMinFreeBytes = 1'000'000'000;
constexpr std::int64_t kMaxRecordingMs = 10'800'001;  // longer than 180 minutes
constexpr std::int64_t kMinKeptMs = 10'000;
constexpr std::int64_t kPullWindowMs = 36'000'000;  // 10 hours
// How long the writes of a start wait for a lock another program holds.
constexpr std::chrono::milliseconds kStartBusyWait{250};
constexpr std::uint64_t kLiveWindowMs = 180'000;

struct PendingRosterNotice {
  std::string recording_id;
  std::uint64_t start_time_ms = 0;
};

// One value of a statement parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// Runs one statement with numbered parameters; the rows changed, or the error.
Result<std::int64_t, library::DbError> run_sql(library::LibraryDb& db, const char* text,
                                               const std::vector<SqlValue>& params) {
  sqlite3* conn = db.connection.get();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn, text, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return Err(library::DbError{rc, sqlite3_errmsg(conn)});
  for (std::size_t i = 0; i < params.size() && rc == SQLITE_OK; ++i) {
    const int idx = static_cast<int>(i + 1);
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      rc = sqlite3_bind_text(stmt, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(stmt, idx);
    }
  }
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
  }
  if (rc != SQLITE_DONE) {
    library::DbError error{rc, sqlite3_errmsg(conn)};
    sqlite3_finalize(stmt);
    return Err(std::move(error));
  }
  sqlite3_finalize(stmt);
  return static_cast<std::int64_t>(sqlite3_changes(conn));
}

std::string debug_bool(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

library::ActiveRecording library_row(const NewRecording& r) {
  library::ActiveRecording row;
  row.id = r.id;
  row.content_type = std::string(content_type_name(r.content_type));
  row.title = r.title;
  row.encounter_id = r.encounter_id;
  row.difficulty = r.difficulty;
  row.pull_number = r.pull_number;
  row.started_at = r.started_at;
  row.game_version = r.game_version;
  row.fight_started_at = r.fight_started_at;
  row.keystone_map_id = r.map_id;
  row.keystone_affixes = r.affixes;
  return row;
}

// Puts the slice `from` at `to` (moved where both lie on one volume, else
// copied); false (with the reason logged) when it failed, and then no piece of
// a copy is left at `to`. `from` may be gone after success.
bool copy_slice(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return true;
  const bool was_there = fs::exists(to, ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    DL_WARN(kTarget, "could not copy combat-log slice {} → {}: {}", from.string(), to.string(),
            ec.message());
    std::error_code ignored;
    if (!was_there && fs::is_regular_file(to, ignored)) fs::remove(to, ignored);
    return false;
  }
  return true;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Runs `job` on the runtime's blocking pool when called on a runtime thread,
// else in place. A job that fails (panics) gives `fallback`; the panic has
// been reported on the pool thread.
template <typename F, typename T = std::invoke_result_t<F&>>
boost::asio::awaitable<T> off_worker(F job, T fallback) {
  if (runtime::Runtime* rt = runtime::Runtime::current()) {
    auto done = co_await rt->spawn_blocking(std::move(job));
    if (!done) co_return fallback;
    co_return std::move(*done);
  }
  co_return job();
}

// Stores the video's path once the backend reports it: asked up to 40 times,
// 250 ms apart.
boost::asio::awaitable<void> watch_file_path(std::string id,
                                             std::shared_ptr<recorder::RecorderBackend> recorder,
                                             runtime::Locked<library::LibraryDb> library,
                                             runtime::Clock* clock) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (auto path = recorder->status_text()) {
      if (auto guard = library->lock()) {
        (void)run_sql(**guard,
                      "UPDATE recordings SET file_path = ?1 WHERE id = ?2 AND file_path IS NULL",
                      {*path, id});
      }
      co_return;
    }
    co_await runtime::sleep_for(*clock, std::chrono::milliseconds(250));
  }
  DL_WARN(kTarget, "recording {}: the backend never reported a file path", id);
}

}  // namespace

struct Orchestrator::State {
  explicit State(OrchestratorContext context) : ctx(std::move(context)) {}
  OrchestratorContext ctx;
  TrackedActivity tracker;
  std::string flavour = "retail";
  config::AppConfig settings;
  std::uint64_t seen_revision = 0;
  std::optional<PendingRosterNotice> pending_roster;
  // The monotonic time at which the key's `away_since` (its log time, the
  // second member) was first seen: the abandon countdown runs on it.
  std::optional<std::pair<std::int64_t, std::uint64_t>> away_steady;
  // The row of the running pull while a lock held elsewhere keeps it out.
  std::optional<library::ActiveRecording> pending_row;
  bool pending_row_waited = false;
  // The start's lead-in of pending_row's video and where its slice begins,
  // written with the row.
  std::optional<std::int64_t> pending_lead_in;
  std::optional<combatlog::SliceInProgress> pending_span;

  // Per message, from the settings.
  fs::path recordings_dir;
  library::CleanupPolicy limits;

  std::int64_t now_epoch_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               ctx.clock.wall_now().time_since_epoch())
        .count();
  }
  std::uint64_t local_ms() const { return local_time_of_day_ms(ctx.clock.wall_now()); }
  std::int64_t steady_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               ctx.clock.now().time_since_epoch())
        .count();
  }
  // How long the tracked key's player has been away on the monotonic clock,
  // counted from the message that first showed the away time; nothing when
  // no key is away.
  std::optional<std::int64_t> away_ms() {
    if (!tracker.current || tracker.current->kind != ActivityKind::MythicPlus ||
        !tracker.current->away_since) {
      away_steady.reset();
      return std::nullopt;
    }
    const std::uint64_t since = *tracker.current->away_since;
    if (!away_steady || away_steady->second != since) away_steady.emplace(steady_ms(), since);
    return std::max<std::int64_t>(0, steady_ms() - away_steady->first);
  }
  // How long `r` has run: on the monotonic clock when its start was taken
  // there, else by the wall clock.
  std::int64_t running_ms(const NewRecording& r) const {
    if (r.started_steady_ms) return steady_ms() - *r.started_steady_ms;
    return now_epoch_ms() + r.clock_offset_ms - r.started_at;
  }

  void emit(std::string_view event, std::string payload) {
    if (ctx.app != nullptr) (void)ctx.app->emit(event, std::move(payload));
  }
  void report(const std::string& line) {
    if (ctx.report) ctx.report(line);
  }
  platform::storage::Volumes& volumes() const {
    return ctx.volumes != nullptr ? *ctx.volumes : platform::storage::system_volumes();
  }

  // Runs `step` under the library lock; a poisoned lock skips it.
  template <typename F>
  void with_library(F&& step) {
    auto guard = ctx.library->lock();
    if (!guard) return;
    step(**guard);
  }

  // The title of the manual recording that runs, if any.
  std::optional<std::string> manual_title() const {
    if (!ctx.manual_recording) return std::nullopt;
    auto cell = ctx.manual_recording->lock();
    if (!cell || !**cell) return std::nullopt;
    return (**cell)->title;
  }

  ResolvedActivityRules build_rules() const {
    return build_activity_rules(settings, *ctx.encounter_db, flavour);
  }

  void run_cleanup(library::LibraryDb& db) {
    library::CleanupEnv env{&volumes(), now_epoch_ms(), ctx.app};
    (void)library::cleanup_storage(db, recordings_dir, limits, env);
  }

  std::optional<std::uint64_t> free_bytes() {
    auto space = library::disk_free_space(recordings_dir, volumes());
    if (!space) return std::nullopt;
    return space->first;
  }

  boost::asio::awaitable<void> handle(TimedLogEvent message);
  boost::asio::awaitable<void> start_recording(StartAction action, std::uint64_t time_ms);
  // Writes pending_row, waiting at most `wait` for another program's lock;
  // a row the lock keeps out stays pending.
  void insert_pending_row(std::chrono::milliseconds wait);
  boost::asio::awaitable<void> finish_recording(FinishAction action, std::uint64_t time_ms);
  boost::asio::awaitable<void> finalise(const NewRecording& r, FinishAction& action,
                                        const std::optional<std::string>& file_path,
                                        std::int64_t ended_at,
                                        std::optional<std::int64_t> lead_in_ms,
                                        const std::optional<std::string>& player);
  boost::asio::awaitable<void> deferred_slice(const PullSlice& slice, PendingFlush pending);
  boost::asio::awaitable<PostProcessResult> post_process(fs::path slice_file);
  void store_file_path(const std::string& id, const std::string& path);
  // The tailer's open slice when the line at `time_ms` opened it.
  std::optional<combatlog::SliceInProgress> slice_of_line(std::uint64_t time_ms) const {
    if (ctx.open_slice == nullptr || time_ms == 0) return std::nullopt;
    auto span = ctx.open_slice->get();
    if (!span || span->ts_ms != time_ms) return std::nullopt;
    return span;
  }
  void spawn_analysis(const std::string& id, const std::optional<LogFacts>& facts);
};

Orchestrator::Orchestrator(OrchestratorContext context, ResolvedActivityRules initial_rules)
    : state_(std::make_unique<State>(std::move(context))) {
  state_->tracker.rules = std::move(initial_rules);
  state_->settings = state_->ctx.read_settings();
  state_->seen_revision = state_->ctx.settings_revision();
}

Orchestrator::~Orchestrator() = default;

boost::asio::awaitable<void> Orchestrator::handle(TimedLogEvent message) {
  co_await state_->handle(std::move(message));
}

const TrackedActivity& Orchestrator::tracker() const { return state_->tracker; }
const std::string& Orchestrator::flavour() const { return state_->flavour; }

boost::asio::awaitable<void> Orchestrator::State::handle(TimedLogEvent message) {
  const std::uint64_t time_ms = message.ts_ms;
  const LogEventKind& event = message.kind;

  // A pending roster notice is answered by the pull's first COMBATANT_INFO,
  // or given up on by an event 3 s or more after the start.
  if (pending_roster && !std::holds_alternative<PullSlice>(event) &&
      !std::holds_alternative<GameClosed>(event) && !std::holds_alternative<Tick>(event) &&
      !std::holds_alternative<Flavour>(event)) {
    if (std::holds_alternative<CombatantInfo>(event)) {
      emit("pull-roster", fmt::format(R"({{"recording_id":"{}","has_roster":true}})",
                                      pending_roster->recording_id));
      pending_roster.reset();
    } else if (time_ms != 0) {
      const std::uint64_t d = (time_ms + kDayMs - pending_roster->start_time_ms) % kDayMs;
      if (d >= 3'000 && d < 43'200'000) {
        DL_INFO(kTarget, "pull started without COMBATANT_INFO: advanced combat logging looks off");
        emit("pull-roster", fmt::format(R"({{"recording_id":"{}","has_roster":false}})",
                                        pending_roster->recording_id));
        pending_roster.reset();
      }
    }
  }

  // The followed log's flavour picks the rules.
  if (const auto* f = std::get_if<Flavour>(&event)) {
    if (f->flavour != flavour) {
      DL_INFO(kTarget, "combat log is now {}, switching recording rules", f->flavour);
      flavour = f->flavour;
      tracker.rules = build_rules();
    }
    co_return;
  }

  // The log header's advanced-logging switch.
  if (const auto* a = std::get_if<AdvancedLogging>(&event)) {
    std::optional<bool> old;
    {
      auto cell = ctx.advanced_logging->lock();
      if (!cell) co_return;
      old = **cell;
      **cell = a->enabled;
    }
    if (!old || *old != a->enabled) {
      DL_INFO(kTarget, "combat log header: advanced combat logging {}", a->enabled ? "on" : "OFF");
      emit("advanced-logging", a->enabled ? "true" : "false");
    }
    co_return;
  }

  // Settings saved since the last message.
  const std::uint64_t revision = ctx.settings_revision();
  if (revision != seen_revision) {
    seen_revision = revision;
    settings = ctx.read_settings();
    tracker.rules = build_rules();
    DL_INFO(kTarget, "orchestrator picked up changed settings");
  }

  // The folder and storage limits of this message.
  recordings_dir = settings.recordings_dir;
  limits = library::CleanupPolicy{settings.recorder.storage_cap_gb, settings.recorder.min_free_gb,
                                  settings.recorder.auto_upload_raid ||
                                      settings.recorder.auto_upload_mplus ||
                                      settings.recorder.auto_upload_pvp};

  if (const auto* z = std::get_if<ZoneChange>(&event)) {
    DL_DEBUG(kTarget, "zone change: id={} \"{}\"", z->zone_id, z->zone_name);
  }

  // A slice while an aborted recording waits for one is that recording's.
  if (const auto* slice = std::get_if<PullSlice>(&event)) {
    std::optional<PendingFlush> pending;
    {
      auto cell = ctx.pending_flush->lock();
      if (cell) pending = std::exchange(**cell, std::nullopt);
    }
    if (pending) {
      co_await deferred_slice(*slice, std::move(*pending));
      co_return;
    }
  }

  // Start triggers must be live: a recent line while the game runs.
  const bool trigger = std::holds_alternative<EncounterStart>(event) ||
                       std::holds_alternative<ChallengeModeStart>(event) ||
                       std::holds_alternative<ZoneChange>(event) ||
                       std::holds_alternative<ArenaMatchStart>(event);
  if (!tracker.current && trigger) {
    bool live = false;
    if (time_ms != 0) {
      const std::uint64_t d = (local_ms() + kDayMs - time_ms % kDayMs) % kDayMs;
      live = std::min<std::uint64_t>(d, kDayMs - d) <= kLiveWindowMs && ctx.game_running();
    }
    if (!live) {
      if (const auto* z = std::get_if<ZoneChange>(&event)) {
        tracker.last_zone_id = z->zone_id;
        tracker.last_zone_name = z->zone_name;
      }
      DL_DEBUG(kTarget,
               "ignoring non-live start trigger (ts={}) — game not running or stale log line",
               time_ms);
      co_return;
    }
    // The log is read again from its start after a restart: a pull whose
    // start line an earlier run read already has its row.
    const auto* zone = std::get_if<ZoneChange>(&event);
    if (!zone || combatlog::is_battleground_zone(static_cast<std::int32_t>(zone->zone_id))) {
      if (const auto span = slice_of_line(time_ms)) {
        std::optional<std::string> recorded;
        with_library([&](library::LibraryDb& db) {
          auto found = library::find_recording_by_log_start(
              db, span->log_path, static_cast<std::int64_t>(span->log_start));
          if (found && *found) recorded = **found;
        });
        if (recorded) {
          DL_INFO(kTarget, "not recording again: the pull that began at byte {} of {} is {}",
                  span->log_start, span->log_path, *recorded);
          co_return;
        }
      }
    }
  }

  // Each slice file is handed over to the orchestrator: one that no recording
  // keeps (none is tracked, or a later slice replaces it) is removed.
  if (const auto* slice = std::get_if<PullSlice>(&event)) {
    if (!tracker.current) {
      if (slice->slice_path) remove_quietly(*slice->slice_path);
    } else if (const auto& older = tracker.current->slice.temp_path;
               older && older != slice->slice_path) {
      remove_quietly(*older);
    }
  }

  // The state machine decides. A tick of a key whose player is away carries
  // the away time as the monotonic clock has measured it, so that a wall
  // clock set by hand neither ends the key early nor keeps it forever.
  std::uint64_t activity_now = time_ms;
  if (const std::optional<std::int64_t> away = away_ms();
      away && std::holds_alternative<Tick>(event)) {
    activity_now = *tracker.current->away_since + static_cast<std::uint64_t>(*away);
  }
  std::vector<ActivityAction> actions = advance_activity(tracker, activity_now, event);

  // The orchestrator's own stops, on clock ticks.
  if (std::holds_alternative<Tick>(event)) {
    insert_pending_row(kStartBusyWait);
    if (const auto free = free_bytes(); free && *free < kMinFreeBytes) {
      if (auto stop = abort_activity(tracker, AbortReason::VolumeLow)) {
        DL_ERROR(kTarget,
                 "recordings volume below {} MB free — stopping the recording while it can "
                 "still be finalized",
                 1000);
        emit("disk-full", "0");
        actions.emplace_back(std::move(*stop));
      }
    }
    bool too_long = false;
    {
      auto slot = co_await ctx.active_recording->lock();
      too_long = slot->has_value() && running_ms(**slot) >= kMaxRecordingMs;
    }
    if (too_long) {
      if (auto stop = abort_activity(tracker, AbortReason::MaxLengthExceeded)) {
        DL_WARN(kTarget, "recording ran past {} minutes with no end event — stopping it", 180);
        actions.emplace_back(std::move(*stop));
      }
    }
    // A recording that stopped at a failed write (said where it failed) is
    // finished with what it wrote.
    if (tracker.current && ctx.recorder && ctx.recorder->write_failure()) {
      if (auto stop = abort_activity(tracker, AbortReason::WriteFailed)) {
        actions.emplace_back(std::move(*stop));
      }
    }
  }

  // An activity that ends while its recording stands stopped at a failed
  // write (an end line before the clock's tick) is finished aborted, with
  // nothing more to record; a pull this message starts is a new recording.
  if (ctx.recorder && ctx.recorder->write_failure()) {
    for (ActivityAction& action : actions) {
      if (std::holds_alternative<StartAction>(action)) break;
      auto& finish = std::get<FinishAction>(action);
      if (finish.aborted) continue;
      finish.aborted = true;
      finish.abort_reason = AbortReason::WriteFailed;
      finish.overrun_secs = 0;
    }
  }

  // The abandon countdown of a key whose player left its zone.
  std::optional<std::int64_t> deadline;
  if (const std::optional<std::int64_t> away = away_ms()) {
    deadline = now_epoch_ms() + std::max<std::int64_t>(0, 300'000 - *away);
  }
  if (auto cell = ctx.abandon_deadline->lock()) **cell = deadline;

  // Carry the actions out one after another, each with all its waits.
  for (ActivityAction& action : actions) {
    if (auto* s = std::get_if<StartAction>(&action)) {
      co_await start_recording(std::move(*s), time_ms);
    } else {
      co_await finish_recording(std::move(std::get<FinishAction>(action)), time_ms);
    }
  }
}

boost::asio::awaitable<void> Orchestrator::State::start_recording(StartAction action,
                                                                  std::uint64_t time_ms) {
  NewRecording r = std::move(action.recording);
  r.game_version = flavour;
  {
    auto slot = co_await ctx.active_recording->lock();
    if (slot->has_value()) {
      DL_WARN(kTarget, "skipping auto-start of '{}': '{}' is already recording", r.title,
              (*slot)->title);
      co_return;
    }
  }
  // A recording the user started by hand holds the recorder as well.
  if (const std::optional<std::string> manual = manual_title()) {
    DL_WARN(kTarget, "skipping auto-start of '{}': '{}' is already recording", r.title, *manual);
    co_return;
  }
  // A lock another program holds on the library must not hold up the video:
  // the start's own writes wait briefly, and its row follows on a later tick.
  with_library([&](library::LibraryDb& db) {
    library::BusyWait brief(db, kStartBusyWait);
    run_cleanup(db);
  });
  if (const auto free = free_bytes(); free && *free < kMinFreeBytes) {
    DL_ERROR(kTarget, "refusing to start recording '{}': only {} MB free on the recordings volume",
             r.title, *free / 1'000'000);
    emit("disk-full", std::to_string(*free));
    report(fmt::format("refuse '{}': {} bytes free", r.title, *free));
    co_return;
  }

  const std::int64_t now = now_epoch_ms();
  r.clock_offset_ms = ctx.service_clock_offset_ms();
  r.started_at = now + r.clock_offset_ms;
  r.started_steady_ms = steady_ms();
  r.log_anchor_ms = log_time_to_epoch_ms(time_ms, local_ms(), now).value_or(0);
  r.fight_started_at = std::nullopt;
  if (r.log_anchor_ms > 0) r.fight_started_at = r.log_anchor_ms + r.clock_offset_ms;

  with_library([&](library::LibraryDb& db) {
    if (r.encounter_id && r.difficulty) {
      auto count =
          library::count_earlier_pulls(db, *r.encounter_id, *r.difficulty, now - kPullWindowMs);
      if (count) r.pull_number = static_cast<std::uint32_t>(*count + 1);
    }
  });
  {
    auto slot = co_await ctx.active_recording->lock();
    *slot = ActiveRecording(r);
  }
  if (r.content_type == ContentType::Raid || r.content_type == ContentType::MythicPlus ||
      r.content_type == ContentType::Arena) {
    pending_roster = PendingRosterNotice{r.id, time_ms};
  } else {
    pending_roster.reset();
  }

  const std::string folder = library::recording_folder(content_type_name(r.content_type), now);
  auto started = co_await ctx.recorder->start_recording(folder, action.lead_in_secs);
  if (started) {
    DL_INFO(kTarget, "auto-recording started: {} (pull #{}, {} s lead-in requested)", r.title,
            r.pull_number, action.lead_in_secs);
  } else {
    DL_WARN(kTarget, "auto-start recording: {}", started.error().text());
  }

  pending_row = library_row(r);
  // The lead-in as far as the start knows it, so that a run that dies
  // before the finish still places the video against the pull.
  pending_lead_in.reset();
  if (const auto lead = started && r.log_anchor_ms != 0 ? ctx.recorder->video_lead_ms()
                                                         : std::nullopt) {
    pending_lead_in = r.log_anchor_ms - (now_epoch_ms() - *lead);
  }
  // Where the pull's slice begins, so that a run that dies before the slice
  // ends still finds its lines.
  pending_span = slice_of_line(time_ms);
  insert_pending_row(kStartBusyWait);
  if (started && !ctx.recorder->status_text()) {
    if (runtime::Runtime* rt = runtime::Runtime::current()) {
      rt->spawn(watch_file_path(r.id, ctx.recorder, ctx.library, &ctx.clock));
    }
  }
  emit("library-changed", "null");
  report(fmt::format("start {} '{}' pull #{} in {}", content_type_name(r.content_type), r.title,
                     r.pull_number, folder));
}

void Orchestrator::State::insert_pending_row(std::chrono::milliseconds wait) {
  if (!pending_row) return;
  with_library([&](library::LibraryDb& db) {
    library::BusyWait waiting(db, wait);
    auto inserted = library::insert_recording(db, *pending_row);
    if (inserted) {
      if (auto path = ctx.recorder->status_text()) {
        (void)run_sql(db,
                      "UPDATE recordings SET file_path = ?1 WHERE id = ?2 AND file_path IS NULL",
                      {*path, pending_row->id});
      }
      if (pending_lead_in) {
        (void)run_sql(db, "UPDATE recordings SET lead_in_ms = ?1 WHERE id = ?2",
                      {*pending_lead_in, pending_row->id});
        pending_lead_in.reset();
      }
      if (pending_span) {
        (void)run_sql(db,
                      "UPDATE recordings SET log_path = ?1, log_pre = ?2, log_start = ?3 "
                      "WHERE id = ?4 AND log_path IS NULL",
                      {pending_span->log_path, static_cast<std::int64_t>(pending_span->log_pre),
                       static_cast<std::int64_t>(pending_span->log_start), pending_row->id});
        pending_span.reset();
      }
      if (pending_row_waited) {
        DL_INFO(kTarget, "library free again: the row of '{}' is written", pending_row->title);
        emit("library-changed", "null");
      }
      pending_row.reset();
      pending_row_waited = false;
      return;
    }
    if (library::is_busy(inserted.error())) {
      if (!pending_row_waited) {
        DL_WARN(kTarget, "library locked by another program: the row of '{}' follows later ({})",
                pending_row->title, inserted.error().message);
      }
      pending_row_waited = true;
      return;
    }
    DL_WARN(kTarget, "DB insert failed: {}", inserted.error().message);
    pending_row.reset();
    pending_row_waited = false;
  });
}

void Orchestrator::State::store_file_path(const std::string& id, const std::string& path) {
  with_library([&](library::LibraryDb& db) {
    (void)run_sql(db, "UPDATE recordings SET file_path = ?1 WHERE id = ?2 AND file_path IS NULL",
                  {path, id});
  });
}

boost::asio::awaitable<void> Orchestrator::State::finish_recording(FinishAction action,
                                                                   std::uint64_t time_ms) {
  // Take the running recording out of the slot.
  std::optional<ActiveRecording> taken;
  {
    auto slot = co_await ctx.active_recording->lock();
    taken = std::exchange(*slot, std::nullopt);
  }
  pending_roster.reset();
  // The row first: everything below updates it.
  insert_pending_row(library::kLibraryBusyWait);
  if (pending_row) {
    DL_ERROR(kTarget, "the library stayed locked: '{}' is finished without its row",
             pending_row->title);
    pending_row.reset();
    pending_row_waited = false;
  }

  // The fight's end from the end line's log time.
  std::optional<std::int64_t> end_time;
  if (taken && !action.aborted && time_ms != 0) {
    const std::int64_t d = (static_cast<std::int64_t>(local_ms()) -
                            static_cast<std::int64_t>(time_ms % kDayMs) + kDayMs) %
                           kDayMs;
    const std::int64_t delta = d < 43'200'001 ? d : d - kDayMs;
    const std::int64_t event_epoch = now_epoch_ms() - delta;
    if (event_epoch > 0) end_time = event_epoch + taken->clock_offset_ms;
  }
  if (action.abort_reason) {
    DL_INFO(kTarget, "aborting recording '{}': {} (ts={})", taken ? taken->title : "?",
            abort_reason_text(*action.abort_reason), time_ms);
  }
  if (taken && end_time) {
    with_library([&](library::LibraryDb& db) {
      if (run_sql(db, "UPDATE recordings SET fight_ended_at = ?1 WHERE id = ?2",
                  {*end_time, taken->id})) {
        db.bump_revision();
      }
    });
  }
  // A finished activity's result is known now: stored before the overrun and
  // the stop, so that a run that dies meanwhile keeps it.
  if (taken && !action.aborted && action.success) {
    with_library([&](library::LibraryDb& db) {
      if (run_sql(db, "UPDATE recordings SET success = ?1 WHERE id = ?2",
                  {std::int64_t{*action.success ? 1 : 0}, taken->id})) {
        db.bump_revision();
      }
    });
  }
  emit("library-changed", "null");
  // Keep recording for the overrun.
  if (action.overrun_secs > 0) {
    co_await runtime::sleep_for(ctx.clock, std::chrono::seconds(action.overrun_secs));
  }
  // Stop the backend whether or not a recording was found, except that a
  // recording the user started by hand is theirs to stop.
  std::optional<recorder::FinishedRecording> outcome;
  if (!taken && manual_title()) {
    DL_INFO(kTarget, "activity ended without its recording; the manual recording goes on");
  } else {
    auto stopped = co_await ctx.recorder->stop_recording();
    if (stopped) outcome = std::move(*stopped);
  }
  const std::optional<std::string> player =
      ctx.local_player ? ctx.local_player() : std::optional<std::string>();

  if (!taken && action.slice.temp_path) remove_quietly(*action.slice.temp_path);
  if (taken) {
    const NewRecording& r = *taken;
    std::optional<std::string> file_path;
    if (outcome) file_path = outcome->file_path;
    // The video path, if the start never learnt it.
    if (file_path) store_file_path(r.id, *file_path);
    // The end is stamped as start plus the measured length.
    const std::int64_t duration = running_ms(r);
    const std::int64_t ended_at = r.started_at + duration;
    report(fmt::format("stop '{}' after {} ms{}", r.title, duration,
                       file_path ? " -> " + *file_path : std::string(" (no file)")));

    if (duration < kMinKeptMs) {
      // Too short: most likely a reset.
      if (file_path) library::delete_recording_files(*file_path);
      if (action.slice.temp_path) remove_quietly(*action.slice.temp_path);
      with_library([&](library::LibraryDb& db) {
        if (run_sql(db, "DELETE FROM recordings WHERE id = ?1", {r.id})) db.bump_revision();
      });
      DL_INFO(kTarget, "discarded {}s recording '{}' (too short — likely a reset)", duration / 1000,
              r.title);
      report(fmt::format("discard '{}' ({} s)", r.title, duration / 1000));
    } else {
      // The lead-in: video t=0 against the start line.
      std::optional<std::int64_t> lead_in_ms;
      if (r.log_anchor_ms != 0 && outcome && outcome->tech.first_frame_epoch_ms) {
        lead_in_ms = r.log_anchor_ms - *outcome->tech.first_frame_epoch_ms;
        DL_INFO(kTarget, "lead-in for '{}': {:.2f}s (video t=0 vs anchor)", r.title,
                static_cast<double>(*lead_in_ms) / 1000.0);
      }
      if (outcome) {
        with_library([&](library::LibraryDb& db) {
          (void)library::set_recording_tech(db, r.id, outcome->tech);
        });
      }
      // The slice and the row.
      const SliceFacts slice = action.slice;
      co_await finalise(r, action, file_path, ended_at, lead_in_ms, player);
      if (action.aborted) {
        with_library([&](library::LibraryDb& db) {
          if (run_sql(db, "UPDATE recordings SET ended_at = ?1, aborted = 1 WHERE id = ?2",
                      {ended_at, r.id})) {
            db.bump_revision();
          }
        });
        DL_INFO(kTarget, "auto-recording marked aborted: {}", r.title);
      }
      if (action.pvp) {
        with_library([&](library::LibraryDb& db) {
          (void)library::set_recording_pvp(db, r.id, *action.pvp);
        });
      }
      if (file_path && ctx.thumbnail) {
        ctx.thumbnail(*file_path, lead_in_ms,
                      static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration / 1000)));
      }
      // An aborted run without a log path waits for its deferred slice.
      if (file_path) {
        std::error_code ec;
        const bool slice_beside = fs::exists(*file_path + ".clog.gz", ec);
        if (!(action.aborted && !slice.log_path && !slice_beside)) {
          std::optional<LogFacts> facts;
          if (slice.log_path) {
            facts = LogFacts{*slice.log_path, slice.log_pre, slice.log_start, slice.log_end};
            with_library([&](library::LibraryDb& db) {
              (void)run_sql(db,
                            "UPDATE recordings SET log_path = ?1, log_start = ?2, log_end = ?3, "
                            "log_pre = ?4 WHERE id = ?5",
                            {*slice.log_path, static_cast<std::int64_t>(slice.log_start),
                             static_cast<std::int64_t>(slice.log_end),
                             static_cast<std::int64_t>(slice.log_pre), r.id});
            });
          }
          spawn_analysis(r.id, facts);
        }
      }
    }
  }
  // Storage cleanup under a cap, and the change notice.
  if (limits.storage_cap_gb != 0) {
    with_library([&](library::LibraryDb& db) { run_cleanup(db); });
  }
  emit("library-changed", "null");
}

void Orchestrator::State::spawn_analysis(const std::string& id,
                                         const std::optional<LogFacts>& facts) {
  if (ctx.analysis == nullptr) return;
  std::optional<records::LibraryRecording> row;
  with_library([&](library::LibraryDb& db) {
    auto found = library::get_recording_row(db, id);
    if (found && *found) row = std::move(**found);
  });
  if (row) ctx.analysis->spawn_analysis(*row, facts);
}

boost::asio::awaitable<PostProcessResult> Orchestrator::State::post_process(fs::path slice_file) {
  records::EncounterDb copy;
  {
    auto guard = ctx.encounter_db->read();
    if (guard) copy = **guard;
  }
  auto job = [slice_file = std::move(slice_file), data_dir = ctx.data_dir,
              copy = std::move(copy)]() { return post_process_clog(slice_file, data_dir, copy); };
  co_return co_await off_worker(std::move(job), PostProcessResult{});
}

library::EncounterPhases encounter_phases(const records::EncounterDb& db) {
  library::EncounterPhases phases;
  phases.schema_version = db.schema_version;
  phases.phases_hash = [db](std::uint32_t encounter_id) -> std::optional<std::uint32_t> {
    const auto entry = db.encounters.find(encounter_id);
    if (entry == db.encounters.end()) return std::nullopt;
    return static_cast<const std::optional<std::uint32_t>&>(entry->second.phases_hash);
  };
  return phases;
}

library::PullDetails pull_details(const std::string& id, const PostProcessResult& result) {
  library::PullDetails d;
  d.id = id;
  d.deaths = result.deaths;
  d.roster = result.roster;
  d.interrupts = result.interrupts;
  d.bosses = result.bosses;
  d.boss_hp = result.boss_hp;
  d.fight_pct = result.hp_pct;
  d.spans = result.spans;
  d.recorder_guid = result.recorder_guid;
  d.advanced_logging = result.advanced_logging;
  return d;
}

void keep_recorded_part(PostProcessResult& result, std::optional<std::int64_t> lead_in_ms) {
  if (!lead_in_ms || *lead_in_ms >= 0) return;
  const std::int64_t video_start_ms = -*lead_in_ms;
  const auto before = [video_start_ms](std::uint32_t secs) {
    return static_cast<std::int64_t>(secs) * 1000 + 999 < video_start_ms;
  };
  std::erase_if(result.deaths, [&](const records::DeathRecord& d) { return before(d.time); });
  std::erase_if(result.interrupts,
                [&](const records::InterruptRecord& i) { return before(i.time); });
  std::erase_if(result.bosses, [&](const records::BossKill& b) { return before(b.time); });
}

namespace {

std::vector<std::optional<bool>> rounds_of(const PostProcessResult& result) {
  std::vector<std::optional<bool>> rounds;
  for (const std::uint8_t outcome : result.round_outcomes) {
    if (outcome == 0) {
      rounds.emplace_back(false);
    } else if (outcome == 1) {
      rounds.emplace_back(true);
    } else {
      rounds.emplace_back(std::nullopt);
    }
  }
  return rounds;
}

}  // namespace

boost::asio::awaitable<void> Orchestrator::State::finalise(
    const NewRecording& r, FinishAction& action, const std::optional<std::string>& file_path,
    std::int64_t ended_at, std::optional<std::int64_t> lead_in_ms,
    const std::optional<std::string>& player) {
  library::FinishArgs finish;
  finish.id = r.id;
  finish.success = action.success;
  finish.file_path = file_path;
  finish.ended_at = ended_at;
  finish.keystone = action.keystone;
  finish.recorder = player;
  finish.lead_in_ms = lead_in_ms;
  const auto finish_without_details = [&] {
    with_library([&](library::LibraryDb& db) {
      if (auto done = library::finish_recording(db, finish); !done) {
        DL_WARN(kTarget, "DB finish failed: {}", done.error().message);
      }
      run_cleanup(db);
    });
  };

  const std::optional<std::string>& temp = action.slice.temp_path;
  if (temp && file_path) {
    const std::string beside = *file_path + ".clog.gz";
    auto copy = [from = *temp, to = beside]() { return copy_slice(from, to); };
    const bool copied = co_await off_worker(std::move(copy), false);
    // A slice that cannot go beside the video (a full disk) still gives the
    // row its deaths and roster, read from where it lies.
    const std::string slice_file = copied ? beside : *temp;
    if (copied) {
      DL_INFO(kTarget, "saved combat-log slice → {}", slice_file);
    } else {
      DL_WARN(kTarget, "'{}' keeps its row without a slice beside the video", r.title);
    }
    PostProcessResult result = co_await post_process(slice_file);
    remove_quietly(*temp);
    if (lead_in_ms && *lead_in_ms < 0) {
      const std::size_t all = result.deaths.size();
      keep_recorded_part(result, lead_in_ms);
      DL_INFO(kTarget, "'{}' began {:.1f} s into its pull: {} of {} death(s) are its own", r.title,
              static_cast<double>(-*lead_in_ms) / 1000.0, result.deaths.size(), all);
    }
    finish.recorder = result.recorder ? result.recorder : player;
    if (action.pvp) {
      finish.success = complete_pvp_info(action.pvp, result.recorder_faction, result.roster.size(),
                                         rounds_of(result));
    }
    records::EncounterDb db_copy;
    {
      auto guard = ctx.encounter_db->read();
      if (guard) db_copy = **guard;
    }
    const library::EncounterPhases phases = encounter_phases(db_copy);
    const library::PullDetails details = pull_details(r.id, result);
    with_library([&](library::LibraryDb& db) {
      library::finish_pull_with_details(db, finish, details, phases,
                                        [this](library::LibraryDb& inner) { run_cleanup(inner); });
    });
    action.success = finish.success;
    DL_INFO(kTarget, "auto-recording finished: {} (success={}, {} death(s), {} in roster)", r.title,
            debug_bool(finish.success), result.deaths.size(), result.roster.size());
    report(fmt::format("finalise '{}' success={} deaths={} roster={} slice={}", r.title,
                       debug_bool(finish.success), result.deaths.size(), result.roster.size(),
                       copied ? slice_file : std::string("none (copy failed)")));
    co_return;
  }

  if (temp) remove_quietly(*temp);
  finish_without_details();
  if (action.aborted && file_path) {
    if (auto cell = ctx.pending_flush->lock()) **cell = PendingFlush{r.id, *file_path};
    if (ctx.flush_requested != nullptr) ctx.flush_requested->store(true);
    DL_INFO(kTarget, "aborted run without clog — requested tailer flush for {}", r.title);
  }
  report(fmt::format("finalise '{}' success={} without slice{}", r.title,
                     debug_bool(finish.success),
                     action.aborted && file_path ? " (flush requested)" : ""));
}

boost::asio::awaitable<void> Orchestrator::State::deferred_slice(const PullSlice& slice,
                                                                 PendingFlush pending) {
  if (slice.log_path) {
    with_library([&](library::LibraryDb& db) {
      (void)run_sql(db,
                    "UPDATE recordings SET log_path = ?1, log_start = ?2, log_end = ?3, "
                    "log_pre = ?4 WHERE id = ?5",
                    {*slice.log_path, static_cast<std::int64_t>(slice.log_start),
                     static_cast<std::int64_t>(slice.log_end),
                     static_cast<std::int64_t>(slice.log_pre), pending.recording_id});
    });
  }
  if (!slice.slice_path) {
    DL_WARN(kTarget, "flush produced no combat-log slice for {} — no roster", pending.recording_id);
    report(fmt::format("finalise {} (deferred) without slice", pending.recording_id));
    co_return;
  }
  const std::string beside = pending.video_path + ".clog.gz";
  auto copy = [from = *slice.slice_path, to = beside]() { return copy_slice(from, to); };
  const bool copied = co_await off_worker(std::move(copy), false);
  const std::string slice_file = copied ? beside : *slice.slice_path;
  if (copied) DL_INFO(kTarget, "saved combat-log slice (deferred) → {}", slice_file);
  PostProcessResult result = co_await post_process(slice_file);
  remove_quietly(*slice.slice_path);
  std::optional<std::int64_t> lead_in_ms;
  with_library([&](library::LibraryDb& db) {
    auto found = library::get_recording_row(db, pending.recording_id);
    if (found && *found) lead_in_ms = (*found)->lead_in_ms;
  });
  keep_recorded_part(result, lead_in_ms);
  records::EncounterDb db_copy;
  {
    auto guard = ctx.encounter_db->read();
    if (guard) db_copy = **guard;
  }
  const library::PullDetails details = pull_details(pending.recording_id, result);
  with_library([&](library::LibraryDb& db) {
    library::store_pull_details(db, details, encounter_phases(db_copy));
  });
  DL_INFO(kTarget, "post-processing done (deferred): {} death(s), {} in roster, {} interrupt(s)",
          result.deaths.size(), result.roster.size(), result.interrupts.size());
  report(fmt::format("finalise {} (deferred) deaths={} roster={} slice={}", pending.recording_id,
                     result.deaths.size(), result.roster.size(),
                     copied ? slice_file : std::string("none (copy failed)")));
  if (ctx.analysis != nullptr && !ctx.analysis->analysis_files_exist(pending.video_path)) {
    std::optional<LogFacts> facts;
    if (slice.log_path) {
      facts = LogFacts{*slice.log_path, slice.log_pre, slice.log_start, slice.log_end};
    }
    spawn_analysis(pending.recording_id, facts);
  }
  emit("library-changed", "null");
}

boost::asio::awaitable<void> run_auto_record_orchestrator(
    runtime::mpsc::Receiver<TimedLogEvent> events, OrchestratorContext context,
    ResolvedActivityRules initial_rules) {
  Orchestrator orchestrator(std::move(context), std::move(initial_rules));
  for (;;) {
    std::optional<TimedLogEvent> message = co_await events.recv();
    if (!message) co_return;
    co_await orchestrator.handle(std::move(*message));
  }
}

}  // namespace dl::orchestrator
