#include <gtest/gtest.h>

#include <fstream>

#include "commands/helpers.hpp"
#include "orchestrator/process_probe.hpp"
#include "support/process_table.hpp"
#include "config/config_store.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>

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
  // No file: the defaults, all 61 keys.
  json::Value defaults = answer_value("get_settings");
  ASSERT_TRUE(defaults.is_object());
  EXPECT_EQ(defaults.as_object().size(), 61u);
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


// The record read back, changed and sent again: the file holds the change and
// keeps what the record does not carry; a record the reader refuses changes
// nothing on disk.
TEST_F(SettingsStorageCommands, SavedSettingsAreReadBackAndRefusedOnesChangeNothing) {
  write_settings("language = \"de\"\n\n[recorder]\nfps = 60\nauth_token_id = 77\n");
  json::Value record = answer_value("get_settings");
  ASSERT_TRUE(record.is_object());
  std::string text = json::to_text(record);
  const auto replace = [&](std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  replace(R"("fps":60)", R"("fps":30)");
  replace(R"("language":"de")", R"("language":"en")");
  auto saved = call("save_settings", R"({"settings":)" + text + "}");
  ASSERT_TRUE(saved && saved->ok) << (saved ? saved->json : "no answer");
  EXPECT_EQ(saved->json, "null");
  json::Value back = answer_value("get_settings");
  EXPECT_EQ(back.find("fps")->as_u64(), 30u);
  EXPECT_EQ(back.find("language")->as_string(), "en");
  std::ifstream in(data_ / "config.toml");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("auth_token_id = 77"), std::string::npos) << file;

  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("fps":30)", R"("fps":-5)"},
           {R"("fps":30)", R"("fps":2.5)"},
           {R"("games":[])", R"("games":7)"},
       }) {
    std::string bad = text;
    ASSERT_NE(bad.find(from), std::string::npos) << from;
    bad.replace(bad.find(from), from.size(), to);
    auto refused = call("save_settings", R"({"settings":)" + bad + "}");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok) << to;
    std::ifstream again(data_ / "config.toml");
    const std::string now((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, std::string(file)) << to;
  }
  auto missing = call("save_settings", "{}");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
}

// The sound page's microphone and volume sliders: what it sends is in the file
// and in the next record, and a record without them sets the defaults.
TEST_F(SettingsStorageCommands, MicrophoneAndVolumesAreSavedAndReadBack) {
  write_settings("[recorder]\nmic_volume = 0.5\n");
  json::Value record = answer_value("get_settings");
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record.find("mic_volume")->as_f64(), 0.5);
  EXPECT_TRUE(record.find("mic_device_id")->is_null());
  record["mic_volume"] = 0.3;
  record["desktop_volume"] = 0.4;
  record["mic_device_id"] = "alsa_input.test";
  auto saved = call("save_settings", R"({"settings":)" + json::to_text(record) + "}");
  ASSERT_TRUE(saved && saved->ok) << (saved ? saved->json : "no answer");
  std::ifstream in(data_ / "config.toml");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("mic_device_id = \"alsa_input.test\"\n"), std::string::npos) << file;
  EXPECT_NE(file.find("mic_volume = 0.30000001192092896\n"), std::string::npos) << file;
  EXPECT_NE(file.find("desktop_volume = 0.4000000059604645\n"), std::string::npos) << file;
  json::Value back = answer_value("get_settings");
  EXPECT_EQ(json::to_text(*back.find("mic_volume")), "0.3");
  EXPECT_EQ(json::to_text(*back.find("desktop_volume")), "0.4");
  EXPECT_EQ(back.find("mic_device_id")->as_string(), "alsa_input.test");

  // The default device again, and a record without the volumes: their defaults.
  back["mic_device_id"] = json::Value();
  back.as_object().erase("mic_volume");
  back.as_object().erase("desktop_volume");
  saved = call("save_settings", R"({"settings":)" + json::to_text(back) + "}");
  ASSERT_TRUE(saved && saved->ok) << (saved ? saved->json : "no answer");
  json::Value reset = answer_value("get_settings");
  EXPECT_TRUE(reset.find("mic_device_id")->is_null());
  EXPECT_EQ(reset.find("mic_volume")->as_f64(), 1.0);
  EXPECT_EQ(reset.find("desktop_volume")->as_f64(), 1.0);
}

// A recordings folder is saved only where recordings can be written: never
// the root, a system or kernel folder, the data folder or one above it, a
// path with a NUL, or a folder that cannot take a file. A new folder that
// passes is made at once.
TEST_F(SettingsStorageCommands, ANewRecordingsFolderIsSavedOnlyWhereRecordingsCanBeWritten) {
  json::Value record = answer_value("get_settings");
  std::string text = json::to_text(record);
  const std::string key = R"("recordings_dir":)";
  const std::size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = text.find('"', text.find('"', at + key.size()) + 1);
  const auto with_folder = [&](const std::string& quoted) {
    std::string out = text;
    out.replace(at + key.size(), end + 1 - at - key.size(), quoted);
    return R"({"settings":)" + out + "}";
  };
  const fs::path outside = data_.parent_path() / (data_.filename().string() + "-videos");
  fs::create_directories(outside);
  std::ofstream(outside / "file.txt") << "x";
  const struct {
    std::string quoted;
    const char* why;
  } refused[] = {
      {R"("/etc\u0000/nonexistent")", "recordings_dir: the path holds a control character"},
      {R"("/")", "a system folder"},
      {R"("/proc")", "a system folder"},
      {R"("/sys/kernel")", "a system folder"},
      {R"("/etc/dusklanterns")", "a system folder"},
      {"\"" + data_.string() + "\"", "inside the application's data folder"},
      {"\"" + data_.parent_path().string() + "\"", "holds the application's data folder"},
      {"\"" + (outside / "file.txt" / "videos").string() + "\"", "not writable"},
      {R"("videos")", "not an absolute path"},
  };
  std::ifstream before_in(data_ / "config.toml");
  const std::string before((std::istreambuf_iterator<char>(before_in)),
                           std::istreambuf_iterator<char>());
  for (const auto& c : refused) {
    SCOPED_TRACE(c.quoted);
    auto answer = call("save_settings", with_folder(c.quoted));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->json.find(c.why), std::string::npos) << answer->json;
    std::ifstream again(data_ / "config.toml");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
              before);
  }
  EXPECT_FALSE(fs::exists("/etc/dusklanterns"));
  const fs::path fresh = outside / "new" / "Recordings";
  auto saved = call("save_settings", with_folder("\"" + fresh.string() + "\""));
  ASSERT_TRUE(saved && saved->ok) << (saved ? saved->json : "no answer");
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(config::read_config(data_ / "config.toml").recordings_dir, fresh);
  // Saving the other settings again leaves the stored folder alone.
  auto again = call("save_settings", with_folder("\"" + fresh.string() + "\""));
  EXPECT_TRUE(again && again->ok);
  fs::remove_all(outside);
}

// The game's folder found in a Wine prefix under the home folder.
TEST_F(SettingsStorageCommands, DetectLogDirFindsTheGameInAWinePrefix) {
  const fs::path home = data_ / "home";
  const fs::path retail = home / ".wine" / "drive_c" / "Program Files (x86)" / "World of Warcraft" / "_retail_";
  fs::create_directories(retail / "Logs");
  write_file(retail / "Wow.exe", 10);
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  const char* old_prefix = std::getenv("WINEPREFIX");
  const std::string saved_prefix = old_prefix ? old_prefix : "";
  // The test's own process table: no game runs unless it puts one there.
  auto& processes = dl::testing::OwnProcessTable::instance();
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("WINEPREFIX");
  auto found = call("detect_log_dir", "{}");
  // A running game is preferred to the home's prefixes: its own prefix.
  const fs::path other = data_ / "other-prefix";
  const fs::path other_retail = other / "drive_c" / "Games" / "World of Warcraft" / "_retail_";
  fs::create_directories(other_retail / "Logs");
  write_file(other_retail / "Wow.exe", 10);
  processes.add_fake({.pid = 4242,
                      .cmdline = std::string("C:\\Games\\World of Warcraft\\_retail_\\Wow.exe") + '\0',
                      .comm = "Wow.exe\n",
                      .exe = "/usr/bin/wine64-preloader",
                      .environ = "WINEPREFIX=" + other.string() + std::string(1, '\0')});
  auto running = call("detect_log_dir", "{}");
  processes.remove(4242);
  fs::remove_all(home / ".wine");
  auto none = call("detect_log_dir", "{}");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  if (old_prefix) ::setenv("WINEPREFIX", saved_prefix.c_str(), 1);
  ASSERT_TRUE(found && found->ok);
  EXPECT_EQ(json::parse(found->json)->as_string(), (retail / "Logs").string());
  ASSERT_TRUE(running && running->ok);
  EXPECT_EQ(json::parse(running->json)->as_string(), (other_retail / "Logs").string());
  ASSERT_TRUE(none && none->ok);
  EXPECT_EQ(none->json, "null");
}

}  // namespace
}  // namespace dl::commands
