// The interface's settings record `UserSettings`: the 58 values the interface
// sees and changes, how they are taken from the settings file, read from the
// interface's JSON and written back into "config.toml".
//
// The record carries no token, token id or expiry, client or owner id,
// identity, storage backend or update bookkeeping: those settings never reach
// the interface and an apply keeps their stored values. The JSON descriptors of
// the record and of its nested records are in config/settings_json.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config_store.hpp"
#include "config/records.hpp"
#include "json/value.hpp"

namespace dl::config {

// Fields in the order of the JSON object and of the array form. Unless marked,
// a key is required when the record is read. Each member is named by the row
// of its setting in config/detail/fields.hpp, which also says how it is read.
struct UserSettings {
  std::vector<GameInstall> games;
  std::string recordings_dir;
  std::string recorder_backend;
  std::string language;
  bool autostart = false;
  bool hide_to_tray = true;
  bool start_minimized = false;
  bool auto_update = true;
  std::uint32_t output_width = 1920;
  std::uint32_t output_height = 1080;
  std::uint32_t fps = 60;
  std::string quality;
  std::string region;
  std::uint32_t lead_in_secs = 5;
  std::uint32_t storage_cap_gb = 0;
  std::uint32_t min_free_gb = 15;
  bool record_raid = true;
  bool raid_lfr = true;
  bool raid_normal = true;
  bool raid_heroic = true;
  bool raid_mythic = true;
  bool raid_legacy = false;
  std::uint32_t raid_overrun_secs = 8;
  bool record_mplus = true;
  std::uint32_t mplus_min_level = 0;
  std::uint32_t mplus_overrun_secs = 8;
  bool record_pvp = false;
  bool pvp_arena = true;
  bool pvp_solo_shuffle = true;
  bool pvp_skirmish = true;
  bool pvp_battleground = true;
  std::uint32_t pvp_overrun_secs = 8;
  std::map<std::string, ActivityFilter> activity_overrides;  // absent: empty
  bool record_desktop = true;
  bool record_mic = false;
  std::vector<std::string> audio_apps;
  std::vector<std::string> audio_apps_excluded;  // absent: empty
  float mic_gate_db = -40.0f;
  bool overlay_enabled = false;
  bool overlay_show_timer = true;
  bool overlay_show_boss = true;
  std::vector<CoverSlot> cover_slots;
  RecorderMode record_mode = RecorderMode::Auto;
  std::string encoder;
  bool metrics_logging = false;  // absent: false
  bool telemetry_enabled = true;
  bool auto_upload_raid = false;
  RaidDiffConfigs auto_upload_raid_config;
  bool auto_upload_mplus = false;
  std::uint32_t auto_upload_mplus_min_level = 0;
  bool auto_upload_mplus_timed_only = false;
  bool auto_upload_pvp = false;
  std::uint32_t auto_upload_min_duration_secs = 0;
  std::uint32_t upload_speed_limit_kbps = 0;
  // Absent key or null: none. In the array form the element must be there.
  std::optional<std::int64_t> auto_upload_mplus_guild_id;
  std::optional<std::int64_t> auto_upload_pvp_guild_id;
  bool upload_quiet_enabled = false;                    // absent: false
  std::vector<UploadQuietWindow> upload_quiet_windows;  // absent: empty

  bool operator==(const UserSettings&) const = default;
};

// The number of keys of the record.
inline constexpr std::size_t kUserSettingsFieldCount = 58;

// The record for `get_settings`: every value copied from the settings of the
// same name (`recorder_backend` from the recorder's `backend`), the recordings
// folder as text with U+FFFD for what is not valid UTF-8. Never fails.
UserSettings user_settings_from_config(const AppConfig& config);

// The index (0..57) of a key of the record, or nothing for a key to ignore.
std::optional<std::size_t> identify_user_settings_field(std::string_view key);

// Reads the record from a parsed JSON value: an object by key (unknown keys
// skipped, required keys checked in field order after all members), an array
// by position (56 to 58 elements). Failure: the first error's text, e.g.
// "missing field `games`", "invalid type: floating point `60.0`, expected u32",
// "invalid length 59, expected fewer elements in array".
Result<UserSettings, std::string> deserialize_user_settings(const json::Value& value);

// The compact JSON object with all 58 keys in field order. Fails only with
// "path contains invalid UTF-8 characters" (a game's log folder).
Result<std::string, std::string> write_user_settings(const UserSettings& settings);

// The core of `save_settings`: under config_lock(), loads `path`, replaces the
// 58 values (`lead_in_secs` stored as at most 30, an `activity_overrides` entry
// "retail" dropped; everything else as sent), keeps every other setting, saves,
// clears the broken mark of `path` and bumps the revision by one. Gives the
// record as written. A broken file is written over when its copy aside exists;
// otherwise the call refuses with kConfigNotBackedUp. On any failure nothing
// was written and the mark and revision are unchanged. Any thread; REQUIRES:
// config_lock() not held by the caller.
Result<AppConfig, ConfigError> apply_user_settings(const std::filesystem::path& path,
                                                   UserSettings settings);

}  // namespace dl::config
