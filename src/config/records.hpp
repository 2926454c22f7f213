// The records of the settings file "config.toml" with their key defaults.
//
// Member initialisers are the defaults a key takes when it is missing from a
// table that is present. `default_app_config` is the whole settings state of a
// fresh installation; it differs from the key defaults in `cover_slots`, which
// there holds one default slot.
//
// Every key is also one row of config/detail/fields.hpp, the table that the
// reader and the writer of the file and the interface's record walk: a new
// setting is its member here and its row there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dl::config {

// The activity switches of the top level of "recorder"; an entry of
// `activity_overrides` holds them too, with its raid sizes. An override has no
// key `raid_legacy` (legacy raids of other flavours are always recorded), so
// there it stays false.
struct ActivitySwitches {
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

  bool operator==(const ActivitySwitches&) const = default;
};

// The activity switches of one game flavour (an entry of `activity_overrides`).
struct ActivityFilter : ActivitySwitches {
  bool raid_flex = true;
  bool raid_10 = true;
  bool raid_20 = true;
  bool raid_25 = true;
  bool raid_40 = true;
  bool raid_10h = true;
  bool raid_25h = true;

  bool operator==(const ActivityFilter&) const = default;
};

// The automatic-upload rule of one raid difficulty.
struct RaidDiffConfig {
  bool enabled = true;
  std::optional<std::int64_t> guild_id;
  bool kills = true;
  bool wipes = true;

  bool operator==(const RaidDiffConfig&) const = default;
};

struct RaidDiffConfigs {
  RaidDiffConfig lfr;
  RaidDiffConfig normal;
  RaidDiffConfig heroic;
  RaidDiffConfig mythic;
  // The only entry that starts disabled when its key is missing.
  RaidDiffConfig classic{false, std::nullopt, true, true};

  bool operator==(const RaidDiffConfigs&) const = default;
};

// A recurring time window without automatic uploads. `start` and `end` are
// kept as written; `days` counts from Monday = 0.
struct UploadQuietWindow {
  std::string label;
  std::string start;
  std::string end;
  std::vector<std::uint8_t> days;

  bool operator==(const UploadQuietWindow&) const = default;
};

// What a cover slot shows: one of four variants, in this declaration order.
// The variants have no member initialisers (g++ 12 would then find them not
// default-constructible inside CoverFill): value-initialise them, Color{} is black.
struct CoverFill {
  struct Color {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
    bool operator==(const Color&) const = default;
  };
  struct Image {
    std::string path;
    bool operator==(const Image&) const = default;
  };
  // The built-in cover picture.
  struct Default {
    bool operator==(const Default&) const = default;
  };
  struct Blur {
    std::uint8_t radius;
    bool operator==(const Blur&) const = default;
  };

  std::variant<Color, Image, Default, Blur> value = Color{};

  bool operator==(const CoverFill&) const = default;
};

// A rectangle of the picture, in percent of the frame, covered in the video.
struct CoverSlot {
  std::string id;
  bool enabled = true;
  float x_pct = 0;
  float y_pct = 0;
  float w_pct = 0;
  float h_pct = 0;
  CoverFill fill;
  bool keep_aspect_ratio = false;

  bool operator==(const CoverSlot&) const = default;
};

enum class RecorderMode { Auto, GpuPerformance, CpuCompatibility };

// "auto", "gpu_performance" or "cpu_compatibility".
const char* recorder_mode_text(RecorderMode mode) noexcept;
// The mode a text names exactly, or nothing.
std::optional<RecorderMode> recorder_mode_from_text(std::string_view text) noexcept;

// The recorder's settings that the interface's record carries, in its key
// order: those before the activity switches and those after them.
struct ShownRecorderHead {
  std::uint32_t output_width = 1920;
  std::uint32_t output_height = 1080;
  std::uint32_t fps = 60;
  std::string quality = "high";
  std::string region = "eu";
  std::uint32_t lead_in_secs = 5;
  std::uint32_t storage_cap_gb = 0;
  std::uint32_t min_free_gb = 15;

  bool operator==(const ShownRecorderHead&) const = default;
};

struct ShownRecorderTail {
  // Ordered by the byte order of the flavour text.
  std::map<std::string, ActivityFilter> activity_overrides;
  bool record_desktop = true;
  bool record_mic = false;
  std::vector<std::string> audio_apps;
  std::vector<std::string> audio_apps_excluded;
  float mic_gate_db = -40.0f;
  bool overlay_enabled = false;
  bool overlay_show_timer = true;
  bool overlay_show_boss = true;
  std::vector<CoverSlot> cover_slots;
  RecorderMode record_mode = RecorderMode::Auto;
  std::string encoder = "auto";
  bool metrics_logging = false;
  bool telemetry_enabled = true;
  bool auto_upload_raid = false;
  RaidDiffConfigs auto_upload_raid_config;
  bool auto_upload_mplus = false;
  std::uint32_t auto_upload_mplus_min_level = 0;
  bool auto_upload_mplus_timed_only = false;
  bool auto_upload_pvp = false;
  std::uint32_t auto_upload_min_duration_secs = 0;
  std::uint32_t upload_speed_limit_kbps = 0;
  std::optional<std::int64_t> auto_upload_mplus_guild_id;
  std::optional<std::int64_t> auto_upload_pvp_guild_id;
  bool upload_quiet_enabled = false;
  std::vector<UploadQuietWindow> upload_quiet_windows;
  // The sound page's microphone and volumes; none is the default device.
  std::optional<std::string> mic_device_id;
  float mic_volume = 1.0f;
  float desktop_volume = 1.0f;

  bool operator==(const ShownRecorderTail&) const = default;
};

// The table "recorder": 61 keys, plus `live_token`. The order of the keys in
// the file is that of its rows in config/detail/fields.hpp.
struct RecorderConfig : ShownRecorderHead, ActivitySwitches, ShownRecorderTail {
  std::string backend = "wgc";
  std::string auth_token;
  std::uint64_t auth_token_id = 0;
  std::string auth_token_expires_at;
  std::string client_id;
  std::optional<std::int64_t> cloud_owner_id;
  std::string upload_quiet_start;
  std::string upload_quiet_end;

  // The service token in use. Never read from or written to the file; filled
  // by `load_config`.
  std::string live_token;

  bool operator==(const RecorderConfig&) const = default;
};

struct BackendConfig {
  std::string kind;
  std::string local_root;
  std::map<std::string, std::string> settings;

  bool operator==(const BackendConfig&) const = default;
};

struct GameInstall {
  std::string version;
  std::filesystem::path log_dir;
  bool enabled = true;

  bool operator==(const GameInstall&) const = default;
};

struct Identity {
  std::string name;
  std::optional<std::string> realm;
  std::string guid;

  bool operator==(const Identity&) const = default;
};

// The root record of "config.toml". Default-constructed members are NOT the
// defaults of a fresh installation: use `default_app_config`.
struct AppConfig {
  RecorderConfig recorder;
  BackendConfig backend;
  std::vector<GameInstall> games;
  std::optional<std::filesystem::path> wow_log_dir;
  std::filesystem::path recordings_dir;
  std::string language;
  std::optional<Identity> identity;
  bool autostart = false;
  bool hide_to_tray = true;
  bool start_minimized = false;
  bool auto_update = true;
  std::string update_attempt_version;
  std::uint32_t update_attempt_count = 0;

  bool operator==(const AppConfig&) const = default;
};

// The id of the one cover slot of the default record.
inline constexpr const char* kDefaultCoverSlotId = "00000000-0000-0000-0000-000000000001";

// The user's profile folder ("USERPROFILE") joined with "Videos" and
// "DuskLanterns"; the relative path "DuskLanterns" when the variable is unset
// or not valid UTF-8. Looked up on every call; creates nothing.
std::filesystem::path resolve_default_recordings_dir();

// The `log_dir` of every enabled install, in list order (duplicates kept).
std::vector<std::filesystem::path> enabled_log_dirs(const std::vector<GameInstall>& games);

// The settings of a fresh installation. Builds the recordings folder afresh.
AppConfig default_app_config();

// The slot that the default record holds.
CoverSlot default_cover_slot();

}  // namespace dl::config
