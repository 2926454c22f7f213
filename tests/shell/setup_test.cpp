// The set-up sequence in-process, on a data folder of the test's own: what it
// writes and what it asks before the library can be used, and the health
// check over a configured install.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config_store.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "orchestrator/fake_recorder.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "lifecycle/health.hpp"
#include "shell/startup.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace dl::shell {
namespace {

namespace fs = std::filesystem;

class ScriptedBox final : public MessageBox {
 public:
  explicit ScriptedBox(MessageAnswer answer) : answer_(answer) {}
  MessageAnswer ask(MessageLevel level, const std::string& title, const std::string& text,
                    const std::string& first, const std::string& second) override {
    asked.push_back(title + "|" + first + "|" + second);
    levels.push_back(level);
    last_text = text;
    if (on_ask) on_ask();
    return answer_;
  }
  std::function<void()> on_ask;  // runs before the answer
  std::vector<std::string> asked;
  std::vector<MessageLevel> levels;
  std::string last_text;

 private:
  MessageAnswer answer_;
};

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    data_ = root_ / "DuskLanterns";
    fs::create_directories(data_);
    auto started = runtime::Runtime::start({.worker_threads = 2});
    ASSERT_TRUE(started);
    runtime_ = std::move(*started);
  }
  void TearDown() override {
    // The tasks of every start hold on to what its RunningApp keeps.
    runtime_->shutdown();
    started_.clear();
  }

  SetupEnv env(MessageBox* box) {
    SetupEnv env;
    env.data_dir = data_;
    env.version = "0.1.25";
    env.runtime = runtime_.get();
    env.message_box = box;
    env.exit_process = [this](int code) { exit_code_ = code; };
    env.game_image_path = [] { return std::optional<std::string>(); };
    env.make_recorder = [this](const config::AppConfig&) {
      return std::make_shared<orchestrator::FakeRecorder>(root_ / "videos",
                                                          runtime::system_clock());
    };
    return env;
  }

  void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(data_)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the set-up and keeps what it started alive until the runtime stops.
  Result<RunningApp, std::string> start(MessageBox* box) {
    auto started = app_startup(nullptr, env(box));
    if (started) started_.push_back(*started);
    return started;
  }

  dl::test::TempDir tmp_{"dl_setup"};
  fs::path root_;
  fs::path data_;
  std::vector<RunningApp> started_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<int> exit_code_;
};

TEST_F(Setup, FirstStartCreatesTheLibraryAndAClientId) {
  write(data_ / "config.toml", "recordings_dir = \"" + (root_ / "videos").string() + "\"\n");
  ScriptedBox box(MessageAnswer::First);
  auto started = start(&box);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(box.asked.empty());
  EXPECT_TRUE(fs::exists(data_ / "library.db"));
  const config::AppConfig settings = config::read_config(data_ / "config.toml");
  EXPECT_EQ(settings.recorder.client_id.size(), 36u);
  ASSERT_TRUE(started->state->db);
  EXPECT_TRUE(started->state->recorder);
}

TEST_F(Setup, DamagedLibraryIsSetAsideOnlyWhenTheUserAgrees) {
  struct Case {
    MessageAnswer answer;
    bool continues;
  };
  for (const Case c : {Case{MessageAnswer::First, true}, Case{MessageAnswer::Second, false},
                       Case{MessageAnswer::Dismissed, false}, Case{MessageAnswer::NoDialog, false}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    for (const auto& entry : fs::directory_iterator(data_)) fs::remove_all(entry.path());
    exit_code_.reset();
    write(data_ / "config.toml",
          "language = \"de-DE\"\nrecordings_dir = \"" + (root_ / "videos").string() + "\"\n");
    // A library file that is no database, with its companions beside it when
    // the user is asked (SQLite itself drops companions of a file that is no
    // database when it opens it).
    write(data_ / "library.db", std::string(8192, 'x'));
    ScriptedBox box(c.answer);
    box.on_ask = [this] {
      write(data_ / "library.db-wal", "wal");
      write(data_ / "library.db-shm", "shm");
    };
    auto started = start(&box);
    ASSERT_EQ(box.asked.size(), 1u);
    EXPECT_EQ(box.asked[0], "Bibliothek beschädigt|Neu anlegen|Beenden");
    EXPECT_EQ(box.levels[0], MessageLevel::Error);
    EXPECT_TRUE(box.last_text.starts_with("Die Bibliothek konnte nicht geöffnet werden:\n"));
    const std::vector<std::string> files = names();
    if (c.continues) {
      ASSERT_TRUE(started) << started.error();
      EXPECT_FALSE(exit_code_);
      // Both files aside under one time stamp, the companion's suffix last.
      std::string aside;
      for (const std::string& name : files) {
        if (name.starts_with("library.db.broken-") && !name.ends_with("-wal") &&
            !name.ends_with("-shm")) {
          aside = name;
        }
      }
      ASSERT_FALSE(aside.empty()) << ::testing::PrintToString(files);
      EXPECT_EQ(aside.size(), std::string("library.db.broken-20260101-120000").size());
      EXPECT_NE(std::find(files.begin(), files.end(), aside + "-wal"), files.end());
      EXPECT_NE(std::find(files.begin(), files.end(), aside + "-shm"), files.end());
      EXPECT_TRUE(fs::is_regular_file(data_ / "library.db"));
    } else {
      EXPECT_FALSE(started);
      EXPECT_EQ(exit_code_, 1);
      EXPECT_EQ(std::count_if(files.begin(), files.end(),
                              [](const std::string& name) {
                                return name.find("broken") != std::string::npos;
                              }),
                0);
      EXPECT_NE(std::find(files.begin(), files.end(), "library.db-wal"), files.end());
      EXPECT_EQ(fs::file_size(data_ / "library.db"), 8192u);
    }
  }
}

TEST_F(Setup, ALibraryThatCannotBeOpenedButIsNotDamagedIsNeverSetAside) {
  write(data_ / "config.toml", "recordings_dir = \"" + (root_ / "videos").string() + "\"\n");
  // A folder where the file should be: nothing to repair, nothing to replace.
  fs::create_directories(data_ / "library.db");
  ScriptedBox quit(MessageAnswer::Second);
  EXPECT_FALSE(start(&quit));
  EXPECT_EQ(exit_code_, 1);
  ASSERT_EQ(quit.asked.size(), 1u);
  EXPECT_EQ(quit.asked[0], "Library unavailable|Retry|Quit");
  EXPECT_TRUE(fs::is_directory(data_ / "library.db"));
  for (const std::string& name : names()) EXPECT_EQ(name.find("broken"), std::string::npos) << name;

  // Retried after the obstacle is gone, the start goes on.
  exit_code_.reset();
  ScriptedBox retry(MessageAnswer::First);
  retry.on_ask = [this] { fs::remove_all(data_ / "library.db"); };
  auto started = start(&retry);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(retry.asked.size(), 1u);
  EXPECT_FALSE(exit_code_);
  EXPECT_TRUE(fs::is_regular_file(data_ / "library.db"));
}

TEST_F(Setup, ALibraryAnotherProgramHoldsIsWaitedForAndNeverCalledDamaged) {
  if (std::system("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "no sqlite3";
  write(data_ / "config.toml", "recordings_dir = \"" + (root_ / "videos").string() + "\"\n");
  {
    ScriptedBox box(MessageAnswer::First);
    ASSERT_TRUE(start(&box));
  }
  const fs::path library = data_ / "library.db";
  ASSERT_EQ(std::system(("sqlite3 '" + library.string() +
                         "' \"INSERT INTO recordings (id, title, started_at) VALUES ('r1', 't', 1)\"")
                            .c_str()),
            0);
  // Another program holds a write transaction until its input ends.
  FILE* holder = ::popen(("sqlite3 '" + library.string() + "' > /dev/null").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::fputs("BEGIN IMMEDIATE;\nUPDATE recordings SET title = 'held';\n", holder);
  std::fflush(holder);
  // The lock is taken once a plain write by us is refused.
  const std::string probe =
      "sqlite3 -cmd '.timeout 0' '" + library.string() +
      "' \"UPDATE recordings SET title = 't' WHERE id = 'none'\" 2>/dev/null";
  ASSERT_TRUE(dl::testing::wait_until([&] { return std::system(probe.c_str()) != 0; }))
      << "the other program never took the lock";

  struct Case {
    MessageAnswer answer;
    bool continues;
  };
  for (const Case c : {Case{MessageAnswer::Second, false}, Case{MessageAnswer::NoDialog, false},
                       Case{MessageAnswer::First, true}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    exit_code_.reset();
    ScriptedBox box(c.answer);
    // Retrying: the other program ends its transaction first.
    if (c.continues) {
      box.on_ask = [&holder] {
        std::fputs("ROLLBACK;\n", holder);
        ::pclose(holder);
        holder = nullptr;
      };
    }
    auto env_for = env(&box);
    env_for.library_busy_wait = std::chrono::milliseconds(200);
    auto started = app_startup(nullptr, std::move(env_for));
    if (started) started_.push_back(*started);
    ASSERT_EQ(box.asked.size(), 1u);
    EXPECT_EQ(box.asked[0], "Library in use|Retry|Quit");
    EXPECT_TRUE(box.last_text.starts_with("Another program is using the library:\n"));
    for (const std::string& name : names()) {
      EXPECT_EQ(name.find("broken"), std::string::npos) << name;
    }
    if (c.continues) {
      ASSERT_TRUE(started) << started.error();
      auto guard = started->state->db->lock();
      auto rows = library::query_integer(**guard, "SELECT COUNT(*) FROM recordings");
      ASSERT_TRUE(rows);
      EXPECT_EQ(*rows, 1);
    } else {
      EXPECT_FALSE(started);
      EXPECT_EQ(exit_code_, 1);
    }
  }
  if (holder != nullptr) ::pclose(holder);
}

TEST_F(Setup, HealthCheckDescribesTheInstallsTheLogAndTheRecordingsFolder) {
  const fs::path enabled = root_ / "wow" / "_retail_" / "Logs";
  const fs::path disabled = root_ / "wow" / "_classic_" / "Logs";
  fs::create_directories(enabled);
  fs::create_directories(disabled);
  write(enabled / "WoWCombatLog.txt",
        "3/10 20:00:00.000  COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0\n"
        "3/10 20:05:00.000  ENCOUNTER_START,3009,\"Vexie\",16,20,2769\n"
        "3/10 20:05:00.010  COMBATANT_INFO,Player-1-1,0\n");
  write(enabled / "wowcombatlog-lower.txt", "");  // case matters: not a combat log
  for (int i = 0; i < 3; ++i) write(disabled / ("WoWCombatLog-" + std::to_string(i) + ".txt"), "x");
  // A newer log in the disabled folder is not considered.
  write(disabled / "WoWCombatLog-new.txt", "x");
  const fs::path videos = root_ / "not-yet" / "videos";
  write(data_ / "config.toml",
        "recordings_dir = \"" + videos.string() +
            "\"\n[[games]]\nversion = \"retail\"\nlog_dir = \"" + enabled.string() +
            "\"\nenabled = true\n[[games]]\nversion = "
            "\"classic\"\nlog_dir = \"" +
            disabled.string() + "\"\nenabled = false\n[recorder]\nmin_free_gb = 0\n");
  // The active log was written "in the future": no age.
  const auto future = std::chrono::system_clock::now() + std::chrono::hours(1);
  lifecycle::HealthEnv env;
  env.data_dir = data_;
  env.game_image_path = [] { return std::optional<std::string>("/games/Wow.exe"); };
  env.system_support = [] {
    records::SystemSupport support;
    support.os_version = "Test OS";
    support.wgc_supported = true;
    support.can_record = true;
    return support;
  };
  env.now = [future] { return future - std::chrono::hours(2); };
  const records::HealthReport report = lifecycle::build_health_report(env, true);
  EXPECT_EQ(report.os_version, "Test OS");
  EXPECT_TRUE(report.wow_running);
  EXPECT_TRUE(report.is_recording);
  ASSERT_EQ(report.games.size(), 2u);
  EXPECT_EQ(report.games[0].log_count, 1u);
  EXPECT_TRUE(report.games[0].dir_exists);
  EXPECT_EQ(report.games[1].log_count, 4u);
  EXPECT_FALSE(report.games[1].enabled);
  EXPECT_EQ(report.watched_dirs, 1u);
  EXPECT_EQ(report.active_log, (enabled / "WoWCombatLog.txt").string());
  EXPECT_EQ(report.active_log_age_secs, std::nullopt);
  EXPECT_GT(report.active_log_size_bytes, 0u);
  EXPECT_EQ(report.advanced_logging, true);
  EXPECT_EQ(report.last_pull_roster, true);
  // A recordings folder that does not exist yet is created by the check.
  EXPECT_TRUE(report.recordings_dir_writable);
  EXPECT_TRUE(fs::is_directory(videos));
  EXPECT_FALSE(report.disk_unknown);
  EXPECT_FALSE(report.disk_low);
}

}  // namespace
}  // namespace dl::shell
