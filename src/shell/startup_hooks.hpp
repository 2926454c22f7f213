// The steps of the set-up sequence whose bodies belong to other parts of the
// application. Each hook has a harmless default that logs once that its part
// is not there yet; the start-up fills in the real body where one exists.
// Hooks run on the main thread during set-up unless a field says otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace dl::config {
struct AppConfig;
}
namespace dl::library {
struct LibraryDb;
}

namespace dl::state {
struct AppState;
}

namespace dl::shell {

using state::AppState;

// How the main window appears after set-up.
enum class MainWindowVisibility {
  Hidden,          // only the tray icon
  ShownMinimized,  // shown, then minimised
  ShownFocused,    // shown, then given the keyboard focus
};

struct StartupHooks {
  // Crash capture with the logs folder.
  std::function<void(const std::filesystem::path& logs_dir)> install_crash_handler;
  // Listening for deep links of the "dusklanterns" scheme.
  std::function<void(const std::shared_ptr<AppHandle>&)> register_deep_link_listener;
  // Confirms a finished update with the running version.
  std::function<void(const std::string& version)> update_config_version_note;
  // The interface's file-access scopes from the settings, and from the
  // library's recording paths when one is given (its lock held by the caller).
  std::function<void(const config::AppConfig&, library::LibraryDb*)> update_asset_scopes;
  // Converts the recent recordings' slices into event tables (the new
  // package of a recording in the cloud goes after it); runs on the
  // folder-sort thread after the folder sort, with the library lock's cell.
  std::function<void(const std::shared_ptr<AppState>&)> backfill_recent_analysis;
  // Starts the server-time synchronisation task (keeps the service clock offset).
  std::function<void(runtime::Runtime&)> start_server_time_sync;
  // The service-token rotation and the heartbeat tasks, given the settings
  // file. An empty heartbeat runs the heartbeat task over the service
  // stand-in, which reports the service as unavailable at every beat.
  std::function<runtime::Task<void>(std::filesystem::path config_path)> run_token_rotation;
  std::function<runtime::Task<void>(std::filesystem::path config_path)> run_heartbeat;
  // The autostart entry.
  std::function<void(bool autostart)> set_autostart;
  // Power and session-end messages of the main window.
  std::function<void(const std::shared_ptr<AppState>&)> install_session_end_hook;
  // Shows, minimises or keeps hidden the main window.
  std::function<void(MainWindowVisibility)> show_main_window;
  // The tray icon with its "show" and "quit" items; Err ends the start-up.
  std::function<Result<void, std::string>(const std::shared_ptr<AppState>&)> build_tray;
};

// Every hook set to its default: it logs its missing part once (INFO) and
// does nothing else; run_token_rotation ends at once, run_heartbeat is
// empty, build_tray succeeds.
StartupHooks default_startup_hooks();

}  // namespace dl::shell
