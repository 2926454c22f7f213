// Applying the interface's settings record to "config.toml": the values it
// owns, the settings it keeps, the revision and the broken-file cases.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "config/auth_token_store.hpp"
#include "config/config_store.hpp"
#include "config/fixtures.hpp"
#include "support/log_capture.hpp"
#include "config/settings_file.hpp"
#include "config/user_settings.hpp"

namespace dl::config {
namespace {

using testing::python_toml_check;
using testing::read_file;
using testing::write_file;

class ApplyUserSettingsTest : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ::setenv("USERPROFILE", "/home/player", 1);
    install_auth_token_store(std::make_shared<MemoryAuthTokenStore>());
    logs_ = std::make_unique<dl::testing::LogCapture>();
  }
  void TearDown() override {
    logs_.reset();
    install_auth_token_store(nullptr);
    TempDir::TearDown();
  }

  Result<AppConfig, ConfigError> apply(const UserSettings& settings) {
    return apply_user_settings(config_path_, settings);
  }

  std::size_t backup_count() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().find(".bak-") != std::string::npos) ++n;
    }
    return n;
  }

  std::unique_ptr<dl::testing::LogCapture> logs_;
};

UserSettings interface_settings() {
  UserSettings s = user_settings_from_config(default_app_config());
  s.language = "de";
  s.fps = 30;
  s.games = {{"retail", "/g/_retail_/Logs", true}};
  s.recordings_dir = "/videos";
  s.recorder_backend = "obs";
  return s;
}

TEST_F(ApplyUserSettingsTest, LeadInIsStoredAsAtMostThirtySeconds) {
  const struct {
    std::uint32_t sent;
    std::uint32_t stored;
  } cases[] = {{45, 30}, {31, 30}, {30, 30}, {0, 0}, {4294967295u, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    UserSettings s = interface_settings();
    s.lead_in_secs = c.sent;
    Result<AppConfig, ConfigError> saved = apply(s);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(saved->recorder.lead_in_secs, c.stored);
    EXPECT_EQ(read_config(config_path_).recorder.lead_in_secs, c.stored);
  }
}

TEST_F(ApplyUserSettingsTest, RetailOverrideIsDroppedAndTheMapReplacedWhole) {
  write_file(config_path_, "[recorder.activity_overrides.forever]\nrecord_pvp = true\n");
  UserSettings s = interface_settings();
  ActivityFilter no_raid;
  no_raid.record_raid = false;
  s.activity_overrides = {{"retail", no_raid}, {"classic", no_raid}, {"Retail", no_raid}};
  Result<AppConfig, ConfigError> saved = apply(s);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  const std::map<std::string, ActivityFilter> expected{{"Retail", no_raid}, {"classic", no_raid}};
  EXPECT_EQ(saved->recorder.activity_overrides, expected);
  EXPECT_EQ(read_config(config_path_).recorder.activity_overrides, expected);
  EXPECT_EQ(python_toml_check(config_path_, R"(
o = d['recorder']['activity_overrides']
assert sorted(o) == ['Retail', 'classic'], o
assert o['classic']['record_raid'] is False and len(o['classic']) == 22
)"),
            "");
}

TEST_F(ApplyUserSettingsTest, RevisionMovesByExactlyOnePerApply) {
  const std::uint64_t before = config_revision();
  ASSERT_TRUE(apply(interface_settings()).ok());
  EXPECT_EQ(config_revision(), before + 1);
  ASSERT_TRUE(apply(interface_settings()).ok());
  EXPECT_EQ(config_revision(), before + 2);
}

TEST_F(ApplyUserSettingsTest, ValuesAreStoredAsSentAndHandedBack) {
  UserSettings s = interface_settings();
  s.fps = 0;
  s.output_width = 0;
  s.mic_gate_db = 12.5f;
  s.mic_volume = 0.3f;
  s.desktop_volume = 0.4f;
  s.mic_device_id = "alsa_input.test";
  s.auto_upload_pvp_guild_id = 3000000000;
  s.cover_slots = {{"s", true, -5, 200, 0, 0, {CoverFill::Blur{0}}, false}};
  Result<AppConfig, ConfigError> saved = apply(s);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  // The record handed back is the one written; loading bounds the frame rate later.
  EXPECT_EQ(saved->recorder.fps, 0u);
  EXPECT_EQ(user_settings_from_config(*saved), s);
  AppConfig loaded = read_config(config_path_);
  EXPECT_EQ(loaded.recorder.fps, 1u);
  loaded.recorder.fps = 0;
  EXPECT_EQ(user_settings_from_config(loaded), s);
  EXPECT_EQ(loaded.recordings_dir, "/videos");
  EXPECT_EQ(loaded.recorder.backend, "obs");
  EXPECT_EQ(python_toml_check(config_path_, R"(
r = d['recorder']
assert r['fps'] == 0 and r['output_width'] == 0 and r['mic_gate_db'] == 12.5
assert r['mic_volume'] == f32(0.3) and r['desktop_volume'] == f32(0.4), r
assert r['mic_device_id'] == 'alsa_input.test'
assert r['auto_upload_pvp_guild_id'] == 3000000000
assert r['cover_slots'][0]['fill'] == {'type': 'blur', 'radius': 0}
assert d['games'] == [{'version': 'retail', 'log_dir': '/g/_retail_/Logs', 'enabled': True}]
)"),
            "");
}

TEST_F(ApplyUserSettingsTest, SettingsTheInterfaceDoesNotCarryKeepTheirValues) {
  write_file(config_path_, R"(wow_log_dir = "/old/_classic_/Logs"
update_attempt_version = "0.1.26"
update_attempt_count = 2

[recorder]
auth_token_id = 4242
auth_token_expires_at = "never"
client_id = "client-1"
cloud_owner_id = -7
mic_device_id = "mic-7"
mic_volume = 0.5
desktop_volume = 0.25
upload_quiet_enabled = true
upload_quiet_start = "20:00"
upload_quiet_end = "23:00"
metrics_logging = true
auto_upload_pvp_guild_id = 9

[backend]
kind = "cloud"
local_root = "/store"

[backend.settings]
bucket = "b"

[identity]
name = "Thrall"
guid = "Player-1-0000000A"
)");
  const AppConfig before = read_config(config_path_);
  ASSERT_EQ(before.recorder.upload_quiet_windows.size(), 1u);
  ASSERT_EQ(before.games.size(), 1u);

  // The interface left the defaulted keys out: their defaults replace the stored values.
  UserSettings s = interface_settings();
  s.metrics_logging = false;
  s.auto_upload_pvp_guild_id.reset();
  s.upload_quiet_windows.clear();
  s.upload_quiet_enabled = false;
  Result<AppConfig, ConfigError> saved = apply(s);
  ASSERT_TRUE(saved.ok()) << saved.error().message;

  const AppConfig after = read_config(config_path_);
  EXPECT_EQ(after.recorder.auth_token_id, 4242u);
  EXPECT_EQ(after.recorder.auth_token_expires_at, "never");
  EXPECT_EQ(after.recorder.client_id, "client-1");
  EXPECT_EQ(after.recorder.cloud_owner_id, -7);
  EXPECT_EQ(after.backend, before.backend);
  EXPECT_EQ(after.identity, before.identity);
  EXPECT_EQ(after.update_attempt_version, "0.1.26");
  EXPECT_EQ(after.update_attempt_count, 2u);
  EXPECT_FALSE(after.recorder.metrics_logging);
  EXPECT_EQ(after.recorder.mic_device_id, std::nullopt);
  EXPECT_EQ(after.recorder.mic_volume, 1.0f);
  EXPECT_EQ(after.recorder.desktop_volume, 1.0f);
  EXPECT_EQ(after.recorder.auto_upload_pvp_guild_id, std::nullopt);
  EXPECT_TRUE(after.recorder.upload_quiet_windows.empty());
  EXPECT_EQ(after.games, s.games);
  EXPECT_EQ(python_toml_check(config_path_, R"(
r = d['recorder']
assert 'wow_log_dir' not in d and 'upload_quiet_start' not in r and 'upload_quiet_end' not in r
assert 'auto_upload_pvp_guild_id' not in r and r['upload_quiet_windows'] == []
assert r['auth_token_id'] == 4242 and r['client_id'] == 'client-1'
assert d['backend'] == {'kind': 'cloud', 'local_root': '/store', 'settings': {'bucket': 'b'}}
assert d['identity'] == {'name': 'Thrall', 'guid': 'Player-1-0000000A'}
)"),
            "");
}

TEST_F(ApplyUserSettingsTest, MissingFileAndFolderAreCreated) {
  config_path_ = dir_ / "new" / "deeper" / "config.toml";
  Result<AppConfig, ConfigError> saved = apply(interface_settings());
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(read_config(config_path_).language, "de");
  // Settings the interface does not carry are those of the default record.
  EXPECT_EQ(saved->backend, default_app_config().backend);
}

TEST_F(ApplyUserSettingsTest, UnparsableFileThatWasBackedUpIsWrittenOver) {
  const std::string broken = "[recorder]\nclient_id = \"keep-me\"\n[backend]\nkind = \"local\"\n";
  write_file(config_path_, broken);
  (void)read_config(config_path_);
  ASSERT_TRUE(is_config_broken(config_path_));
  ASSERT_EQ(backup_count(), 1u);
  EXPECT_EQ(assign_client_id(config_path_).error().message, kConfigUnreadable);

  const std::uint64_t before = config_revision();
  Result<AppConfig, ConfigError> saved = apply(interface_settings());
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(config_revision(), before + 1);
  EXPECT_FALSE(is_config_broken(config_path_));
  EXPECT_EQ(backup_count(), 1u);
  ASSERT_TRUE(config_broken_backup() == std::nullopt);
  const AppConfig after = read_config(config_path_);
  EXPECT_EQ(after.language, "de");
  EXPECT_EQ(after.recorder.client_id, "");
  // The copy aside still holds the broken content; other writers work again.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().find(".bak-") != std::string::npos) {
      EXPECT_EQ(read_file(entry.path()), broken);
    }
  }
  EXPECT_TRUE(assign_client_id(config_path_).ok());
}

TEST_F(ApplyUserSettingsTest, UnreadableFileThatWasNotBackedUpIsNeverWrittenOver) {
  // A file name whose backup name is longer than the file system allows: the copy fails.
  const std::string stem(250 - std::string(".toml").size(), 'c');
  const std::filesystem::path long_name = dir_ / (stem + ".toml");
  const std::string broken = "fps = [\n";
  write_file(long_name, broken);
  (void)read_config(long_name);
  ASSERT_TRUE(is_config_broken(long_name));
  ASSERT_EQ(backup_count(), 0u);

  // A folder in the file's place cannot be read nor copied.
  const std::filesystem::path folder = dir_ / "config-dir.toml";
  std::filesystem::create_directories(folder / "inside");

  for (const std::filesystem::path& path : {long_name, folder}) {
    SCOPED_TRACE(path.filename().string().substr(0, 20));
    const std::uint64_t before = config_revision();
    Result<AppConfig, ConfigError> saved = apply_user_settings(path, interface_settings());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, kConfigNotBackedUp);
    EXPECT_EQ(config_revision(), before);
    EXPECT_TRUE(is_config_broken(path));
  }
  EXPECT_EQ(read_file(long_name), broken);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
  EXPECT_FALSE(std::filesystem::exists(config_temp_path(long_name)));
}

TEST_F(ApplyUserSettingsTest, FailedSaveChangesNothing) {
  const std::string original = "language = \"original\"\n";
  write_file(config_path_, original);
  UserSettings s = interface_settings();
  s.games = {{"retail", "/g/\xff/Logs", true}};
  const std::uint64_t before = config_revision();
  Result<AppConfig, ConfigError> saved = apply(s);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(config_revision(), before);
  EXPECT_EQ(read_file(config_path_), original);

  // A broken mark stays when the save fails.
  write_file(config_path_, "x = [");
  (void)read_config(config_path_);
  ASSERT_TRUE(is_config_broken(config_path_));
  EXPECT_FALSE(apply(s).ok());
  EXPECT_TRUE(is_config_broken(config_path_));
  EXPECT_EQ(read_file(config_path_), "x = [");
}

TEST_F(ApplyUserSettingsTest, ConcurrentAppliesEachLandWhole) {
  UserSettings first = interface_settings();
  first.language = "en";
  first.fps = 24;
  first.audio_apps = {"a.exe"};
  UserSettings second = interface_settings();
  second.language = "fr";
  second.fps = 48;
  second.audio_apps = {"b.exe", "c.exe"};
  const std::uint64_t before = config_revision();
  std::thread a([&] { EXPECT_TRUE(apply(first).ok()); });
  std::thread b([&] { EXPECT_TRUE(apply(second).ok()); });
  a.join();
  b.join();
  EXPECT_EQ(config_revision(), before + 2);
  const UserSettings stored = user_settings_from_config(read_config(config_path_));
  EXPECT_TRUE(stored == first || stored == second);
}

}  // namespace
}  // namespace dl::config
