#include "orchestrator/orchestrator.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "combatlog/file_reader.hpp"
#include "combatlog/post_process.hpp"
#include "combatlog/slice.hpp"
#include "json/write.hpp"
#include "library/cleanup.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "library/folder.hpp"
#include "library/kept_rows.hpp"
#include "library/storage.hpp"
#include "log/log.hpp"
#include "orchestrator/detail/row_writes.hpp"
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
// How long a write waits for the library lock of this process and for a
// lock another program holds; a write kept out waits for a later try.
constexpr std::chrono::milliseconds kBriefWait{250};
// Writes kept out are tried again on a message at most this often, and on
// every tick.
constexpr std::int64_t kWriteRetryMs = 1'000;
// The data folder's folder of slices that could not go beside their video.
constexpr const char* kHeldSlices = "held-slices";
constexpr std::uint64_t kLiveWindowMs = 180'000;

struct PendingRosterNotice {
  std::string recording_id;
  std::uint64_t start_time_ms = 0;
};

// One value of a statement parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
using detail::RowWrite;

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

// run_sql for a row write: the revision moves when `counted` and it ran.
Result<void, library::DbError> sql_write(library::LibraryDb& db, const char* text,
                                         const std::vector<SqlValue>& params, bool counted) {
  auto ran = run_sql(db, text, params);
  if (!ran) return Err(ran.error());
  if (counted) db.bump_revision();
  return Ok();
}

// Runs `statements` in one transaction that holds the write lock from its
// start; nothing of it stays when one fails.
Result<void, library::DbError> in_transaction(
    library::LibraryDb& db, const std::function<Result<void, library::DbError>()>& statements) {
  if (auto begun = run_sql(db, "BEGIN IMMEDIATE", {}); !begun) return Err(begun.error());
  Result<void, library::DbError> done = statements();
  if (done) {
    auto committed = run_sql(db, "COMMIT", {});
    if (committed) return Ok();
    done = Err(committed.error());
  }
  (void)run_sql(db, "ROLLBACK", {});
  return done;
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
bool copy_slice(const fs::path& from, const fs::path& to, bool quiet = false) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return true;
  const bool was_there = fs::exists(to, ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    if (!quiet) {
      DL_WARN(kTarget, "could not copy combat-log slice {} → {}: {}", from.string(), to.string(),
              ec.message());
    }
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
// 250 ms apart; a library kept by another program is asked as often (the
// finish stores the path in any case).
boost::asio::awaitable<void> watch_file_path(std::string id,
                                             std::shared_ptr<recorder::RecorderBackend> recorder,
                                             runtime::Locked<library::LibraryDb> library,
                                             runtime::Clock* clock) {
  bool known = false;
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (auto path = recorder->status_text()) {
      known = true;
      if (auto guard = library->try_lock_for(kBriefWait)) {
        library::BusyWait briefly(**guard, kBriefWait);
        // No row changed: the row waits for the library (its insert stores
        // the path as well), or has its path already.
        if (auto changed = run_sql(
                **guard, "UPDATE recordings SET file_path = ?1 WHERE id = ?2 AND file_path IS NULL",
                {*path, id});
            changed && *changed > 0) {
          co_return;
        }
      }
    }
    co_await runtime::sleep_for(*clock, std::chrono::milliseconds(250));
  }
  if (!known) DL_WARN(kTarget, "recording {}: the backend never reported a file path", id);
}

// Where a finished recording's slice went, for the report line.
std::string slice_label(bool beside, bool held, const std::string& file) {
  if (beside) return file;
  return held ? "held (copy failed)" : "none (no video)";
}

// Where a recording's slice waits while it cannot go beside its video.
fs::path held_slice_path(const fs::path& data_dir, const std::string& id) {
  return data_dir / kHeldSlices / (id + ".clog.gz");
}

// The end of the activity `tracker` tracks, as far as `ahead` shows it: the
// log time of the message that finishes it and its finish.
std::optional<std::pair<std::uint64_t, FinishAction>> queued_finish(
    const TrackedActivity& tracker, const std::deque<TimedLogEvent>& ahead) {
  TrackedActivity copy = tracker;
  for (const TimedLogEvent& message : ahead) {
    if (std::holds_alternative<Flavour>(message.kind) ||
        std::holds_alternative<AdvancedLogging>(message.kind)) {
      continue;
    }
    for (ActivityAction& action : advance_activity(copy, message.ts_ms, message.kind)) {
      if (auto* finish = std::get_if<FinishAction>(&action)) {
        return std::pair<std::uint64_t, FinishAction>(message.ts_ms, std::move(*finish));
      }
    }
    if (!copy.current) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

struct Orchestrator::State {
  explicit State(OrchestratorContext context)
      : ctx(std::move(context)),
        writes(ctx.library,
               ctx.data_dir.empty() ? fs::path() : library::kept_rows_path(ctx.data_dir),
               [this](const std::string& error) { say_unwritable(error); }) {}
  OrchestratorContext ctx;
  // Row writes the library has not taken yet, in order.
  detail::RowWrites writes;
  std::optional<std::int64_t> last_write_try_ms;  // steady ms; none: not tried yet
  // The messages already waiting in the channel; null: not known.
  std::function<const std::deque<TimedLogEvent>&()> ahead;
  // Slices that wait for their video's folder to take them: the row's id
  // and where the slice lies now.
  std::vector<std::pair<std::string, fs::path>> held_slices;
  bool held_slices_read = false;
  // The recording whose start the recorder refused as a refused write.
  std::optional<std::string> refused_start;
  TrackedActivity tracker;
  std::string flavour = "retail";
  config::AppConfig settings;
  std::uint64_t seen_revision = 0;
  std::optional<PendingRosterNotice> pending_roster;
  // The monotonic time at which the key's `away_since` (its log time, the
  // second member) was first seen: the abandon countdown runs on it.
  std::optional<std::pair<std::int64_t, std::uint64_t>> away_steady;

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
  // The windows hear that the library cannot take the rows of new pulls.
  void say_unwritable(const std::string& error) {
    json::Writer payload;
    payload.begin_object();
    payload.key("error");
    payload.string(error);
    payload.end_object();
    if (auto text = std::move(payload).finish()) emit("library-write-failed", std::move(*text));
  }
  void report(const std::string& line) {
    if (ctx.report) ctx.report(line);
  }
  platform::storage::Volumes& volumes() const {
    return ctx.volumes != nullptr ? *ctx.volumes : platform::storage::system_volumes();
  }

  // Runs `step` under the library lock when the lock comes within a brief
  // wait, with the connection waiting as briefly for another program's
  // lock; false when it did not run (a poisoned lock skips it too).
  template <typename F>
  bool briefly(F&& step) {
    auto guard = ctx.library->try_lock_for(kBriefWait);
    if (!guard) return false;
    library::BusyWait brief(**guard, kBriefWait);
    step(**guard);
    return true;
  }

  // Queues a write of the row `id` and tries the waiting ones, unless they
  // were tried a moment ago.
  void write(const std::string& id, const std::string& title, std::string what,
             std::function<Result<void, library::DbError>(library::LibraryDb&)> run,
             std::function<void()> then = {}) {
    const bool first = writes.empty();
    writes.push(RowWrite{id, title, std::move(what), std::move(run), std::move(then)});
    if (first || writes_due()) try_writes();
  }
  // Whether the waiting writes were last tried long enough ago.
  bool writes_due() const {
    return !last_write_try_ms || steady_ms() - *last_write_try_ms >= kWriteRetryMs;
  }
  // Tries the waiting writes; rows that had waited tell the windows.
  void try_writes() {
    last_write_try_ms = steady_ms();
    if (writes.flush(kBriefWait).landed_late) emit("library-changed", "null");
  }
  // A write of one statement.
  void write_sql(const std::string& id, const std::string& title, std::string what,
                 const char* text, std::vector<SqlValue> params, bool counted) {
    write(id, title, std::move(what),
          [text, params = std::move(params), counted](library::LibraryDb& db) {
            return sql_write(db, text, params, counted);
          });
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

  // Slices waiting in the data folder go beside their videos once the
  // recordings folder takes them, and their event tables are asked for.
  void place_held_slices();
  // Keeps the slice at `from` for the row `id` until its video's folder
  // takes it: in the data folder, or where it lies when that fails too. The
  // path it lies at now.
  fs::path hold_slice(const std::string& id, const std::string& title, const fs::path& from);
  // Starts the analysis of the row `id` once its waiting writes landed; with
  // `span_from_row`, with the log span the row holds then.
  void spawn_analysis_when_written(const std::string& id, const std::string& title,
                                   std::optional<LogFacts> facts, bool span_from_row = false);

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
  // The steps of one message, in the order handle() takes them.
  void answer_pending_roster(const LogEventKind& event, std::uint64_t time_ms);
  void on_flavour(const Flavour& f);
  void on_advanced_logging(const AdvancedLogging& a);
  void pick_up_settings();
  boost::asio::awaitable<bool> took_deferred_slice(const PullSlice& slice);
  // False when the message is a start trigger that must not start anything.
  bool start_may_run(const LogEventKind& event, std::uint64_t time_ms);
  void hand_over_slice(const PullSlice& slice);
  boost::asio::awaitable<void> add_own_stops(std::vector<ActivityAction>& actions);
  void finish_aborted_at_write_failure(std::vector<ActivityAction>& actions);
  void set_abandon_deadline();
  boost::asio::awaitable<void> start_recording(StartAction action, std::uint64_t time_ms);
  // Queues the row of `r` with what the start knows of its video and slice.
  void insert_row(const NewRecording& r, std::optional<std::int64_t> lead_in,
                  std::optional<combatlog::SliceInProgress> span, bool pull_number_known);
  boost::asio::awaitable<void> finish_recording(FinishAction action, std::uint64_t time_ms);
  // The slice and the row of a finished recording; true when the slice
  // waits in the data folder.
  boost::asio::awaitable<bool> finalise(const NewRecording& r, FinishAction& action,
                                        const std::optional<std::string>& file_path,
                                        std::int64_t ended_at,
                                        std::optional<std::int64_t> lead_in_ms,
                                        const std::optional<std::string>& player);
  boost::asio::awaitable<void> deferred_slice(const PullSlice& slice, PendingFlush pending);
  boost::asio::awaitable<PostProcessResult> post_process(fs::path slice_file);
  void store_file_path(const std::string& id, const std::string& title, const std::string& path);
  // The tailer's open slice when the line at `time_ms` opened it.
  std::optional<combatlog::SliceInProgress> slice_of_line(std::uint64_t time_ms) const {
    if (ctx.open_slice == nullptr || time_ms == 0) return std::nullopt;
    auto span = ctx.open_slice->get();
    if (!span || span->ts_ms != time_ms) return std::nullopt;
    return span;
  }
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

void Orchestrator::see_ahead(std::function<const std::deque<TimedLogEvent>&()> ahead) {
  state_->ahead = std::move(ahead);
}
const std::string& Orchestrator::flavour() const { return state_->flavour; }

boost::asio::awaitable<void> Orchestrator::State::handle(TimedLogEvent message) {
  const std::uint64_t time_ms = message.ts_ms;
  const LogEventKind& event = message.kind;

  answer_pending_roster(event, time_ms);

  // The followed log's flavour and its header's switch are noted, nothing more.
  if (const auto* f = std::get_if<Flavour>(&event)) {
    on_flavour(*f);
    co_return;
  }
  if (const auto* a = std::get_if<AdvancedLogging>(&event)) {
    on_advanced_logging(*a);
    co_return;
  }

  pick_up_settings();
  // Row writes the library kept out: tried on every tick, and on other
  // messages now and then.
  if (!writes.empty() && (std::holds_alternative<Tick>(event) || writes_due())) {
    try_writes();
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
  const auto* slice = std::get_if<PullSlice>(&event);
  if (slice && co_await took_deferred_slice(*slice)) co_return;
  if (!start_may_run(event, time_ms)) co_return;
  if (slice) hand_over_slice(*slice);

  // The state machine decides. A tick of a key whose player is away carries
  // the away time as the monotonic clock has measured it, so that a wall
  // clock set by hand neither ends the key early nor keeps it forever.
  std::uint64_t activity_now = time_ms;
  if (const std::optional<std::int64_t> away = away_ms();
      away && std::holds_alternative<Tick>(event)) {
    activity_now = *tracker.current->away_since + static_cast<std::uint64_t>(*away);
  }
  std::vector<ActivityAction> actions = advance_activity(tracker, activity_now, event);

  if (std::holds_alternative<Tick>(event)) co_await add_own_stops(actions);
  finish_aborted_at_write_failure(actions);
  set_abandon_deadline();

  // Carry the actions out one after another, each with all its waits.
  for (ActivityAction& action : actions) {
    if (auto* s = std::get_if<StartAction>(&action)) {
      co_await start_recording(std::move(*s), time_ms);
    } else {
      co_await finish_recording(std::move(std::get<FinishAction>(action)), time_ms);
    }
  }
}

void Orchestrator::State::answer_pending_roster(const LogEventKind& event, std::uint64_t time_ms) {
  // A pending roster notice is answered by the pull's first COMBATANT_INFO,
  // or given up on by an event 3 s or more after the start.
  if (!pending_roster || std::holds_alternative<PullSlice>(event) ||
      std::holds_alternative<GameClosed>(event) || std::holds_alternative<Tick>(event) ||
      std::holds_alternative<Flavour>(event)) {
    return;
  }
  if (std::holds_alternative<CombatantInfo>(event)) {
    emit("pull-roster",
         fmt::format(R"({{"recording_id":"{}","has_roster":true}})", pending_roster->recording_id));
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
void Orchestrator::State::on_flavour(const Flavour& f) {
  if (f.flavour == flavour) return;
  DL_INFO(kTarget, "combat log is now {}, switching recording rules", f.flavour);
  flavour = f.flavour;
  tracker.rules = build_rules();
}

// The log header's advanced-logging switch.
void Orchestrator::State::on_advanced_logging(const AdvancedLogging& a) {
  std::optional<bool> old;
  {
    auto cell = ctx.advanced_logging->lock();
    if (!cell) return;
    old = **cell;
    **cell = a.enabled;
  }
  if (!old || *old != a.enabled) {
    DL_INFO(kTarget, "combat log header: advanced combat logging {}", a.enabled ? "on" : "OFF");
    emit("advanced-logging", a.enabled ? "true" : "false");
  }
}

// Settings saved since the last message.
void Orchestrator::State::pick_up_settings() {
  const std::uint64_t revision = ctx.settings_revision();
  if (revision != seen_revision) {
    seen_revision = revision;
    settings = ctx.read_settings();
    tracker.rules = build_rules();
    DL_INFO(kTarget, "orchestrator picked up changed settings");
  }
}

// A slice while an aborted recording waits for one is that recording's.
boost::asio::awaitable<bool> Orchestrator::State::took_deferred_slice(const PullSlice& slice) {
  std::optional<PendingFlush> pending;
  {
    auto cell = ctx.pending_flush->lock();
    if (cell) pending = std::exchange(**cell, std::nullopt);
  }
  if (!pending) co_return false;
  co_await deferred_slice(slice, std::move(*pending));
  co_return true;
}

bool Orchestrator::State::start_may_run(const LogEventKind& event, std::uint64_t time_ms) {
  // Start triggers must be live: a recent line while the game runs.
  const bool trigger = std::holds_alternative<EncounterStart>(event) ||
                       std::holds_alternative<ChallengeModeStart>(event) ||
                       std::holds_alternative<ZoneChange>(event) ||
                       std::holds_alternative<ArenaMatchStart>(event);
  if (tracker.current || !trigger) return true;
  bool live = false;
  if (time_ms != 0) {
    const std::uint64_t d = (local_ms() + kDayMs - time_ms % kDayMs) % kDayMs;
    live = std::min<std::uint64_t>(d, kDayMs - d) <= kLiveWindowMs && ctx.game_running();
  }
  const auto* zone = std::get_if<ZoneChange>(&event);
  if (!live) {
    if (zone) {
      tracker.last_zone_id = zone->zone_id;
      tracker.last_zone_name = zone->zone_name;
    }
    DL_DEBUG(kTarget,
             "ignoring non-live start trigger (ts={}) — game not running or stale log line",
             time_ms);
    return false;
  }
  // The log is read again from its start after a restart: a pull whose
  // start line an earlier run read already has its row.
  if (zone && !combatlog::is_battleground_zone(static_cast<std::int32_t>(zone->zone_id))) {
    return true;
  }
  const auto span = slice_of_line(time_ms);
  if (!span) return true;
  // A library kept by another program is not waited for: the pull
  // records (at worst a second time).
  std::optional<std::string> recorded;
  briefly([&](library::LibraryDb& db) {
    auto found = library::find_recording_by_log_start(db, span->log_path,
                                                      static_cast<std::int64_t>(span->log_start));
    if (found && *found) recorded = **found;
  });
  if (!recorded) return true;
  DL_INFO(kTarget, "not recording again: the pull that began at byte {} of {} is {}",
          span->log_start, span->log_path, *recorded);
  return false;
}

// Each slice file is handed over to the orchestrator: one that no recording
// keeps (none is tracked, or a later slice replaces it) is removed.
void Orchestrator::State::hand_over_slice(const PullSlice& slice) {
  if (!tracker.current) {
    if (slice.slice_path) remove_quietly(*slice.slice_path);
  } else if (const auto& older = tracker.current->slice.temp_path;
             older && older != slice.slice_path) {
    remove_quietly(*older);
  }
}

// The orchestrator's own stops, on clock ticks.
boost::asio::awaitable<void> Orchestrator::State::add_own_stops(
    std::vector<ActivityAction>& actions) {
  place_held_slices();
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
  // finished with what it wrote. One whose start the folder refused wrote
  // nothing: its activity is followed to its end for the row's records.
  if (tracker.current && !refused_start && ctx.recorder && ctx.recorder->write_failure()) {
    if (auto stop = abort_activity(tracker, AbortReason::WriteFailed)) {
      actions.emplace_back(std::move(*stop));
    }
  }
}

// An activity that ends while its recording stands stopped at a failed
// write (an end line before the clock's tick) is finished aborted, with
// nothing more to record; a pull this message starts is a new recording.
void Orchestrator::State::finish_aborted_at_write_failure(std::vector<ActivityAction>& actions) {
  if (!ctx.recorder || !ctx.recorder->write_failure()) return;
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
void Orchestrator::State::set_abandon_deadline() {
  std::optional<std::int64_t> deadline;
  if (const std::optional<std::int64_t> away = away_ms()) {
    deadline = now_epoch_ms() + std::max<std::int64_t>(0, 300'000 - *away);
  }
  if (auto cell = ctx.abandon_deadline->lock()) **cell = deadline;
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
  // Behind the live log (a burst of short pulls): a pull whose end is read
  // already and whose recording would be thrown away as too short is not
  // recorded at all, so that the app catches up with the log.
  if (ahead) {
    if (const auto end = queued_finish(tracker, ahead())) {
      const std::int64_t d = (static_cast<std::int64_t>(end->first % kDayMs) -
                              static_cast<std::int64_t>(local_ms()) + kDayMs) %
                             kDayMs;
      const std::int64_t until_end = d < 43'200'001 ? d : 0;
      const std::int64_t length =
          until_end + (end->second.aborted ? 0 : std::int64_t{end->second.overrun_secs} * 1000);
      if (length < kMinKeptMs) {
        DL_INFO(kTarget,
                "not recording '{}': its end is read already and its recording would be "
                "discarded as too short ({} ms)",
                r.title, length);
        report(fmt::format("skip '{}' (its end is read already)", r.title));
        co_return;
      }
    }
  }
  // A lock another program holds on the library must not hold up the video:
  // the start's own writes wait briefly, and its row follows when it can.
  briefly([&](library::LibraryDb& db) { run_cleanup(db); });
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

  bool pull_number_known = !(r.encounter_id && r.difficulty);
  if (!pull_number_known) {
    briefly([&](library::LibraryDb& db) {
      auto count =
          library::count_earlier_pulls(db, *r.encounter_id, *r.difficulty, now - kPullWindowMs);
      if (count) {
        r.pull_number = static_cast<std::uint32_t>(*count + 1);
        pull_number_known = true;
      }
    });
  }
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
  refused_start.reset();
  auto started = co_await ctx.recorder->start_recording(folder, action.lead_in_secs);
  if (started) {
    DL_INFO(kTarget, "auto-recording started: {} (pull #{}, {} s lead-in requested)", r.title,
            r.pull_number, action.lead_in_secs);
  } else {
    DL_WARN(kTarget, "auto-start recording: {}", started.error().text());
    // The recordings folder refused the file: nothing records, and the
    // recorder has said why.
    if (ctx.recorder->write_failure()) refused_start = r.id;
  }

  // The lead-in as far as the start knows it, so that a run that dies
  // before the finish still places the video against the pull.
  std::optional<std::int64_t> lead_in;
  if (const auto lead = started && r.log_anchor_ms != 0 ? ctx.recorder->video_lead_ms()
                                                         : std::nullopt) {
    lead_in = r.log_anchor_ms - (now_epoch_ms() - *lead);
  }
  // Where the pull's slice begins, so that a run that dies before the slice
  // ends still finds its lines.
  insert_row(r, lead_in, slice_of_line(time_ms), pull_number_known);
  if (started && !ctx.recorder->status_text()) {
    if (runtime::Runtime* rt = runtime::Runtime::current()) {
      rt->spawn(watch_file_path(r.id, ctx.recorder, ctx.library, &ctx.clock));
    }
  }
  emit("library-changed", "null");
  report(fmt::format("start {} '{}' pull #{} in {}", content_type_name(r.content_type), r.title,
                     r.pull_number, folder));
}

void Orchestrator::State::insert_row(const NewRecording& r, std::optional<std::int64_t> lead_in,
                                     std::optional<combatlog::SliceInProgress> span,
                                     bool pull_number_known) {
  const library::ActiveRecording row = library_row(r);
  const std::int64_t window_start = r.started_at - r.clock_offset_ms - kPullWindowMs;
  write(
      r.id, r.title, "insert",
      [row, lead_in, span, pull_number_known, window_start,
       recorder = ctx.recorder](library::LibraryDb& db) -> Result<void, library::DbError> {
        return in_transaction(db, [&]() -> Result<void, library::DbError> {
          library::ActiveRecording counted = row;
          // Counted when the row goes in, if the start could not.
          if (!pull_number_known && row.encounter_id && row.difficulty) {
            auto count =
                library::count_earlier_pulls(db, *row.encounter_id, *row.difficulty, window_start);
            if (!count) return Err(count.error());
            counted.pull_number = static_cast<std::uint32_t>(*count + 1);
          }
          if (auto inserted = library::insert_recording(db, counted); !inserted) {
            return Err(inserted.error());
          }
          if (auto path = recorder->status_text()) {
            if (auto set = run_sql(
                    db, "UPDATE recordings SET file_path = ?1 WHERE id = ?2 AND file_path IS NULL",
                    {*path, row.id});
                !set) {
              return Err(set.error());
            }
          }
          if (lead_in) {
            if (auto set = run_sql(db, "UPDATE recordings SET lead_in_ms = ?1 WHERE id = ?2",
                                   {*lead_in, row.id});
                !set) {
              return Err(set.error());
            }
          }
          if (span) {
            if (auto set = run_sql(db,
                                   "UPDATE recordings SET log_path = ?1, log_pre = ?2, "
                                   "log_start = ?3 WHERE id = ?4 AND log_path IS NULL",
                                   {span->log_path, static_cast<std::int64_t>(span->log_pre),
                                    static_cast<std::int64_t>(span->log_start), row.id});
                !set) {
              return Err(set.error());
            }
          }
          return Ok();
        });
      });
}

void Orchestrator::State::store_file_path(const std::string& id, const std::string& title,
                                          const std::string& path) {
  write_sql(id, title, "file path",
            "UPDATE recordings SET file_path = ?1 WHERE id = ?2 AND file_path IS NULL", {path, id},
            false);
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
  // Writes the library keeps out wait in order: none holds up the stop.
  if (taken && end_time) {
    write_sql(taken->id, taken->title, "fight end",
              "UPDATE recordings SET fight_ended_at = ?1 WHERE id = ?2", {*end_time, taken->id},
              true);
  }
  // A finished activity's result is known now: stored before the overrun and
  // the stop, so that a run that dies meanwhile keeps it.
  if (taken && !action.aborted && action.success) {
    write_sql(taken->id, taken->title, "result", "UPDATE recordings SET success = ?1 WHERE id = ?2",
              {std::int64_t{*action.success ? 1 : 0}, taken->id}, true);
  }
  emit("library-changed", "null");
  // A recording that the overrun would not make long enough to keep is
  // thrown away at once: its overrun is not waited for, and its file is not
  // finished as a kept one would be.
  const bool too_short =
      taken && running_ms(*taken) + std::int64_t{action.overrun_secs} * 1000 < kMinKeptMs;
  // Keep recording for the overrun (nothing to wait for when no recording
  // of this activity runs).
  if (action.overrun_secs > 0 && taken && !too_short) {
    co_await runtime::sleep_for(ctx.clock, std::chrono::seconds(action.overrun_secs));
  }
  // Stop the backend whether or not a recording was found, except that a
  // recording the user started by hand is theirs to stop.
  std::optional<recorder::FinishedRecording> outcome;
  if (!taken && manual_title()) {
    DL_INFO(kTarget, "activity ended without its recording; the manual recording goes on");
  } else {
    // Each branch awaits on its own: g++ 12 mishandles a co_await inside ?:.
    if (too_short) {
      auto stopped = co_await ctx.recorder->discard_recording();
      if (stopped) outcome = std::move(*stopped);
    } else {
      auto stopped = co_await ctx.recorder->stop_recording();
      if (stopped) outcome = std::move(*stopped);
    }
  }
  const std::optional<std::string> player =
      ctx.local_player ? ctx.local_player() : std::optional<std::string>();

  if (!taken && action.slice.temp_path) remove_quietly(*action.slice.temp_path);
  if (taken) {
    const NewRecording& r = *taken;
    std::optional<std::string> file_path;
    if (outcome) file_path = outcome->file_path;
    // The video path, if the start never learnt it.
    if (file_path && !too_short) store_file_path(r.id, r.title, *file_path);
    // The end is stamped as start plus the measured length.
    const std::int64_t duration = running_ms(r);
    const std::int64_t ended_at = r.started_at + duration;
    report(fmt::format("stop '{}' after {} ms{}", r.title, duration,
                       file_path ? " -> " + *file_path : std::string(" (no file)")));

    if (too_short || duration < kMinKeptMs) {
      // Too short: most likely a reset. A row still waiting for the library
      // is dropped with everything queued for it.
      if (file_path) library::delete_recording_files(*file_path);
      if (action.slice.temp_path) remove_quietly(*action.slice.temp_path);
      if (!writes.drop(r.id)) {
        write_sql(r.id, r.title, "discard", "DELETE FROM recordings WHERE id = ?1", {r.id}, true);
      }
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
        write(r.id, r.title, "technical record",
              [id = r.id, tech = outcome->tech](library::LibraryDb& db) {
                return library::set_recording_tech(db, id, tech);
              });
      }
      // The slice and the row.
      const SliceFacts slice = action.slice;
      const bool held = co_await finalise(r, action, file_path, ended_at, lead_in_ms, player);
      if (action.aborted) {
        write_sql(r.id, r.title, "abort",
                  "UPDATE recordings SET ended_at = ?1, aborted = 1 WHERE id = ?2",
                  {ended_at, r.id}, true);
        DL_INFO(kTarget, "auto-recording marked aborted: {}", r.title);
      }
      if (action.pvp) {
        write(r.id, r.title, "PvP record", [id = r.id, pvp = *action.pvp](library::LibraryDb& db) {
          return library::set_recording_pvp(db, id, pvp);
        });
      }
      if (file_path && ctx.thumbnail) {
        ctx.thumbnail(*file_path, lead_in_ms,
                      static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration / 1000)));
      }
      // The log columns; an aborted run without a log path waits for its
      // deferred slice, and a slice kept out of the video's folder asks for
      // the event tables once it lies beside the video.
      if (slice.log_path) {
        write_sql(r.id, r.title, "log span",
                  "UPDATE recordings SET log_path = ?1, log_start = ?2, log_end = ?3, "
                  "log_pre = ?4 WHERE id = ?5",
                  {*slice.log_path, static_cast<std::int64_t>(slice.log_start),
                   static_cast<std::int64_t>(slice.log_end),
                   static_cast<std::int64_t>(slice.log_pre), r.id},
                  false);
      }
      if (file_path && !held) {
        std::error_code ec;
        const bool slice_beside = fs::exists(*file_path + ".clog.gz", ec);
        if (!(action.aborted && !slice.log_path && !slice_beside)) {
          std::optional<LogFacts> facts;
          if (slice.log_path) {
            facts = LogFacts{*slice.log_path, slice.log_pre, slice.log_start, slice.log_end};
          }
          spawn_analysis_when_written(r.id, r.title, facts);
        }
      }
    }
  }
  // Storage cleanup under a cap, and the change notice.
  if (limits.storage_cap_gb != 0) {
    briefly([&](library::LibraryDb& db) { run_cleanup(db); });
  }
  emit("library-changed", "null");
}

void Orchestrator::State::spawn_analysis_when_written(const std::string& id,
                                                      const std::string& title,
                                                      std::optional<LogFacts> facts,
                                                      bool span_from_row) {
  if (ctx.analysis == nullptr) return;
  // Read when the row's writes before it have landed; the worker is started
  // outside the library lock.
  auto row = std::make_shared<std::optional<records::LibraryRecording>>();
  auto span = std::make_shared<std::optional<LogFacts>>(std::move(facts));
  write(
      id, title, "read",
      [id, row, span, span_from_row](library::LibraryDb& db) -> Result<void, library::DbError> {
        auto found = library::get_recording_row(db, id);
        if (!found) return Err(found.error());
        *row = std::move(*found);
        if (span_from_row) {
          auto stored = library::get_recording_log_span(db, id);
          if (!stored) return Err(stored.error());
          if (*stored) {
            *span = LogFacts{(*stored)->log_path, static_cast<std::uint64_t>((*stored)->log_pre),
                             static_cast<std::uint64_t>((*stored)->log_start),
                             static_cast<std::uint64_t>((*stored)->log_end)};
          }
        }
        return Ok();
      },
      [analysis = ctx.analysis, row, span] {
        if (*row) analysis->spawn_analysis(**row, *span);
      });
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

boost::asio::awaitable<bool> Orchestrator::State::finalise(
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

  const std::optional<std::string>& temp = action.slice.temp_path;
  if (temp) {
    // Beside the video; a folder that refuses it (a full, read-only or gone
    // drive) has it waiting in the data folder until it takes it. Without a
    // video the slice gives the row its records and goes.
    bool copied = false;
    bool held = false;
    std::string slice_file = *temp;
    if (file_path) {
      const std::string beside = *file_path + ".clog.gz";
      auto copy = [from = *temp, to = beside]() { return copy_slice(from, to); };
      copied = co_await off_worker(std::move(copy), false);
      if (copied) {
        slice_file = beside;
        DL_INFO(kTarget, "saved combat-log slice → {}", slice_file);
      } else {
        slice_file = hold_slice(r.id, r.title, *temp).string();
        held = true;
      }
    }
    PostProcessResult result = co_await post_process(slice_file);
    if (!held) remove_quietly(*temp);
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
    write(r.id, r.title, "finish",
          [this, finish, details = pull_details(r.id, result),
           phases = encounter_phases(db_copy)](library::LibraryDb& db) {
            return library::land_pull_with_details(
                db, finish, details, phases,
                [this](library::LibraryDb& inner) { run_cleanup(inner); });
          });
    action.success = finish.success;
    DL_INFO(kTarget, "auto-recording finished: {} (success={}, {} death(s), {} in roster)", r.title,
            debug_bool(finish.success), result.deaths.size(), result.roster.size());
    report(fmt::format("finalise '{}' success={} deaths={} roster={} slice={}", r.title,
                       debug_bool(finish.success), result.deaths.size(), result.roster.size(),
                       slice_label(copied, held, slice_file)));
    co_return held;
  }

  write(r.id, r.title, "finish",
        [this, finish](library::LibraryDb& db) -> Result<void, library::DbError> {
          if (auto done = library::finish_recording(db, finish); !done) return done;
          run_cleanup(db);
          return Ok();
        });
  // An aborted run (with or without a video) asks the tailer for the slice
  // it holds.
  if (action.aborted) {
    if (auto cell = ctx.pending_flush->lock()) {
      **cell = PendingFlush{r.id, file_path.value_or(std::string())};
    }
    if (ctx.flush_requested != nullptr) ctx.flush_requested->store(true);
    DL_INFO(kTarget, "aborted run without clog — requested tailer flush for {}", r.title);
  }
  report(fmt::format("finalise '{}' success={} without slice{}", r.title,
                     debug_bool(finish.success), action.aborted ? " (flush requested)" : ""));
  co_return false;
}

fs::path Orchestrator::State::hold_slice(const std::string& id, const std::string& title,
                                         const fs::path& from) {
  const fs::path to = held_slice_path(ctx.data_dir, id);
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  // The data folder may refuse it as well (one full drive): then it waits
  // where it lies.
  const bool moved = !ec && copy_slice(from, to, true);
  if (moved) remove_quietly(from);
  const fs::path& at = moved ? to : from;
  held_slices.emplace_back(id, at);
  DL_WARN(kTarget,
          "'{}' keeps its row; its combat-log slice waits at {} until the recordings folder takes "
          "it{}",
          title, at.string(), moved ? "" : " (the data folder refused it too)");
  return at;
}

void Orchestrator::State::place_held_slices() {
  if (!held_slices_read) {
    // Slices left waiting by an earlier run.
    held_slices_read = true;
    std::error_code ec;
    for (fs::directory_iterator it(ctx.data_dir / kHeldSlices, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".clog.gz")) continue;
      const std::string id = name.substr(0, name.size() - std::string_view(".clog.gz").size());
      if (std::none_of(held_slices.begin(), held_slices.end(),
                       [&](const auto& held) { return held.first == id; })) {
        held_slices.emplace_back(id, it->path());
      }
    }
  }
  // A row whose writes still wait may not show its video yet.
  if (!writes.empty()) return;
  for (std::size_t i = 0; i < held_slices.size();) {
    const auto [id, slice] = held_slices[i];
    std::optional<std::optional<std::string>> video;  // none: the library did not answer
    std::optional<std::int64_t> lead_in_ms;
    std::int64_t length_ms = 0;
    briefly([&](library::LibraryDb& db) {
      auto found = library::get_recording_row(db, id);
      if (!found) return;
      video.emplace();
      if (!*found) return;
      *video = (*found)->file_path;
      lead_in_ms = (*found)->lead_in_ms;
      length_ms = (*found)->ended_at.value_or((*found)->started_at) - (*found)->started_at;
    });
    if (!video) {
      ++i;
      continue;
    }
    std::error_code ec;
    const bool placed = [&] {
      if (!*video) return true;  // the row is gone, or never had a video
      const std::string beside = **video + ".clog.gz";
      if (fs::is_regular_file(beside, ec)) return true;  // it has one by now
      if (!fs::exists(**video, ec)) return false;        // its drive is away: wait for it
      if (!copy_slice(slice, beside, true)) return false;
      DL_INFO(kTarget, "saved combat-log slice (held) → {}", beside);
      // The folder takes files again: what the stop could not write there.
      if (ctx.finish_video) {
        ctx.finish_video(id, **video, lead_in_ms,
                         static_cast<std::uint64_t>(std::max<std::int64_t>(0, length_ms / 1000)));
      }
      if (ctx.analysis != nullptr && !ctx.analysis->analysis_files_exist(**video)) {
        spawn_analysis_when_written(id, id, std::nullopt, true);
      }
      return true;
    }();
    if (!placed) {
      ++i;
      continue;
    }
    remove_quietly(slice);
    held_slices.erase(held_slices.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (held_slices.empty()) {
    std::error_code ec;
    fs::remove(ctx.data_dir / kHeldSlices, ec);  // only when empty
  }
}

boost::asio::awaitable<void> Orchestrator::State::deferred_slice(const PullSlice& slice,
                                                                 PendingFlush pending) {
  const std::string& id = pending.recording_id;
  if (slice.log_path) {
    write_sql(
        id, id, "log span",
        "UPDATE recordings SET log_path = ?1, log_start = ?2, log_end = ?3, "
        "log_pre = ?4 WHERE id = ?5",
        {*slice.log_path, static_cast<std::int64_t>(slice.log_start),
         static_cast<std::int64_t>(slice.log_end), static_cast<std::int64_t>(slice.log_pre), id},
        false);
  }
  if (!slice.slice_path) {
    DL_WARN(kTarget, "flush produced no combat-log slice for {} — no roster", id);
    report(fmt::format("finalise {} (deferred) without slice", id));
    co_return;
  }
  bool copied = false;
  bool held = false;
  std::string slice_file = *slice.slice_path;
  if (!pending.video_path.empty()) {
    const std::string beside = pending.video_path + ".clog.gz";
    auto copy = [from = *slice.slice_path, to = beside]() { return copy_slice(from, to); };
    copied = co_await off_worker(std::move(copy), false);
    if (copied) {
      slice_file = beside;
      DL_INFO(kTarget, "saved combat-log slice (deferred) → {}", slice_file);
    } else {
      slice_file = hold_slice(id, id, *slice.slice_path).string();
      held = true;
    }
  }
  PostProcessResult result = co_await post_process(slice_file);
  if (!held) remove_quietly(*slice.slice_path);
  // Only what the video recorded, by its lead-in: read now when the library
  // answers, else when the details are written.
  std::optional<std::optional<std::int64_t>> lead_in_ms;
  briefly([&](library::LibraryDb& db) {
    auto found = library::get_recording_row(db, id);
    if (found) lead_in_ms = *found ? (*found)->lead_in_ms : std::nullopt;
  });
  if (lead_in_ms) keep_recorded_part(result, *lead_in_ms);
  records::EncounterDb db_copy;
  {
    auto guard = ctx.encounter_db->read();
    if (guard) db_copy = **guard;
  }
  write(id, id, "details",
        [id, result, trimmed = lead_in_ms.has_value(), phases = encounter_phases(db_copy)](
            library::LibraryDb& db) -> Result<void, library::DbError> {
          PostProcessResult kept = result;
          if (!trimmed) {
            auto found = library::get_recording_row(db, id);
            if (!found) return Err(found.error());
            keep_recorded_part(kept, *found ? (*found)->lead_in_ms : std::nullopt);
          }
          return library::land_pull_details(db, pull_details(id, kept), phases);
        });
  DL_INFO(kTarget, "post-processing done (deferred): {} death(s), {} in roster, {} interrupt(s)",
          result.deaths.size(), result.roster.size(), result.interrupts.size());
  report(fmt::format("finalise {} (deferred) deaths={} roster={} slice={}", id,
                     result.deaths.size(), result.roster.size(),
                     slice_label(copied, held, slice_file)));
  if (ctx.analysis != nullptr && copied &&
      !ctx.analysis->analysis_files_exist(pending.video_path)) {
    std::optional<LogFacts> facts;
    if (slice.log_path) {
      facts = LogFacts{*slice.log_path, slice.log_pre, slice.log_start, slice.log_end};
    }
    spawn_analysis_when_written(id, id, facts);
  }
  emit("library-changed", "null");
}

void keep_waiting_row_writes() { detail::keep_all_row_writes(); }

boost::asio::awaitable<void> run_auto_record_orchestrator(
    runtime::mpsc::Receiver<TimedLogEvent> events, OrchestratorContext context,
    ResolvedActivityRules initial_rules) {
  Orchestrator orchestrator(std::move(context), std::move(initial_rules));
  // Messages taken from the channel ahead of their turn (up to its capacity
  // again), for a start to see whether its end is read already.
  std::deque<TimedLogEvent> ahead;
  orchestrator.see_ahead([&]() -> const std::deque<TimedLogEvent>& {
    while (ahead.size() < kEventChannelCapacity) {
      std::optional<TimedLogEvent> next = events.try_recv();
      if (!next) break;
      ahead.push_back(std::move(*next));
    }
    return ahead;
  });
  for (;;) {
    std::optional<TimedLogEvent> message;
    if (!ahead.empty()) {
      message = std::move(ahead.front());
      ahead.pop_front();
    } else {
      message = co_await events.recv();
    }
    if (!message) co_return;
    co_await orchestrator.handle(std::move(*message));
  }
}

}  // namespace dl::orchestrator
