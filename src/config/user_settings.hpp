// The interface's settings record `UserSettings`: the 61 values the interface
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

// The shell's values of the record, before the recorder's.
struct ShownShell {
  std::vector<GameInstall> games;
  std::string recordings_dir;
  std::string recorder_backend;
  std::string language;
  bool autostart = false;
  bool hide_to_tray = true;
  bool start_minimized = false;
  bool auto_update = true;

  bool operator==(const ShownShell&) const = default;
};

// The record's keys are its members in the order they lie in memory: the
// shell's, then the recorder's as config/records.hpp declares them. Unless
// marked in its row of config/detail/fields.hpp, which also names each member,
// a key is required when the record is read; there `activity_overrides`,
// `audio_apps_excluded` and `upload_quiet_windows` default to empty,
// `metrics_logging` and `upload_quiet_enabled` to false, `mic_device_id` to
// none (the default device; null is none too), `mic_volume` and
// `desktop_volume` to 1, and the two guild ids are absent or null for none (in
// the array form the element must be there).
struct UserSettings : ShownShell, ShownRecorderHead, ActivitySwitches, ShownRecorderTail {
  bool operator==(const UserSettings&) const = default;
};

// The number of keys of the record.
inline constexpr std::size_t kUserSettingsFieldCount = 61;

// The record for `get_settings`: every value copied from the settings of the
// same name (`recorder_backend` from the recorder's `backend`), the recordings
// folder as text with U+FFFD for what is not valid UTF-8. Never fails.
UserSettings user_settings_from_config(const AppConfig& config);

// The index (0..60) of a key of the record, or nothing for a key to ignore.
std::optional<std::size_t> identify_user_settings_field(std::string_view key);

// Reads the record from a parsed JSON value: an object by key (unknown keys
// skipped, required keys checked in field order after all members), an array
// by position (56 to 61 elements). Failure: the first error's text, e.g.
// "missing field `games`", "invalid type: floating point `60.0`, expected u32",
// "invalid length 62, expected fewer elements in array".
Result<UserSettings, std::string> deserialize_user_settings(const json::Value& value);

// The compact JSON object with all 61 keys in field order. Fails only with
// "path contains invalid UTF-8 characters" (a game's log folder).
Result<std::string, std::string> write_user_settings(const UserSettings& settings);

// The core of `save_settings`: under config_lock(), loads `path`, replaces the
// 61 values (`lead_in_secs` stored as at most 30, an `activity_overrides` entry
// "retail" dropped; everything else as sent), keeps every other setting, saves,
// clears the broken mark of `path` and bumps the revision by one. Gives the
// record as written. A broken file is written over when its copy aside exists;
// otherwise the call refuses with kConfigNotBackedUp. On any failure nothing
// was written and the mark and revision are unchanged. Any thread; REQUIRES:
// config_lock() not held by the caller.
Result<AppConfig, ConfigError> apply_user_settings(const std::filesystem::path& path,
                                                   UserSettings settings);

}  // namespace dl::config
