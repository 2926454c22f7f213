// Leaving in order: the quit confirmation while a recording runs, the
// finalisation of a running recording at exit (at most 30 s), the tray
// icon's and menu's handlers, and the sleep and session-end steps (a running
// recording is finalised before the machine sleeps or the session ends).
// Every step runs to completion on the calling thread, blocking on the
// runtime; the runtime's workers keep running the other tasks meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "shell/deep_links.hpp"
#include "shell/message_box.hpp"

namespace dl::state {
struct AppState;
}

namespace dl::shell {

using std::chrono::milliseconds;

// The outcome of a time-limited stop of the running recording.
struct StopOutcome {
  enum class Kind { Finalized, Failed, TimedOut };
  Kind kind = Kind::TimedOut;
  std::string text;  // the finished file's path, or the error
};

// Runs `stop_manual_recording` under `limit`; past it, the stop is no longer
// waited for. REQUIRES: not on a runtime worker.
StopOutcome stop_recording_within(runtime::Runtime& rt, std::shared_ptr<state::AppState> state,
                                  milliseconds limit);
// The recorder's answer within `limit` (none: no limit); none when it did not
// answer in time.
std::optional<bool> ask_is_recording(runtime::Runtime& rt, const state::AppState& state,
                                     std::optional<milliseconds> limit);

struct ExitEnv {
  runtime::Runtime* runtime = nullptr;
  MessageBox* message_box = nullptr;  // the quit question
  std::filesystem::path data_dir;     // its "config.toml" gives the language
  milliseconds exit_limit{30000};
  milliseconds query_limit{2000};
  milliseconds sleep_limit{20000};
  milliseconds disarm_limit{5000};
  milliseconds session_end_limit{30000};
};

// True at once while nothing is recorded; else the user's choice between
// quitting and recording on (German when the settings' language starts "de").
bool confirm_quit(const std::shared_ptr<state::AppState>& state, const ExitEnv& env);
// Finalises a running recording within env.exit_limit; reports in the log.
void finalize_on_exit(const std::shared_ptr<state::AppState>& state, const ExitEnv& env);

enum class TrayButton { Left, Right, Middle };
enum class TrayButtonState { Down, Up };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};
// A left-button release shows and focuses the main window; all else is ignored.
void on_tray_icon_event(const TrayIconEvent& event, const MainWindowOps& window);
// "quit": exit(0) once confirm_quit says yes; "show": as a left click;
// any other identifier (compared exactly) does nothing.
void on_tray_menu_event(std::string_view id, const std::function<bool()>& confirm,
                        const std::function<void(int)>& exit, const MainWindowOps& window);

// True from the sleep notice until the wake notice; the game-process probe
// neither checks nor arms capture meanwhile.
std::atomic<bool>& system_sleeping();

// Before sleep: sets system_sleeping, finalises a running recording (the
// recorder asked within 2 s, the stop within 20 s), then disarms capture
// (within 5 s) and logs the outcome. Null state: only the flag.
void on_before_sleep(const std::shared_ptr<state::AppState>& state, const ExitEnv& env);
// After wake: clears the flag and logs "system woke from sleep".
void on_after_wake();
// Before the session ends (shut-down, restart, log-out): finalises a running
// recording (asked within 2 s, stopped within 30 s), then deletes the session
// marker whatever happened.
void on_session_end(const std::shared_ptr<state::AppState>& state, const ExitEnv& env);

}  // namespace dl::shell
