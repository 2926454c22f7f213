// The interface's settings record: built from the settings, written as JSON
// with its 61 keys in order, and read back from the interface's JSON with the
// exact texts of each fault.

#include "config/user_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "config/fixtures.hpp"
#include "config/settings_json.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace dl::config {
namespace {

using testing::write_file;

// The keys in their specified order.
const char* const kKeys[kUserSettingsFieldCount] = {"games",
                                                    "recordings_dir",
                                                    "recorder_backend",
                                                    "language",
                                                    "autostart",
                                                    "hide_to_tray",
                                                    "start_minimized",
                                                    "auto_update",
                                                    "output_width",
                                                    "output_height",
                                                    "fps",
                                                    "quality",
                                                    "region",
                                                    "lead_in_secs",
                                                    "storage_cap_gb",
                                                    "min_free_gb",
                                                    "record_raid",
                                                    "raid_lfr",
                                                    "raid_normal",
                                                    "raid_heroic",
                                                    "raid_mythic",
                                                    "raid_legacy",
                                                    "raid_overrun_secs",
                                                    "record_mplus",
                                                    "mplus_min_level",
                                                    "mplus_overrun_secs",
                                                    "record_pvp",
                                                    "pvp_arena",
                                                    "pvp_solo_shuffle",
                                                    "pvp_skirmish",
                                                    "pvp_battleground",
                                                    "pvp_overrun_secs",
                                                    "activity_overrides",
                                                    "record_desktop",
                                                    "record_mic",
                                                    "audio_apps",
                                                    "audio_apps_excluded",
                                                    "mic_gate_db",
                                                    "overlay_enabled",
                                                    "overlay_show_timer",
                                                    "overlay_show_boss",
                                                    "cover_slots",
                                                    "record_mode",
                                                    "encoder",
                                                    "metrics_logging",
                                                    "telemetry_enabled",
                                                    "auto_upload_raid",
                                                    "auto_upload_raid_config",
                                                    "auto_upload_mplus",
                                                    "auto_upload_mplus_min_level",
                                                    "auto_upload_mplus_timed_only",
                                                    "auto_upload_pvp",
                                                    "auto_upload_min_duration_secs",
                                                    "upload_speed_limit_kbps",
                                                    "auto_upload_mplus_guild_id",
                                                    "auto_upload_pvp_guild_id",
                                                    "upload_quiet_enabled",
                                                    "upload_quiet_windows",
                                                    "mic_device_id",
                                                    "mic_volume",
                                                    "desktop_volume"};

// Settings that use every part of the record, and the secrets it must not carry.
AppConfig rich_config() {
  AppConfig c = default_app_config();
  RecorderConfig& r = c.recorder;
  r.auth_token = "secret-file-token";
  r.live_token = "secret-live-token";
  r.auth_token_id = 4242;
  r.auth_token_expires_at = "2027-01-01T00:00:00Z";
  r.client_id = "client-uuid-1";
  r.cloud_owner_id = 777;
  r.upload_quiet_start = "20:00";
  r.mic_device_id = "mic-7";
  r.mic_volume = 0.3f;
  r.desktop_volume = 0.45f;
  r.backend = "obs";
  r.fps = 144;
  r.mic_gate_db = -32.5f;
  r.auto_upload_mplus_guild_id = 3000000000;
  r.activity_overrides["classic"].record_pvp = true;
  r.activity_overrides["classic_era"].raid_40 = false;
  r.auto_upload_raid_config.heroic.guild_id = -3;
  r.upload_quiet_windows.push_back({"raid", "19:00", "23:30", {0, 2}});
  r.audio_apps = {"Discord.exe"};
  r.cover_slots.push_back({"s2", false, 12.3f, 5, 25, 15, {CoverFill::Color{1, 2, 3}}, false});
  r.cover_slots.push_back({"s3", true, 1, 2, 3, 4, {CoverFill::Image{"C:\\c.png"}}, true});
  r.cover_slots.push_back({"s4", true, 1, 2, 3, 4, {CoverFill::Blur{10}}, false});
  r.record_mode = RecorderMode::GpuPerformance;
  c.games = {{"retail", "/g/_retail_/Logs", true}, {"classic", "/g/_classic_/Logs", false}};
  c.identity = Identity{"Thrall", "Argent Dawn", "Player-1-0000000A"};
  c.update_attempt_version = "0.1.26";
  c.language = "de";
  return c;
}

std::string write_ok(const UserSettings& settings) {
  Result<std::string, std::string> text = write_user_settings(settings);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error());
  return text.ok() ? *text : "";
}

json::Value parse_ok(const std::string& text) {
  Result<json::Value, json::Error> value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text << ": " << (value.ok() ? "" : value.error().text());
  return value.ok() ? *value : json::Value();
}

// The interface's object for the default settings, as a value to edit.
json::Value default_object() {
  return parse_ok(write_ok(user_settings_from_config(default_app_config())));
}

// The array form of an object: its members in field order, the first `count`.
json::Value array_form(const json::Value& object, std::size_t count) {
  json::Value array = json::Value::array();
  for (std::size_t i = 0; i < count; ++i) array.push_back(*object.find(kKeys[i]));
  return array;
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  return output;
}

class UserSettingsTest : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ::setenv("USERPROFILE", "/home/player", 1);
  }
};

TEST_F(UserSettingsTest, WrittenRecordHasTheKeysInOrderAsJqSeesThem) {
  const std::string text = write_ok(user_settings_from_config(rich_config()));
  write_file(dir_ / "settings.json", text);
  std::string expected;
  for (const char* key : kKeys) expected += std::string(key) + "\n";
  EXPECT_EQ(run("jq -r 'keys_unsorted[]' '" + (dir_ / "settings.json").string() + "'"), expected);
  // Nested records keep their declaration order too.
  EXPECT_EQ(run("jq -c '[.cover_slots[1] | keys_unsorted, (.fill | keys_unsorted)], "
                "(.auto_upload_raid_config | keys_unsorted), "
                "(.auto_upload_raid_config.lfr | keys_unsorted), "
                "(.upload_quiet_windows[0] | keys_unsorted), (.games[0] | keys_unsorted), "
                "(.activity_overrides | keys_unsorted), "
                "(.activity_overrides.classic | keys_unsorted | length)' '" +
                (dir_ / "settings.json").string() + "'"),
            "[[\"id\",\"enabled\",\"x_pct\",\"y_pct\",\"w_pct\",\"h_pct\",\"fill\","
            "\"keep_aspect_ratio\"],[\"type\",\"r\",\"g\",\"b\"]]\n"
            "[\"lfr\",\"normal\",\"heroic\",\"mythic\",\"classic\"]\n"
            "[\"enabled\",\"guild_id\",\"kills\",\"wipes\"]\n"
            "[\"label\",\"start\",\"end\",\"days\"]\n"
            "[\"version\",\"log_dir\",\"enabled\"]\n"
            "[\"classic\",\"classic_era\"]\n"
            "22\n");
  EXPECT_EQ(describe(static_cast<const UserSettings*>(nullptr)).fields.size(), 61u);
  EXPECT_EQ(identify_user_settings_field("recorder_backend"), 2u);
  EXPECT_EQ(identify_user_settings_field("upload_quiet_windows"), 57u);
  EXPECT_EQ(identify_user_settings_field("mic_device_id"), 58u);
  EXPECT_EQ(identify_user_settings_field("desktop_volume"), 60u);
  EXPECT_EQ(identify_user_settings_field("backend"), std::nullopt);
  EXPECT_EQ(identify_user_settings_field("Fps"), std::nullopt);
}

TEST_F(UserSettingsTest, RecordCarriesNoSecretOrHiddenSetting) {
  const std::string text = write_ok(user_settings_from_config(rich_config()));
  for (const char* hidden : {"secret-file-token",
                             "secret-live-token",
                             "auth_token",
                             "4242",
                             "2027-01-01",
                             "client-uuid-1",
                             "client_id",
                             "777",
                             "cloud_owner_id",
                             "Thrall",
                             "Player-1",
                             "identity",
                             "update_attempt",
                             "0.1.26",
                             "upload_quiet_start",
                             "wow_log_dir",
                             "local_root"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(UserSettingsTest, WrittenValueForms) {
  AppConfig config = rich_config();
  std::string text = write_ok(user_settings_from_config(config));
  for (
      const char* part : {
          R"({"games":[{"version":"retail","log_dir":"/g/_retail_/Logs","enabled":true},)",
          R"("recordings_dir":"/home/player/Videos/DuskLanterns","recorder_backend":"obs",)",
          R"("mic_gate_db":-32.5,)",
          R"("auto_upload_mplus_guild_id":3000000000,"auto_upload_pvp_guild_id":null,)",
          R"({"enabled":true,"guild_id":-3,"kills":true,"wipes":true})",
          R"("classic":{"enabled":false,"guild_id":null,)",
          R"({"id":"s2","enabled":false,"x_pct":12.3,"y_pct":5.0,"w_pct":25.0,"h_pct":15.0,)"
          R"("fill":{"type":"color","r":1,"g":2,"b":3},"keep_aspect_ratio":false})",
          R"("fill":{"type":"image","path":"C:\\c.png"})",
          R"("fill":{"type":"blur","radius":10})",
          R"("fill":{"type":"default"})",
          R"("record_mode":"gpu_performance",)",
          R"("upload_quiet_windows":[{"label":"raid","start":"19:00","end":"23:30","days":[0,2]}],)",
          R"("mic_device_id":"mic-7","mic_volume":0.3,"desktop_volume":0.45})",
      }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin " << text;
  }

  // Minus forty keeps its decimal point; a gate that is not finite is null.
  config.recorder.mic_gate_db = -40.0f;
  EXPECT_NE(write_ok(user_settings_from_config(config)).find(R"("mic_gate_db":-40.0,)"),
            std::string::npos);
  config.recorder.mic_gate_db = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(write_ok(user_settings_from_config(config)).find(R"("mic_gate_db":null,)"),
            std::string::npos);

  // No installs and no overrides: empty containers, never absent.
  config = default_app_config();
  text = write_ok(user_settings_from_config(config));
  EXPECT_EQ(text.rfind(R"({"games":[],)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("activity_overrides":{},)"), std::string::npos);
  EXPECT_NE(text.find(R"("mic_device_id":null,"mic_volume":1.0,"desktop_volume":1.0})"),
            std::string::npos)
      << text;
}

TEST_F(UserSettingsTest, PathsThatAreNotText) {
  AppConfig config = default_app_config();
  config.recordings_dir =
      "/v/a\xff"
      "b";
  EXPECT_EQ(user_settings_from_config(config).recordings_dir,
            "/v/a\xEF\xBF\xBD"
            "b");

  config.games = {{"retail", "/g/\xff/Logs", true}};
  Result<std::string, std::string> text = write_user_settings(user_settings_from_config(config));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

TEST_F(UserSettingsTest, WriteThenReadGivesTheSameRecord) {
  const UserSettings settings = user_settings_from_config(rich_config());
  Result<UserSettings, std::string> back = deserialize_user_settings(parse_ok(write_ok(settings)));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, settings);

  // The array form of the same record reads the same.
  back = deserialize_user_settings(array_form(parse_ok(write_ok(settings)), 61));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, settings);

  // A gate that is not finite is written as null, which is refused on reading.
  UserSettings nan = settings;
  nan.mic_gate_db = std::numeric_limits<float>::infinity();
  back = deserialize_user_settings(parse_ok(write_ok(nan)));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error(), "invalid type: null, expected f32");
}

TEST_F(UserSettingsTest, OnlyTheRequiredKeysGiveTheDefaultsOfTheOthers) {
  json::Value object = parse_ok(write_ok(user_settings_from_config(rich_config())));
  for (const char* key : {"activity_overrides", "audio_apps_excluded", "metrics_logging",
                          "auto_upload_mplus_guild_id", "auto_upload_pvp_guild_id",
                          "upload_quiet_enabled", "upload_quiet_windows", "mic_device_id",
                          "mic_volume", "desktop_volume"}) {
    object.as_object().erase(key);
  }
  ASSERT_EQ(object.as_object().size(), 51u);
  Result<UserSettings, std::string> read = deserialize_user_settings(object);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->activity_overrides.empty());
  EXPECT_TRUE(read->audio_apps_excluded.empty());
  EXPECT_TRUE(read->upload_quiet_windows.empty());
  EXPECT_FALSE(read->metrics_logging);
  EXPECT_FALSE(read->upload_quiet_enabled);
  EXPECT_EQ(read->auto_upload_mplus_guild_id, std::nullopt);
  EXPECT_EQ(read->auto_upload_pvp_guild_id, std::nullopt);
  EXPECT_EQ(read->mic_device_id, std::nullopt);
  EXPECT_EQ(read->mic_volume, 1.0f);
  EXPECT_EQ(read->desktop_volume, 1.0f);
  EXPECT_EQ(read->fps, 144u);
}

// One member of the default object replaced by `value` (JSON text).
struct MemberCase {
  const char* key;
  const char* value;
};

Result<UserSettings, std::string> read_with(const MemberCase& c) {
  json::Value object = default_object();
  object[c.key] = parse_ok(c.value);
  return deserialize_user_settings(object);
}

TEST_F(UserSettingsTest, AcceptedMemberForms) {
  using C = CoverFill;
  const struct {
    MemberCase member;
    std::function<bool(const UserSettings&)> holds;
  } cases[] = {
      {{"mic_gate_db", "-40"}, [](const UserSettings& s) { return s.mic_gate_db == -40.0f; }},
      {{"mic_gate_db", "-4.25e1"}, [](const UserSettings& s) { return s.mic_gate_db == -42.5f; }},
      {{"fps", "0"}, [](const UserSettings& s) { return s.fps == 0; }},
      {{"lead_in_secs", "45"}, [](const UserSettings& s) { return s.lead_in_secs == 45; }},
      {{"output_width", "4294967295"},
       [](const UserSettings& s) { return s.output_width == 4294967295u; }},
      {{"auto_upload_mplus_guild_id", "null"},
       [](const UserSettings& s) { return !s.auto_upload_mplus_guild_id; }},
      {{"auto_upload_mplus_guild_id", "-5"},
       [](const UserSettings& s) { return s.auto_upload_mplus_guild_id == -5; }},
      {{"auto_upload_pvp_guild_id", "-9223372036854775808"},
       [](const UserSettings& s) {
         return s.auto_upload_pvp_guild_id == std::numeric_limits<std::int64_t>::min();
       }},
      {{"record_mode", "\"cpu_compatibility\""},
       [](const UserSettings& s) { return s.record_mode == RecorderMode::CpuCompatibility; }},
      // The sound page's microphone and volumes, as the interface sends them.
      {{"mic_volume", "0.3"}, [](const UserSettings& s) { return s.mic_volume == 0.3f; }},
      {{"desktop_volume", "0"}, [](const UserSettings& s) { return s.desktop_volume == 0.0f; }},
      {{"mic_device_id", "\"alsa_input.test\""},
       [](const UserSettings& s) { return s.mic_device_id == "alsa_input.test"; }},
      {{"mic_device_id", "null"}, [](const UserSettings& s) { return !s.mic_device_id; }},
      // Unknown keys are skipped whatever they hold.
      {{"fpsX", "\"x\""}, [](const UserSettings& s) { return s.fps == 60; }},
      {{"micVolume", "[1, {\"x\": null}]"}, [](const UserSettings& s) { return true; }},
      // Activity overrides: keyed, positional, defaults, order by key bytes.
      {{"activity_overrides", R"({"retail": {}, "classic": {"record_pvp": true}, "b": [false]})"},
       [](const UserSettings& s) {
         ActivityFilter pvp;
         pvp.record_pvp = true;
         ActivityFilter no_raid;
         no_raid.record_raid = false;
         const std::map<std::string, ActivityFilter> expected{
             {"b", no_raid}, {"classic", pvp}, {"retail", ActivityFilter{}}};
         return s.activity_overrides == expected && s.activity_overrides.begin()->first == "b";
       }},
      {{"activity_overrides", R"({"x": {"raid_overrun_secs": 4294967295, "bogus": 1}})"},
       [](const UserSettings& s) {
         return s.activity_overrides.at("x").raid_overrun_secs == 4294967295u;
       }},
      // Raid rules: an absent classic entry is disabled, a present one enabled.
      {{"auto_upload_raid_config", "{}"},
       [](const UserSettings& s) { return s.auto_upload_raid_config == RaidDiffConfigs{}; }},
      {{"auto_upload_raid_config", R"({"classic": {}})"},
       [](const UserSettings& s) {
         return s.auto_upload_raid_config.classic == RaidDiffConfig{} &&
                s.auto_upload_raid_config.classic.enabled;
       }},
      {{"auto_upload_raid_config", R"({"mythic": [false, 12, true, false], "lfr": [false]})"},
       [](const UserSettings& s) {
         const RaidDiffConfig mythic{false, 12, true, false};
         const RaidDiffConfig lfr{false, std::nullopt, true, true};
         return s.auto_upload_raid_config.mythic == mythic && s.auto_upload_raid_config.lfr == lfr;
       }},
      {{"auto_upload_raid_config", "[[], [], [], []]"},
       [](const UserSettings& s) { return !s.auto_upload_raid_config.classic.enabled; }},
      {{"auto_upload_raid_config", R"({"heroic": {"guild_id": null}, "Heroic": 5})"},
       [](const UserSettings& s) { return !s.auto_upload_raid_config.heroic.guild_id; }},
      // Windows, slots, installs and fills with their defaults and array forms.
      {{"upload_quiet_windows", R"([{"start": "22:00", "end": "06:00"}, ["l", "1:00", "2:00"]])"},
       [](const UserSettings& s) {
         const std::vector<UploadQuietWindow> expected{{"", "22:00", "06:00", {}},
                                                       {"l", "1:00", "2:00", {}}};
         return s.upload_quiet_windows == expected;
       }},
      {{"upload_quiet_windows", R"([{"start": "25:00", "end": "7pm", "days": [7, 0, 255]}])"},
       [](const UserSettings& s) {
         return s.upload_quiet_windows.at(0).days == std::vector<std::uint8_t>{7, 0, 255};
       }},
      {{"cover_slots", R"([{"id": "s1", "x_pct": 0, "y_pct": 76, "w_pct": 26, "h_pct": 22}])"},
       [](const UserSettings& s) {
         const CoverSlot expected{"s1", true, 0, 76, 26, 22, {C::Color{0, 0, 0}}, false};
         return s.cover_slots == std::vector<CoverSlot>{expected};
       }},
      {{"cover_slots",
        R"([["a", true, 0, 76, 26, 22], ["b", false, 1, 2, 3, 4, ["blur", 9], true]])"},
       [](const UserSettings& s) {
         const std::vector<CoverSlot> expected{
             {"a", true, 0, 76, 26, 22, {C::Color{0, 0, 0}}, false},
             {"b", false, 1, 2, 3, 4, {C::Blur{9}}, true}};
         return s.cover_slots == expected;
       }},
      {{"cover_slots",
        R"([{"id": "c", "x_pct": 12.3, "y_pct": 0, "w_pct": 0, "h_pct": 0,
             "fill": {"type": "default", "path": "x.png"}},
            {"id": "d", "x_pct": 0, "y_pct": 0, "w_pct": 0, "h_pct": 0,
             "fill": {"b": 3, "g": 2, "r": 1, "type": "color", "a": 9}},
            {"id": "e", "x_pct": 0, "y_pct": 0, "w_pct": 0, "h_pct": 0,
             "fill": ["image", "p.png"]}])"},
       [](const UserSettings& s) {
         return s.cover_slots.size() == 3 && s.cover_slots[0].x_pct == 12.3f &&
                s.cover_slots[0].fill == C{C::Default{}} &&
                s.cover_slots[1].fill == C{C::Color{1, 2, 3}} &&
                s.cover_slots[2].fill == C{C::Image{"p.png"}};
       }},
      {{"games", R"([{"version": "retail", "log_dir": "C:\\Logs"}, ["x", "/l", false]])"},
       [](const UserSettings& s) {
         const std::vector<GameInstall> expected{{"retail", "C:\\Logs", true}, {"x", "/l", false}};
         return s.games == expected;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member.key) + " = " + c.member.value);
    Result<UserSettings, std::string> read = read_with(c.member);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(c.holds(*read));
  }
}

TEST_F(UserSettingsTest, FaultsWithExactTexts) {
  const struct {
    MemberCase member;
    const char* message;
  } cases[] = {
      {{"fps", "60.0"}, "invalid type: floating point `60.0`, expected u32"},
      {{"fps", "6e1"}, "invalid type: floating point `60.0`, expected u32"},
      {{"fps", "\"60\""}, "invalid type: string \"60\", expected u32"},
      {{"output_width", "-1"}, "invalid value: integer `-1`, expected u32"},
      {{"output_width", "4294967296"}, "invalid value: integer `4294967296`, expected u32"},
      {{"autostart", "1"}, "invalid type: integer `1`, expected a boolean"},
      {{"language", "null"}, "invalid type: null, expected a string"},
      {{"mic_gate_db", "null"}, "invalid type: null, expected f32"},
      {{"mic_volume", "\"loud\""}, "invalid type: string \"loud\", expected f32"},
      {{"desktop_volume", "null"}, "invalid type: null, expected f32"},
      {{"mic_device_id", "7"}, "invalid type: integer `7`, expected a string"},
      {{"auto_upload_pvp_guild_id", "9223372036854775808"},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {{"auto_upload_pvp_guild_id", "1.5"}, "invalid type: floating point `1.5`, expected i64"},
      {{"record_mode", "\"Auto\""},
       "unknown variant `Auto`, expected one of `auto`, `gpu_performance`, `cpu_compatibility`"},
      {{"audio_apps", "\"Discord.exe\""},
       "invalid type: string \"Discord.exe\", expected a sequence"},
      // Activity overrides.
      {{"activity_overrides", R"({"classic": {"raid_lfr": 1}})"},
       "invalid type: integer `1`, expected a boolean"},
      {{"activity_overrides", R"({"classic": {"mplus_min_level": 2.0}})"},
       "invalid type: floating point `2.0`, expected u32"},
      {{"activity_overrides", R"({"classic": {"mplus_min_level": -1}})"},
       "invalid value: integer `-1`, expected u32"},
      {{"activity_overrides", R"({"retail": true})"},
       "invalid type: boolean `true`, expected struct ActivityFilter"},
      {{"activity_overrides", R"({"classic": null})"},
       "invalid type: null, expected struct ActivityFilter"},
      {{"activity_overrides",
        R"({"classic": [true, true, true, true, true, true, true, true, true, true, true, true,
                        8, true, 0, 8, false, true, true, true, true, 8, true]})"},
       "invalid length 23, expected fewer elements in array"},
      {{"activity_overrides", "[]"}, "invalid type: sequence, expected a map"},
      // Raid rules.
      {{"auto_upload_raid_config", R"({"mythic": null})"},
       "invalid type: null, expected struct RaidDiffConfig"},
      {{"auto_upload_raid_config", R"({"mythic": true})"},
       "invalid type: boolean `true`, expected struct RaidDiffConfig"},
      {{"auto_upload_raid_config", R"({"lfr": {"guild_id": "7"}})"},
       "invalid type: string \"7\", expected i64"},
      {{"auto_upload_raid_config", R"({"lfr": [true, null, true, true, 1]})"},
       "invalid length 5, expected fewer elements in array"},
      {{"auto_upload_raid_config", "[{}, {}, {}, {}, {}, {}]"},
       "invalid length 6, expected fewer elements in array"},
      // Quiet windows.
      {{"upload_quiet_windows", R"([{"start": "19:00"}])"}, "missing field `end`"},
      {{"upload_quiet_windows", R"([{"end": "19:00", "label": 5}])"},
       "invalid type: integer `5`, expected a string"},
      {{"upload_quiet_windows", R"([{"start": "1", "end": "2", "days": 3}])"},
       "invalid type: integer `3`, expected a sequence"},
      {{"upload_quiet_windows", R"([{"start": "1", "end": "2", "days": [-1]}])"},
       "invalid value: integer `-1`, expected u8"},
      {{"upload_quiet_windows", R"([{"start": "1", "end": "2", "days": ["Mon"]}])"},
       "invalid type: string \"Mon\", expected u8"},
      {{"upload_quiet_windows", R"([["l"]])"},
       "invalid length 1, expected struct UploadQuietWindow with 4 elements"},
      {{"upload_quiet_windows", R"([["l", "1:00"]])"},
       "invalid length 2, expected struct UploadQuietWindow with 4 elements"},
      {{"upload_quiet_windows", R"([["l", "1:00", "2:00", [], 5]])"},
       "invalid length 5, expected fewer elements in array"},
      // Cover slots and fills.
      {{"cover_slots", R"([{"id": "s", "x_pct": 0, "y_pct": 0, "w_pct": 0}])"},
       "missing field `h_pct`"},
      {{"cover_slots", R"([{"y_pct": 0, "w_pct": 0, "h_pct": 0}])"}, "missing field `id`"},
      {{"cover_slots", R"([{"id": "s", "xPct": 0, "yPct": 0, "wPct": 0, "hPct": 0}])"},
       "missing field `x_pct`"},
      {{"cover_slots", R"([{"id": "s", "x_pct": 0, "y_pct": 0, "w_pct": 0, "h_pct": 0,
                            "enabled": null}])"},
       "invalid type: null, expected a boolean"},
      {{"cover_slots", R"([["a"]])"},
       "invalid length 2, expected struct CoverSlot with 8 elements"},
      {{"cover_slots", R"([["a", true, 0, 76, 26]])"},
       "invalid length 5, expected struct CoverSlot with 8 elements"},
      {{"cover_slots", R"([["a", true, 0, 76, 26, 22, ["default"], false, 1]])"},
       "invalid length 9, expected fewer elements in array"},
      {{"cover_slots", R"([{"id": "s", "x_pct": 0, "y_pct": 0, "w_pct": 0, "h_pct": 0,
                            "fill": {"r": 1, "g": 2, "b": 3}}])"},
       "missing field `type`"},
      {{"cover_slots", R"([{"id": "s", "x_pct": 0, "y_pct": 0, "w_pct": 0, "h_pct": 0,
                            "fill": {"type": "Color", "r": 1, "g": 2, "b": 3}}])"},
       "unknown variant `Color`, expected one of `color`, `image`, `default`, `blur`"},
      {{"cover_slots", R"([{"id": "s", "x_pct": 0, "y_pct": 0, "w_pct": 0, "h_pct": 0,
                            "fill": {"type": "color", "r": 256, "g": 2, "b": 3}}])"},
       "invalid value: integer `256`, expected u8"},
      {{"cover_slots", R"([{"id": "s", "x_pct": 0, "y_pct": 0, "w_pct": 0, "h_pct": 0,
                            "fill": {"type": "color", "r": 12.0, "g": 2, "b": 3}}])"},
       "invalid type: floating point `12.0`, expected u8"},
      {{"cover_slots", R"([{"id": "s", "x_pct": 0, "y_pct": 0, "w_pct": 0, "h_pct": 0,
                            "fill": {"type": "color", "g": 2, "b": 3}}])"},
       "missing field `r`"},
      {{"cover_slots", R"([{"id": "s", "x_pct": 0, "y_pct": 0, "w_pct": 0, "h_pct": 0,
                            "fill": {"type": "image"}}])"},
       "missing field `path`"},
      {{"cover_slots", R"([{"id": "s", "x_pct": 0, "y_pct": 0, "w_pct": 0, "h_pct": 0,
                            "fill": ["color", 1, 2]}])"},
       "invalid length 2, expected struct variant CoverFill::Color with 3 elements"},
      {{"cover_slots", R"([{"id": "s", "x_pct": 0, "y_pct": 0, "w_pct": 0, "h_pct": 0,
                            "fill": "default"}])"},
       "invalid type: string \"default\", expected internally tagged enum CoverFill"},
      {{"cover_slots", R"([{"id": "s", "x_pct": "0", "y_pct": 0, "w_pct": 0, "h_pct": 0}])"},
       "invalid type: string \"0\", expected f32"},
      // Game installs.
      {{"games", R"([{"log_dir": "/l"}])"}, "missing field `version`"},
      {{"games", R"([{"version": "retail"}])"}, "missing field `log_dir`"},
      {{"games", R"([{"version": "retail", "log_dir": 5}])"},
       "invalid type: integer `5`, expected path string"},
      {{"games", R"([{"version": "retail", "log_dir": "/l", "enabled": null}])"},
       "invalid type: null, expected a boolean"},
      {{"games", R"([{"version": "retail", "log_dir": "/l", "enabled": "yes"}])"},
       "invalid type: string \"yes\", expected a boolean"},
      {{"games", R"([["retail"]])"},
       "invalid length 1, expected struct GameInstall with 3 elements"},
      {{"games", R"([["retail", "/l", true, 4]])"},
       "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member.key) + " = " + c.member.value);
    Result<UserSettings, std::string> read = read_with(c.member);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.message);
  }
}

TEST_F(UserSettingsTest, WholeRecordFaults) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"{}", "missing field `games`"},
      {"\"settings\"", "invalid type: string \"settings\", expected struct UserSettings"},
      {"5", "invalid type: integer `5`, expected struct UserSettings"},
      {"true", "invalid type: boolean `true`, expected struct UserSettings"},
      {"null", "invalid type: null, expected struct UserSettings"},
      {"[]", "invalid length 0, expected struct UserSettings with 61 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<UserSettings, std::string> read = deserialize_user_settings(parse_ok(c.text));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.message);
  }

  // A wrong type is reported before a missing key, since members come first.
  json::Value object = default_object();
  object.as_object().erase("games");
  object["fps"] = "fast";
  EXPECT_EQ(deserialize_user_settings(object).error(),
            "invalid type: string \"fast\", expected u32");
  object["fps"] = 60u;
  EXPECT_EQ(deserialize_user_settings(object).error(), "missing field `games`");
  object["games"] = json::Value::array();
  object.as_object().erase("upload_speed_limit_kbps");
  object.as_object().erase("cover_slots");
  EXPECT_EQ(deserialize_user_settings(object).error(), "missing field `cover_slots`");
}

TEST_F(UserSettingsTest, ArrayFormLengths) {
  const json::Value object = parse_ok(write_ok(user_settings_from_config(rich_config())));
  const struct {
    std::size_t elements;
    const char* message;  // nullptr: read
  } cases[] = {
      {61, nullptr},
      {60, nullptr},
      {58, nullptr},
      {57, nullptr},
      {56, nullptr},
      {55, "invalid length 55, expected struct UserSettings with 61 elements"},
      {45, "invalid length 45, expected struct UserSettings with 61 elements"},
      {44, "invalid length 45, expected struct UserSettings with 61 elements"},
      {36, "invalid length 37, expected struct UserSettings with 61 elements"},
      {32, "invalid length 33, expected struct UserSettings with 61 elements"},
      {1, "invalid length 1, expected struct UserSettings with 61 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elements);
    Result<UserSettings, std::string> read =
        deserialize_user_settings(array_form(object, c.elements));
    if (c.message == nullptr) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->upload_quiet_enabled, c.elements >= 57 && object.find(kKeys[56])->as_bool());
      EXPECT_EQ(read->upload_quiet_windows.size(), c.elements >= 58 ? 1u : 0u);
      // The microphone and volumes take their defaults when their elements are cut off.
      EXPECT_EQ(read->mic_device_id, c.elements >= 59 ? std::optional<std::string>("mic-7")
                                                       : std::nullopt);
      EXPECT_EQ(read->desktop_volume, c.elements == 61 ? 0.45f : 1.0f);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.message);
    }
  }
  json::Value long_array = array_form(object, 61);
  long_array.push_back(json::Value());
  EXPECT_EQ(deserialize_user_settings(long_array).error(),
            "invalid length 62, expected fewer elements in array");
}

TEST(EnabledLogDirsTest, EnabledInstallsInListOrder) {
  const std::vector<GameInstall> games{{"retail", "/a", true},
                                       {"classic", "/b", false},
                                       {"ptr", "/c", true},
                                       {"retail", "/a", true}};
  EXPECT_EQ(enabled_log_dirs(games), (std::vector<std::filesystem::path>{"/a", "/c", "/a"}));
  EXPECT_TRUE(enabled_log_dirs({{"retail", "/a", false}}).empty());
  EXPECT_TRUE(enabled_log_dirs({}).empty());
}

}  // namespace
}  // namespace dl::config
