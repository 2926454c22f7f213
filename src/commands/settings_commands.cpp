// Settings commands.
#include <cstdlib>

#include "commands/call.hpp"
#include "config/config_store.hpp"
#include "config/settings_json.hpp"
#include "config/user_settings.hpp"
#include "recorder/game_install.hpp"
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

namespace dl::commands {

// The interface's whole settings record written into "config.toml"; every
// other setting of the file is kept.
runtime::Task<Outcome> save_settings(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const auto* args = std::get_if<json::Value>(&call.payload);
  const json::Value* value = args ? args->find("settings") : nullptr;
  if (!value) co_return Err(json_string(missing_key_text(call.name, "settings")));
  auto settings = config::deserialize_user_settings(*value);
  if (!settings) co_return Err(json_string(bad_arg_text(call.name, "settings", settings.error())));
  auto saved = config::apply_user_settings((*state)->app_data_dir / "config.toml", std::move(*settings));
  if (!saved) co_return Err(json_string(saved.error().message));
  co_return encode_null();
}

// The game's Logs folder found in the user's Wine prefixes, or null.
runtime::Task<Outcome> detect_log_dir(Call, const Row&) {
  recorder::GameInstallEnv env;
  if (const char* home = std::getenv("HOME"); home && *home) env.home = home;
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix) env.wine_prefix = prefix;
  const auto found = recorder::detect_game_install(env);
  if (!found) co_return encode_null();
  co_return encode(found->string());
}

}  // namespace dl::commands
