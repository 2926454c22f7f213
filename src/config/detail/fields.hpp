// The field tables of the settings records: one row per key, in declaration
// order. The TOML reader (toml_read.cpp), the TOML writer (toml_write.cpp), the
// JSON descriptors (settings_json.cpp) and the interface record
// (user_settings.cpp) all walk these rows; a new setting is its member and
// one row here (and, when the interface carries it, its member in
// `UserSettings`, named by the same row).
//
// A row names the key, the member and how the key is treated; the kind of
// value (and so its limits and its form in either file) follows from the
// member's type. Rows of `AppConfig` and `RecorderConfig` that the interface
// sees also name the member of `UserSettings` that carries them; the
// interface's keys come in the order of the members of `UserSettings`. A row
// may name the member through a base of its record (`&R::fps` is a member of
// `ShownRecorderHead`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/records.hpp"
#include "config/user_settings.hpp"

namespace dl::config::detail {

// Every member type a settings record has.
template <typename R>
using MemberOf =
    std::variant<bool R::*, std::uint8_t R::*, std::uint32_t R::*, std::uint64_t R::*, float R::*,
                 std::string R::*, std::optional<std::string> R::*,
                 std::optional<std::int64_t> R::*, std::filesystem::path R::*,
                 std::optional<std::filesystem::path> R::*, std::vector<std::string> R::*,
                 std::vector<std::uint8_t> R::*, std::map<std::string, std::string> R::*,
                 RecorderMode R::*, CoverFill R::*, RaidDiffConfig R::*, RaidDiffConfigs R::*,
                 std::map<std::string, ActivityFilter> R::*, std::vector<UploadQuietWindow> R::*,
                 std::vector<CoverSlot> R::*, std::vector<GameInstall> R::*, RecorderConfig R::*,
                 BackendConfig R::*, std::optional<Identity> R::*>;

// The value type behind a member pointer.
template <typename P>
struct member_type;
template <typename M, typename R>
struct member_type<M R::*> {
  using type = M;
};
template <typename P>
using member_type_t = typename member_type<P>::type;

// Flags of a row.
enum FieldFlag : unsigned {
  // A missing key fails the read (in the settings file and in the JSON form).
  kRequired = 1,
  // A value read leniently that does not fit is never repeated in the fault.
  kSecret = 2,
  // The writer of the settings file leaves out an empty text.
  kOmitEmpty = 4,
};

// How the interface's JSON treats a key: required; std::optional (absent or
// null: none); or the key default when absent.
enum class Shown : std::uint8_t { Required, Optional, Defaulted };

template <typename R>
struct Field {
  std::string_view key;
  MemberOf<R> member;
  unsigned flags = 0;
  // The interface's key, or empty when the interface does not carry the setting.
  std::string_view shown_key = {};
  MemberOf<UserSettings> shown_member = {};
  Shown shown = Shown::Required;

  constexpr bool has(FieldFlag flag) const { return (flags & flag) != 0; }
};

// A row as written in a table: the member may be one of a base of the
// table's record, and turns into that record's member.
template <typename B, typename M>
struct Row {
  std::string_view key;
  M B::*member;
  unsigned flags = 0;
  std::string_view shown_key = {};
  MemberOf<UserSettings> shown_member = {};
  Shown shown = Shown::Required;

  template <typename R>
  requires std::is_base_of_v<B, R>
  constexpr operator Field<R>() const {
    return Field<R>{key, static_cast<M R::*>(member), flags, shown_key, shown_member, shown};
  }
};

template <typename B, typename M>
constexpr Row<B, M> field(std::string_view key, M B::*member, unsigned flags = 0) {
  return Row<B, M>{key, member, flags};
}

// A setting the interface carries in `shown_member`, under the same key unless
// `shown_key` names another.
template <typename B, typename M, typename S, typename N>
requires std::is_base_of_v<S, UserSettings>
constexpr Row<B, M> field(std::string_view key, M B::*member, N S::*shown_member,
                          Shown shown = Shown::Required, std::string_view shown_key = {}) {
  // The recordings folder is a path in the file and a text in the interface.
  static_assert(std::is_same_v<M, N> ||
                (std::is_same_v<M, std::filesystem::path> && std::is_same_v<N, std::string>));
  return Row<B, M>{key,
                   member,
                   0,
                   shown_key.empty() ? key : shown_key,
                   static_cast<N UserSettings::*>(shown_member),
                   shown};
}

template <typename R>
struct Table {
  std::string_view name;  // in texts: "struct {name}"
  std::span<const Field<R>> fields;
};

// ---- the tables ----

// One row per line.
// clang-format off

inline constexpr Field<ActivityFilter> kActivityFilterFields[] = {
    field("record_raid", &ActivityFilter::record_raid),
    field("raid_lfr", &ActivityFilter::raid_lfr),
    field("raid_normal", &ActivityFilter::raid_normal),
    field("raid_heroic", &ActivityFilter::raid_heroic),
    field("raid_mythic", &ActivityFilter::raid_mythic),
    field("raid_flex", &ActivityFilter::raid_flex),
    field("raid_10", &ActivityFilter::raid_10),
    field("raid_20", &ActivityFilter::raid_20),
    field("raid_25", &ActivityFilter::raid_25),
    field("raid_40", &ActivityFilter::raid_40),
    field("raid_10h", &ActivityFilter::raid_10h),
    field("raid_25h", &ActivityFilter::raid_25h),
    field("raid_overrun_secs", &ActivityFilter::raid_overrun_secs),
    field("record_mplus", &ActivityFilter::record_mplus),
    field("mplus_min_level", &ActivityFilter::mplus_min_level),
    field("mplus_overrun_secs", &ActivityFilter::mplus_overrun_secs),
    field("record_pvp", &ActivityFilter::record_pvp),
    field("pvp_arena", &ActivityFilter::pvp_arena),
    field("pvp_solo_shuffle", &ActivityFilter::pvp_solo_shuffle),
    field("pvp_skirmish", &ActivityFilter::pvp_skirmish),
    field("pvp_battleground", &ActivityFilter::pvp_battleground),
    field("pvp_overrun_secs", &ActivityFilter::pvp_overrun_secs),
};

inline constexpr Field<RaidDiffConfig> kRaidDiffConfigFields[] = {
    field("enabled", &RaidDiffConfig::enabled),
    field("guild_id", &RaidDiffConfig::guild_id),
    field("kills", &RaidDiffConfig::kills),
    field("wipes", &RaidDiffConfig::wipes),
};

inline constexpr Field<RaidDiffConfigs> kRaidDiffConfigsFields[] = {
    field("lfr", &RaidDiffConfigs::lfr),
    field("normal", &RaidDiffConfigs::normal),
    field("heroic", &RaidDiffConfigs::heroic),
    field("mythic", &RaidDiffConfigs::mythic),
    field("classic", &RaidDiffConfigs::classic),
};

inline constexpr Field<UploadQuietWindow> kQuietWindowFields[] = {
    field("label", &UploadQuietWindow::label),
    field("start", &UploadQuietWindow::start, kRequired),
    field("end", &UploadQuietWindow::end, kRequired),
    field("days", &UploadQuietWindow::days),
};

inline constexpr Field<CoverSlot> kCoverSlotFields[] = {
    field("id", &CoverSlot::id, kRequired),
    field("enabled", &CoverSlot::enabled),
    field("x_pct", &CoverSlot::x_pct, kRequired),
    field("y_pct", &CoverSlot::y_pct, kRequired),
    field("w_pct", &CoverSlot::w_pct, kRequired),
    field("h_pct", &CoverSlot::h_pct, kRequired),
    field("fill", &CoverSlot::fill),
    field("keep_aspect_ratio", &CoverSlot::keep_aspect_ratio),
};

namespace rows {
using R = RecorderConfig;
using U = UserSettings;

inline constexpr Field<RecorderConfig> kRecorderFields[] = {
    field("backend", &R::backend, &U::recorder_backend, Shown::Required, "recorder_backend"),
    field("output_width", &R::output_width, &U::output_width),
    field("output_height", &R::output_height, &U::output_height),
    field("fps", &R::fps, &U::fps),
    field("quality", &R::quality, &U::quality),
    field("region", &R::region, &U::region),
    field("auth_token", &R::auth_token, kSecret | kOmitEmpty),
    field("auth_token_id", &R::auth_token_id),
    field("auth_token_expires_at", &R::auth_token_expires_at),
    field("telemetry_enabled", &R::telemetry_enabled, &U::telemetry_enabled),
    field("client_id", &R::client_id),
    field("cloud_owner_id", &R::cloud_owner_id),
    field("auto_upload_mplus_guild_id", &R::auto_upload_mplus_guild_id,
          &U::auto_upload_mplus_guild_id, Shown::Optional),
    field("auto_upload_pvp_guild_id", &R::auto_upload_pvp_guild_id, &U::auto_upload_pvp_guild_id,
          Shown::Optional),
    field("lead_in_secs", &R::lead_in_secs, &U::lead_in_secs),
    field("storage_cap_gb", &R::storage_cap_gb, &U::storage_cap_gb),
    field("min_free_gb", &R::min_free_gb, &U::min_free_gb),
    field("record_raid", &R::record_raid, &U::record_raid),
    field("raid_lfr", &R::raid_lfr, &U::raid_lfr),
    field("raid_normal", &R::raid_normal, &U::raid_normal),
    field("raid_heroic", &R::raid_heroic, &U::raid_heroic),
    field("raid_mythic", &R::raid_mythic, &U::raid_mythic),
    field("raid_legacy", &R::raid_legacy, &U::raid_legacy),
    field("raid_overrun_secs", &R::raid_overrun_secs, &U::raid_overrun_secs),
    field("record_mplus", &R::record_mplus, &U::record_mplus),
    field("mplus_min_level", &R::mplus_min_level, &U::mplus_min_level),
    field("mplus_overrun_secs", &R::mplus_overrun_secs, &U::mplus_overrun_secs),
    field("record_pvp", &R::record_pvp, &U::record_pvp),
    field("pvp_arena", &R::pvp_arena, &U::pvp_arena),
    field("pvp_solo_shuffle", &R::pvp_solo_shuffle, &U::pvp_solo_shuffle),
    field("pvp_skirmish", &R::pvp_skirmish, &U::pvp_skirmish),
    field("pvp_battleground", &R::pvp_battleground, &U::pvp_battleground),
    field("pvp_overrun_secs", &R::pvp_overrun_secs, &U::pvp_overrun_secs),
    field("activity_overrides", &R::activity_overrides, &U::activity_overrides, Shown::Defaulted),
    field("auto_upload_raid", &R::auto_upload_raid, &U::auto_upload_raid),
    field("auto_upload_raid_config", &R::auto_upload_raid_config, &U::auto_upload_raid_config),
    field("auto_upload_mplus", &R::auto_upload_mplus, &U::auto_upload_mplus),
    field("auto_upload_mplus_min_level", &R::auto_upload_mplus_min_level,
          &U::auto_upload_mplus_min_level),
    field("auto_upload_mplus_timed_only", &R::auto_upload_mplus_timed_only,
          &U::auto_upload_mplus_timed_only),
    field("auto_upload_pvp", &R::auto_upload_pvp, &U::auto_upload_pvp),
    field("auto_upload_min_duration_secs", &R::auto_upload_min_duration_secs,
          &U::auto_upload_min_duration_secs),
    field("upload_speed_limit_kbps", &R::upload_speed_limit_kbps, &U::upload_speed_limit_kbps),
    field("upload_quiet_enabled", &R::upload_quiet_enabled, &U::upload_quiet_enabled,
          Shown::Defaulted),
    field("upload_quiet_windows", &R::upload_quiet_windows, &U::upload_quiet_windows,
          Shown::Defaulted),
    field("upload_quiet_start", &R::upload_quiet_start, kOmitEmpty),
    field("upload_quiet_end", &R::upload_quiet_end, kOmitEmpty),
    field("record_desktop", &R::record_desktop, &U::record_desktop),
    field("record_mic", &R::record_mic, &U::record_mic),
    field("audio_apps", &R::audio_apps, &U::audio_apps),
    field("audio_apps_excluded", &R::audio_apps_excluded, &U::audio_apps_excluded,
          Shown::Defaulted),
    field("mic_gate_db", &R::mic_gate_db, &U::mic_gate_db),
    field("mic_device_id", &R::mic_device_id, &U::mic_device_id, Shown::Defaulted),
    field("mic_volume", &R::mic_volume, &U::mic_volume, Shown::Defaulted),
    field("desktop_volume", &R::desktop_volume, &U::desktop_volume, Shown::Defaulted),
    field("overlay_enabled", &R::overlay_enabled, &U::overlay_enabled),
    field("overlay_show_timer", &R::overlay_show_timer, &U::overlay_show_timer),
    field("overlay_show_boss", &R::overlay_show_boss, &U::overlay_show_boss),
    field("cover_slots", &R::cover_slots, &U::cover_slots),
    field("record_mode", &R::record_mode, &U::record_mode),
    field("encoder", &R::encoder, &U::encoder),
    field("metrics_logging", &R::metrics_logging, &U::metrics_logging, Shown::Defaulted),
};

inline constexpr Field<BackendConfig> kBackendFields[] = {
    field("kind", &BackendConfig::kind, kRequired),
    field("local_root", &BackendConfig::local_root, kRequired),
    field("settings", &BackendConfig::settings),
};

inline constexpr Field<GameInstall> kGameInstallFields[] = {
    field("version", &GameInstall::version, kRequired),
    field("log_dir", &GameInstall::log_dir, kRequired),
    field("enabled", &GameInstall::enabled),
};

inline constexpr Field<Identity> kIdentityFields[] = {
    field("name", &Identity::name, kRequired),
    field("realm", &Identity::realm),
    field("guid", &Identity::guid, kRequired),
};

inline constexpr Field<AppConfig> kAppConfigFields[] = {
    field("recorder", &AppConfig::recorder),
    field("backend", &AppConfig::backend),
    field("games", &AppConfig::games, &U::games),
    field("wow_log_dir", &AppConfig::wow_log_dir),
    field("recordings_dir", &AppConfig::recordings_dir, &U::recordings_dir),
    field("language", &AppConfig::language, &U::language),
    field("identity", &AppConfig::identity),
    field("autostart", &AppConfig::autostart, &U::autostart),
    field("hide_to_tray", &AppConfig::hide_to_tray, &U::hide_to_tray),
    field("start_minimized", &AppConfig::start_minimized, &U::start_minimized),
    field("auto_update", &AppConfig::auto_update, &U::auto_update),
    field("update_attempt_version", &AppConfig::update_attempt_version, kOmitEmpty),
    field("update_attempt_count", &AppConfig::update_attempt_count),
};
}  // namespace rows

// clang-format on

using rows::kAppConfigFields;
using rows::kBackendFields;
using rows::kGameInstallFields;
using rows::kIdentityFields;
using rows::kRecorderFields;

// The table of each record, found by overload.
constexpr Table<ActivityFilter> table_of(const ActivityFilter*) {
  return {"ActivityFilter", kActivityFilterFields};
}
constexpr Table<RaidDiffConfig> table_of(const RaidDiffConfig*) {
  return {"RaidDiffConfig", kRaidDiffConfigFields};
}
constexpr Table<RaidDiffConfigs> table_of(const RaidDiffConfigs*) {
  return {"RaidDiffConfigs", kRaidDiffConfigsFields};
}
constexpr Table<UploadQuietWindow> table_of(const UploadQuietWindow*) {
  return {"UploadQuietWindow", kQuietWindowFields};
}
constexpr Table<CoverSlot> table_of(const CoverSlot*) { return {"CoverSlot", kCoverSlotFields}; }
constexpr Table<RecorderConfig> table_of(const RecorderConfig*) {
  return {"RecorderConfig", kRecorderFields};
}
constexpr Table<BackendConfig> table_of(const BackendConfig*) {
  return {"BackendConfig", kBackendFields};
}
constexpr Table<GameInstall> table_of(const GameInstall*) {
  return {"GameInstall", kGameInstallFields};
}
constexpr Table<Identity> table_of(const Identity*) { return {"Identity", kIdentityFields}; }
constexpr Table<AppConfig> table_of(const AppConfig*) { return {"AppConfig", kAppConfigFields}; }

template <typename T>
constexpr Table<T> table_of() {
  return table_of(static_cast<const T*>(nullptr));
}

// Whether T is a record with a table.
template <typename T>
concept SettingsRecord = requires {
  table_of(static_cast<const T*>(nullptr));
};

// Whether a row of R's table has a member of type M. The readers and writers
// compile their code for a record only for the kinds of value it holds.
template <typename R, typename M>
constexpr bool holds_kind() {
  for (const Field<R>& f : table_of<R>().fields) {
    if (std::holds_alternative<M R::*>(f.member)) return true;
  }
  return false;
}

// Whether the interface carries a setting in a member of type N.
template <typename N>
constexpr bool shown_kind() {
  const auto in = [](const auto& fields) {
    for (const auto& f : fields) {
      if (!f.shown_key.empty() && std::holds_alternative<N UserSettings::*>(f.shown_member)) {
        return true;
      }
    }
    return false;
  };
  return in(kAppConfigFields) || in(kRecorderFields);
}

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
struct is_text_map : std::false_type {};
template <typename T>
struct is_text_map<std::map<std::string, T>> : std::true_type {};

}  // namespace dl::config::detail
