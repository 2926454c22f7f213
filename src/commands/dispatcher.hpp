// The one entry point of the interface's named commands.
//
// `invoke_handler` matches the request's name exactly against the names
// of the command table. Inline commands run at once on the calling (main)
// thread; task commands are moved into a task on the runtime and answered
// from there, in completion order. Every taken request is answered exactly
// once: the result as JSON text, or an error value (a JSON string, or the
// service error record).
//
// Failure texts before a body runs (all JSON strings):
//   "Command NAME not found"                         (answered by the shell)
//   "invalid args `KEY` for command `NAME`: command NAME missing required key KEY"
//   "invalid args `KEY` for command `NAME`: " + the JSON reader's message
//   "invalid args `KEY` for command `NAME`: command NAME expected a value for key KEY
//    but the IPC call used a bytes payload"
//   "state not managed for field `state` on command `NAME`. You must call
//    `.manage()` before using this command"
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "platform/shell/shell.hpp"
#include "runtime/runtime.hpp"

namespace dl::state {
struct AppState;
}

namespace dl::commands {

enum class Mode : std::uint8_t { Inline, Task };

struct CommandInfo {
  std::string_view name;
  Mode mode;
};

// The registered names with their mode, grouped as the interface's
// vocabulary is grouped; no two share a name.
std::span<const CommandInfo> command_list();

// Whether `name` is registered, and how it runs.
std::optional<Mode> command_mode(std::string_view name);

class Dispatcher {
 public:
  // Task commands are spawned on `tasks` (the runtime's workers).
  explicit Dispatcher(runtime::Executor tasks);

  // Registers the shared state that `state` parameters are filled from.
  // Only the first call counts. Any thread.
  void manage(std::shared_ptr<state::AppState> state);

  // False: the name is not registered and `request` is untouched. True: the
  // request was taken; an inline command has been answered, a task command
  // will be answered by its task. Called on the main thread.
  bool invoke_handler(platform::InvokeRequest& request);

 private:
  std::shared_ptr<state::AppState> state() const;

  runtime::Executor tasks_;
  mutable std::mutex mutex_;
  std::shared_ptr<state::AppState> state_;  // guarded by mutex_
};

}  // namespace dl::commands
