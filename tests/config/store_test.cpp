// Loading and saving the settings file: backups and the broken marker, the
// loading steps, the atomic save, the commit sequence and the focused writers.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "config/auth_token_store.hpp"
#include "config/config_store.hpp"
#include "config/fixtures.hpp"
#include "support/log_capture.hpp"
#include "config/settings_file.hpp"

namespace dl::config {
namespace {

using testing::python_toml_check;
using testing::read_file;
using testing::write_file;

// A credential store that keeps what it is given, or refuses while told to.
class KeepingTokenStore final : public AuthTokenStore {
 public:
  std::optional<std::string> get_cached_auth_token() override {
    std::lock_guard lock(mutex_);
    return token_;
  }
  bool store_auth_token_cached(const std::string& token) override {
    std::lock_guard lock(mutex_);
    token_ = token;
    return accepts;
  }
  std::atomic<bool> accepts{true};

 private:
  std::mutex mutex_;
  std::optional<std::string> token_;
};

class ConfigStoreTest : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ::setenv("USERPROFILE", "/home/player", 1);
    store_ = std::make_shared<KeepingTokenStore>();
    install_auth_token_store(store_);
    logs_ = std::make_unique<dl::testing::LogCapture>();
  }
  void TearDown() override {
    logs_.reset();
    install_auth_token_store(nullptr);
    TempDir::TearDown();
  }

  std::vector<std::filesystem::path> backups() const {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind("config.toml.bak-", 0) == 0) {
        out.push_back(entry.path());
      }
    }
    return out;
  }

  std::vector<dl::testing::LogRecord> logs_of(std::string_view target) const {
    return logs_->records_of(target);
  }
  void clear_logs() { logs_->clear(); }

  std::shared_ptr<KeepingTokenStore> store_;
  std::unique_ptr<dl::testing::LogCapture> logs_;
};

const char* kTarget = "dusklanterns::config";

TEST_F(ConfigStoreTest, MissingFileGivesDefaultsAndFirstCommitCreatesIt) {
  store_->store_auth_token_cached("stored-token");
  const std::filesystem::path path = dir_ / "nested" / "deeper" / "config.toml";
  const AppConfig config = read_config(path);
  EXPECT_EQ(config, default_app_config());
  EXPECT_TRUE(config.recorder.live_token.empty());
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  EXPECT_FALSE(is_config_broken(path));

  Result<AppConfig, ConfigError> saved = store_identity(path, {"Jaina", std::nullopt, "P-1"});
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(config_temp_path(path)));
  EXPECT_EQ(read_config(path).identity, (Identity{"Jaina", std::nullopt, "P-1"}));
  EXPECT_EQ(python_toml_check(path, "assert d['identity'] == {'name': 'Jaina', 'guid': 'P-1'}"),
            "");
}

TEST_F(ConfigStoreTest, SyntaxErrorIsSetAsideOncePerContentAndWritersRefuse) {
  const std::string broken = "[recorder]\nfps = = 3\n";
  write_file(config_path_, broken);
  const std::uint64_t revision = config_revision();

  AppConfig config = read_config(config_path_);
  EXPECT_EQ(config, default_app_config());
  std::vector<std::filesystem::path> made = backups();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(std::regex_match(made[0].filename().string(),
                               std::regex(R"(config\.toml\.bak-\d{8}-\d{6})")));
  EXPECT_EQ(read_file(made[0]), broken);
  EXPECT_TRUE(is_config_broken(config_path_));
  EXPECT_TRUE(is_config_broken(dir_ / "." / "config.toml"));
  EXPECT_TRUE(is_config_broken(dir_.string() + "//config.toml"));
  EXPECT_FALSE(is_config_broken(dir_ / "sub" / ".." / "config.toml"));
  EXPECT_EQ(config_broken_backup(), made[0]);

  std::vector<dl::testing::LogRecord> logs = logs_of(kTarget);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::Error);
  EXPECT_TRUE(std::regex_match(
      logs[0].message,
      std::regex(R"(config\.toml could not be parsed \(.+ at line 2 column \d+\); starting )"
                 R"(from defaults\. The unreadable file was copied to .*config\.toml\.bak-)"
                 R"(\d{8}-\d{6} — settings are recoverable from there\.)")))
      << logs[0].message;

  // The same content again: no second copy, no message.
  clear_logs();
  (void)read_config(config_path_);
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_TRUE(logs_of(kTarget).empty());

  // Every writer refuses and leaves the file as it was.
  Result<AppConfig, ConfigError> refused = clear_token_metadata(config_path_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "config.toml is unreadable; not overwriting it");
  EXPECT_FALSE(assign_client_id(config_path_).ok());
  EXPECT_FALSE(record_update_attempt(config_path_, "1.0", 0).ok());
  EXPECT_FALSE(store_token_metadata(config_path_, "x", 1).ok());
  EXPECT_EQ(read_file(config_path_), broken);
  EXPECT_EQ(config_revision(), revision);
  EXPECT_EQ(backups().size(), 1u);

  // Another broken content gets a copy of its own, even within the same second.
  write_file(config_path_, "autostart = yes\n");
  (void)read_config(config_path_);
  ASSERT_EQ(backups().size(), 2u);
  EXPECT_EQ(logs_of(kTarget).size(), 1u);
}

TEST_F(ConfigStoreTest, ReadFaultsAreSetAsideToo) {
  write_file(config_path_, "[recorder]\nfps = 30\n[[games]]\nversion = \"retail\"\n");
  (void)read_config(config_path_);
  EXPECT_TRUE(is_config_broken(config_path_));
  ASSERT_EQ(logs_of(kTarget).size(), 1u);
  EXPECT_NE(logs_of(kTarget)[0].message.find(
                "(missing field `log_dir` for key `games.0` at line 3 column 1)"),
            std::string::npos)
      << logs_of(kTarget)[0].message;
}

// One value that does not fit its setting, among good settings, an unknown key
// and a legacy key.
TEST_F(ConfigStoreTest, AValueThatDoesNotFitCostsOnlyItsOwnSetting) {
  const struct Case {
    const char* root;      // line 4
    const char* recorder;  // line 8
    const char* tail;      // from line 9
    const char* key_path;
    const char* position;
    const char* expected;
    const char* setting;
    const char* saved_as;  // tomllib's view of the setting after the next save
  } cases[] = {
      {"hide_to_tray = \"yes\"", "", "", "hide_to_tray", "line 4 column 16", "a boolean",
       "hide_to_tray", "d['hide_to_tray'] is True"},
      {"autostart = 1", "", "", "autostart", "line 4 column 13", "a boolean", "autostart",
       "d['autostart'] is False"},
      {"update_attempt_count = -1", "", "", "update_attempt_count", "line 4 column 24", "u32",
       "update_attempt_count", "d['update_attempt_count'] == 0"},
      {"", "lead_in_secs = \"5s\"", "", "recorder.lead_in_secs", "line 8 column 16", "u32",
       "recorder.lead_in_secs", "d['recorder']['lead_in_secs'] == 5"},
      {"", "audio_apps = { wow = true }", "", "recorder.audio_apps", "line 8 column 14",
       "a sequence", "recorder.audio_apps", "d['recorder']['audio_apps'] == []"},
      {"", "record_mode = \"Auto\"", "", "recorder.record_mode", "line 8 column 15",
       "one of `auto`, `gpu_performance`, `cpu_compatibility`", "recorder.record_mode",
       "d['recorder']['record_mode'] == 'auto'"},
      {"", "", "[recorder.backend]\nkind = 1\n", "recorder.backend", "line 9 column 1", "a string",
       "recorder.backend", "d['recorder']['backend'] == 'wgc'"},
      {"", "",
       "[[recorder.cover_slots]]\nid = \"a\"\nx_pct = 1\ny_pct = 2\nw_pct = 3\nh_pct = 4\n"
       "fill = { type = \"color\", r = \"red\", g = 7, b = 9 }\n",
       "recorder.cover_slots.0.fill.r", "line 15 column 30", "u8", "recorder.cover_slots.0.fill",
       "d['recorder']['cover_slots'][0]['fill'] == {'type': 'color', 'r': 0, 'g': 0, 'b': 0} and "
       "d['recorder']['cover_slots'][0]['h_pct'] == 4.0"},
      // A required key has no default of its own: the list around it takes its default.
      {"", "", "[[games]]\nversion = \"retail\"\nlog_dir = 5\n", "games.0.log_dir",
       "line 11 column 11", "path string", "games", "len(d['games']) == 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_path);
    const std::string text = std::string("language = \"de\"\nAutostart = true\n") +
                             "wow_log_dir = \"/g/_classic_era_/Logs\"\n" + c.root +
                             "\n[recorder]\nfps = 30\nclient_id = \"keep-me\"\n" + c.recorder +
                             "\n" + c.tail;
    write_file(config_path_, text);
    clear_logs();
    const std::uint64_t revision = config_revision();

    const AppConfig config = read_config(config_path_);
    EXPECT_FALSE(is_config_broken(config_path_));
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(config.language, "de");
    EXPECT_FALSE(config.autostart);
    EXPECT_EQ(config.recorder.fps, 30u);
    EXPECT_EQ(config.recorder.client_id, "keep-me");
    EXPECT_EQ(config.games,
              (std::vector<GameInstall>{{"classic_era", "/g/_classic_era_/Logs", true}}));
    EXPECT_TRUE(config.hide_to_tray);
    EXPECT_EQ(config.update_attempt_count, 0u);
    EXPECT_EQ(config.recorder.lead_in_secs, 5u);
    EXPECT_TRUE(config.recorder.audio_apps.empty());
    EXPECT_EQ(config.recorder.record_mode, RecorderMode::Auto);
    EXPECT_EQ(config.recorder.backend, "wgc");

    std::vector<dl::testing::LogRecord> logs = logs_of(kTarget);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, log::Level::Warn);
    EXPECT_NE(logs[0].message.find(fmt::format("expected {} for key `{}` at {}", c.expected,
                                               c.key_path, c.position)),
              std::string::npos)
        << logs[0].message;
    EXPECT_NE(logs[0].message.find(fmt::format("using the default of `{}`", c.setting)),
              std::string::npos)
        << logs[0].message;

    // Loading writes nothing and warns again on every load.
    EXPECT_EQ(read_file(config_path_), text);
    EXPECT_EQ(read_config(config_path_), config);
    EXPECT_EQ(logs_of(kTarget).size(), 2u);
    EXPECT_EQ(config_revision(), revision);

    // The next save by any writer writes the default in its own type.
    ASSERT_TRUE(assign_client_id(config_path_).ok());
    EXPECT_EQ(python_toml_check(config_path_, std::string("assert ") + c.saved_as +
                                                  "\nassert d['language'] == 'de'\n"
                                                  "assert d['recorder']['fps'] == 30"),
              "");
    clear_logs();
    (void)read_config(config_path_);
    EXPECT_TRUE(logs_of(kTarget).empty());
  }
}

TEST_F(ConfigStoreTest, EveryValueThatDoesNotFitIsReportedOncePerLoad) {
  const std::string text =
      "autostart = \"no\"\nlanguage = \"fr\"\n[recorder]\nfps = 30.5\nauth_token = 918273645\n"
      "region = \"us\"\n";
  write_file(config_path_, text);
  const AppConfig config = read_config(config_path_);
  EXPECT_EQ(config.language, "fr");
  EXPECT_EQ(config.recorder.region, "us");
  EXPECT_EQ(config.recorder.fps, 60u);
  EXPECT_EQ(config.recorder.auth_token, "");
  std::vector<std::string> messages;
  for (const auto& record : logs_of(kTarget)) messages.push_back(record.message);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_NE(messages[0].find("for key `autostart` at line 1 column 13"), std::string::npos);
  EXPECT_NE(messages[1].find("floating point `30.5`, expected u32 for key `recorder.fps`"),
            std::string::npos)
      << messages[1];
  // The value under the token's key is never repeated.
  EXPECT_NE(messages[2].find("expected a string for key `recorder.auth_token` at line 5"),
            std::string::npos)
      << messages[2];
  for (const auto& record : logs_->all()) {
    EXPECT_EQ(record.message.find("918273645"), std::string::npos) << record.message;
  }
  (void)read_config(config_path_);
  EXPECT_EQ(logs_of(kTarget).size(), 6u);
}

TEST_F(ConfigStoreTest, RepairedFileClearsTheMarkAndWritersWorkAgain) {
  write_file(config_path_, "not toml at all [");
  (void)read_config(config_path_);
  ASSERT_TRUE(is_config_broken(config_path_));

  write_file(config_path_, "language = \"de\"\n");
  clear_logs();
  EXPECT_EQ(read_config(config_path_).language, "de");
  EXPECT_FALSE(is_config_broken(config_path_));
  EXPECT_EQ(config_broken_backup(), std::nullopt);
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_TRUE(logs_of(kTarget).empty());
  EXPECT_TRUE(clear_token_metadata(config_path_).ok());

  // Deleting the file clears the mark as well.
  write_file(config_path_, "x = [");
  (void)read_config(config_path_);
  ASSERT_TRUE(is_config_broken(config_path_));
  std::filesystem::remove(config_path_);
  (void)read_config(config_path_);
  EXPECT_FALSE(is_config_broken(config_path_));
}

TEST_F(ConfigStoreTest, MarkerOfOnePathLeavesOtherPathsAlone) {
  const std::filesystem::path other = dir_ / "other" / "config.toml";
  write_file(config_path_, "x = [");
  (void)read_config(config_path_);
  (void)read_config(other);  // missing: clears only its own mark
  EXPECT_TRUE(is_config_broken(config_path_));
  EXPECT_FALSE(is_config_broken(other));
  EXPECT_TRUE(assign_client_id(other).ok());
  EXPECT_TRUE(is_config_broken(config_path_));
}

TEST_F(ConfigStoreTest, OverwritingCommitReplacesABrokenFile) {
  write_file(config_path_, "x = [");
  (void)read_config(config_path_);
  Result<AppConfig, ConfigError> saved = commit_config(
      config_path_, [](AppConfig& c) { c.language = "en"; }, BrokenFile::Overwrite);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_FALSE(is_config_broken(config_path_));
  EXPECT_EQ(read_config(config_path_).language, "en");
}

TEST_F(ConfigStoreTest, UnreadableFileIsProtectedLikeABrokenOne) {
  // A folder in the file's place opens but cannot be read, and cannot be copied.
  std::filesystem::create_directories(config_path_ / "inside");
  EXPECT_EQ(read_config(config_path_), default_app_config());
  EXPECT_TRUE(is_config_broken(config_path_));
  ASSERT_EQ(logs_of(kTarget).size(), 1u);
  EXPECT_NE(logs_of(kTarget)[0].message.find("The unreadable file was NOT backed up — "),
            std::string::npos)
      << logs_of(kTarget)[0].message;
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(assign_client_id(config_path_).error().message,
            "config.toml is unreadable; not overwriting it");
  EXPECT_TRUE(std::filesystem::is_directory(config_path_ / "inside"));
}

// A settings file that is no plain file of settings size is not read: a FIFO
// (the start would wait for its writer), a link to a device (read until the
// memory runs out), a file past 8 MiB. Each falls back as an unreadable file
// does: the defaults, the file protected from writers, one error line with
// the reason; a regular one is copied aside. A link to a good file is read.
TEST_F(ConfigStoreTest, WhatIsNoPlainSettingsFileFallsBackAsAnUnreadableOne) {
  const std::string settings = "language = \"de\"\n";
  write_file(dir_ / "good.toml", settings);
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    const char* reason;  // none: read as it is
    bool copied;
  };
  const Case cases[] = {
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file", false},
      {"a link to /dev/zero",
       [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "it is not a regular file", false},
      {"a file past 8 MiB",
       [&](const auto& p) {
         write_file(p, settings + "# " + std::string((8u << 20) + 1, 'x') + "\n");
       },
       "it is larger than 8 MiB", true},
      {"a link to a good file",
       [&](const auto& p) { std::filesystem::create_symlink(dir_ / "good.toml", p); }, nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path folder = dir_ / c.what;
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / "config.toml";
    c.make(path);
    clear_logs();
    // Should the read wait on a FIFO after all, a writer that comes and goes
    // ends the wait, so that the test fails instead of hanging.
    std::promise<void> returned;
    std::thread guard([&, done = returned.get_future()]() mutable {
      if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    });
    const AppConfig config = read_config(path);
    returned.set_value();
    guard.join();
    if (!c.reason) {
      EXPECT_EQ(config.language, "de");
      EXPECT_FALSE(is_config_broken(path));
      EXPECT_TRUE(logs_of(kTarget).empty());
      continue;
    }
    EXPECT_EQ(config, default_app_config());
    EXPECT_TRUE(is_config_broken(path));
    const auto logs = logs_of(kTarget);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, log::Level::Error);
    EXPECT_NE(logs[0].message.find(std::string("config.toml could not be parsed (") + c.reason +
                                   "); starting from defaults."),
              std::string::npos)
        << logs[0].message;
    std::size_t copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      copies += entry.path().filename().string().starts_with("config.toml.bak-");
    }
    EXPECT_EQ(copies, c.copied ? 1u : 0u);
    EXPECT_EQ(assign_client_id(path).error().message,
              "config.toml is unreadable; not overwriting it");
  }
  // The FIFO is still a FIFO: nothing replaced it.
  struct stat info {};
  ASSERT_EQ(::lstat((dir_ / "a FIFO" / "config.toml").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(ConfigStoreTest, LegacyLogFolderBecomesAGame) {
  write_file(config_path_, "wow_log_dir = \"/games/World of Warcraft/_classic_era_/Logs\"\n");
  AppConfig config = read_config(config_path_);
  EXPECT_FALSE(config.wow_log_dir.has_value());
  ASSERT_EQ(config.games.size(), 1u);
  const GameInstall expected{"classic_era", "/games/World of Warcraft/_classic_era_/Logs", true};
  EXPECT_EQ(config.games[0], expected);
  // Loading never writes: the file changes only at the next commit.
  EXPECT_NE(read_file(config_path_).find("wow_log_dir"), std::string::npos);
  ASSERT_TRUE(clear_token_metadata(config_path_).ok());
  EXPECT_EQ(read_file(config_path_).find("wow_log_dir"), std::string::npos);
  EXPECT_EQ(read_config(config_path_).games, config.games);

  write_file(config_path_,
             "wow_log_dir = \"/legacy/_retail_/Logs\"\n"
             "[[games]]\nversion = \"ptr\"\nlog_dir = \"/g/_ptr_/Logs\"\n");
  config = read_config(config_path_);
  EXPECT_FALSE(config.wow_log_dir.has_value());
  ASSERT_EQ(config.games.size(), 1u);
  EXPECT_EQ(config.games[0].version, "ptr");
}

TEST_F(ConfigStoreTest, LegacyQuietHoursBecomeAWindowOnlyWhenEnabled) {
  const char* legacy = "upload_quiet_start = \"20:00\"\nupload_quiet_end = \"23:00\"\n";
  write_file(config_path_, std::string("[recorder]\nupload_quiet_enabled = true\n") + legacy);
  AppConfig config = read_config(config_path_);
  EXPECT_EQ(config.recorder.upload_quiet_windows,
            (std::vector<UploadQuietWindow>{{"", "20:00", "23:00", {}}}));
  EXPECT_TRUE(config.recorder.upload_quiet_start.empty());
  EXPECT_TRUE(config.recorder.upload_quiet_end.empty());
  ASSERT_TRUE(clear_token_metadata(config_path_).ok());
  EXPECT_EQ(read_file(config_path_).find("upload_quiet_start"), std::string::npos);
  EXPECT_EQ(read_file(config_path_).find("upload_quiet_end"), std::string::npos);

  write_file(config_path_, std::string("[recorder]\nupload_quiet_enabled = false\n") + legacy);
  config = read_config(config_path_);
  EXPECT_TRUE(config.recorder.upload_quiet_windows.empty());
  EXPECT_TRUE(config.recorder.upload_quiet_start.empty());

  // Existing windows win over the legacy pair.
  write_file(config_path_,
             std::string("[recorder]\nupload_quiet_enabled = true\n") + legacy +
                 "[[recorder.upload_quiet_windows]]\nstart = \"1:00\"\nend = \"2:00\"\n");
  config = read_config(config_path_);
  ASSERT_EQ(config.recorder.upload_quiet_windows.size(), 1u);
  EXPECT_EQ(config.recorder.upload_quiet_windows[0].start, "1:00");
}

TEST_F(ConfigStoreTest, FrameRateIsBoundedAfterLoading) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"0", 1}, {"1", 1}, {"480", 480}, {"481", 480}, {"4294967295", 480}};
  for (const auto& [written, loaded] : cases) {
    SCOPED_TRACE(written);
    write_file(config_path_, std::string("[recorder]\nfps = ") + written + "\n");
    EXPECT_EQ(read_config(config_path_).recorder.fps, loaded);
  }
}

TEST_F(ConfigStoreTest, LiveTokenComesFromTheFileElseTheStore) {
  write_file(config_path_, "[recorder]\n");
  EXPECT_EQ(read_config(config_path_).recorder.live_token, "");
  store_->store_auth_token_cached("from-store");
  EXPECT_EQ(read_config(config_path_).recorder.live_token, "from-store");
  write_file(config_path_, "[recorder]\nauth_token = \"from-file\"\n");
  EXPECT_EQ(read_config(config_path_).recorder.live_token, "from-file");
  // A broken file gives the default record, whose live token is empty.
  write_file(config_path_, "[recorder\n");
  EXPECT_EQ(read_config(config_path_).recorder.live_token, "");
}

TEST_F(ConfigStoreTest, SavedFileReadsBackEqual) {
  AppConfig config = default_app_config();
  config.recorder.mic_volume = 0.8f;
  config.recorder.cover_slots.push_back({"b", true, 12.3f, 1, 2, 3, {CoverFill::Blur{0}}, false});
  config.games = {{"retail", "/g/_retail_/Logs", true}};
  config.recorder.record_mode = RecorderMode::GpuPerformance;
  {
    std::lock_guard lock(config_lock());
    ASSERT_TRUE(save_config(config, config_path_).ok());
  }
  EXPECT_EQ(read_config(config_path_), config);
  EXPECT_EQ(python_toml_check(config_path_, R"(
assert d['recorder']['mic_volume'] == 0.800000011920929 == f32(0.8)
assert d['recorder']['cover_slots'][1]['x_pct'] == f32(12.3)
assert d['recorder']['record_mode'] == 'gpu_performance'
)"),
            "");
  struct stat info {};
  ASSERT_EQ(::stat(config_path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConfigStoreTest, FailedSavesLeaveTheSettingsFileUntouched) {
  const std::string original = "language = \"original\"\n";
  const auto reset = [&] {
    std::error_code ec;
    std::filesystem::remove_all(config_temp_path(config_path_), ec);
    write_file(config_path_, original);
  };
  std::lock_guard lock(config_lock());
  AppConfig config = default_app_config();

  // Serialisation fails: nothing written, not even the temporary file.
  reset();
  config.recorder.auth_token_id = 9223372036854775808u;
  Result<void, ConfigError> saved = save_config(config, config_path_);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "out-of-range value for u64 type");
  EXPECT_EQ(read_file(config_path_), original);
  EXPECT_FALSE(std::filesystem::exists(config_temp_path(config_path_)));
  config.recorder.auth_token_id = 0;

  // An invalid path leaves the file and an old temporary file as they were.
  reset();
  write_file(config_temp_path(config_path_), "old temp");
  config.recordings_dir = "/v/\xff";
  saved = save_config(config, config_path_);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(config_path_), original);
  EXPECT_EQ(read_file(config_temp_path(config_path_)), "old temp");
  config.recordings_dir = "/v";

  // The temporary file cannot be created.
  reset();
  std::filesystem::create_directory(config_temp_path(config_path_));
  saved = save_config(config, config_path_);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().message.find("failed to create"), std::string::npos);
  EXPECT_EQ(read_file(config_path_), original);

  // The rename fails: the temporary file stays, the settings path is untouched.
  std::filesystem::remove_all(config_temp_path(config_path_));
  const std::filesystem::path blocked = dir_ / "blocked.toml";
  std::filesystem::create_directories(blocked / "occupied");
  saved = save_config(config, blocked);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().message.find("failed to move"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "occupied"));
  Result<AppConfig, ReadError> temp = parse_app_config(read_file(config_temp_path(blocked)));
  ASSERT_TRUE(temp.ok());
  EXPECT_EQ(temp->recordings_dir, "/v");
}

TEST_F(ConfigStoreTest, CommitBumpsTheRevisionOnlyOnSuccess) {
  const std::uint64_t before = config_revision();
  ASSERT_TRUE(clear_token_metadata(config_path_).ok());
  EXPECT_EQ(config_revision(), before + 1);
  Result<AppConfig, ConfigError> failed = commit_config(
      config_path_, [](AppConfig& c) { c.recorder.auth_token_id = ~std::uint64_t{0}; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "out-of-range value for u64 type");
  EXPECT_EQ(config_revision(), before + 1);
  bump_config_revision();
  EXPECT_EQ(config_revision(), before + 2);
}

TEST_F(ConfigStoreTest, ConcurrentCommitsLoseNoChange) {
  constexpr int kThreads = 8;
  constexpr int kCommitsEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCommitsEach; ++i) {
        ASSERT_TRUE(commit_config(config_path_, [](AppConfig& c) { ++c.update_attempt_count; }));
        (void)read_config(config_path_);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(read_config(config_path_).update_attempt_count, kThreads * kCommitsEach);
}

TEST_F(ConfigStoreTest, LockIsUsableAfterAChangeThrows) {
  EXPECT_THROW(
      (void)commit_config(config_path_, [](AppConfig&) { throw std::runtime_error("boom"); }),
      std::runtime_error);
  EXPECT_TRUE(clear_token_metadata(config_path_).ok());
}

TEST_F(ConfigStoreTest, TokenMetadataWriters) {
  ASSERT_TRUE(store_token_metadata(config_path_, "2030-01-01T00:00:00Z", 77).ok());
  AppConfig config = read_config(config_path_);
  EXPECT_EQ(config.recorder.auth_token_expires_at, "2030-01-01T00:00:00Z");
  EXPECT_EQ(config.recorder.auth_token_id, 77u);

  ASSERT_TRUE(store_token_metadata(config_path_, std::nullopt, 0).ok());
  config = read_config(config_path_);
  EXPECT_EQ(config.recorder.auth_token_expires_at, "never");
  EXPECT_EQ(config.recorder.auth_token_id, 77u);

  ASSERT_TRUE(clear_token_metadata(config_path_).ok());
  config = read_config(config_path_);
  EXPECT_EQ(config.recorder.auth_token_expires_at, "");
  EXPECT_EQ(config.recorder.auth_token_id, 0u);
}

TEST_F(ConfigStoreTest, UpdateAttemptAndIdentityWriters) {
  Result<AppConfig, ConfigError> saved = record_update_attempt(config_path_, "0.2.0", 1);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->update_attempt_count, 2u);
  AppConfig config = read_config(config_path_);
  EXPECT_EQ(config.update_attempt_version, "0.2.0");
  EXPECT_EQ(config.update_attempt_count, 2u);

  const Identity identity{"Thrall", "Argent Dawn", "Player-1-A"};
  ASSERT_TRUE(store_identity(config_path_, identity).ok());
  EXPECT_EQ(read_config(config_path_).identity, identity);
  // Other values survive a focused change.
  EXPECT_EQ(read_config(config_path_).update_attempt_version, "0.2.0");
}

TEST_F(ConfigStoreTest, ClientIdIsARandomVersion4Uuid) {
  ASSERT_TRUE(assign_client_id(config_path_).ok());
  const std::string id = read_config(config_path_).recorder.client_id;
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  ASSERT_TRUE(assign_client_id(config_path_).ok());
  EXPECT_NE(read_config(config_path_).recorder.client_id, id);
}

TEST_F(ConfigStoreTest, TokenInTheFileMovesToTheStore) {
  write_file(config_path_, "language = \"de\"\n[recorder]\nauth_token = \"secret\"\n");
  move_config_token_to_store(config_path_);
  EXPECT_EQ(store_->get_cached_auth_token(), "secret");
  const std::string text = read_file(config_path_);
  EXPECT_EQ(text.find("auth_token ="), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(read_config(config_path_).language, "de");
  std::vector<dl::testing::LogRecord> logs = logs_of(kTarget);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::Info);
  EXPECT_EQ(logs[0].message,
            "moved the cloud auth token from config.toml into the credential manager");
  EXPECT_EQ(python_toml_check(config_path_, "assert 'auth_token' not in d['recorder']"), "");

  // Nothing left to move: no second message.
  move_config_token_to_store(config_path_);
  EXPECT_EQ(logs_of(kTarget).size(), 1u);
}

TEST_F(ConfigStoreTest, TokenStaysInTheFileWhileTheStoreCannotTakeIt) {
  const std::string text = "language = \"de\"\n[recorder]\nauth_token = \"secret-1\"\n";
  write_file(config_path_, text);
  const std::uint64_t revision = config_revision();
  store_->accepts = false;
  move_config_token_to_store(config_path_);
  EXPECT_EQ(read_file(config_path_), text);
  EXPECT_EQ(config_revision(), revision);
  EXPECT_EQ(read_config(config_path_).recorder.live_token, "secret-1");
  std::vector<dl::testing::LogRecord> logs = logs_of(kTarget);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::Warn);
  EXPECT_EQ(logs[0].message,
            "the credential manager could not take the cloud auth token; it stays in config.toml");

  // The in-memory stand-in keeps nothing beyond the process either.
  install_auth_token_store(nullptr);
  move_config_token_to_store(config_path_);
  EXPECT_EQ(read_file(config_path_), text);

  // Once a store takes it, the next start moves it.
  store_->accepts = true;
  install_auth_token_store(store_);
  move_config_token_to_store(config_path_);
  EXPECT_EQ(store_->get_cached_auth_token(), "secret-1");
  EXPECT_EQ(
      python_toml_check(config_path_,
                        "assert 'auth_token' not in d['recorder']\nassert d['language'] == 'de'"),
      "");
  for (const auto& record : logs_->all()) {
    EXPECT_EQ(record.message.find("secret-1"), std::string::npos) << record.message;
  }
}

TEST_F(ConfigStoreTest, BrokenFileKeepsItsToken) {
  const std::string broken = "[recorder]\nauth_token = \"secret\"\n[identity]\nname = \"A\"\n";
  write_file(config_path_, broken);
  move_config_token_to_store(config_path_);
  EXPECT_EQ(store_->get_cached_auth_token(), std::nullopt);
  EXPECT_EQ(read_file(config_path_), broken);
  for (const auto& record : logs_of(kTarget)) EXPECT_EQ(record.level, log::Level::Error);
}

TEST_F(ConfigStoreTest, GameFlavorFromTheLogFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"/g/World of Warcraft/_retail_/Logs", "retail"},
      {"/g/World of Warcraft/_retail_/Logs/", "retail"},
      {"/g/_ptr_/Logs", "ptr"},
      {"/g/_xptr_/Logs", "ptr"},
      {"/g/_PTR2_/Logs", "ptr"},
      {"/g/_beta_/Logs", "beta"},
      {"/g/_classic_/Logs", "classic"},
      {"/g/_classic_era_/Logs", "classic_era"},
      {"/g/_Classic_Era_/Logs", "classic_era"},
      {"/g/_anniversary_FOREVER_x_/Logs", "forever"},
      {"/g/_retail_x_/Logs", "other"},
      {"/Logs", "other"},
      {"Logs", "other"},
      {"", "other"},
  };
  for (const auto& [folder, flavor] : cases) {
    EXPECT_EQ(game_flavor_from_log_dir(folder), flavor) << folder;
  }
}

TEST_F(ConfigStoreTest, GameFlavorOfTheInstallSetUpForAFolder) {
  const std::vector<GameInstall> games = {
      {"retail", "/games/wow/Logs", true},
      {"Classic", "/games/old/Logs/", false},
      {"my build", "/games/mine/Logs", true},
  };
  const std::pair<const char*, const char*> cases[] = {
      {"/games/wow/Logs", "retail"}, {"/games/wow/Logs/", "retail"}, {"/games/old/Logs", "classic"},
      {"/games/mine/Logs", ""},      {"/games/other/Logs", ""},      {"", ""},
  };
  for (const auto& [folder, flavor] : cases) {
    EXPECT_EQ(game_flavor_of_install(games, folder), flavor) << folder;
  }
}

TEST_F(ConfigStoreTest, CountCombatLogs) {
  for (const char* name : {"WoWCombatLog-2025-01-01.txt", "WoWCombatLog.txt", "wowcombatlog.txt",
                           "WoWCombatLog.txt.gz", "Other.txt"}) {
    write_file(dir_ / name, "");
  }
  std::filesystem::create_directory(dir_ / "WoWCombatLog-dir.txt");
  EXPECT_EQ(count_combat_logs(dir_), 3u);
  EXPECT_EQ(count_combat_logs(dir_ / "missing"), 0u);
}

TEST_F(ConfigStoreTest, NormalizeAFile) {
  write_file(config_path_, "# c\n[recorder]\nfps = 30\nx = 1\n");
  Result<std::string, std::string> text = normalize_config_file(config_path_);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, *serialize_app_config(*parse_app_config("[recorder]\nfps = 30\n")));
  EXPECT_FALSE(std::filesystem::exists(config_temp_path(config_path_)));

  write_file(config_path_, "[recorder]\nrecord_mode = \"Auto\"\n");
  EXPECT_EQ(normalize_config_file(config_path_).error(),
            "unknown variant `Auto`, expected one of `auto`, `gpu_performance`, "
            "`cpu_compatibility` for key `recorder.record_mode` at line 2 column 15");
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(normalize_config_file(dir_ / "none.toml").error(),
            "could not read " + (dir_ / "none.toml").string() + ": No such file or directory");
}

}  // namespace
}  // namespace dl::config
