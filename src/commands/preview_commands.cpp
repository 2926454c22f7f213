// The live preview commands: start and stop the stream, change its covers.
#include "commands/call.hpp"
#include "config/settings_json.hpp"
#include "recorder/session/recorder_backend.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

runtime::Task<Outcome> start_preview(Call call, const Row&) {
  auto state = recorder_state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto address = co_await (*state)->recorder->start_preview();
  if (!address) co_return encode(CommandError::backend(address.error().message));
  co_return json_string(*address);
}

runtime::Task<Outcome> stop_preview(Call call, const Row&) {
  auto state = recorder_state_param(call);
  if (!state) co_return Err(std::move(state).error());
  co_await (*state)->recorder->stop_preview();
  co_return encode_null();
}

Outcome update_preview_cover_slots(Call& call, const Row&) {
  DL_ARG(slots, std::vector<config::CoverSlot>, call, "slots");
  auto state = recorder_state_param(call);
  if (!state) return Err(std::move(state).error());
  (*state)->recorder->update_cover_slots(std::move(slots));
  return encode_null();
}

}  // namespace dl::commands
