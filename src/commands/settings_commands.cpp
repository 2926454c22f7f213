// Settings commands.
#include "commands/call.hpp"
#include "config/config_store.hpp"
#include "config/settings_json.hpp"
#include "config/user_settings.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

// The settings record of "config.toml"; a missing or unreadable file gives
// the defaults (an unparsable one is set aside by the load).
runtime::Task<Outcome> get_settings(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const config::AppConfig settings = config::read_config((*state)->app_data_dir / "config.toml");
  co_return encode(config::user_settings_from_config(settings));
}

}  // namespace dl::commands
