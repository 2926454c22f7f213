#include "shell/startup.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "analysis/worker.hpp"
#include "base/app_info.hpp"
#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "cloud/account.hpp"
#include "cloud/auth.hpp"
#include "cloud/orchestrator_service.hpp"
#include "cloud/server_time.hpp"
#include "cloud/upload/upload_tracks.hpp"
#include "combatlog/file_reader.hpp"
#include "combatlog/tailer.hpp"
#include "commands/dispatcher.hpp"
#include "commands/icon_server.hpp"
#include "commands/settings_appliers.hpp"
#include "commands/window_handlers.hpp"
#include "config/config_store.hpp"
#include "config/records.hpp"
#include "json/write.hpp"
#include "library/backend.hpp"
#include "library/cleanup.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_queues.hpp"
#include "library/db_recordings.hpp"
#include "library/db_scans.hpp"
#include "library/kept_rows.hpp"
#include "library/sweep.hpp"
#include "library/thumbnail.hpp"
#include "lifecycle/crash.hpp"
#include "log/file_writer.hpp"
#include "log/log.hpp"
#include "log/panic.hpp"
#include "log/subscriber.hpp"
#include "orchestrator/activity_rules.hpp"
#include "orchestrator/encounter_db.hpp"
#include "orchestrator/encounter_db_refresh.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/phase_refresh.hpp"
#include "orchestrator/process_probe.hpp"
#include "orchestrator/watcher.hpp"
#include "platform/capture/capture.hpp"
#include "platform/capture/window_lookup.hpp"
#include "platform/instance/instance.hpp"
#include "platform/power/power.hpp"
#include "platform/system/system.hpp"
#include "platform/tray/tray.hpp"
#include "recorder/audio/audio_session.hpp"
#include "recorder/session/game_recorder.hpp"
#include "recorder/session/live_paths.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread.hpp"
#include "scripting/orchestrator_engine.hpp"
#include "shell/context.hpp"
#include "shell/deep_links.hpp"
#include "shell/exit_flow.hpp"
#include "shell/legacy_migration.hpp"
#include "shell/no_service.hpp"
#include "shell/recovery.hpp"
#include "state/app_state.hpp"

namespace dl::shell {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr const char* kTarget = "dusklanterns";

// How long the start waits for the desktop to say whether it shows the icon.
constexpr std::chrono::milliseconds kTrayAnswerLimit{3000};

void log_tray_unavailable() {
  DL_INFO(kTarget,
          "no tray icon on this desktop: closing the main window quits DuskLanterns, and a "
          "minimised start shows the window minimised");
}

// Builds the context on a thread of its own with an 8 MiB stack, joined at once.
AppContext context_on_large_stack() {
  std::optional<AppContext> context;
  auto thread = runtime::spawn_thread({.name = "context", .stack_size = kContextStackBytes},
                                      [&context] { context = generate_context(); });
  if (!thread) dl::panic("unable to create thread with 8MiB stack");
  auto joined = thread->join();
  if (!joined || !context) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    log::flush_process_log(std::chrono::seconds(2));
    std::_Exit(101);
  }
  return std::move(*context);
}

// One instance per identifier and data folder: a run with a data folder of
// its own (a second profile, a test) is an instance of its own.
std::string instance_name(std::string_view identifier, const fs::path& data) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : data.string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(identifier) + "-" + hex;
}

// What the background tasks hold on to for the whole run.
struct Background {
  NoService no_service;
  orchestrator::ServicePort* real_service = nullptr;  // null: no service client
  orchestrator::ServicePort* service() { return real_service ? real_service : &no_service; }
  std::shared_ptr<scripting::ScriptEngine> engine = std::make_shared<scripting::ScriptEngine>();
  std::unique_ptr<analysis::AnalysisWorker> analysis;
  std::unique_ptr<combatlog::WatchedLogDirs> watched;
  std::unique_ptr<combatlog::DetectedIdentity> identity;
  combatlog::OpenSliceSpan open_slice;
  StartupHooks hooks;
};

std::string local_stamp_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Debug list form: ["a", "b\\c"].
std::string debug_path_list(const std::vector<fs::path>& dirs) {
  std::string out = "[";
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : utf8_lossy(dirs[i].native())) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The end of a start the user declined (or that no dialog could ask).
std::unique_ptr<library::LibraryDb> end_start(SetupEnv& env) {
  if (env.exit_process) {
    env.exit_process(1);
    return nullptr;
  }
  log::flush_process_log(std::chrono::seconds(2));
  std::_Exit(1);
}

// Sets a damaged library and its companions aside under one time stamp.
void set_library_aside(const fs::path& path) {
  const std::string stamp = local_stamp_now();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = path.string() + suffix;
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    const fs::path aside = path.string() + ".broken-" + stamp + suffix;
    fs::rename(file, aside, ec);
    if (ec) DL_ERROR(kTarget, "moving {} aside failed: {}", file.string(), ec.message());
  }
}

// Step 10: opens the library. A library another program holds is waited
// for, then the user may retry or quit; only a file that is no database or
// fails SQLite's integrity check counts as damaged, and it is set aside only
// when the user agrees in a dialog. Without a dialog nothing is replaced.
std::unique_ptr<library::LibraryDb> open_or_replace_library(const fs::path& path,
                                                            const fs::path& config_path,
                                                            SetupEnv& env) {
  // The language and the dialog are looked up only when something must be asked.
  bool german = false;
  std::unique_ptr<MessageBox> system_box;
  MessageBox* box = env.message_box;
  bool asked_before = false;
  for (;;) {
    auto opened = library::open_library_db(path);
    if (opened) return std::move(*opened);
    library::OpenFault fault = library::classify_open_failure(path, opened.error());
    // A lock held elsewhere: try again for a while before asking.
    const auto give_up = std::chrono::steady_clock::now() + env.library_busy_wait;
    while (fault == library::OpenFault::Busy && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      opened = library::open_library_db(path);
      if (opened) return std::move(*opened);
      fault = library::classify_open_failure(path, opened.error());
    }
    const std::string error = opened.error().message;
    DL_ERROR(kTarget, "library DB {} cannot be opened: {}", path.string(), error);
    if (!asked_before) {
      asked_before = true;
      const config::AppConfig settings = config::read_config(config_path);
      german = settings.language.size() >= 2 && settings.language.starts_with("de");
      if (box == nullptr) {
        system_box = make_system_message_box();
        box = system_box.get();
      }
    }
    if (fault == library::OpenFault::Damaged) {
      const MessageAnswer answer =
          german ? box->ask(MessageLevel::Error, "Bibliothek beschädigt",
                            "Die Bibliothek konnte nicht geöffnet werden:\n" + error +
                                "\n\nDie Datei wird als Sicherung beiseitegelegt und eine leere "
                                "Bibliothek angelegt. Deine Videos bleiben erhalten.",
                            "Neu anlegen", "Beenden")
                 : box->ask(MessageLevel::Error, "Library damaged",
                            "The library could not be opened:\n" + error +
                                "\n\nThe file will be kept as a backup and an empty library "
                                "created. Your videos are not touched.",
                            "Create new", "Quit");
      if (answer != MessageAnswer::First) return end_start(env);
      set_library_aside(path);
      auto fresh = library::open_library_db(path);
      if (!fresh) dl::panic("Failed to create a new library DB: " + fresh.error().message);
      return std::move(*fresh);
    }
    // Busy or unavailable: the file is left as it is; the user may retry.
    const bool busy = fault == library::OpenFault::Busy;
    const MessageAnswer answer =
        german ? box->ask(MessageLevel::Error,
                          busy ? "Bibliothek in Benutzung" : "Bibliothek nicht verfügbar",
                          (busy ? std::string("Ein anderes Programm benutzt die Bibliothek:\n")
                                : std::string("Die Bibliothek konnte nicht geöffnet werden:\n")) +
                              error + "\n\nDie Datei bleibt unverändert.",
                          "Erneut versuchen", "Beenden")
               : box->ask(MessageLevel::Error, busy ? "Library in use" : "Library unavailable",
                          (busy ? std::string("Another program is using the library:\n")
                                : std::string("The library could not be opened:\n")) +
                              error + "\n\nThe file is left as it is.",
                          "Retry", "Quit");
    if (answer != MessageAnswer::First) return end_start(env);
  }
}

// Step 13, under the library lock. The future is ready when the repair of
// aborted recordings has given them their ends.
std::shared_future<void> repair_on_start(const AppState& state, const config::AppConfig& settings,
                                         const fs::path& data_dir) {
  auto repaired = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = repaired->get_future().share();
  auto guard = state.db->lock();
  if (!guard) {
    repaired->set_value();
    return done;
  }
  library::LibraryDb& db = **guard;
  // Rows the last run could not write: in before the marking and the sweep,
  // so that their videos are known.
  const fs::path kept = library::kept_rows_path(data_dir);
  if (auto added = library::take_kept_rows(db, kept); !added) {
    DL_WARN(kTarget, "recording rows kept in {} not added yet: {}", kept.string(),
            added.error().message);
  } else if (*added > 0) {
    DL_INFO(kTarget, "added {} recording row(s) the last run could not write", *added);
  }
  mark_unfinished_recordings(db);
  if (auto repair = library::list_recordings_to_repair(db); repair && !repair->empty()) {
    auto job = [list = std::move(*repair), library = state.db, repaired]() mutable {
      repair_aborted_recordings(std::move(list), std::move(library));
      repaired->set_value();
    };
    auto thread = runtime::spawn_thread({.name = ""}, std::move(job));
    if (!thread) dl::panic("failed to spawn thread");
    thread->detach();
  } else {
    repaired->set_value();
  }
  if (auto paths = library::list_recording_paths(db)) {
    auto job = [list = std::move(*paths)]() mutable { merge_recording_fragments(std::move(list)); };
    auto thread = runtime::spawn_thread({.name = ""}, std::move(job));
    if (!thread) dl::panic("failed to spawn thread");
    thread->detach();
  }
  auto paths = library::list_recording_paths(db);
  auto count = library::query_integer(db, "SELECT COUNT(*) FROM recordings");
  auto created = library::get_library_created_at(db);
  if (paths && count && created && *created) {
    const std::chrono::system_clock::time_point began{std::chrono::milliseconds(**created)};
    library::startup_sweep(settings.recordings_dir, *paths, *count > 0, began);
  }
  const library::CleanupPolicy policy{
      settings.recorder.storage_cap_gb, settings.recorder.min_free_gb,
      settings.recorder.auto_upload_raid || settings.recorder.auto_upload_mplus ||
          settings.recorder.auto_upload_pvp};
  library::CleanupEnv cleanup_env{&platform::storage::system_volumes(),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count(),
                                  app_handle()};
  (void)library::cleanup_storage(db, settings.recordings_dir, policy, cleanup_env);
  return done;
}

}  // namespace

std::shared_ptr<recorder::RecorderBackend> make_live_recorder(const config::AppConfig& settings,
                                                              fs::path config_path) {
  recorder::WgcRecorderEnv env;
  env.read_settings = [config_path] { return config::read_config(config_path); };
  recorder::LivePathsEnv paths;
  paths.game_pid = []() -> std::optional<int> {
    if (auto game = orchestrator::find_game_process()) return game->pid;
    return std::nullopt;
  };
  paths.start_audio = recorder::cpu_audio_starter();
  // A refused write ends the recording at once; the pages hear it from here,
  // the orchestrator and the manual watchdog from the recorder.
  env.write_failure = std::make_shared<recorder::WriteFailure>();
  paths.write_failed = [failure = env.write_failure](const std::string& reason) {
    if (!failure->raise(reason)) return;
    json::Writer payload;
    payload.begin_object();
    payload.key("error");
    payload.string(reason);
    payload.end_object();
    auto text = std::move(payload).finish();
    if (AppHandle* app = app_handle(); app != nullptr && text) {
      (void)app->emit("recording-write-failed", std::move(*text));
    }
  };
  // A start whose folder refuses the file says so the same way.
  env.write_refused = paths.write_failed;
  env.preview_capture.open_source = [] { return platform::capture::make_x11_capture({}); };
  env.preview_capture.find_game_window = [game_pid = paths.game_pid] {
    return platform::capture::find_game_window("", game_pid());
  };
  // The interface's page shows the stream in an image, which needs no CORS;
  // the development server's origin may also fetch it.
  env.preview_origins = {"http://localhost:1420"};
  env.preview_port = recorder::preview_port_from_environment();
  // While the game runs, an armed hardware session keeps the lead-in.
  // The display is opened afresh for every session.
  env.arm = [paths](const config::RecorderConfig& recorder_settings, std::uint32_t lead_in) {
    return recorder::gpu_armed_session_starter(recorder::live_gpu_session_env(paths))(
        recorder_settings, lead_in);
  };
  env.paths = recorder::live_record_paths(std::move(paths));
  return std::make_shared<recorder::WgcRecorder>(std::move(env), settings.recorder.cover_slots);
}

// The conversion worker's view of the application: the library, the log
// folders, the upload of a rebuilt package of a recording in the cloud (on
// the runtime's workers), and the phase refresh after a new package.
std::shared_ptr<const analysis::WorkerContext> analysis_worker_context(
    const std::shared_ptr<AppState>& state, const std::shared_ptr<Background>& background,
    const fs::path& data_dir, runtime::Runtime& rt, runtime::Clock& clock) {
  auto context = std::make_shared<analysis::WorkerContext>();
  context->db = state->db;
  context->upload = cloud::rebuilt_package_upload(rt.executor(), clock);
  context->log_dirs = [dirs = state->log_dirs]() -> std::vector<fs::path> {
    auto guard = dirs->lock();
    return guard ? **guard : std::vector<fs::path>{};
  };
  // Weak: the worker's context is held by the background objects themselves,
  // and a late worker finds them gone after shutdown.
  std::weak_ptr<Background> weak = background;
  context->after_success = [state, weak, data_dir](const analysis::Recording& recording,
                                                    const fs::path& video) {
    auto held = weak.lock();
    if (!held) return;
    records::EncounterDb copy;
    if (auto guard = state->encounter_db->read()) copy = **guard;
    orchestrator::refresh_phases_after_export(*held->engine, state->db, copy, data_dir,
                                              recording.id, video);
  };
  return context;
}

Result<RunningApp, std::string> app_startup(const std::shared_ptr<AppHandle>& handle,
                                            SetupEnv env) {
  runtime::Runtime& rt = *env.runtime;
  runtime::Clock& clock = runtime::system_clock();
  auto background = std::make_shared<Background>();
  background->hooks = env.hooks;
  background->real_service = env.service;
  StartupHooks& hooks = background->hooks;
  if (!env.game_image_path)
    env.game_image_path = [] { return orchestrator::query_process_image_path(); };

  // 1. and 2.
  const fs::path config_path = env.data_dir / "config.toml";
  set_app_handle(handle);
  // 3. to 5.
  hooks.install_crash_handler(env.data_dir / "logs");
  hooks.register_deep_link_listener(handle);
  hooks.update_config_version_note(env.version);
  // 6. and 7.
  config::move_config_token_to_store(config_path);
  const config::AppConfig settings = config::read_config(config_path);
  hooks.update_asset_scopes(settings, nullptr);

  // 8. and 9. The recorder, kept armed by the game-process probe.
  std::shared_ptr<recorder::RecorderBackend> recorder =
      env.make_recorder ? env.make_recorder(settings) : make_live_recorder(settings, config_path);
  {
    auto query = env.game_image_path;
    auto set_armed = [recorder](bool armed) { return recorder->set_armed(armed); };
    rt.spawn(
        orchestrator::poll_game_process(rt, clock, query, set_armed, system_sleeping()));
  }

  // 10. to 12. The library behind its lock.
  std::unique_ptr<library::LibraryDb> opened =
      open_or_replace_library(env.data_dir / "library.db", config_path, env);
  if (!opened) return Err(std::string("library not opened"));
  hooks.update_asset_scopes(settings, opened.get());
  auto state = std::make_shared<AppState>();
  state->db = std::make_shared<runtime::PoisonableMutex<library::LibraryDb>>();
  {
    auto guard = state->db->lock();
    // A new cell is never poisoned.
    (*guard)->connection = std::move(opened->connection);
    (*guard)->revision.store(opened->revision.load());
  }

  // 13. and 14. What the previous run left, then the folder sort.
  std::shared_future<void> repaired = repair_on_start(*state, settings, env.data_dir);
  {
    // The thread owns copies: it may outlive the set-up's own objects. Pulls
    // a run left inside get their slices once the repair gave them their
    // ends, before the analysis catches up.
    auto job = [dir = settings.recordings_dir, library = state->db, state, repaired,
                data_dir = env.data_dir, backfill = hooks.backfill_recent_analysis]() mutable {
      migrate_folder_sort(dir, library);
      repaired.wait();
      PullRecoveryEnv recovery{
          data_dir, orchestrator::load_encounter_db(data_dir / orchestrator::kEncounterDbFileName)};
      (void)recover_interrupted_pulls(library, recovery);
      backfill(state);
    };
    auto thread = runtime::spawn_thread({.name = ""}, std::move(job));
    if (!thread) dl::panic("failed to spawn thread");
    thread->detach();
  }

  // 15. to 17. The encounter database and its refresh.
  state->encounter_db = runtime::make_read_write(
      orchestrator::load_encounter_db(env.data_dir / orchestrator::kEncounterDbFileName));
  {
    orchestrator::EncounterDbContext refresh{
        state->encounter_db,
        orchestrator::PhaseRefreshContext{&rt, &clock, state->db, background->service(),
                                          background->engine.get(), env.data_dir}};
    rt.spawn(orchestrator::refresh_encounter_db(std::move(refresh)));
  }
  // 18. to 21. The service tasks and the client id.
  hooks.start_server_time_sync(rt);
  rt.spawn(hooks.run_token_rotation(config_path));
  {
    const config::AppConfig current = config::read_config(config_path);
    if (trim_ascii(current.recorder.client_id).empty()) (void)config::assign_client_id(config_path);
  }
  if (hooks.run_heartbeat) {
    rt.spawn(hooks.run_heartbeat(config_path));
  } else {
    rt.spawn(orchestrator::run_heartbeat(rt, clock, config_path, *background->service()));
  }

  // 22. and 23. The storage backend and the shared state.
  auto storage = library::storage_backend_registry(settings.backend);
  if (!storage) dl::panic("backend init failed");
  state::SettingsCells cells = state::settings_cells(settings);
  state->app_data_dir = env.data_dir;
  state->recorder = recorder;
  state->storage_backend = std::move(*storage);
  state->active_recording =
      runtime::make_async_locked(std::optional<orchestrator::ActiveRecording>());
  state->log_dirs = cells.log_dirs;
  state->player_identity = cells.player_identity;
  state->upload_controls =
      runtime::make_locked(std::map<std::string, std::shared_ptr<cloud::TransferSender>>());
  state->download_controls =
      runtime::make_locked(std::map<std::string, std::shared_ptr<cloud::TransferSender>>());
  state->speed_limit_kbps = cells.speed_limit_kbps;
  state->manual_recording = runtime::make_locked(std::optional<orchestrator::ManualRecording>());
  state->hide_to_tray_flag = cells.hide_to_tray_flag;
  state->tray_shown = runtime::make_atomic(true);
  state->mic_preview = runtime::make_locked(std::shared_ptr<recorder::MicPreview>());
  state->mic_monitor = runtime::make_locked(std::shared_ptr<recorder::MicMonitor>());
  state->tailer_flush_requested = runtime::make_atomic(false);
  state->abandon_deadline = runtime::make_locked(std::optional<std::int64_t>());
  state->advanced_logging_status = runtime::make_locked(std::optional<bool>());
  state->last_finished_recording =
      runtime::make_locked(std::optional<std::pair<std::string, std::string>>());
  state->recording_finished_signal = runtime::make_atomic(false);
  // A given port outlives the run (SetupEnv); the stand-in belongs to the state.
  state->service = env.service ? std::shared_ptr<orchestrator::ServicePort>(std::shared_ptr<void>(),
                                                                            env.service)
                               : std::make_shared<NoService>();
  state->engine = background->engine;
  if (env.dispatcher != nullptr) env.dispatcher->manage(state);

  // 24. to 26.
  hooks.set_autostart(settings.autostart);
  bool minimized = false;
  for (const std::string& arg : env.args) minimized = minimized || arg == "--minimized";
  hooks.install_session_end_hook(state);
  const bool only_tray = minimized && settings.start_minimized && settings.hide_to_tray;
  if (minimized && settings.start_minimized) {
    hooks.show_main_window(settings.hide_to_tray ? MainWindowVisibility::Hidden
                                                 : MainWindowVisibility::ShownMinimized);
  } else {
    hooks.show_main_window(MainWindowVisibility::ShownFocused);
  }

  // 27. The event channel and its three producers.
  auto [events, receiver] =
      runtime::mpsc::channel<combatlog::LogEvent>(orchestrator::kEventChannelCapacity);
  const std::vector<fs::path> folders = state::enabled_log_dirs(settings);
  DL_INFO(kTarget, "combat log tailer running; watching {}", debug_path_list(folders));
  background->watched = std::make_unique<combatlog::WatchedLogDirs>(state->log_dirs);
  background->identity = std::make_unique<combatlog::DetectedIdentity>(state->player_identity);
  // The flavour the user gave the install, before the folder's name.
  auto install_flavour = [config_path](const fs::path& folder) {
    return config::game_flavor_of_install(config::read_config(config_path).games, folder);
  };
  rt.spawn(combatlog::run_combat_log_tailer(combatlog::TailerContext{*background->watched,
                                                                     events,
                                                                     *background->identity,
                                                                     *state->tailer_flush_requested,
                                                                     clock,
                                                                     {},
                                                                     install_flavour,
                                                                     &background->open_slice}));
  auto game_query = env.game_image_path;
  rt.spawn(orchestrator::watch_game_exit(rt, clock, state->active_recording, game_query, events));
  rt.spawn(orchestrator::send_clock_ticks(clock, events));

  // 28. The orchestrator, last.
  {
    const orchestrator::ResolvedActivityRules rules =
        orchestrator::build_activity_rules(settings, *state->encounter_db, "retail");
    orchestrator::OrchestratorContext context{clock};
    context.app = app_handle();
    context.data_dir = env.data_dir;
    context.read_settings = [config_path] { return config::read_config(config_path); };
    context.settings_revision = [] { return config::config_revision(); };
    context.service_clock_offset_ms = [] { return cloud::server_clock_offset(); };
    context.game_running = [game_query] { return game_query().has_value(); };
    context.library = state->db;
    context.encounter_db = state->encounter_db;
    context.recorder = recorder;
    context.active_recording = state->active_recording;
    context.manual_recording = state->manual_recording;
    context.advanced_logging = state->advanced_logging_status;
    context.abandon_deadline = state->abandon_deadline;
    context.pending_flush = runtime::make_locked(std::optional<orchestrator::PendingFlush>());
    context.flush_requested = state->tailer_flush_requested.get();
    context.open_slice = &background->open_slice;
    context.local_player = [identity = state->player_identity]() -> std::optional<std::string> {
      auto guard = identity->lock();
      if (!guard || !**guard) return std::nullopt;
      return (**guard)->name;
    };
    background->analysis = std::make_unique<analysis::AnalysisWorker>(
        analysis_worker_context(state, background, env.data_dir, rt, clock));
    context.analysis = background->analysis.get();
    context.thumbnail = [](const std::string& video, std::optional<std::int64_t> lead_in_ms,
                           std::uint64_t duration_s) {
      library::spawn_thumbnail_worker(video, lead_in_ms, duration_s);
    };
    context.finish_video = [library = state->db](const std::string& id, const std::string& video,
                                                 std::optional<std::int64_t> lead_in_ms,
                                                 std::uint64_t duration_s) {
      auto job = [library, id, video, lead_in_ms, duration_s]() mutable {
        // A fragmented file becomes a plain MP4 as after a crash.
        repair_aborted_recordings({{id, video}}, std::move(library));
        std::error_code ec;
        if (!fs::exists(video + ".thumb.jpg", ec)) {
          if (auto made = library::thumbnail_at_time(video, lead_in_ms, duration_s); !made) {
            DL_WARN("dusklanterns::thumbnail", "thumbnail of {}: {}", video, made.error().text());
          }
        }
      };
      auto thread = runtime::spawn_thread({.name = ""}, std::move(job));
      if (!thread) dl::panic("failed to spawn thread");
      thread->detach();
    };
    rt.spawn(
        orchestrator::run_auto_record_orchestrator(std::move(receiver), std::move(context), rules));
  }

  // 29. The tray. Without a tray icon on this desktop a start kept hidden
  // would leave no way to the window: it is shown minimised instead.
  if (auto tray = hooks.build_tray(state); !tray) return Err(tray.error());
  if (only_tray && !state->tray_shown->load()) {
    hooks.show_main_window(MainWindowVisibility::ShownMinimized);
  }
  DL_INFO(kTarget, "set-up done, data folder {}", env.data_dir.string());
  return RunningApp{state, background};
}

namespace {

// The shell's local-file route as the interface's file-access scope. The
// route knows files and whole trees, so a folder's direct entries are
// granted one file at a time, as they are at the moment of the grant.
class ShellAssetScope final : public commands::AssetScope {
 public:
  explicit ShellAssetScope(platform::Shell* shell) : shell_(shell) {}
  void set_grants(const std::vector<commands::AssetGrant>& grants) override {
    std::vector<fs::path> paths;
    for (const commands::AssetGrant& grant : grants) {
      if (grant.kind != commands::AssetGrant::Kind::Entries) {
        paths.push_back(grant.path);
        continue;
      }
      std::error_code ec;
      for (fs::directory_iterator it(grant.path, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) paths.push_back(it->path());
      }
    }
    shell_->set_asset_paths(paths);
  }

 private:
  platform::Shell* shell_;
};

// Every spelling of the folder (a link, "X/.") names one instance socket.
fs::path data_folder_key() {
  std::error_code ignored;
  fs::path key = fs::canonical(data_dir(), ignored);
  if (ignored) key = data_dir();
  return key;
}

// The data folder is held by another run: this start hands its arguments to
// the running instance where it can reach it, and ends.
int hand_over_to_holder(const platform::DataFolderLockError& error, const fs::path& data_key,
                        const std::vector<std::string>& args) {
  const AppContext context = context_on_large_stack();
  auto socket = platform::instance_socket_path(instance_name(context.identifier, data_key));
  std::error_code cwd_error;
  platform::InstanceMessage mine{fs::current_path(cwd_error).string(), args};
  if (socket) {
    auto claim = platform::claim_single_instance(*socket, mine, nullptr);
    if (claim && !claim->listener) return 0;
    if (!claim && claim.error().kind == platform::InstanceClaimError::Kind::NotHandedOver) {
      std::fprintf(stderr,
                   "another instance is running, but this start could not be handed to it: "
                   "%s\n",
                   claim.error().reason.c_str());
      return 1;
    }
  }
  // The running instance listens elsewhere (another runtime folder) or not
  // at all: this start ends without touching the folder.
  std::fprintf(stderr, "not starting: %s\n", error.reason.c_str());
  return 1;
}

// Steps 1 to 5: the logs folder, the daily log file behind its writer
// thread, the subscriber over console and file, the panic hook.
void start_logging(const fs::path& logs) {
  // 1. Logs folder; a failure shows in the next step.
  std::error_code ignored;
  fs::create_directories(logs, ignored);

  // 2. and 3. The daily log file behind its writer thread.
  auto file = log::RollingFileWriter::open(logs);
  if (!file) dl::panic("failed to set up the log file");
  static log::WriterGuard guard;  // held until the process ends
  auto [writer, writer_guard] = log::NonBlockingWriter::start(std::move(*file));
  guard = std::move(writer_guard);

  // 4. Subscriber.
  auto installed = log::install_global_subscriber(
      log::make_standard_subscriber(stdout, log::console_colour_from_env(), writer));
  if (!installed) dl::panic("failed to set global default subscriber");

  // 5. Panic hook.
  log::install_panic_hook();
}

// The single-instance claim: the listener that hears later starts, or the
// exit code of a start that ends here.
struct InstanceClaim {
  std::unique_ptr<platform::InstanceListener> listener;
  int exit_code = 0;
};

// One instance per data folder and session: a later start hands its arguments
// over and ends. Without the guard a second instance would take over the
// first one's files (its live recording among them): such a start ends.
InstanceClaim claim_instance(const AppContext& context, const fs::path& data_key,
                             const std::vector<std::string>& args, platform::Shell* shell_ptr,
                             const MainWindowOps& main_window) {
  const auto refuse_start = [](const std::string& text) {
    DL_ERROR(kTarget, "{}", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    return InstanceClaim{nullptr, 1};
  };
  auto socket = platform::instance_socket_path(instance_name(context.identifier, data_key));
  if (!socket) {
    return refuse_start("single-instance check failed, not starting: " + socket.error());
  }
  std::error_code cwd_error;
  platform::InstanceMessage mine{fs::current_path(cwd_error).string(), args};
  auto claim = platform::claim_single_instance(
      *socket, mine, [shell_ptr, main_window](platform::InstanceMessage message) {
        shell_ptr->post([shell_ptr, main_window, message = std::move(message)] {
          on_second_instance(message.args, shell_ptr->handle().get(), main_window);
        });
      });
  if (!claim) {
    const bool runs = claim.error().kind == platform::InstanceClaimError::Kind::NotHandedOver;
    return refuse_start((runs ? "another instance is running, but this start could not be "
                                "handed to it: "
                              : "single-instance check failed, not starting: ") +
                        claim.error().reason);
  }
  if (!claim->listener) {
    DL_INFO(kTarget, "another instance runs; handed the arguments over to it");
    return InstanceClaim{nullptr, 0};
  }
  return InstanceClaim{std::move(claim->listener), 0};
}

// What the set-up's desktop hooks reach: the shell, the main window, the exit
// flow's environment and the slots for the tray icon and the session-end watch,
// all held by run_application until the run ends.
struct DesktopSlots {
  platform::Shell* shell = nullptr;
  MainWindowOps main_window;
  std::function<void(int)> exit_app;
  ExitEnv* exit_env = nullptr;
  std::unique_ptr<platform::Tray>* tray = nullptr;
  std::unique_ptr<platform::PowerWatch>* power = nullptr;
};

// Logind's sleep and shutdown notices, followed for the whole run.
void watch_session_end(const std::shared_ptr<AppState>& app, const DesktopSlots& slots) {
  ExitEnv* exit_env = slots.exit_env;
  platform::PowerHandlers handlers;
  handlers.before_sleep = [app, exit_env] { on_before_sleep(app, *exit_env); };
  handlers.after_wake = [] { on_after_wake(); };
  handlers.before_shutdown = [app, exit_env] { on_session_end(app, *exit_env); };
  auto watch = platform::watch_power({}, std::move(handlers));
  if (!watch) {
    DL_WARN("dusklanterns::shutdown",
            "could not follow logind's sleep and shutdown notices ({}) — a shutdown may cut a "
            "recording short",
            watch.error());
    return;
  }
  *slots.power = std::move(*watch);
  DL_INFO("dusklanterns::shutdown", "session-end handler installed");
}

// The tray icon with its menu; without a session bus the run goes on without one.
Result<void, std::string> build_tray(const std::shared_ptr<AppState>& app,
                                     const DesktopSlots& slots) {
  platform::Shell* shell_ptr = slots.shell;
  const MainWindowOps& main_window = slots.main_window;
  const std::function<void(int)>& exit_app = slots.exit_app;
  ExitEnv* exit_env = slots.exit_env;
  platform::TrayOptions options;
  options.items = {{"show", "DuskLanterns anzeigen"}, {"quit", "Beenden"}};
  platform::TrayHandlers handlers;
  handlers.on_click = [shell_ptr, main_window](platform::TrayHandlers::Button button) {
    TrayIconEvent event;
    event.button = button == platform::TrayHandlers::Button::Left     ? TrayButton::Left
                   : button == platform::TrayHandlers::Button::Middle ? TrayButton::Middle
                                                                      : TrayButton::Right;
    shell_ptr->post([event, main_window] { on_tray_icon_event(event, main_window); });
  };
  handlers.on_menu = [shell_ptr, main_window, exit_app, app, exit_env](const std::string& id) {
    shell_ptr->post([id, main_window, exit_app, app, exit_env] {
      on_tray_menu_event(
          id, [&] { return confirm_quit(app, *exit_env); }, exit_app, main_window);
    });
  };
  // A window hidden to the icon comes back when the icon goes away.
  handlers.on_shown = [shown = app->tray_shown, had_icon = std::make_shared<bool>(false), shell_ptr,
                       main_window](bool now) {
    shown->store(now);
    if (now) {
      *had_icon = true;
      return;
    }
    log_tray_unavailable();
    if (!*had_icon) return;
    shell_ptr->post([shell_ptr, main_window] {
      if (!shell_ptr->has_window("main")) main_window.show().ignore();
    });
  };
  app->tray_shown->store(false);
  auto started = platform::start_tray(std::move(options), std::move(handlers));
  if (!started) {
    // No session bus: the application runs on without a tray icon.
    DL_WARN(kTarget, "no tray icon: {}", started.error());
    log_tray_unavailable();
    return Ok();
  }
  *slots.tray = std::move(*started);
  (*slots.tray)->wait_known(kTrayAnswerLimit);
  return Ok();
}

// The set-up's environment: the run's runtime and dispatcher, and the hooks
// that reach the desktop (crash handler, session end, main window, tray, link
// scheme, autostart) and start the background jobs.
SetupEnv make_setup_env(const AppContext& context, const std::vector<std::string>* args,
                        runtime::Runtime* tasks, commands::Dispatcher* dispatcher,
                        const DesktopSlots& slots) {
  SetupEnv env;
  env.data_dir = data_dir();
  env.version = context.version;
  env.args = *args;
  env.runtime = tasks;
  env.dispatcher = dispatcher;
  env.service = &cloud::service_port();
  env.hooks.install_crash_handler = [](const fs::path& logs_dir) {
    lifecycle::install_crash_handler(logs_dir);
  };
  env.hooks.install_session_end_hook = [slots](const std::shared_ptr<AppState>& app) {
    watch_session_end(app, slots);
  };
  // The shell opens the main window once set-up is done, shown and
  // focused; kept hidden, only the tray's "show" (or a second start) opens it.
  env.hooks.show_main_window = [shell_ptr = slots.shell](MainWindowVisibility visibility) {
    if (visibility == MainWindowVisibility::Hidden) shell_ptr->keep_main_window_hidden();
    if (visibility == MainWindowVisibility::ShownMinimized) {
      shell_ptr->open_main_window_minimized();
    }
  };
  env.hooks.build_tray = [slots](const std::shared_ptr<AppState>& app) {
    return build_tray(app, slots);
  };
  env.hooks.register_deep_link_listener = [args](const std::shared_ptr<AppHandle>&) {
    register_deep_link_listener(*args);
    const auto exe = own_executable();
    if (!exe) return;
    if (auto entry =
            platform::system::write_link_handler_entry(platform::system::applications_dir(), *exe);
        !entry) {
      DL_WARN(kTarget, "the dusklanterns: link scheme is not registered: {}", entry.error());
    }
  };
  env.hooks.set_autostart = [](bool enabled) {
    const auto exe = own_executable();
    if (!exe) return;
    if (auto done =
            platform::system::set_autostart_entry(platform::system::autostart_dir(), *exe, enabled);
        !done) {
      DL_WARN(kTarget, "autostart entry not changed: {}", done.error());
    }
  };
  env.hooks.start_server_time_sync = [](runtime::Runtime& rt) {
    cloud::start_server_time_sync(rt);
  };
  env.hooks.run_token_rotation = [](fs::path path) { return cloud::run_token_rotation(path); };
  env.hooks.backfill_recent_analysis = [tasks](const std::shared_ptr<AppState>& app) {
    analysis::WorkerContext worker;
    worker.db = app->db;
    worker.upload = cloud::rebuilt_package_upload(tasks->executor(), runtime::system_clock());
    analysis::backfill_recent_analysis(worker);
  };
  env.hooks.run_heartbeat = [tasks](fs::path path) { return cloud::run_heartbeat(*tasks, path); };
  env.hooks.update_config_version_note = [](const std::string& version) {
    commands::clear_landed_update_attempt(data_dir() / "config.toml", version);
  };
  env.hooks.update_asset_scopes = [](const config::AppConfig& settings, library::LibraryDb* db) {
    commands::update_asset_scopes_here(settings, data_dir(), db);
  };
  return env;
}

}  // namespace

int run_application(std::unique_ptr<platform::Shell> shell, std::vector<std::string> args) {
  // The data folder belongs to one run: its lock comes before anything is
  // read or written there (the log among them). A start that finds it held
  // hands its arguments to the running instance where it can reach it.
  auto folder_lock = platform::lock_data_folder(data_dir());
  if (!folder_lock && folder_lock.error().kind == platform::DataFolderLockError::Kind::Failed) {
    std::fprintf(stderr, "single-instance check failed, not starting: %s\n",
                 folder_lock.error().reason.c_str());
    return 1;
  }
  const fs::path data_key = data_folder_key();
  if (!folder_lock) return hand_over_to_holder(folder_lock.error(), data_key, args);

  // 1. to 5. Logs folder, log file, subscriber, panic hook.
  const fs::path logs = logs_dir();
  start_logging(logs);

  // 6. Application context.
  const AppContext context = context_on_large_stack();

  platform::Shell* shell_ptr = shell.get();
  // Commands that open windows reach the shell through this slot while it runs.
  struct WindowShellSlot {
    explicit WindowShellSlot(platform::Shell* s) { platform::set_window_shell(s); }
    ~WindowShellSlot() { platform::set_window_shell(nullptr); }
  } window_shell_slot(shell_ptr);
  MainWindowOps main_window;
  main_window.show = [shell_ptr] { return shell_ptr->present_window("main"); };
  InstanceClaim claim = claim_instance(context, data_key, args, shell_ptr, main_window);
  if (!claim.listener) return claim.exit_code;
  const std::unique_ptr<platform::InstanceListener> instance = std::move(claim.listener);

  // 7. The windows' browser profile of the old identifier moves over.
  migrate_legacy_webview_data(context.identifier, local_data_dir());

  // The asynchronous runtime that the tasks and task commands run on.
  auto runtime = runtime::Runtime::start();
  if (!runtime) dl::panic("failed to start the async runtime");
  runtime::Executor executor = (*runtime)->executor();
  // The account token lives in the desktop's Secret Service.
  cloud::install_secret_service_store();
  commands::Dispatcher dispatcher(executor);

  std::shared_ptr<AppState> state;
  RunningApp running;
  std::unique_ptr<MessageBox> message_box = make_system_message_box();
  ExitEnv exit_env;
  exit_env.runtime = runtime->get();
  exit_env.message_box = message_box.get();
  exit_env.data_dir = data_dir();
  std::unique_ptr<platform::Tray> tray;
  std::unique_ptr<platform::PowerWatch> power;
  const DesktopSlots slots{shell_ptr, main_window, [shell_ptr](int code) { shell_ptr->exit(code); },
                           &exit_env, &tray,       &power};
  platform::AppSetup setup;
  setup.setup = [&](const std::shared_ptr<AppHandle>& handle) -> Result<void, std::string> {
    DL_INFO(kTarget, "{} {} starting, data folder {}", context.product_name, context.version,
            data_dir().string());
    auto started =
        app_startup(handle, make_setup_env(context, &args, runtime->get(), &dispatcher, slots));
    if (!started) return Err(started.error());
    running = std::move(*started);
    state = running.state;
    return Ok();
  };
  setup.invoke = [&dispatcher](platform::InvokeRequest& request) {
    return dispatcher.invoke_handler(request);
  };
  ShellAssetScope asset_scope(shell_ptr);
  commands::set_process_asset_scope(&asset_scope);
  setup.window_event = [shell_ptr, &state, &exit_env](platform::WindowEvent& event) {
    commands::WindowHandlerDeps deps{
        state, [&] { return confirm_quit(state, exit_env); },
        [shell_ptr](int code) { shell_ptr->exit(code); }, shell_ptr->handle()};
    commands::on_window_event(event, deps);
  };
  setup.icon = [executor, server = commands::icon_cache_server(data_dir())](
                   platform::IconRequest request) {
    commands::icon_scheme_handler(std::move(request), executor, server);
  };
  const int code = shell->run(std::move(setup));
  commands::set_process_asset_scope(nullptr);
  // The loop has ended: a running recording is finalised (at most 30 s),
  // then the session marker goes, so the next start sees a clean end.
  tray.reset();
  finalize_on_exit(state, exit_env);
  // The process ends without ending the orchestrator: rows it still holds
  // for the library are kept for the next start.
  orchestrator::keep_waiting_row_writes();
  power.reset();
  lifecycle::clear_session_marker(logs);
  // Tasks stop before the shell that carries their answers goes away.
  (*runtime)->shutdown();
  return code;
}

}  // namespace dl::shell
