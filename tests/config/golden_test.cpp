// The settings file and the interface's settings record, byte for byte: the
// default record and a record in which every setting differs from its key
// default (each number a value of its own), checked against files under
// golden/. A key written from the wrong member, a key moved or dropped, or a
// changed layout shows here as a difference of the whole text.

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config_store.hpp"
#include "config/fixtures.hpp"
#include "config/settings_file.hpp"
#include "config/user_settings.hpp"
#include "json/read.hpp"

namespace dl::config {
namespace {

using testing::read_file;
using testing::write_file;

ActivityFilter all_set_filter(std::uint32_t base) {
  ActivityFilter f;
  f.record_raid = false;
  f.raid_lfr = false;
  f.raid_normal = false;
  f.raid_heroic = false;
  f.raid_mythic = false;
  f.raid_flex = false;
  f.raid_10 = false;
  f.raid_20 = false;
  f.raid_25 = false;
  f.raid_40 = false;
  f.raid_10h = false;
  f.raid_25h = false;
  f.raid_overrun_secs = base + 1;
  f.record_mplus = false;
  f.mplus_min_level = base + 2;
  f.mplus_overrun_secs = base + 3;
  f.record_pvp = true;
  f.pvp_arena = false;
  f.pvp_solo_shuffle = false;
  f.pvp_skirmish = false;
  f.pvp_battleground = false;
  f.pvp_overrun_secs = base + 4;
  return f;
}

RaidDiffConfig all_set_diff(bool enabled, std::int64_t guild) {
  return RaidDiffConfig{enabled, guild, false, false};
}

// Every key of every record away from its key default.
AppConfig all_set_config() {
  AppConfig c;
  RecorderConfig& r = c.recorder;
  r.backend = "obs";
  r.output_width = 2560;
  r.output_height = 1440;
  r.fps = 144;
  r.quality = "ultra";
  r.region = "us";
  r.auth_token = "secret-token";
  r.auth_token_id = 9001;
  r.auth_token_expires_at = "2027-01-02T03:04:05Z";
  r.telemetry_enabled = false;
  r.client_id = "client-7";
  r.cloud_owner_id = 1234567890123;
  r.auto_upload_mplus_guild_id = 71;
  r.auto_upload_pvp_guild_id = -72;
  r.lead_in_secs = 21;
  r.storage_cap_gb = 500;
  r.min_free_gb = 33;
  r.record_raid = false;
  r.raid_lfr = false;
  r.raid_normal = false;
  r.raid_heroic = false;
  r.raid_mythic = false;
  r.raid_legacy = true;
  r.raid_overrun_secs = 11;
  r.record_mplus = false;
  r.mplus_min_level = 12;
  r.mplus_overrun_secs = 13;
  r.record_pvp = true;
  r.pvp_arena = false;
  r.pvp_solo_shuffle = false;
  r.pvp_skirmish = false;
  r.pvp_battleground = false;
  r.pvp_overrun_secs = 14;
  r.activity_overrides["classic"] = all_set_filter(100);
  r.activity_overrides["classic_era"] = all_set_filter(200);
  r.activity_overrides["retail"] = all_set_filter(300);
  r.auto_upload_raid = true;
  r.auto_upload_raid_config.lfr = all_set_diff(false, 1);
  r.auto_upload_raid_config.normal = all_set_diff(false, 2);
  r.auto_upload_raid_config.heroic = all_set_diff(false, 3);
  r.auto_upload_raid_config.mythic = all_set_diff(false, 4);
  r.auto_upload_raid_config.classic = all_set_diff(true, 5);
  r.auto_upload_mplus = true;
  r.auto_upload_mplus_min_level = 15;
  r.auto_upload_mplus_timed_only = true;
  r.auto_upload_pvp = true;
  r.auto_upload_min_duration_secs = 16;
  r.upload_speed_limit_kbps = 17;
  r.upload_quiet_enabled = true;
  r.upload_quiet_windows.push_back({"raid night", "19:00", "23:30", {0, 2, 6}});
  r.upload_quiet_windows.push_back({"late", "23:00", "01:00", {4}});
  r.upload_quiet_start = "18:00";
  r.upload_quiet_end = "07:00";
  r.record_desktop = false;
  r.record_mic = true;
  r.audio_apps = {"Discord.exe", "spotify.exe"};
  r.audio_apps_excluded = {"chrome.exe", "firefox.exe"};
  r.mic_gate_db = -31.5f;
  r.mic_device_id = "alsa_input.usb-mic";
  r.mic_volume = 0.7f;
  r.desktop_volume = 1.25f;
  r.overlay_enabled = true;
  r.overlay_show_timer = false;
  r.overlay_show_boss = false;
  r.cover_slots.push_back({"s1", false, 1, 2, 3, 4, {CoverFill::Color{10, 20, 30}}, true});
  r.cover_slots.push_back({"s2", false, 5, 6, 7, 8, {CoverFill::Image{"/covers/a b.png"}}, true});
  r.cover_slots.push_back({"s3", false, 9, 10, 11, 12, {CoverFill::Default{}}, true});
  r.cover_slots.push_back({"s4", false, 13.5f, 14, 15, 16, {CoverFill::Blur{40}}, true});
  r.record_mode = RecorderMode::GpuPerformance;
  r.encoder = "vaapi_h264";
  r.metrics_logging = true;
  c.backend.kind = "s3";
  c.backend.local_root = "/srv/recordings";
  c.backend.settings = {{"bucket", "raid-videos"}, {"endpoint", "https://s3.example"}};
  c.games = {{"retail", "/g/_retail_/Logs", false}, {"classic", "/g/_classic_/Logs", false}};
  c.wow_log_dir = std::filesystem::path("/g/old/Logs");
  c.recordings_dir = "/videos/raids";
  c.language = "fr";
  c.identity = Identity{"Jaina", "Silvermoon", "Player-2-0000000B"};
  c.autostart = true;
  c.hide_to_tray = false;
  c.start_minimized = true;
  c.auto_update = false;
  c.update_attempt_version = "0.2.0";
  c.update_attempt_count = 3;
  return c;
}

struct Golden {
  const char* name;
  AppConfig (*config)();
  const char* toml;
  const char* json;
};

const Golden kGoldens[] = {
    {"default", default_app_config, "default.toml", "user_settings_default.json"},
    {"all_set", all_set_config, "all_set.toml", "user_settings_all_set.json"},
};

class SettingsGoldenTest : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ::setenv("USERPROFILE", "/home/player", 1);
  }
  static std::string golden(const char* name) {
    return read_file(std::string(DL_TEST_DATA_DIR) + "/golden/" + name);
  }
};

TEST_F(SettingsGoldenTest, SettingsFileIsWrittenAsTheGoldenFileAndReadsBackEqual) {
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.name);
    const AppConfig config = g.config();
    Result<std::string, std::string> text = serialize_app_config(config);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, golden(g.toml));
    Result<AppConfig, ReadError> back = parse_app_config(golden(g.toml));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, config);
  }
}

TEST_F(SettingsGoldenTest, InterfaceRecordIsWrittenAsTheGoldenFileAndReadsBackEqual) {
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.name);
    const UserSettings settings = user_settings_from_config(g.config());
    Result<std::string, std::string> text = write_user_settings(settings);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text + "\n", golden(g.json));
    Result<json::Value, json::Error> value = json::parse(golden(g.json));
    ASSERT_TRUE(value.ok()) << value.error().text();
    Result<UserSettings, std::string> back = deserialize_user_settings(*value);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, settings);
  }
}

// The interface's record of every setting changed, saved over a file of the
// default record: what the interface carries is replaced (lead-in at most 30 s,
// no "retail" override), everything else keeps the stored value.
TEST_F(SettingsGoldenTest, InterfaceRecordAppliedOverTheDefaultsGivesTheGoldenFile) {
  Result<std::string, std::string> defaults = serialize_app_config(default_app_config());
  ASSERT_TRUE(defaults.ok());
  write_file(config_path_, *defaults);
  UserSettings settings = user_settings_from_config(all_set_config());
  settings.lead_in_secs = 45;
  Result<AppConfig, ConfigError> saved = apply_user_settings(config_path_, settings);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(read_file(config_path_), golden("applied.toml"));
}

}  // namespace
}  // namespace dl::config
