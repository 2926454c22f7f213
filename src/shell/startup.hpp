// Process entry: brings the process up in a fixed order (logs folder, log
// file, writer thread, subscriber, panic hook, context thread, shell) and
// hands the main thread to the shell's event loop. The shell then runs the
// set-up sequence (app_startup), which opens and repairs the library, builds
// the shared state and starts the background tasks: the game-process probe,
// the encounter-database refresh, the service tasks, the combat-log tailer,
// the game-exit watcher, the clock and the orchestrator.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "platform/shell/shell.hpp"
#include "runtime/runtime.hpp"
#include "shell/message_box.hpp"
#include "shell/startup_hooks.hpp"

namespace dl::commands {
class Dispatcher;
}
namespace dl::config {
struct AppConfig;
}
namespace dl::orchestrator {
class ServicePort;
}
namespace dl::recorder {
class RecorderBackend;
}

namespace dl::state {
struct AppState;
}

namespace dl::shell {

using state::AppState;

// What the set-up sequence runs with. The references must outlive the
// process's background tasks (the whole run).
struct SetupEnv {
  std::filesystem::path data_dir;
  std::string version;
  std::vector<std::string> args;  // the process's own arguments (without argv[0])
  runtime::Runtime* runtime = nullptr;
  commands::Dispatcher* dispatcher = nullptr;    // null: the state is not registered anywhere
  MessageBox* message_box = nullptr;             // null: the system's
  orchestrator::ServicePort* service = nullptr;  // null: no service client
  StartupHooks hooks = default_startup_hooks();
  // Ends the process at once (the declined new library: code 1).
  std::function<void(int code)> exit_process;
  // The recorder backend from the settings; none: the live recorder.
  std::function<std::shared_ptr<recorder::RecorderBackend>(const config::AppConfig&)> make_recorder;
  // The running game's image path; none: the /proc probe.
  std::function<std::optional<std::string>()> game_image_path;
  // How long a library that another program holds is waited for before the
  // user is asked to retry or quit.
  std::chrono::milliseconds library_busy_wait{30'000};
};

// The running application: its shared state and what its tasks hold on to.
struct RunningApp {
  std::shared_ptr<AppState> state;
  std::shared_ptr<void> background;
};

// The set-up sequence, once, on the main thread. Err only from the tray step.
// Panics "Failed to create a new library DB: {error}" when the library can be
// neither opened nor created anew, and "backend init failed".
Result<RunningApp, std::string> app_startup(const std::shared_ptr<AppHandle>& handle, SetupEnv env);

// The recorder backend of this build (cold CPU path over X11 capture).
std::shared_ptr<recorder::RecorderBackend> make_live_recorder(const config::AppConfig& settings,
                                                              std::filesystem::path config_path);

// Runs the whole start order and the event loop; returns the exit code.
// Start-up failures panic with their fixed messages ("failed to set up the
// log file", "failed to set global default subscriber", "unable to create
// thread with 8MiB stack"); a context that panics ends the process with 101.
// A start that finds another instance returns 0 once that one has taken its
// arguments, and 1 (with the reason on stderr and in the log) when they could
// not be handed over or the single-instance check itself failed.
// REQUIRES: called once, on the main thread.
int run_application(std::unique_ptr<platform::Shell> shell, std::vector<std::string> args = {});

}  // namespace dl::shell
