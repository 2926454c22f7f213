#include <gtest/gtest.h>

#include <fstream>

#include "commands/helpers.hpp"
#include "config/config_store.hpp"
#include "json/read.hpp"

namespace dl::commands {
namespace {

using testing::DispatcherFixture;
namespace fs = std::filesystem;

class SettingsStorageCommands : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    recordings_ = data_ / "recordings";
    manage();
  }
  void TearDown() override {
    config::note_config_broken(data_ / "config.toml", std::nullopt);
    DispatcherFixture::TearDown();
  }
  void write_settings(std::string_view text) { std::ofstream(data_ / "config.toml") << text; }
  void write_file(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
  json::Value answer_value(std::string name) {
    auto answer = call(std::move(name), "{}");
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "no answer");
    auto value = json::parse(answer ? answer->json : "null");
    EXPECT_TRUE(value);
    return value ? std::move(*value) : json::Value();
  }
  fs::path recordings_;
};

TEST_F(SettingsStorageCommands, StorageUsageCountsOnlyRecordingFilesOutsideQuarantine) {
  write_settings("recordings_dir = \"" + recordings_.string() +
                 "\"\n\n[recorder]\nstorage_cap_gb = 50\n");
  write_file(recordings_ / "raid" / "2026-01-02" / "recording_a.mp4", 1200);
  write_file(recordings_ / "raid" / "2026-01-02" / "recording_a.clog.gz", 34);
  write_file(recordings_ / "clip" / "recording_b.mp4", 500);
  write_file(recordings_ / "notes.txt", 4000);
  write_file(recordings_ / "_quarantine" / "recording_c.mp4", 9000);
  EXPECT_EQ(call("get_storage_usage", "{}")->json, R"({"used_bytes":1734,"cap_gb":50})");
}

TEST_F(SettingsStorageCommands, StorageUsageOfAMissingFolderIsZero) {
  write_settings("recordings_dir = \"" + (data_ / "nowhere").string() + "\"\n");
  EXPECT_EQ(call("get_storage_usage", "{}")->json, R"({"used_bytes":0,"cap_gb":0})");
}

TEST_F(SettingsStorageCommands, SettingsComeFromTheFileOrTheDefaults) {
  // No file: the defaults, all 58 keys.
  json::Value defaults = answer_value("get_settings");
  ASSERT_TRUE(defaults.is_object());
  EXPECT_EQ(defaults.as_object().size(), 58u);
  EXPECT_EQ(defaults.find("record_raid")->as_bool(), true);
  EXPECT_EQ(defaults.find("record_pvp")->as_bool(), false);
  EXPECT_FALSE(fs::exists(data_ / "config.toml"));

  write_settings("language = \"de\"\n\n[recorder]\nrecord_pvp = true\nmplus_min_level = 12\n");
  json::Value stored = answer_value("get_settings");
  EXPECT_EQ(stored.find("language")->as_string(), "de");
  EXPECT_EQ(stored.find("record_pvp")->as_bool(), true);
  EXPECT_EQ(stored.find("mplus_min_level")->as_u64(), 12u);

  // An unparsable file: the defaults, and the file is set aside once.
  write_settings("language = [unclosed\n");
  json::Value broken = answer_value("get_settings");
  EXPECT_EQ(broken.find("record_pvp")->as_bool(), false);
  auto backup = call("config_broken_backup", "{}");
  ASSERT_TRUE(backup && backup->ok);
  EXPECT_NE(backup->json, "null");
}

}  // namespace
}  // namespace dl::commands
