// Reading "config.toml" text into records: defaults, accepted forms and the
// exact texts of every kind of fault.

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/settings_file.hpp"

namespace dl::config {
namespace {

AppConfig parse_ok(const std::string& text) {
  Result<AppConfig, ReadError> config = parse_app_config(text);
  EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().to_string());
  return config.ok() ? *config : AppConfig{};
}

std::string path_of(const ReadError& error) {
  std::string out;
  for (const std::string& key : error.key_path) out += (out.empty() ? "" : ".") + key;
  return out;
}

class ConfigReadTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("USERPROFILE", "/home/player", 1); }
};

TEST_F(ConfigReadTest, EmptyOrCommentOnlyDocumentIsTheDefaultRecord) {
  for (const char* text : {"", "# nothing but a comment\n\n# another\n"}) {
    SCOPED_TRACE(text);
    AppConfig config = parse_ok(text);
    EXPECT_EQ(config, default_app_config());
    ASSERT_EQ(config.recorder.cover_slots.size(), 1u);
    EXPECT_EQ(config.recorder.cover_slots[0], default_cover_slot());
    EXPECT_EQ(config.recordings_dir, "/home/player/Videos/DuskLanterns");
    EXPECT_EQ(config.backend.local_root, "/home/player/Videos/DuskLanterns");
  }
}

TEST_F(ConfigReadTest, RecorderTableIsCompletedKeyByKeyWithoutCoverSlots) {
  AppConfig config = parse_ok("[recorder]\nfps = 30\n");
  RecorderConfig expected;
  expected.fps = 30;
  EXPECT_EQ(config.recorder, expected);
  EXPECT_TRUE(config.recorder.cover_slots.empty());
  EXPECT_EQ(config.backend, default_app_config().backend);
  EXPECT_TRUE(config.games.empty());

  RecorderConfig empty = parse_ok("[recorder]\n").recorder;
  EXPECT_EQ(empty.output_width, 1920u);
  EXPECT_EQ(empty.output_height, 1080u);
  EXPECT_EQ(empty.fps, 60u);
  EXPECT_EQ(empty.quality, "high");
  EXPECT_EQ(empty.region, "eu");
  EXPECT_EQ(empty.backend, "wgc");
  EXPECT_EQ(empty.encoder, "auto");
  EXPECT_EQ(empty.record_mode, RecorderMode::Auto);
  EXPECT_EQ(empty.lead_in_secs, 5u);
  EXPECT_EQ(empty.min_free_gb, 15u);
  EXPECT_EQ(empty.mic_gate_db, -40.0f);
  EXPECT_EQ(empty.mic_volume, 1.0f);
  EXPECT_EQ(empty.desktop_volume, 1.0f);
  EXPECT_TRUE(empty.cover_slots.empty());
  EXPECT_FALSE(empty.auto_upload_raid_config.classic.enabled);
  EXPECT_TRUE(empty.auto_upload_raid_config.lfr.enabled);
}

TEST_F(ConfigReadTest, AcceptedValueForms) {
  // An inline recorder table reads like a section.
  EXPECT_EQ(parse_ok("recorder = { fps = 0 }\n").recorder.fps, 0u);
  EXPECT_EQ(parse_ok("[recorder]\nfps = 1000\n").recorder.fps, 1000u);
  EXPECT_EQ(parse_ok("[recorder]\nlead_in_secs = 45\n").recorder.lead_in_secs, 45u);
  EXPECT_EQ(parse_ok("[recorder]\nmic_gate_db = -40\n").recorder.mic_gate_db, -40.0f);
  EXPECT_EQ(parse_ok("[recorder]\nmic_volume = 1\n").recorder.mic_volume, 1.0f);
  EXPECT_EQ(parse_ok("[recorder]\nmic_volume = 1.5\n").recorder.mic_volume, 1.5f);
  EXPECT_EQ(parse_ok("[recorder]\nmic_volume = 0.8\n").recorder.mic_volume, 0.8f);
  EXPECT_EQ(parse_ok("[recorder]\ncloud_owner_id = -1\n").recorder.cloud_owner_id, -1);
  EXPECT_EQ(parse_ok("[recorder]\nauth_token_id = 9223372036854775807\n").recorder.auth_token_id,
            9223372036854775807u);
  EXPECT_EQ(parse_ok("[recorder]\nquality = \"ultra\"\n").recorder.quality, "ultra");
  EXPECT_EQ(parse_ok("[recorder]\nmic_device_id = \"\"\n").recorder.mic_device_id,
            std::optional<std::string>(""));
  EXPECT_EQ(parse_ok("[recorder]\nupload_quiet_start = \"99:99\"\n").recorder.upload_quiet_start,
            "99:99");
  EXPECT_EQ(parse_ok("[recorder]\naudio_apps = [\"a.exe\", \"b.exe\"]\n").recorder.audio_apps,
            (std::vector<std::string>{"a.exe", "b.exe"}));
}

TEST_F(ConfigReadTest, RecordModeForms) {
  const struct {
    const char* value;
    RecorderMode mode;
  } cases[] = {
      {"\"gpu_performance\"", RecorderMode::GpuPerformance},
      {"\"cpu_compatibility\"", RecorderMode::CpuCompatibility},
      {"{ gpu_performance = {} }", RecorderMode::GpuPerformance},
      {"{ cpu_compatibility = [] }", RecorderMode::CpuCompatibility},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(
        parse_ok(std::string("[recorder]\nrecord_mode = ") + c.value + "\n").recorder.record_mode,
        c.mode);
  }
  // A sub-table of its own: the first key names the variant, later keys are not looked at.
  EXPECT_EQ(
      parse_ok("[recorder.record_mode]\ngpu_performance = {}\nauto = 5\n").recorder.record_mode,
      RecorderMode::GpuPerformance);
}

TEST_F(ConfigReadTest, UnknownKeysAreSkippedWhateverTheyHold) {
  AppConfig config = parse_ok(
      "Autostart = true\n"
      "[recorder]\n"
      "FPS = \"x\"\n"
      "lead_in = 3\n"
      "mystery = { deep = [1, [2, \"x\"]], when = 1979-05-27 }\n"
      "[recorder.unknown_table.deeper]\n"
      "k = [1.5, true]\n"
      "[backend]\nkind = \"local\"\nlocal_root = \"/r\"\nextra = []\n"
      "[[games]]\nversion = \"retail\"\nlog_dir = \"/g/_retail_/Logs\"\nnote = 1\n"
      "[recorder.auto_upload_raid_config.mythic]\nenabled = false\nbogus = 1\n"
      "[recorder.auto_upload_raid_config.extra]\nenabled = 1\n"
      "[recorder.activity_overrides.classic]\nmisspelt_switch = \"on\"\n");
  EXPECT_FALSE(config.autostart);
  EXPECT_EQ(config.recorder.fps, 60u);
  EXPECT_EQ(config.recorder.lead_in_secs, 5u);
  ASSERT_EQ(config.games.size(), 1u);
  EXPECT_TRUE(config.games[0].enabled);
  EXPECT_EQ(config.recorder.activity_overrides.at("classic"), ActivityFilter{});
}

TEST_F(ConfigReadTest, NestedRecordDefaults) {
  AppConfig config = parse_ok(
      "[recorder.auto_upload_raid_config.mythic]\nenabled = false\n"
      "[recorder.activity_overrides.classic_era]\n"
      "[[recorder.upload_quiet_windows]]\nstart = \"19:00\"\nend = \"23:30\"\n"
      "[[recorder.cover_slots]]\nid = \"a\"\nx_pct = 10\ny_pct = 1.5\nw_pct = 2\nh_pct = 3\n");
  const RaidDiffConfigs& raid = config.recorder.auto_upload_raid_config;
  EXPECT_FALSE(raid.mythic.enabled);
  EXPECT_TRUE(raid.lfr.enabled && raid.normal.enabled && raid.heroic.enabled);
  EXPECT_FALSE(raid.classic.enabled);
  EXPECT_EQ(config.recorder.activity_overrides.at("classic_era"), ActivityFilter{});
  EXPECT_EQ(config.recorder.upload_quiet_windows,
            (std::vector<UploadQuietWindow>{{"", "19:00", "23:30", {}}}));
  ASSERT_EQ(config.recorder.cover_slots.size(), 1u);
  const CoverSlot& slot = config.recorder.cover_slots[0];
  EXPECT_TRUE(slot.enabled);
  EXPECT_EQ(slot.x_pct, 10.0f);
  EXPECT_EQ(slot.fill, (CoverFill{CoverFill::Color{0, 0, 0}}));
  EXPECT_FALSE(slot.keep_aspect_ratio);

  // A present classic section without `enabled` takes the per-record default: enabled.
  EXPECT_TRUE(parse_ok("[recorder.auto_upload_raid_config.classic]\n")
                  .recorder.auto_upload_raid_config.classic.enabled);
}

TEST_F(ConfigReadTest, PositionalForms) {
  AppConfig config = parse_ok(
      "games = [[\"retail\", \"/g/Logs\"]]\n"
      "[recorder]\n"
      "auto_upload_raid_config = [[false], [], [], []]\n"
      "cover_slots = [[\"a\", true, 0, 76, 26, 22]]\n"
      "upload_quiet_windows = [[\"l\", \"1:00\", \"2:00\"]]\n"
      "activity_overrides = { classic = [false] }\n");
  ASSERT_EQ(config.games.size(), 1u);
  const GameInstall expected_game{"retail", "/g/Logs", true};
  EXPECT_EQ(config.games[0], expected_game);
  EXPECT_FALSE(config.recorder.auto_upload_raid_config.lfr.enabled);
  EXPECT_FALSE(config.recorder.auto_upload_raid_config.classic.enabled);
  ASSERT_EQ(config.recorder.cover_slots.size(), 1u);
  EXPECT_EQ(config.recorder.cover_slots[0].fill, CoverFill{CoverFill::Color{}});
  EXPECT_FALSE(config.recorder.cover_slots[0].keep_aspect_ratio);
  EXPECT_EQ(config.recorder.upload_quiet_windows[0].label, "l");
  EXPECT_FALSE(config.recorder.activity_overrides.at("classic").record_raid);

  // The recorder itself by position; missing elements take their key defaults.
  RecorderConfig positional = parse_ok("recorder = [\"obs\", 1280, 720, 30]\n").recorder;
  EXPECT_EQ(positional.backend, "obs");
  EXPECT_EQ(positional.output_height, 720u);
  EXPECT_EQ(positional.fps, 30u);
  EXPECT_EQ(positional.quality, "high");
  EXPECT_TRUE(positional.cover_slots.empty());
}

struct BadCase {
  const char* text;
  const char* message;
  const char* key_path;
};

TEST_F(ConfigReadTest, BadValuesFailTheWholeDocumentWithExactTexts) {
  const BadCase cases[] = {
      {"[recorder]\nfps = -1\n", "invalid value: integer `-1`, expected u32", "recorder.fps"},
      {"[recorder]\noutput_width = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32", "recorder.output_width"},
      {"[recorder]\nmin_free_gb = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32", "recorder.min_free_gb"},
      {"[recorder]\nfps = 60.0\n", "invalid type: floating point `60.0`, expected u32",
       "recorder.fps"},
      {"[recorder]\nfps = \"6\\\"0\\n\"\n", "invalid type: string \"6\\\"0\\n\", expected u32",
       "recorder.fps"},
      {"[recorder]\nauth_token_id = -1\n", "invalid value: integer `-1`, expected u64",
       "recorder.auth_token_id"},
      {"[recorder]\ncloud_owner_id = 1.5\n", "invalid type: floating point `1.5`, expected i64",
       "recorder.cloud_owner_id"},
      {"[recorder]\ntelemetry_enabled = 1\n", "invalid type: integer `1`, expected a boolean",
       "recorder.telemetry_enabled"},
      {"[recorder]\nmic_gate_db = \"x\"\n", "invalid type: string \"x\", expected f32",
       "recorder.mic_gate_db"},
      {"[recorder]\nquality = 3\n", "invalid type: integer `3`, expected a string",
       "recorder.quality"},
      {"[recorder]\naudio_apps = \"a\"\n", "invalid type: string \"a\", expected a sequence",
       "recorder.audio_apps"},
      {"[recorder]\naudio_apps = [\"a\", 1]\n", "invalid type: integer `1`, expected a string",
       "recorder.audio_apps.1"},
      {"[recorder]\nrecord_mode = \"Auto\"\n",
       "unknown variant `Auto`, expected one of `auto`, `gpu_performance`, `cpu_compatibility`",
       "recorder.record_mode"},
      {"[recorder]\nrecord_mode = {}\n", "expected table with exactly 1 entry, found empty table",
       "recorder.record_mode"},
      {"[recorder]\nrecord_mode = { auto = {}, cpu_compatibility = {} }\n",
       "expected table with exactly 1 entry, found table with 2 entries", "recorder.record_mode"},
      {"[recorder]\nrecord_mode = { auto = 1 }\n", "invalid type: integer `1`, expected unit",
       "recorder.record_mode.auto"},
      {"[recorder]\nrecord_mode = true\n",
       "invalid type: boolean `true`, expected enum RecorderMode", "recorder.record_mode"},
      {"recorder = 5\n", "invalid type: integer `5`, expected struct RecorderConfig", "recorder"},
      {"recorder = \"x\"\n", "invalid type: string \"x\", expected struct RecorderConfig",
       "recorder"},
      {"[recorder]\nactivity_overrides = 1\n", "invalid type: integer `1`, expected a map",
       "recorder.activity_overrides"},
      {"[recorder.activity_overrides.classic]\nmplus_min_level = -1\n",
       "invalid value: integer `-1`, expected u32",
       "recorder.activity_overrides.classic.mplus_min_level"},
      {"[recorder.activity_overrides.classic]\nraid_overrun_secs = 8.5\n",
       "invalid type: floating point `8.5`, expected u32",
       "recorder.activity_overrides.classic.raid_overrun_secs"},
      {"[recorder]\nactivity_overrides = { classic = 3 }\n",
       "invalid type: integer `3`, expected struct ActivityFilter",
       "recorder.activity_overrides.classic"},
      {"[recorder]\nauto_upload_raid_config = true\n",
       "invalid type: boolean `true`, expected struct RaidDiffConfigs",
       "recorder.auto_upload_raid_config"},
      {"[recorder.auto_upload_raid_config]\nlfr = true\n",
       "invalid type: boolean `true`, expected struct RaidDiffConfig",
       "recorder.auto_upload_raid_config.lfr"},
      {"[recorder.auto_upload_raid_config.heroic]\nguild_id = \"7\"\n",
       "invalid type: string \"7\", expected i64",
       "recorder.auto_upload_raid_config.heroic.guild_id"},
      {"[[recorder.cover_slots]]\nx_pct = 0\ny_pct = 0\nw_pct = 1\nh_pct = 1\n",
       "missing field `id`", "recorder.cover_slots.0"},
      {"[[recorder.cover_slots]]\nid = \"a\"\nx_pct = 0\ny_pct = 0\nw_pct = 1\n",
       "missing field `h_pct`", "recorder.cover_slots.0"},
      {"[recorder]\ncover_slots = [[\"a\", true, 0, 76, 26]]\n",
       "invalid length 5, expected struct CoverSlot with 8 elements", "recorder.cover_slots.0"},
      {"[recorder]\ncover_slots = [[\"a\"]]\n",
       "invalid length 2, expected struct CoverSlot with 8 elements", "recorder.cover_slots.0"},
      {"[recorder]\ncover_slots = 1\n", "invalid type: integer `1`, expected a sequence",
       "recorder.cover_slots"},
      {"[[recorder.upload_quiet_windows]]\nstart = \"19:00\"\n", "missing field `end`",
       "recorder.upload_quiet_windows.0"},
      {"[[recorder.upload_quiet_windows]]\nend = \"19:00\"\n", "missing field `start`",
       "recorder.upload_quiet_windows.0"},
      {"[recorder]\nupload_quiet_windows = [[\"l\", \"1:00\"]]\n",
       "invalid length 2, expected struct UploadQuietWindow with 4 elements",
       "recorder.upload_quiet_windows.0"},
      {"[[recorder.upload_quiet_windows]]\nstart = \"1\"\nend = \"2\"\ndays = [-1]\n",
       "invalid value: integer `-1`, expected u8", "recorder.upload_quiet_windows.0.days.0"},
      {"[[recorder.upload_quiet_windows]]\nstart = \"1\"\nend = \"2\"\ndays = [1, \"Mon\"]\n",
       "invalid type: string \"Mon\", expected u8", "recorder.upload_quiet_windows.0.days.1"},
      {"hide_to_tray = \"yes\"\n", "invalid type: string \"yes\", expected a boolean",
       "hide_to_tray"},
      {"update_attempt_count = -1\n", "invalid value: integer `-1`, expected u32",
       "update_attempt_count"},
      {"update_attempt_count = 4294967296\n", "invalid value: integer `4294967296`, expected u32",
       "update_attempt_count"},
      {"recordings_dir = 1\n", "invalid type: integer `1`, expected path string", "recordings_dir"},
      {"[[games]]\nversion = \"retail\"\n", "missing field `log_dir`", "games.0"},
      {"[[games]]\nlog_dir = \"/x\"\n", "missing field `version`", "games.0"},
      {"[[games]]\nversion = \"retail\"\nlog_dir = \"/x\"\nenabled = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean", "games.0.enabled"},
      {"games = [[\"retail\"]]\n", "invalid length 1, expected struct GameInstall with 3 elements",
       "games.0"},
      {"games = [1979-05-27]\n", "missing field `version`", "games.0"},
      {"games = [\"retail\"]\n", "invalid type: string \"retail\", expected struct GameInstall",
       "games.0"},
      {"[backend]\nkind = \"local\"\n", "missing field `local_root`", "backend"},
      {"[backend]\nkind = \"local\"\nlocal_root = \"/r\"\n[backend.settings]\na = \"x\"\nb = 3\n",
       "invalid type: integer `3`, expected a string", "backend.settings.b"},
      {"[backend]\nkind = \"local\"\nlocal_root = \"/r\"\nsettings = []\n",
       "invalid type: sequence, expected a map", "backend.settings"},
      {"[identity]\nname = \"Thrall\"\n", "missing field `guid`", "identity"},
      {"identity = [\"Thrall\"]\n", "invalid length 2, expected struct Identity with 3 elements",
       "identity"},
      {"identity = 1979-05-27T07:32:00Z\n", "missing field `name`", "identity"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<AppConfig, ReadError> config = parse_app_config(c.text);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message, c.message);
    EXPECT_EQ(path_of(config.error()), c.key_path);
    EXPECT_TRUE(config.error().line.has_value());
  }
}

TEST_F(ConfigReadTest, ErrorTextCarriesKeyPathAndPosition) {
  Result<AppConfig, ReadError> config =
      parse_app_config("language = \"de\"\n[recorder]\nfps = 30\nlead_in_secs = -1\n");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().to_string(),
            "invalid value: integer `-1`, expected u32 for key `recorder.lead_in_secs` at line 4 "
            "column 16");
}

TEST_F(ConfigReadTest, BadValueAfterManyGoodKeysStillFails) {
  std::string text = "[recorder]\n";
  for (const char* key : {"output_width", "output_height", "fps", "lead_in_secs", "storage_cap_gb",
                          "min_free_gb", "raid_overrun_secs", "mplus_min_level",
                          "mplus_overrun_secs", "pvp_overrun_secs", "auto_upload_mplus_min_level",
                          "auto_upload_min_duration_secs", "upload_speed_limit_kbps"}) {
    text += std::string(key) + " = 7\n";
  }
  text +=
      "record_raid = false\nraid_lfr = false\nraid_normal = false\nraid_heroic = false\n"
      "raid_mythic = false\nraid_legacy = true\nrecord_mplus = false\n";
  text += "encoder = 5\n";
  Result<AppConfig, ReadError> config = parse_app_config(text);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message, "invalid type: integer `5`, expected a string");
}

TEST_F(ConfigReadTest, LenientReadingKeepsTheDefaultOfTheSettingAroundAFault) {
  const struct {
    const char* text;
    const char* key_path;
    const char* setting;
    std::uint32_t line;
  } cases[] = {
      {"[identity]\nname = \"Thrall\"\nguid = 5\n", "identity.guid", "identity", 3},
      {"identity = [\"Thrall\", 5, \"P-1\"]\n", "identity.1", "identity.1", 1},
      {"[recorder]\nactivity_overrides = { classic = 5 }\n", "recorder.activity_overrides.classic",
       "recorder.activity_overrides", 2},
      {"[[recorder.upload_quiet_windows]]\nstart = \"1\"\nend = \"2\"\ndays = [1, \"Mon\"]\n",
       "recorder.upload_quiet_windows.0.days.1", "recorder.upload_quiet_windows.0.days", 4},
      {"[recorder]\nrecord_mode = { auto = 1 }\n", "recorder.record_mode.auto",
       "recorder.record_mode", 2},
      // The earlier fault inside the list is covered by the list's default.
      {"[[games]]\nversion = \"retail\"\nenabled = \"yes\"\nlog_dir = 5\n", "games.0.log_dir",
       "games", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<FieldFault> faults;
    Result<AppConfig, ReadError> config =
        parse_app_config(std::string("language = \"de\"\n") + c.text, &faults);
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    EXPECT_EQ(config->language, "de");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(path_of(faults[0].fault), c.key_path);
    EXPECT_EQ(faults[0].setting, c.setting);
    EXPECT_EQ(faults[0].fault.line, c.line + 1);
    // Strict reading still fails the document.
    EXPECT_FALSE(parse_app_config(std::string("language = \"de\"\n") + c.text).ok());
  }

  std::vector<FieldFault> faults;
  AppConfig config = *parse_app_config(
      "identity = [\"Thrall\", 5, \"P-1\"]\n"
      "[[recorder.upload_quiet_windows]]\nstart = \"1\"\n"
      "end = \"2\"\ndays = [1, \"Mon\"]\n",
      &faults);
  EXPECT_EQ(config.identity, (Identity{"Thrall", std::nullopt, "P-1"}));
  EXPECT_EQ(config.recorder.upload_quiet_windows,
            (std::vector<UploadQuietWindow>{{"", "1", "2", {}}}));
  EXPECT_EQ(faults.size(), 2u);
}

// The system cuts a path at a NUL and would read another folder: a path
// setting with a control character keeps its default.
TEST_F(ConfigReadTest, APathWithAControlCharacterKeepsTheDefault) {
  const AppConfig defaults = *parse_app_config("");
  const struct {
    const char* text;
    const char* key_path;
  } cases[] = {
      {"recordings_dir = \"/etc\\u0000/nonexistent\"\n", "recordings_dir"},
      {"recordings_dir = \"/home/a\\nb\"\n", "recordings_dir"},
      {"wow_log_dir = \"/x\\u001b[2J\"\n", "wow_log_dir"},
      {"[[games]]\nversion = \"retail\"\nlog_dir = \"/g\\u0000/Logs\"\n", "games.0.log_dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<FieldFault> faults;
    Result<AppConfig, ReadError> config =
        parse_app_config(std::string("language = \"de\"\n") + c.text, &faults);
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    EXPECT_EQ(config->language, "de");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(path_of(faults[0].fault), c.key_path);
    EXPECT_EQ(config->recordings_dir, defaults.recordings_dir);
    EXPECT_EQ(config->wow_log_dir, defaults.wow_log_dir);
  }
  // A plain path, non-ASCII letters included, is read as written.
  EXPECT_EQ(parse_app_config("recordings_dir = \"/home/zoë/Videos\"\n")->recordings_dir,
            "/home/zoë/Videos");
}

TEST_F(ConfigReadTest, LenientReadingStillFailsOnFaultsOfTheStructure) {
  for (const char* text : {
           "[[games]]\nenabled = \"yes\"\nversion = \"retail\"\n",  // missing required key
           "identity = [\"Thrall\"]\n",                             // short positional form
           "autostart = 1\n[recorder]\nfps = 1\nfps = 2\n",         // duplicate key
           "autostart = 1\nlanguage = \n",                          // syntax
           "autostart = 1\nupdate_attempt_count = 9223372036854775808\n",
       }) {
    SCOPED_TRACE(text);
    std::vector<FieldFault> faults;
    EXPECT_FALSE(parse_app_config(text, &faults).ok());
    EXPECT_TRUE(faults.empty());
  }
}

TEST_F(ConfigReadTest, SyntaxFaultsAreReportedWithTheirPosition) {
  const struct {
    const char* text;
    std::uint32_t line;
  } cases[] = {
      {"autostart = true\nlanguage = \n", 2},
      {"[recorder]\nfps = 1\nfps = 2\n", 3},
      {"[recorder]\n[recorder]\n", 2},
      {"[recorder]\nauth_token_id = 9223372036854775808\n", 2},
      {"update_attempt_count = -9223372036854775809\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<AppConfig, ReadError> config = parse_app_config(c.text);
    ASSERT_FALSE(config.ok());
    EXPECT_FALSE(config.error().message.empty());
    EXPECT_EQ(config.error().line, c.line);
  }
  EXPECT_EQ(parse_app_config("language = \"\xff\"\n").error().message,
            "stream did not contain valid UTF-8");
  // The largest and smallest 64-bit literals still read.
  EXPECT_TRUE(parse_app_config("[recorder]\ncloud_owner_id = -9223372036854775808\n").ok());
  EXPECT_TRUE(parse_app_config("[recorder]\ncloud_owner_id = 0x7fff_ffff_ffff_ffff\n").ok());
}

}  // namespace
}  // namespace dl::config
