/*
 * Sees to a running recording when the user quits, the system sleeps or the session ends, and
 * handles the tray icon and its menu. The exit paths ask the recorder first and stop the recording
 * only on a clear yes, blocking on tasks that run on the runtime. Quitting has two steps:
 * confirm_quit may ask the user, and finalize_on_exit later saves the file. Sleep also disarms
 * capture and sets a process-wide flag that waking clears.
 */
#include "shell/exit_flow.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/recording.hpp"
#include "config/config_store.hpp"
#include "config/records.hpp"
#include "lifecycle/crash.hpp"
#include "log/log.hpp"
#include "recorder/session/recorder_backend.hpp"
#include "state/app_state.hpp"

namespace dl::shell {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns";
constexpr const char* kShutdownTarget = "dusklanterns::shutdown";

// The task's value, or none when `limit` passed first (the task then runs on
// unobserved).
template <typename T>
runtime::Task<void> store_into(runtime::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(task);
}

// Blocks the calling thread, so it must not be called from a thread the runtime needs to finish
// the task. Without a limit it waits as long as the task takes. An exception in the task gives
// none, just as a timeout does.
template <typename T>
std::optional<T> wait_within(runtime::Runtime& rt, runtime::Task<T> task,
                             std::optional<milliseconds> limit) {
  // Shared with the task, which may still write its value here after a timeout has ended this
  // call.
  auto out = std::make_shared<std::optional<T>>();
  auto future =
      boost::asio::co_spawn(rt.executor(), store_into(std::move(task), out), boost::asio::use_future);
  // Leaving early does not block: unlike a future from std::async, this one does not wait when
  // destroyed.
  if (limit && future.wait_for(*limit) != std::future_status::ready) return std::nullopt;
  try {
    future.get();
  } catch (...) {
    return std::nullopt;
  }
  return std::move(*out);
}

// The coroutine holds its own share of the recorder, so the recorder stays alive even if the
// caller has stopped waiting.
runtime::Task<bool> query_recording(std::shared_ptr<recorder::RecorderBackend> recorder) {
  co_return co_await recorder->is_recording();
}

// The true carries no meaning; wait_within needs a value to put into its optional.
runtime::Task<bool> disarm(std::shared_ptr<recorder::RecorderBackend> recorder) {
  co_await recorder->set_armed(false);
  co_return true;
}

runtime::Task<Result<std::string, commands::CommandError>> stop_task(
    std::shared_ptr<state::AppState> state) {
  co_return co_await commands::stop_manual_recording(std::move(state));
}

}  // namespace

std::optional<bool> ask_is_recording(runtime::Runtime& rt, const state::AppState& state,
                                     std::optional<milliseconds> limit) {
  // No recorder is a definite no, while none means that the query failed or gave no answer in
  // time.
  if (!state.recorder) return false;
  return wait_within(rt, query_recording(state.recorder), limit);
}

StopOutcome stop_recording_within(runtime::Runtime& rt, std::shared_ptr<state::AppState> state,
                                  milliseconds limit) {
  auto stopped = wait_within(rt, stop_task(std::move(state)), limit);
  // Also the outcome when the stop task threw, since wait_within does not tell the two apart.
  if (!stopped) return {StopOutcome::Kind::TimedOut, ""};
  if (!*stopped) return {StopOutcome::Kind::Failed, stopped->error().text};
  return {StopOutcome::Kind::Finalized, **stopped};
}

// True lets the quit go on. The user is asked only if the recorder says that it is recording;
// without state, runtime or an answer the quit is not held up.
bool confirm_quit(const std::shared_ptr<state::AppState>& state, const ExitEnv& env) {
  if (!state || !env.runtime) return true;
  const std::optional<bool> recording = ask_is_recording(*env.runtime, *state, std::nullopt);
  if (!recording || !*recording) return true;
  const config::AppConfig settings = config::read_config(env.data_dir / "config.toml");
  // Compares the start only, so "de" and "de-AT" get the German text, and "en" or an empty setting
  // the English one.
  const bool german = settings.language.size() >= 2 && settings.language.starts_with("de");
  if (!env.message_box) return false;
  const MessageAnswer answer =
      german ? env.message_box->ask(MessageLevel::Warning, "Aufnahme läuft",
                                    "DuskLanterns nimmt gerade auf. Die Aufnahme wird "
                                    "gespeichert, wenn du jetzt beendest.\n\nTrotzdem beenden?",
                                    "Beenden", "Weiter aufnehmen")
             : env.message_box->ask(MessageLevel::Warning, "Recording in progress",
                                    "DuskLanterns is recording. The recording will be saved if "
                                    "you quit now.\n\nQuit anyway?",
                                    "Quit", "Keep recording");
  // Without a dialog the user's own quit stands.
  return answer == MessageAnswer::First || answer == MessageAnswer::NoDialog;
}

void finalize_on_exit(const std::shared_ptr<state::AppState>& state, const ExitEnv& env) {
  if (!state || !env.runtime) return;
  // Asked again instead of relying on confirm_quit, as the recording may have started or ended
  // since.
  const std::optional<bool> recording = ask_is_recording(*env.runtime, *state, std::nullopt);
  if (!recording || !*recording) return;
  DL_INFO(kTarget, "shutdown while recording — finalizing the file before exit");
  const StopOutcome outcome = stop_recording_within(*env.runtime, state, env.exit_limit);
  switch (outcome.kind) {
    case StopOutcome::Kind::Finalized:
      DL_INFO(kTarget, "recording finalized on exit: {}", outcome.text);
      break;
    case StopOutcome::Kind::Failed:
      DL_WARN(kTarget, "could not finalize the recording on exit: {}", outcome.text);
      break;
    case StopOutcome::Kind::TimedOut:
      DL_WARN(kTarget, "finalizing the recording on exit timed out after 30 s");
      break;
  }
}

void on_tray_icon_event(const TrayIconEvent& event, const MainWindowOps& window) {
  // Only the release counts, so that one click, which is a press and a release, acts once.
  if (event.kind != TrayIconEvent::Kind::Click || event.button != TrayButton::Left ||
      event.state != TrayButtonState::Up) {
    return;
  }
  if (window.show) window.show().ignore();
  if (window.set_focus) window.set_focus().ignore();
}

void on_tray_menu_event(std::string_view id, const std::function<bool()>& confirm,
                        const std::function<void(int)>& exit, const MainWindowOps& window) {
  if (id == "quit") {
    // Without a `confirm` function the quit counts as confirmed.
    if ((!confirm || confirm()) && exit) exit(0);
  } else if (id == "show") {
    // Shows the window only as long as a default TrayIconEvent passes the test above as the
    // release of a left click.
    on_tray_icon_event({}, window);
  }
}

// One flag for the whole process, made on first use; being atomic, it can be read from other
// threads while a sleep handler runs.
std::atomic<bool>& system_sleeping() {
  static std::atomic<bool> sleeping{false};
  return sleeping;
}

void on_before_sleep(const std::shared_ptr<state::AppState>& state, const ExitEnv& env) {
  // Set before the waiting starts, so it already reads true while the file is being finalized, and
  // set even without state or runtime.
  system_sleeping().store(true);
  if (!state || !env.runtime) return;
  std::optional<StopOutcome> outcome;
  const std::optional<bool> recording = ask_is_recording(*env.runtime, *state, env.query_limit);
  if (recording && *recording) {
    DL_INFO(kShutdownTarget, "system is going to sleep while recording, finalizing the file");
    outcome = stop_recording_within(*env.runtime, state, env.sleep_limit);
  }
  // Follows the stop and runs whatever its outcome, even if the recorder did not answer the query.
  // The waits add up: this handler can block for query_limit + sleep_limit + disarm_limit.
  if (state->recorder) (void)wait_within(*env.runtime, disarm(state->recorder), env.disarm_limit);
  if (!outcome) {
    DL_INFO(kShutdownTarget, "system is going to sleep, capture disarmed");
    return;
  }
  switch (outcome->kind) {
    case StopOutcome::Kind::Finalized:
      DL_INFO(kShutdownTarget, "recording finalized before sleep: {}", outcome->text);
      break;
    case StopOutcome::Kind::Failed:
      DL_WARN(kShutdownTarget, "could not finalize the recording before sleep: {}",
              outcome->text);
      break;
    case StopOutcome::Kind::TimedOut:
      DL_WARN(kShutdownTarget, "finalizing before sleep timed out");
      break;
  }
}

// Only clears the flag; capture that on_before_sleep disarmed is not armed again here.
void on_after_wake() {
  system_sleeping().store(false);
  DL_INFO(kShutdownTarget, "system woke from sleep");
}

void on_session_end(const std::shared_ptr<state::AppState>& state, const ExitEnv& env) {
  if (state && env.runtime) {
    const std::optional<bool> recording =
        ask_is_recording(*env.runtime, *state, env.query_limit);
    // A silent recorder costs only the query limit; the longer wait for a stop is not begun.
    if (!recording) {
      DL_WARN(kShutdownTarget, "recorder did not answer at session end, not finalizing");
    } else if (*recording) {
      DL_INFO(kShutdownTarget, "the session is ending while recording — finalizing the file");
      const StopOutcome outcome = stop_recording_within(*env.runtime, state, env.session_end_limit);
      switch (outcome.kind) {
        case StopOutcome::Kind::Finalized:
          DL_INFO(kShutdownTarget, "recording finalized before the session ended: {}",
                  outcome.text);
          break;
        case StopOutcome::Kind::Failed:
          DL_WARN(kShutdownTarget, "could not finalize the recording at session end: {}",
                  outcome.text);
          break;
        case StopOutcome::Kind::TimedOut:
          DL_WARN(kShutdownTarget, "finalizing at session end timed out after 30 s");
          break;
      }
    }
  }
  // Reached on each path above, also without state or runtime and after a stop that failed or
  // timed out.
  lifecycle::clear_session_marker(env.data_dir / "logs");
}

}  // namespace dl::shell
