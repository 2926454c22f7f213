// Writing "config.toml": the layout rules, keys left out, float and path
// forms, and round trips checked with our reader and with Python's tomllib.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "config/fixtures.hpp"
#include "config/settings_file.hpp"

namespace dl::config {
namespace {

using testing::python_toml_check;
using testing::read_file;
using testing::write_file;

std::string serialize_ok(const AppConfig& config) {
  Result<std::string, std::string> text = serialize_app_config(config);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error());
  return text.ok() ? *text : "";
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A record that uses every optional part of the file.
AppConfig full_config() {
  AppConfig c = default_app_config();
  RecorderConfig& r = c.recorder;
  r.auth_token = "tok\"en";
  r.auth_token_id = 42;
  r.auth_token_expires_at = "never";
  r.client_id = "c1";
  r.cloud_owner_id = -5;
  r.auto_upload_mplus_guild_id = 7;
  r.auto_upload_pvp_guild_id = 8;
  r.activity_overrides["classic"].record_pvp = true;
  r.activity_overrides["retail"].raid_40 = false;
  r.activity_overrides["odd flavour"] = ActivityFilter{};
  r.auto_upload_raid_config.heroic.guild_id = -3;
  r.upload_quiet_windows.push_back({"raid", "19:00", "23:30", {0, 2}});
  r.upload_quiet_windows.push_back({"", "22:00", "02:00", {4}});
  r.upload_quiet_start = "20:00";
  r.audio_apps = {"Discord.exe", "spotify.exe"};
  r.audio_apps_excluded = {"chrome.exe"};
  r.mic_device_id = "";
  r.mic_volume = 0.8f;
  r.desktop_volume = 12.3f;
  r.cover_slots.push_back({"s2", false, 5, 5, 25, 15, {CoverFill::Color{1, 2, 3}}, false});
  r.cover_slots.push_back({"s3", true, 1, 2, 3, 4, {CoverFill::Image{"C:\\a b\\c.png"}}, true});
  r.cover_slots.push_back({"s4", true, 1, 2, 3, 4, {CoverFill::Blur{10}}, false});
  r.record_mode = RecorderMode::CpuCompatibility;
  c.backend.settings = {{"bucket", "b"}, {"region name", "eu-1"}};
  c.games = {{"retail", "/g/_retail_/Logs", true}, {"classic", "/g/_classic_/Logs", false}};
  c.identity = Identity{"Thrall", "Argent Dawn", "Player-1-0000000A"};
  c.language = "de";
  c.update_attempt_version = "0.1.26";
  c.update_attempt_count = 2;
  return c;
}

class ConfigWriteTest : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ::setenv("USERPROFILE", "/home/player", 1);
  }
  std::string golden(const char* name) {
    return read_file(std::string(DL_TEST_DATA_DIR) + "/golden/" + name);
  }
};

TEST_F(ConfigWriteTest, DefaultRecordMatchesGoldenAndReadsBack) {
  const std::string text = serialize_ok(default_app_config());
  EXPECT_EQ(text, golden("default.toml"));
  Result<AppConfig, ReadError> back = parse_app_config(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, default_app_config());
}

TEST_F(ConfigWriteTest, FullRecordMatchesGoldenAndReadsBackEqual) {
  const AppConfig config = full_config();
  const std::string text = serialize_ok(config);
  EXPECT_EQ(text, golden("full.toml"));
  Result<AppConfig, ReadError> back = parse_app_config(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, config);
}

TEST_F(ConfigWriteTest, TomllibReadsWrittenFiles) {
  write_file(config_path_, serialize_ok(full_config()));
  EXPECT_EQ(python_toml_check(config_path_, R"(
r = d['recorder']
assert r['mic_volume'] == f32(0.8) and r['mic_volume'] == 0.800000011920929, r['mic_volume']
assert r['desktop_volume'] == f32(12.3)
assert r['mic_gate_db'] == -40.0 and isinstance(r['mic_gate_db'], float)
assert r['auth_token'] == 'tok"en' and r['auth_token_id'] == 42
assert list(r.keys()).index('auth_token') == list(r.keys()).index('region') + 1
assert r['mic_device_id'] == ''
assert r['upload_quiet_start'] == '20:00' and 'upload_quiet_end' not in r
assert r['record_mode'] == 'cpu_compatibility'
assert r['audio_apps'] == ['Discord.exe', 'spotify.exe']
assert sorted(r['activity_overrides']) == ['classic', 'odd flavour', 'retail']
assert r['activity_overrides']['classic']['record_pvp'] is True
assert len(r['activity_overrides']['retail']) == 22
assert r['auto_upload_raid_config']['heroic']['guild_id'] == -3
assert 'guild_id' not in r['auto_upload_raid_config']['lfr']
assert r['upload_quiet_windows'][0] == {'label': 'raid', 'start': '19:00', 'end': '23:30', 'days': [0, 2]}
slots = r['cover_slots']
assert [s['id'] for s in slots] == ['00000000-0000-0000-0000-000000000001', 's2', 's3', 's4']
assert slots[0]['fill'] == {'type': 'default'} and slots[0]['x_pct'] == 0.0
assert slots[1]['fill'] == {'type': 'color', 'r': 1, 'g': 2, 'b': 3}
assert slots[2]['fill'] == {'type': 'image', 'path': 'C:\\a b\\c.png'}
assert slots[3]['fill'] == {'type': 'blur', 'radius': 10}
assert d['backend']['settings'] == {'bucket': 'b', 'region name': 'eu-1'}
assert d['games'][1] == {'version': 'classic', 'log_dir': '/g/_classic_/Logs', 'enabled': False}
assert d['identity'] == {'name': 'Thrall', 'realm': 'Argent Dawn', 'guid': 'Player-1-0000000A'}
assert d['update_attempt_version'] == '0.1.26'
)"),
            "");

  write_file(config_path_, serialize_ok(default_app_config()));
  EXPECT_EQ(python_toml_check(config_path_, R"(
assert d['games'] == [] and list(d.keys()).index('games') < list(d.keys()).index('recordings_dir')
assert 'update_attempt_version' not in d and 'wow_log_dir' not in d and 'identity' not in d
assert d['recorder']['activity_overrides'] == {} and d['recorder']['cover_slots'][0]['h_pct'] == 22.0
assert d['recorder']['auto_upload_raid_config']['classic']['enabled'] is False
assert 'auth_token' not in d['recorder'] and 'mic_device_id' not in d['recorder']
assert d['backend']['settings'] == {}
)"),
            "");
}

TEST_F(ConfigWriteTest, KeysLeftOutWhenEmptyOrAbsent) {
  AppConfig config = default_app_config();
  config.recorder.cover_slots.clear();
  std::string text = serialize_ok(config);
  for (const char* key : {"auth_token", "upload_quiet_start", "upload_quiet_end", "cloud_owner_id",
                          "auto_upload_mplus_guild_id", "auto_upload_pvp_guild_id", "mic_device_id",
                          "wow_log_dir", "update_attempt_version", "live_token", "guild_id"}) {
    EXPECT_EQ(text.find(std::string("\n") + key + " = "), std::string::npos) << key;
  }
  EXPECT_TRUE(has_line(text, "cover_slots = []"));
  EXPECT_EQ(text.find("[identity]"), std::string::npos);

  config.recorder.live_token = "secret-in-memory";
  config.recorder.upload_quiet_end = "23:00";
  config.wow_log_dir = "/legacy/Logs";
  text = serialize_ok(config);
  EXPECT_EQ(text.find("secret-in-memory"), std::string::npos);
  EXPECT_TRUE(has_line(text, "upload_quiet_end = \"23:00\""));
  EXPECT_TRUE(has_line(text, "wow_log_dir = \"/legacy/Logs\""));
}

TEST_F(ConfigWriteTest, ArraysOfTwoOrMoreGoOnePerLine) {
  AppConfig config = default_app_config();
  config.recorder.audio_apps = {"a.exe"};
  config.recorder.audio_apps_excluded = {"b.exe", "c.exe"};
  config.recorder.upload_quiet_windows = {{"", "1:00", "2:00", {3}}, {"", "1:00", "2:00", {0, 2}}};
  const std::string text = serialize_ok(config);
  EXPECT_TRUE(has_line(text, "audio_apps = [\"a.exe\"]"));
  EXPECT_NE(text.find("audio_apps_excluded = [\n    \"b.exe\",\n    \"c.exe\",\n]\n"),
            std::string::npos);
  EXPECT_TRUE(has_line(text, "days = [3]"));
  EXPECT_NE(text.find("days = [\n    0,\n    2,\n]\n"), std::string::npos);
}

TEST_F(ConfigWriteTest, FloatsAreTheExactDoubleOfTheSinglePrecisionValue) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.8f, "0.800000011920929"},
      {12.3f, "12.300000190734863"},
      {26.0f, "26.0"},
      {-40.0f, "-40.0"},
      {1.5f, "1.5"},
      {0.0f, "0.0"},
      {1e-7f, "1.0000000116860974e-07"},
      {3e38f, "3.0000000054977558e+38"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AppConfig config = default_app_config();
    config.recorder.mic_volume = c.value;
    const std::string text = serialize_ok(config);
    EXPECT_TRUE(has_line(text, std::string("mic_volume = ") + c.text));
    Result<AppConfig, ReadError> back = parse_app_config(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->recorder.mic_volume, c.value);
    write_file(config_path_, text);
    EXPECT_EQ(python_toml_check(config_path_, std::string("assert repr(d['recorder']['mic_volume'])"
                                                          " == repr(float('") +
                                                  c.text + "')), d['recorder']['mic_volume']"),
              "");
  }
}

TEST_F(ConfigWriteTest, UnwritableValuesFailTheWholeSave) {
  AppConfig config = default_app_config();
  config.recorder.auth_token_id = 9223372036854775807u;
  EXPECT_TRUE(serialize_app_config(config).ok());
  config.recorder.auth_token_id = 9223372036854775808u;
  EXPECT_EQ(serialize_app_config(config).error(), "out-of-range value for u64 type");

  for (auto set_bad_path : {+[](AppConfig& c) { c.recordings_dir = "/videos/\xff"; },
                            +[](AppConfig& c) {
                              c.games.push_back({"retail", "/\xc3(", true});
                            },
                            +[](AppConfig& c) { c.wow_log_dir = "\xed\xa0\x80"; }}) {
    AppConfig bad = default_app_config();
    set_bad_path(bad);
    EXPECT_EQ(serialize_app_config(bad).error(), "path contains invalid UTF-8 characters");
  }
}

TEST_F(ConfigWriteTest, UnknownKeysAndCommentsAreGoneAfterOneRoundTrip) {
  Result<std::string, std::string> text = normalize_config_text(
      "# my settings\nAutostart = true\nlanguage = \"en\" # inline\n"
      "[recorder]\nfps = 30\nmystery = 1\n[[recorder.cover_slots]]\nid = \"a\"\nx_pct = 10\n"
      "y_pct = 0\nw_pct = 1\nh_pct = 1\nopacity = 0.5\n"
      "[recorder.cover_slots.fill]\ntype = \"default\"\npath = \"x\"\n");
  ASSERT_TRUE(text.ok()) << text.error();
  for (const char* gone : {"#", "Autostart", "mystery", "opacity", "path"}) {
    EXPECT_EQ(text->find(gone), std::string::npos) << gone;
  }
  EXPECT_TRUE(has_line(*text, "x_pct = 10.0"));
  EXPECT_TRUE(has_line(*text, "fps = 30"));
  EXPECT_FALSE(has_line(*text, "cover_slots = []"));

  EXPECT_EQ(normalize_config_text("[recorder]\nfps = -1\n").error(),
            "invalid value: integer `-1`, expected u32 for key `recorder.fps` at line 2 column 7");
}

TEST_F(ConfigWriteTest, QuotedKeysAndEscapedTextsReadBack) {
  AppConfig config = default_app_config();
  config.language = "tab\there \"q\" back\\slash \x01 ünï";
  config.recorder.activity_overrides["with.dot"] = ActivityFilter{};
  config.recorder.activity_overrides[""] = ActivityFilter{};
  config.backend.settings["key with \"quotes\""] = "v";
  const std::string text = serialize_ok(config);
  Result<AppConfig, ReadError> back = parse_app_config(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, config);
  write_file(config_path_, text);
  EXPECT_EQ(python_toml_check(config_path_, R"(
assert d['language'] == 'tab\there "q" back\\slash \x01 ünï'
assert set(d['recorder']['activity_overrides']) == {'with.dot', ''}
)"),
            "");
}

}  // namespace
}  // namespace dl::config
