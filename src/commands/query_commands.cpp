// The read-only queries of the recording set-up: the health check, the
// encoder choices and the monitor sizes.
#include "commands/call.hpp"
#include "json/write.hpp"
#include "lifecycle/health.hpp"
#include "platform/display/display.hpp"
#include "recorder/encode/encoder_list.hpp"
#include "recorder/session/recorder_backend.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

runtime::Task<Outcome> recording_health(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  bool recording = false;
  if ((*state)->recorder) recording = co_await (*state)->recorder->is_recording();
  auto build = [data_dir = (*state)->app_data_dir, recording] {
    return lifecycle::build_health_report(lifecycle::HealthEnv{data_dir, {}, {}, nullptr, {}}, recording);
  };
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return encode(build());
  auto report = co_await rt->spawn_blocking(std::move(build));
  if (!report) co_return Err(json_string("health task: " + report.error().text()));
  co_return encode(*report);
}

runtime::Task<Outcome> get_available_encoders(Call, const Row&) {
  co_return encode(recorder::list_hardware_encoders(recorder::system_encoder_enumeration()));
}

runtime::Task<Outcome> get_display_resolutions(Call, const Row&) {
  co_return encode(platform::display::collect_display_resolutions());
}

}  // namespace dl::commands
