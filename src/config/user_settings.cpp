#include "config/user_settings.hpp"

#include <mutex>

#include "base/utf8.hpp"
#include "config/settings_json.hpp"

namespace dl::config {

UserSettings user_settings_from_config(const AppConfig& config) {
  const RecorderConfig& r = config.recorder;
  UserSettings s;
  s.games = config.games;
  s.recordings_dir = utf8_lossy(config.recordings_dir.native());
  s.recorder_backend = r.backend;
  s.language = config.language;
  s.autostart = config.autostart;
  s.hide_to_tray = config.hide_to_tray;
  s.start_minimized = config.start_minimized;
  s.auto_update = config.auto_update;
  s.output_width = r.output_width;
  s.output_height = r.output_height;
  s.fps = r.fps;
  s.quality = r.quality;
  s.region = r.region;
  s.lead_in_secs = r.lead_in_secs;
  s.storage_cap_gb = r.storage_cap_gb;
  s.min_free_gb = r.min_free_gb;
  s.record_raid = r.record_raid;
  s.raid_lfr = r.raid_lfr;
  s.raid_normal = r.raid_normal;
  s.raid_heroic = r.raid_heroic;
  s.raid_mythic = r.raid_mythic;
  s.raid_legacy = r.raid_legacy;
  s.raid_overrun_secs = r.raid_overrun_secs;
  s.record_mplus = r.record_mplus;
  s.mplus_min_level = r.mplus_min_level;
  s.mplus_overrun_secs = r.mplus_overrun_secs;
  s.record_pvp = r.record_pvp;
  s.pvp_arena = r.pvp_arena;
  s.pvp_solo_shuffle = r.pvp_solo_shuffle;
  s.pvp_skirmish = r.pvp_skirmish;
  s.pvp_battleground = r.pvp_battleground;
  s.pvp_overrun_secs = r.pvp_overrun_secs;
  s.activity_overrides = r.activity_overrides;
  s.record_desktop = r.record_desktop;
  s.record_mic = r.record_mic;
  s.audio_apps = r.audio_apps;
  s.audio_apps_excluded = r.audio_apps_excluded;
  s.mic_gate_db = r.mic_gate_db;
  s.overlay_enabled = r.overlay_enabled;
  s.overlay_show_timer = r.overlay_show_timer;
  s.overlay_show_boss = r.overlay_show_boss;
  s.cover_slots = r.cover_slots;
  s.record_mode = r.record_mode;
  s.encoder = r.encoder;
  s.metrics_logging = r.metrics_logging;
  s.telemetry_enabled = r.telemetry_enabled;
  s.auto_upload_raid = r.auto_upload_raid;
  s.auto_upload_raid_config = r.auto_upload_raid_config;
  s.auto_upload_mplus = r.auto_upload_mplus;
  s.auto_upload_mplus_min_level = r.auto_upload_mplus_min_level;
  s.auto_upload_mplus_timed_only = r.auto_upload_mplus_timed_only;
  s.auto_upload_pvp = r.auto_upload_pvp;
  s.auto_upload_min_duration_secs = r.auto_upload_min_duration_secs;
  s.upload_speed_limit_kbps = r.upload_speed_limit_kbps;
  s.auto_upload_mplus_guild_id = r.auto_upload_mplus_guild_id;
  s.auto_upload_pvp_guild_id = r.auto_upload_pvp_guild_id;
  s.upload_quiet_enabled = r.upload_quiet_enabled;
  s.upload_quiet_windows = r.upload_quiet_windows;
  return s;
}

std::optional<std::size_t> identify_user_settings_field(std::string_view key) {
  const int index = describe(static_cast<const UserSettings*>(nullptr)).find(key);
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

Result<UserSettings, std::string> deserialize_user_settings(const json::Value& value) {
  Result<UserSettings, json::Error> settings = json::from_value<UserSettings>(value);
  if (!settings) return Err(std::move(settings).error().message);
  return std::move(*settings);
}

Result<std::string, std::string> write_user_settings(const UserSettings& settings) {
  Result<std::string, json::Error> text = json::write_text(settings);
  if (!text) return Err(std::move(text).error().message);
  return std::move(*text);
}

namespace {

// The 58 values of the interface over the loaded record; nothing else changes.
void overwrite_from(AppConfig& config, UserSettings&& s) {
  RecorderConfig& r = config.recorder;
  config.games = std::move(s.games);
  config.recordings_dir = std::filesystem::path(std::move(s.recordings_dir));
  r.backend = std::move(s.recorder_backend);
  config.language = std::move(s.language);
  config.autostart = s.autostart;
  config.hide_to_tray = s.hide_to_tray;
  config.start_minimized = s.start_minimized;
  config.auto_update = s.auto_update;
  r.output_width = s.output_width;
  r.output_height = s.output_height;
  r.fps = s.fps;
  r.quality = std::move(s.quality);
  r.region = std::move(s.region);
  r.lead_in_secs = std::min<std::uint32_t>(s.lead_in_secs, 30);
  r.storage_cap_gb = s.storage_cap_gb;
  r.min_free_gb = s.min_free_gb;
  r.record_raid = s.record_raid;
  r.raid_lfr = s.raid_lfr;
  r.raid_normal = s.raid_normal;
  r.raid_heroic = s.raid_heroic;
  r.raid_mythic = s.raid_mythic;
  r.raid_legacy = s.raid_legacy;
  r.raid_overrun_secs = s.raid_overrun_secs;
  r.record_mplus = s.record_mplus;
  r.mplus_min_level = s.mplus_min_level;
  r.mplus_overrun_secs = s.mplus_overrun_secs;
  r.record_pvp = s.record_pvp;
  r.pvp_arena = s.pvp_arena;
  r.pvp_solo_shuffle = s.pvp_solo_shuffle;
  r.pvp_skirmish = s.pvp_skirmish;
  r.pvp_battleground = s.pvp_battleground;
  r.pvp_overrun_secs = s.pvp_overrun_secs;
  // Retail rules live in the flat keys only.
  s.activity_overrides.erase("retail");
  r.activity_overrides = std::move(s.activity_overrides);
  r.record_desktop = s.record_desktop;
  r.record_mic = s.record_mic;
  r.audio_apps = std::move(s.audio_apps);
  r.audio_apps_excluded = std::move(s.audio_apps_excluded);
  r.mic_gate_db = s.mic_gate_db;
  r.overlay_enabled = s.overlay_enabled;
  r.overlay_show_timer = s.overlay_show_timer;
  r.overlay_show_boss = s.overlay_show_boss;
  r.cover_slots = std::move(s.cover_slots);
  r.record_mode = s.record_mode;
  r.encoder = std::move(s.encoder);
  r.metrics_logging = s.metrics_logging;
  r.telemetry_enabled = s.telemetry_enabled;
  r.auto_upload_raid = s.auto_upload_raid;
  r.auto_upload_raid_config = s.auto_upload_raid_config;
  r.auto_upload_mplus = s.auto_upload_mplus;
  r.auto_upload_mplus_min_level = s.auto_upload_mplus_min_level;
  r.auto_upload_mplus_timed_only = s.auto_upload_mplus_timed_only;
  r.auto_upload_pvp = s.auto_upload_pvp;
  r.auto_upload_min_duration_secs = s.auto_upload_min_duration_secs;
  r.upload_speed_limit_kbps = s.upload_speed_limit_kbps;
  r.auto_upload_mplus_guild_id = s.auto_upload_mplus_guild_id;
  r.auto_upload_pvp_guild_id = s.auto_upload_pvp_guild_id;
  r.upload_quiet_enabled = s.upload_quiet_enabled;
  r.upload_quiet_windows = std::move(s.upload_quiet_windows);
}

}  // namespace

Result<AppConfig, ConfigError> apply_user_settings(const std::filesystem::path& path,
                                                   UserSettings settings) {
  return commit_config(
      path, [&](AppConfig& config) { overwrite_from(config, std::move(settings)); },
      BrokenFile::Overwrite);
}

}  // namespace dl::config
