// Settings commands: the settings record, the defensive-cooldown catalogue
// cache, the settings save with its pushes into the running application, and
// the encounter-database summary.
#include <fmt/format.h>

#include <cstdio>

#include "base/path_text.hpp"
#include "combatlog/defensives.hpp"
#include "commands/call.hpp"
#include "commands/encounter_info.hpp"
#include "commands/folder_paths.hpp"
#include "commands/folder_rules.hpp"
#include "commands/settings_appliers.hpp"
#include "commands/support_bodies.hpp"
#include "config/config_store.hpp"
#include "config/settings_json.hpp"
#include "config/user_settings.hpp"
#include "library/cleanup.hpp"
#include "library/db.hpp"
#include "log/log.hpp"
#include "recorder/session/recorder_backend.hpp"
#include "records/encounter_db.hpp"
#include "runtime/sync.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

constexpr std::string_view kTarget = "dusklanterns::commands";

// The first path setting that holds a control character, as the refusal.
std::optional<std::string> refused_paths(const config::UserSettings& settings) {
  const auto refused = [](std::string_view field) {
    return fmt::format("{}: the path holds a control character", field);
  };
  if (has_control_character(settings.recordings_dir)) return refused("recordings_dir");
  for (const config::GameInstall& game : settings.games) {
    if (has_control_character(game.log_dir.native())) return refused("games.log_dir");
  }
  for (const config::CoverSlot& slot : settings.cover_slots) {
    if (const auto* image = std::get_if<config::CoverFill::Image>(&slot.fill.value)) {
      if (has_control_character(image->path)) return refused("cover_slots.fill.path");
    }
  }
  return std::nullopt;
}

}  // namespace

// The settings record of "config.toml"; a missing or unreadable file gives
// the defaults (an unparsable one is set aside by the load).
runtime::Task<Outcome> get_settings(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const config::AppConfig settings = config::read_config((*state)->app_data_dir / "config.toml");
  co_return encode(config::user_settings_from_config(settings));
}

// Stores the catalogue text byte for byte once it parses into at least one
// entry; the next post-processing run reads it.
runtime::Task<Outcome> set_defensives_cache(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto json_arg = arg<std::string>(call, "json");
  if (!json_arg) co_return Err(std::move(json_arg).error());
  const std::string& text = *json_arg;
  if (!combatlog::parse_defensive_catalog_json(text)) {
    co_return encode(CommandError::backend("invalid defensives JSON"));
  }
  const std::filesystem::path file = (*state)->app_data_dir / "defensives_cache.json";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  bool written = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  int error = errno;
  if (out != nullptr && std::fclose(out) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    co_return encode(CommandError::backend(
        "write defensives cache: " + io_error_text({error, std::system_category()})));
  }
  DL_INFO(kTarget, "defensives cache updated → {}", file.string());
  co_return encode_null();
}

// Writes the settings, then pushes the values that running parts keep in
// memory: scopes, upload limit, tray flag, autostart, cover slots, the armed
// capture, the tailer's folders and the storage limits (by a cleanup). The
// rest is re-read by its users through the settings revision.
runtime::Task<Outcome> save_settings(Call call, const Row&) {
  auto state_arg = state_param(call);
  if (!state_arg) co_return Err(std::move(state_arg).error());
  std::shared_ptr<state::AppState> state = std::move(*state_arg);
  const auto* args = std::get_if<json::Value>(&call.payload);
  if (!args) co_return Err(json_string(bytes_payload_text(call.name, "settings")));
  const json::Value* value = args->find("settings");
  if (!value) co_return Err(json_string(missing_key_text(call.name, "settings")));
  auto settings = config::deserialize_user_settings(*value);
  if (!settings) co_return Err(json_string(bad_arg_text(call.name, "settings", settings.error())));

  // A path the system would cut at a NUL, or a recordings folder that
  // cannot hold recordings, is never saved.
  if (auto refused = refused_paths(*settings)) co_return encode(CommandError::backend(*refused));
  const std::filesystem::path path = state->app_data_dir / "config.toml";
  const std::filesystem::path stored = config::read_config(path).recordings_dir;
  if (!same_folder(stored, settings->recordings_dir)) {
    if (auto fault = recordings_folder_fault(settings->recordings_dir, state->app_data_dir,
                                             /*create_missing=*/true)) {
      co_return encode(CommandError::backend("recordings folder " + settings->recordings_dir +
                                             ": " + std::string(folder_fault_text(*fault))));
    }
  }
  auto saved = config::apply_user_settings(path, std::move(*settings));
  if (!saved) co_return encode(CommandError::backend(saved.error().message));

  // The page may load from the new folder at once; an old folder stays
  // granted only while rows live there.
  if (state->db) {
    if (auto guard = state->db->lock()) {
      update_asset_scopes_here(*saved, state->app_data_dir, &**guard);
    }
  } else {
    update_asset_scopes_here(*saved, state->app_data_dir, nullptr);
  }
  if (state->speed_limit_kbps) state->speed_limit_kbps->store(saved->recorder.upload_speed_limit_kbps);
  if (state->hide_to_tray_flag) state->hide_to_tray_flag->store(saved->hide_to_tray);
  set_autostart(saved->autostart);
  if (state->recorder) {
    state->recorder->update_cover_slots(saved->recorder.cover_slots);
    co_await state->recorder->set_armed(false);
  }
  if (state->log_dirs) {
    if (auto guard = state->log_dirs->lock()) **guard = config::enabled_log_dirs(saved->games);
  }
  if (state->db) {
    if (auto guard = state->db->lock()) {
      library::CleanupPolicy policy;
      policy.storage_cap_gb = saved->recorder.storage_cap_gb;
      policy.min_free_gb = saved->recorder.min_free_gb;
      policy.protect_unuploaded = saved->recorder.auto_upload_raid ||
                                  saved->recorder.auto_upload_mplus ||
                                  saved->recorder.auto_upload_pvp;
      library::CleanupEnv env;
      env.app = call.app.get();
      (void)library::cleanup_storage(**guard, saved->recordings_dir, policy, env);
    }
  }
  co_return encode_null();
}

runtime::Task<Outcome> get_encounter_db_info(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  if (!(*state)->encounter_db) co_return encode(CommandError::backend("encounter_db lock"));
  auto guard = (*state)->encounter_db->read();
  if (!guard) co_return encode(CommandError::backend("encounter_db lock"));
  co_return encode(build_encounter_db_info(**guard, encounter_db_url()));
}

}  // namespace dl::commands
