#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include "commands/call.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

std::string missing_key_text(std::string_view name, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     name, name, key);
}

std::string bad_arg_text(std::string_view name, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, message);
}

std::string bytes_payload_text(std::string_view name, std::string_view key) {
  return fmt::format(
      "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC "
      "call used a bytes payload",
      key, name, name, key);
}

Result<std::shared_ptr<state::AppState>, std::string> state_param(const Call& call) {
  if (call.state) return call.state;
  return Err(json_string(fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before "
      "using this command",
      call.name)));
}

Result<std::shared_ptr<state::AppState>, std::string> recorder_state_param(const Call& call) {
  auto state = state_param(call);
  if (!state || (*state)->recorder) return state;
  return Err(json_string(fmt::format(
      "no recorder runs in this process: `{}` needs the running application", call.name)));
}

namespace {

void send(platform::Responder& responder, Outcome outcome) {
  if (outcome && !outcome->form.empty()) {
    responder.answer_in_form(std::move(outcome->form), std::move(outcome->text));
  } else if (outcome) {
    responder.answer(true, std::move(outcome->text));
  } else {
    responder.answer(false, std::move(outcome).error());
  }
}

runtime::Task<void> run_task(Call call, const Row* row, platform::Responder responder) {
  Outcome outcome = co_await row->task_body(std::move(call), *row);
  send(responder, std::move(outcome));
}

}  // namespace

Dispatcher::Dispatcher(runtime::Executor tasks) : tasks_(std::move(tasks)) {}

void Dispatcher::manage(std::shared_ptr<state::AppState> state) {
  std::lock_guard lock(mutex_);
  if (!state_) state_ = std::move(state);
}

std::shared_ptr<state::AppState> Dispatcher::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool Dispatcher::invoke_handler(platform::InvokeRequest& request) {
  const Row* row = find_row(request.command);
  if (!row) return false;

  Call call{std::move(request.command),
            std::move(request.payload),
            std::move(request.window_label),
            std::move(request.app),
            state(),
            tasks_,
            std::move(request.forms)};
  platform::Responder responder = std::move(request.responder);
  if (row->mode == Mode::Inline) {
    send(responder, row->inline_body(call, *row));
    return true;
  }
  runtime::spawn(tasks_, run_task(std::move(call), row, std::move(responder)));
  return true;
}

}  // namespace dl::commands
