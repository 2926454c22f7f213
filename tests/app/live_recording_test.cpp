// The application as a player runs it: the real binary, started as the
// README's run command starts it (with --no-window), under a private Xvfb with
// a window program named as the game's, follows a combat log written line by
// line in real time and records each pull on its own. A run killed in the
// middle of a pull leaves a video that the next start makes playable again.
//
// Every wait is for an observable result (a library row, a file), with a
// deadline only a hang reaches; durations are checked against what the log
// dictates (the pull's length and the overrun) with the tolerance stated.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop.hpp"
#include "support/process_table.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPullSeconds = 12;
constexpr int kOverrunSeconds = 2;
// The capture starts after the start line was read, and the stop comes after
// the overrun that follows the end line: the video's length lies within this
// many seconds of pull + overrun.
constexpr double kLengthToleranceSeconds = 4.0;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process with its own environment; stdout and stderr go to a file.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { kill(SIGKILL); }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True once it ended; `status` is its wait status.
  bool exited(int& status) {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  // Sends `signal` and reaps the process.
  int kill(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end; its standard output (stderr dropped) and whether
// it exited with 0.
struct Ran {
  bool ok = false;
  std::string out;
};
Ran run(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  char name[] = "/tmp/dl_e2e_out_XXXXXX";
  const int fd = ::mkstemp(name);
  ::close(fd);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, name, O_WRONLY | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  Ran ran;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                   env.empty() ? environ : envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  ran.out = read_file(name);
  ::unlink(name);
  return ran;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Waits until `ready` holds, checking every 200 ms; false after `limit`.
bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    if (ready()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return ready();
}

using dl::testing::app::log_time_now;

// The types of an MP4 file's top-level boxes ("moof": still fragmented).
std::set<std::string> top_level_boxes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::set<std::string> types;
  std::uint64_t at = 0;
  for (int boxes = 0; boxes < 100'000 && in.seekg(static_cast<std::streamoff>(at)); ++boxes) {
    unsigned char head[16];
    if (!in.read(reinterpret_cast<char*>(head), 8)) break;
    std::uint64_t size = (std::uint64_t(head[0]) << 24) | (std::uint64_t(head[1]) << 16) |
                         (std::uint64_t(head[2]) << 8) | head[3];
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
    }
    types.emplace(reinterpret_cast<const char*>(head + 4), 4);
    if (size < 8) break;
    at += size;
  }
  return types;
}

// The combat log, written one line at a time with the time of writing.
class CombatLog {
 public:
  explicit CombatLog(fs::path path) : path_(std::move(path)) {}
  void line(const std::string& event) {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << log_time_now() << "  " << event << "\n";
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Lines of a real pull of the shared test log, by their event prefix.
std::vector<std::string> sample_events(const std::string& prefix, std::size_t count) {
  std::ifstream in(fs::path(DL_SOURCE_DIR) /
                   "tests/orchestrator/data/raid_night/WoWCombatLog-031026_200000.txt");
  std::vector<std::string> out;
  std::string text;
  while (out.size() < count && std::getline(in, text)) {
    const std::size_t gap = text.find("  ");
    if (gap == std::string::npos) continue;
    std::string event = text.substr(gap + 2);
    if (event.starts_with(prefix)) out.push_back(std::move(event));
  }
  return out;
}

const char* kBoss = R"(3009,"Vexie and the Geargrinders",16,20)";

class LiveRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ffprobe", "sqlite3", "gzip"}) {
      if (!run({"sh", "-c", std::string("command -v ") + tool}).ok) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    root_ = tmp_.path();
    xvfb_ = std::make_unique<dl::testing::XvfbServer>(800, 600);
    if (xvfb_->display().empty()) GTEST_SKIP() << "Xvfb is not available";
    data_ = root_ / "appdata" / "DuskLanterns";
    logs_ = root_ / "World of Warcraft" / "_retail_" / "Logs";
    videos_ = root_ / "videos";
    fs::create_directories(data_);
    fs::create_directories(logs_);
    fs::create_directories(root_ / "home");
    std::ofstream config(data_ / "config.toml");
    config << "recordings_dir = \"" << videos_.string() << "\"\n"
           << "[[games]]\nversion = \"retail\"\nlog_dir = \"" << logs_.string()
           << "\"\nenabled = true\n"
           << "[recorder]\nfps = 30\noutput_width = 640\noutput_height = 360\n"
           << "quality = \"medium\"\nmin_free_gb = 0\nraid_overrun_secs = " << kOverrunSeconds
           << "\n";
    config.close();
    env_ = {"APPDATA=" + (root_ / "appdata").string(), "HOME=" + (root_ / "home").string(),
            "DISPLAY=" + xvfb_->display(), "NO_COLOR=1",
            std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    if (const char* tz = std::getenv("TZ")) env_.push_back(std::string("TZ=") + tz);
    // The program sees the stand-in game and no other process of the machine.
    env_.push_back(dl::testing::OwnProcessTable::instance().environment_entry());
    game_ = std::make_unique<Child>(std::vector<std::string>{DL_GAME_BINARY, "640", "360"}, env_,
                                    root_ / "game.out");
    ASSERT_TRUE(game_->running());
    dl::testing::OwnProcessTable::instance().add_real(game_->pid());
    ASSERT_TRUE(wait_for([&] { return read_file(root_ / "game.out").find("window") !=
                                      std::string::npos; },
                         60s))
        << read_file(root_ / "game.out");
  }

  void TearDown() override {
    app_.reset();
    game_.reset();
    xvfb_.reset();
    if (!root_.empty() && HasFailure()) {
      tmp_.keep();
      std::fprintf(stderr, "kept %s\n%s\n", root_.c_str(), read_file(root_ / "app.out").c_str());
    }
  }

  // Starts the application, after `wrapper` (say unshare) when one is given.
  void start_app(std::vector<std::string> wrapper = {}) {
    wrapper.push_back(DL_APP_BINARY);
    wrapper.push_back("--no-window");
    app_ = std::make_unique<Child>(std::move(wrapper), env_, root_ / "app.out");
    ASSERT_TRUE(app_->running());
    ASSERT_TRUE(wait_for([&] { return read_file(root_ / "app.out").find("main window: ") !=
                                      std::string::npos; },
                         120s))
        << read_file(root_ / "app.out");
  }

  std::string sql(const std::string& query) {
    // The application writes meanwhile: wait out its locks rather than read nothing.
    return trimmed(run({"sqlite3", "-readonly", "-cmd", ".timeout 20000",
                        (data_ / "library.db").string(), query})
                       .out);
  }

  // Waits until `query` answers something other than the empty text.
  std::string wait_sql(const std::string& query, std::chrono::seconds limit) {
    std::string answer;
    wait_for(
        [&] {
          answer = sql(query);
          return !answer.empty();
        },
        limit);
    return answer;
  }

  // Every line of the application's log files so far.
  std::string app_log() {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data_ / "logs", ec)) {
      if (entry.path().filename().string().starts_with("app.log")) text += read_file(entry.path());
    }
    return text;
  }
  std::size_t app_log_count(const std::string& text) {
    const std::string log = app_log();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  double video_seconds(const std::string& video) {
    return std::atof(trimmed(run({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                   "-of", "default=nw=1:nk=1", video})
                                 .out)
                         .c_str());
  }

  std::string video_stream(const std::string& video) {
    return trimmed(run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,width,height", "-of", "csv=p=0", video})
                       .out);
  }

  // Decoded frames and seconds of a video's stream.
  std::pair<long, double> video_frames(const std::string& video) {
    const std::string out = trimmed(run({"ffprobe", "-v", "error", "-count_frames",
                                         "-select_streams", "v:0", "-show_entries",
                                         "stream=nb_read_frames,duration", "-of", "csv=p=0",
                                         video})
                                        .out);
    const std::size_t comma = out.find(',');
    if (comma == std::string::npos) return {0, 0.0};
    return {std::atol(out.c_str() + comma + 1), std::atof(out.substr(0, comma).c_str())};
  }

  // The day's log with its header and the raid's zone.
  CombatLog new_log() {
    CombatLog log(logs_ / "WoWCombatLog-121525_100000.txt");
    log.line("COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0,PROJECT_ID,1");
    log.line(R"(ZONE_CHANGE,2769,"Liberation of Undermine",16)");
    return log;
  }

  void pull_lines(CombatLog& log, int seconds) {
    for (const std::string& info : sample_events("COMBATANT_INFO", 3)) log.line(info);
    const std::vector<std::string> hits = sample_events("SPELL_DAMAGE", 2);
    for (int s = 0; s < seconds; ++s) {
      std::this_thread::sleep_for(1s);
      log.line(hits[static_cast<std::size_t>(s) % hits.size()]);
    }
  }

  dl::test::TempDir tmp_{"dl_live"};
  fs::path root_;
  fs::path data_;
  fs::path logs_;
  fs::path videos_;
  std::vector<std::string> env_;
  std::unique_ptr<dl::testing::XvfbServer> xvfb_;
  std::unique_ptr<Child> game_;
  std::unique_ptr<Child> app_;
};

TEST_F(LiveRecording, RecordsAPullOnItsOwnAndRecoversAKilledOne) {
  start_app();
  CombatLog log(logs_ / "WoWCombatLog-121525_100000.txt");
  log.line("COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0,PROJECT_ID,1");
  log.line(R"(ZONE_CHANGE,2769,"Liberation of Undermine",16)");

  // The first pull, from its start line to its end line.
  log.line(std::string("ENCOUNTER_START,") + kBoss + ",2769");
  const std::string id = wait_sql("SELECT id FROM recordings", 120s);
  ASSERT_FALSE(id.empty()) << "no row for the pull";
  pull_lines(log, kPullSeconds);
  log.line(std::string("ENCOUNTER_END,") + kBoss + ",0,12000");

  const std::string ended =
      wait_sql("SELECT ended_at FROM recordings WHERE id = '" + id +
                   "' AND ended_at IS NOT NULL AND recorder_tech_json IS NOT NULL",
               180s);
  ASSERT_FALSE(ended.empty()) << "the pull's row never got its end";
  EXPECT_EQ(sql("SELECT content_type, title, aborted, success FROM recordings WHERE id = '" + id +
                "'"),
            "raid|Vexie and the Geargrinders|0|0");
  const std::string video = sql("SELECT file_path FROM recordings WHERE id = '" + id + "'");
  ASSERT_TRUE(fs::exists(video)) << video;
  EXPECT_TRUE(video.starts_with((videos_ / "Raid").string())) << video;
  EXPECT_EQ(video_stream(video), "h264,640,360");
  const double seconds = video_seconds(video);
  EXPECT_NEAR(seconds, kPullSeconds + kOverrunSeconds, kLengthToleranceSeconds);
  // The slice beside the video, and the pull's records from it.
  EXPECT_TRUE(run({"gzip", "-t", video + ".clog.gz"}).ok);
  EXPECT_NE(run({"sh", "-c", "zcat '" + video + ".clog.gz' | grep -c ENCOUNTER_START"}).out, "0\n");
  EXPECT_NE(sql("SELECT roster_json FROM recordings WHERE id = '" + id + "'"), "");
  // The developer tool sees the recording in the library.
  const Ran listed = run({DL_DLCTL_BINARY, "library", "list", data_.string()});
  ASSERT_TRUE(listed.ok);
  EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;

  // A second pull, killed mid-way once its video holds a few seconds.
  log.line(std::string("ENCOUNTER_START,") + kBoss + ",2769");
  const std::string second =
      wait_sql("SELECT id FROM recordings WHERE id <> '" + id + "' AND file_path IS NOT NULL", 120s);
  ASSERT_FALSE(second.empty()) << "no row with a file for the second pull";
  const std::string second_video =
      sql("SELECT file_path FROM recordings WHERE id = '" + second + "'");
  pull_lines(log, 6);
  ASSERT_TRUE(wait_for(
      [&] {
        std::error_code ec;
        return fs::file_size(second_video, ec) > 64 * 1024;
      },
      120s));
  app_->kill(SIGKILL);
  EXPECT_EQ(sql("SELECT ended_at IS NULL FROM recordings WHERE id = '" + second + "'"), "1");
  // The game closed its log a while ago: the next start follows it from its end.
  const auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 10min);
  const struct utimbuf times {old, old};
  ::utime(log.path().c_str(), &times);

  // The next start marks the row aborted and makes the video playable.
  start_app();
  const std::string repaired = wait_sql(
      "SELECT aborted, video_broken FROM recordings WHERE id = '" + second +
          "' AND video_broken IS NOT NULL",
      180s);
  EXPECT_EQ(repaired, "1|0");
  EXPECT_EQ(video_stream(second_video), "h264,640,360");
  const double recovered = video_seconds(second_video);
  EXPECT_GT(recovered, 1.0);
  EXPECT_GT(std::stoll(sql("SELECT ended_at - started_at FROM recordings WHERE id = '" + second +
                           "'")),
            0);
  // The first recording is untouched.
  EXPECT_EQ(sql("SELECT aborted FROM recordings WHERE id = '" + id + "'"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings"), "2");
}

// Later starts on the same data folder, however it is named, never run beside
// the first: each hands over or ends, and the pull being recorded stays whole.
TEST_F(LiveRecording, LaterStartsOnTheSameDataFolderLeaveTheLiveRecordingAlone) {
  fs::create_directories(root_ / "run");
  fs::create_directories(root_ / "run2");
  fs::create_directory_symlink(root_ / "appdata", root_ / "appdata-link");
  env_.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
  start_app();
  CombatLog log(logs_ / "WoWCombatLog-121525_100000.txt");
  log.line("COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0,PROJECT_ID,1");
  log.line(R"(ZONE_CHANGE,2769,"Liberation of Undermine",16)");
  log.line(std::string("ENCOUNTER_START,") + kBoss + ",2769");
  const std::string id = wait_sql("SELECT id FROM recordings WHERE file_path IS NOT NULL", 120s);
  ASSERT_FALSE(id.empty()) << "no row for the pull";
  const std::string video = sql("SELECT file_path FROM recordings WHERE id = '" + id + "'");
  ASSERT_TRUE(wait_for(
      [&] {
        std::error_code ec;
        return fs::file_size(video, ec) > 16 * 1024;
      },
      120s));

  // The same folder through another runtime folder, none, "X/." and a link.
  const auto with = [&](const std::string& name, const std::string& value) {
    std::vector<std::string> env;
    for (const std::string& e : env_) {
      if (!e.starts_with(name + "=")) env.push_back(e);
    }
    if (!value.empty()) env.push_back(name + "=" + value);
    return env;
  };
  const struct {
    const char* what;
    std::vector<std::string> env;
  } spellings[] = {
      {"another runtime folder", with("XDG_RUNTIME_DIR", (root_ / "run2").string())},
      {"no runtime folder", with("XDG_RUNTIME_DIR", "")},
      {"APPDATA=X/.", with("APPDATA", (root_ / "appdata").string() + "/.")},
      {"a link to X", with("APPDATA", (root_ / "appdata-link").string())},
  };
  int n = 0;
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.what);
    const fs::path out = root_ / ("later-" + std::to_string(++n) + ".out");
    Child later({DL_APP_BINARY, "--no-window"}, spelling.env, out);
    // Handed over (0) or refused (1), never a second window.
    const auto give_up = Clock::now() + 60s;
    int status = -1;
    while (Clock::now() < give_up) {
      if (later.exited(status)) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(WIFEXITED(status)) << read_file(out);
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1) << read_file(out);
    EXPECT_EQ(read_file(out).find("main window: "), std::string::npos) << read_file(out);
  }
  pull_lines(log, 12);
  log.line(std::string("ENCOUNTER_END,") + kBoss + ",0,12000");
  ASSERT_FALSE(wait_sql("SELECT ended_at FROM recordings WHERE id = '" + id +
                            "' AND recorder_tech_json IS NOT NULL",
                        180s)
                   .empty());
  EXPECT_EQ(sql("SELECT COUNT(*), MIN(aborted) FROM recordings"), "1|0");
  std::string app_log;
  for (const auto& entry : fs::directory_iterator(data_ / "logs")) {
    if (entry.path().filename().string().starts_with("app.log")) app_log += read_file(entry.path());
  }
  EXPECT_EQ(app_log.find("interrupted recording"), std::string::npos) << app_log;
  EXPECT_EQ(app_log.find("CRASH in der letzten Sitzung"), std::string::npos) << app_log;
  // The file holds every frame the recorder says it saved (a folder shared
  // with a second run lost most of them). The rate itself depends on the
  // machine's load, so it is not checked.
  const auto [frames, seconds] = video_frames(video);
  ASSERT_GT(seconds, 1.0);
  const std::string saved_mark = "recording wrote ";
  const size_t at = app_log.find(saved_mark);
  ASSERT_NE(at, std::string::npos) << app_log;
  EXPECT_EQ(std::to_string(frames),
            app_log.substr(at + saved_mark.size(),
                           app_log.find(' ', at + saved_mark.size()) - at - saved_mark.size()))
      << frames << " in " << seconds;
}

// Another program (the sqlite3 shell) holds the library exclusively while
// it lives; the lock is let go on release() or at the end.
class LibraryLock {
 public:
  explicit LibraryLock(const fs::path& db) : db_(db) {
    shell_ = ::popen(("exec sqlite3 '" + db.string() + "' > /dev/null 2>&1").c_str(), "w");
    if (shell_ == nullptr) return;
    std::fputs(".timeout 60000\nBEGIN EXCLUSIVE;\n", shell_);
    std::fflush(shell_);
    // Held once another reader is kept out.
    held_ = wait_for(
        [&] {
          return !run({"sqlite3", "-readonly", db.string(), "SELECT COUNT(*) FROM recordings"}).ok;
        },
        60s);
  }
  ~LibraryLock() { release(); }
  bool held() const { return held_; }
  void release() {
    if (shell_ == nullptr) return;
    std::fputs("COMMIT;\n.quit\n", shell_);
    ::pclose(shell_);
    shell_ = nullptr;
  }

 private:
  fs::path db_;
  FILE* shell_ = nullptr;
  bool held_ = false;
};

// A lock another program holds on the library across a whole pull neither
// stretches its video (the recording stops at the end line plus the overrun
// while the lock still holds) nor loses what the pull writes into its row:
// once the lock goes, the row has its end, roster and technical record, and
// keeps them over a restart.
TEST_F(LiveRecording, ALibraryLockAcrossAPullNeitherStretchesItsVideoNorLosesItsRow) {
  start_app();
  CombatLog log = new_log();
  ASSERT_TRUE(wait_for([&] { return fs::exists(data_ / "library.db"); }, 60s));
  LibraryLock lock(data_ / "library.db");
  ASSERT_TRUE(lock.held());

  log.line(std::string("ENCOUNTER_START,") + kBoss + ",2769");
  pull_lines(log, kPullSeconds);
  log.line(std::string("ENCOUNTER_END,") + kBoss + ",0,12000");
  // The recorder's summary is written when the recording stops.
  EXPECT_TRUE(
      wait_for([&] { return app_log().find("recording wrote ") != std::string::npos; }, 120s))
      << "the recording did not stop while the library was locked";
  std::string video;
  for (const auto& entry : fs::recursive_directory_iterator(videos_)) {
    if (entry.path().extension() == ".mp4") video = entry.path().string();
  }
  ASSERT_FALSE(video.empty());
  lock.release();

  const std::string id = wait_sql(
      "SELECT id FROM recordings WHERE ended_at IS NOT NULL AND roster_json IS NOT NULL AND "
      "recorder_tech_json IS NOT NULL AND file_path IS NOT NULL",
      180s);
  ASSERT_FALSE(id.empty()) << "the pull's row never got its writes";
  EXPECT_EQ(sql("SELECT file_path, aborted, success FROM recordings WHERE id = '" + id + "'"),
            video + "|0|0");
  EXPECT_NEAR(video_seconds(video), kPullSeconds + kOverrunSeconds, kLengthToleranceSeconds);
  EXPECT_NEAR(std::stod(sql("SELECT (ended_at - started_at) / 1000.0 FROM recordings")),
              kPullSeconds + kOverrunSeconds, kLengthToleranceSeconds);

  app_->kill(SIGTERM);
  start_app();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings WHERE roster_json IS NOT NULL AND "
                "recorder_tech_json IS NOT NULL AND aborted = 0"),
            "1");
}

// The app ends while the library is still locked after a pull: the pull's
// row, which waited for the lock, is kept in the data folder and is in the
// library after the next start, whole, with its video left where it is.
TEST_F(LiveRecording, ARowTheLibraryNeverTookBeforeTheExitIsThereAfterTheNextStart) {
  start_app();
  CombatLog log = new_log();
  ASSERT_TRUE(wait_for([&] { return fs::exists(data_ / "library.db"); }, 60s));
  LibraryLock lock(data_ / "library.db");
  ASSERT_TRUE(lock.held());
  log.line(std::string("ENCOUNTER_START,") + kBoss + ",2769");
  pull_lines(log, kPullSeconds);
  log.line(std::string("ENCOUNTER_END,") + kBoss + ",0,12000");
  ASSERT_TRUE(
      wait_for([&] { return app_log().find("recording wrote ") != std::string::npos; }, 120s));
  // The finish has gone through once its slice is beside the video.
  std::string video;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& entry : fs::recursive_directory_iterator(videos_)) {
          if (entry.path().extension() == ".mp4" &&
              fs::exists(entry.path().string() + ".clog.gz")) {
            video = entry.path().string();
          }
        }
        return !video.empty();
      },
      120s));
  ::kill(app_->pid(), SIGTERM);
  int status = 0;
  EXPECT_TRUE(wait_for([&] { return app_->exited(status); }, 120s))
      << "the exit waited out the lock";
  EXPECT_TRUE(fs::exists(data_ / "library-kept.db")) << app_log();
  lock.release();

  start_app();
  const std::string id = wait_sql("SELECT id FROM recordings WHERE file_path = '" + video +
                                      "' AND ended_at IS NOT NULL AND roster_json IS NOT NULL AND "
                                      "recorder_tech_json IS NOT NULL",
                                  120s);
  EXPECT_FALSE(id.empty()) << app_log();
  EXPECT_EQ(sql("SELECT success FROM recordings WHERE id = '" + id + "'"), "0");
  EXPECT_TRUE(fs::exists(video));
  EXPECT_FALSE(fs::exists(videos_ / "_quarantine"));
  EXPECT_FALSE(fs::exists(data_ / "library-kept.db"));
  EXPECT_NEAR(video_seconds(video), kPullSeconds + kOverrunSeconds, kLengthToleranceSeconds);
}

// 200 pulls of 0.4 s, written in 80 s, leave the app on time for the next
// pull: each is started and thrown away well within its own length (or not
// recorded at all once its end is read already), and a normal pull written
// after them records its whole length.
TEST_F(LiveRecording, ABurstOfShortPullsLeavesTheAppOnTimeForTheNextPull) {
  start_app();
  CombatLog log = new_log();
  const std::vector<std::string> hits = sample_events("SPELL_DAMAGE", 1);
  for (int pull = 0; pull < 200; ++pull) {
    log.line(std::string("ENCOUNTER_START,") + kBoss + ",2769");
    std::this_thread::sleep_for(200ms);
    log.line(hits.at(0));
    std::this_thread::sleep_for(200ms);
    log.line(std::string("ENCOUNTER_END,") + kBoss + ",0,400");
  }
  log.line(std::string("ENCOUNTER_START,") + kBoss + ",2769");
  pull_lines(log, kPullSeconds);
  log.line(std::string("ENCOUNTER_END,") + kBoss + ",0,12000");
  const std::string id = wait_sql(
      "SELECT id FROM recordings WHERE ended_at IS NOT NULL AND recorder_tech_json IS NOT NULL",
      240s);
  ASSERT_FALSE(id.empty()) << "the pull after the burst was not recorded";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings"), "1");
  const std::string video = sql("SELECT file_path FROM recordings WHERE id = '" + id + "'");
  EXPECT_NEAR(video_seconds(video), kPullSeconds + kOverrunSeconds, kLengthToleranceSeconds);
  EXPECT_NE(run({"sh", "-c", "zcat '" + video + ".clog.gz' | grep -c ENCOUNTER_START"}).out, "0\n");
}

// The recordings folder replaced by a file after the settings took it: the
// pull is followed all the same and its row says what happened (aborted,
// no video, with its roster from the log) and the log says why once; with
// the folder back, the next pull records.
TEST_F(LiveRecording, AFolderReplacedByAFileGivesAFailedRecordingWithItsRecords) {
  start_app();
  CombatLog log = new_log();
  ASSERT_TRUE(wait_for([&] { return app_log().find("capture armed") != std::string::npos; }, 60s))
      << app_log();
  fs::remove_all(videos_);
  std::ofstream(videos_) << "not a folder";

  log.line(std::string("ENCOUNTER_START,") + kBoss + ",2769");
  ASSERT_FALSE(wait_sql("SELECT id FROM recordings", 120s).empty()) << "no row for the pull";
  pull_lines(log, kPullSeconds);
  log.line(std::string("ENCOUNTER_END,") + kBoss + ",0,12000");
  const std::string id = wait_sql(
      "SELECT id FROM recordings WHERE ended_at IS NOT NULL AND roster_json IS NOT NULL", 120s);
  ASSERT_FALSE(id.empty()) << "the pull's row is missing its end or its roster";
  EXPECT_EQ(sql("SELECT aborted, file_path IS NULL FROM recordings WHERE id = '" + id + "'"),
            "1|1");
  EXPECT_EQ(app_log_count("recording stopped at its first failed write: cannot write " +
                          videos_.string()),
            1u)
      << app_log();

  fs::remove(videos_);
  log.line(std::string("ENCOUNTER_START,") + kBoss + ",2769");
  const std::string second = wait_sql(
      "SELECT id FROM recordings WHERE id <> '" + id + "' AND file_path IS NOT NULL", 120s);
  ASSERT_FALSE(second.empty()) << "the next pull did not record";
  pull_lines(log, kPullSeconds);
  log.line(std::string("ENCOUNTER_END,") + kBoss + ",0,12000");
  ASSERT_FALSE(wait_sql("SELECT id FROM recordings WHERE id = '" + second +
                            "' AND recorder_tech_json IS NOT NULL",
                        180s)
                   .empty());
  EXPECT_TRUE(fs::exists(sql("SELECT file_path FROM recordings WHERE id = '" + second + "'")));
}

// The recording's folder made read-only in the middle of a pull (a read-only
// mount over it, in a mount namespace of the application's own): the video
// written so far is kept, the slice waits in the data folder, and once the
// folder can be written again the slice lies beside the video with its
// event tables (and no part file).
TEST_F(LiveRecording, AFolderMadeReadOnlyMidPullGetsItsSliceAndTablesOnceWritableAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  if (!run({"unshare", "--mount", "--propagation", "private", "true"}).ok) {
    GTEST_SKIP() << "no mount namespace here";
  }
  fs::create_directories(videos_);
  start_app({"unshare", "--mount", "--propagation", "private"});
  const auto inside = [&](const std::string& command) {
    return run({"nsenter", "-t", std::to_string(app_->pid()), "-m", "--", "sh", "-c", command}).ok;
  };
  CombatLog log = new_log();
  log.line(std::string("ENCOUNTER_START,") + kBoss + ",2769");
  const std::string id = wait_sql("SELECT id FROM recordings WHERE file_path IS NOT NULL", 120s);
  ASSERT_FALSE(id.empty());
  const std::string video = sql("SELECT file_path FROM recordings WHERE id = '" + id + "'");
  const std::string folder = fs::path(video).parent_path().string();
  pull_lines(log, 4);
  ASSERT_TRUE(inside("mount --bind -o ro '" + folder + "' '" + folder + "'"));
  pull_lines(log, kPullSeconds - 4);
  log.line(std::string("ENCOUNTER_END,") + kBoss + ",0,12000");
  ASSERT_FALSE(wait_sql("SELECT id FROM recordings WHERE id = '" + id +
                            "' AND ended_at IS NOT NULL AND roster_json IS NOT NULL",
                        120s)
                   .empty());
  const fs::path held = data_ / "held-slices" / (id + ".clog.gz");
  ASSERT_TRUE(wait_for([&] { return fs::exists(held); }, 60s)) << app_log();
  EXPECT_FALSE(fs::exists(video + ".clog.gz"));
  EXPECT_EQ(video_stream(video), "h264,640,360");

  // Lazily: a reader of the video (its thumbnail) may still hold it.
  ASSERT_TRUE(inside("umount -l '" + folder + "'"));
  ASSERT_TRUE(wait_for([&] { return fs::exists(video + ".clog.gz"); }, 120s)) << app_log();
  EXPECT_FALSE(fs::exists(held));
  EXPECT_TRUE(run({"gzip", "-t", video + ".clog.gz"}).ok);
  EXPECT_TRUE(wait_for([&] { return fs::exists(video + ".events.parquet"); }, 120s)) << app_log();
  // What the stop could not write there follows: the plain MP4 and the
  // thumbnail.
  EXPECT_TRUE(wait_for([&] { return fs::exists(video + ".thumb.jpg"); }, 120s)) << app_log();
  EXPECT_TRUE(wait_for([&] { return !top_level_boxes(video).contains("moof"); }, 120s))
      << app_log();
  EXPECT_TRUE(top_level_boxes(video).contains("moov"));
  EXPECT_EQ(video_stream(video), "h264,640,360");
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }
}

// The log deleted while the game is quiet in the middle of a pull: the
// recording ends (aborted: its end can no longer come) soon after, long
// before the ten-minute silence, with the pull's lines beside its video.
TEST_F(LiveRecording, ALogDeletedWhileTheGameIsQuietEndsThePull) {
  start_app();
  CombatLog log = new_log();
  log.line(std::string("ENCOUNTER_START,") + kBoss + ",2769");
  const std::string id = wait_sql("SELECT id FROM recordings WHERE file_path IS NOT NULL", 120s);
  ASSERT_FALSE(id.empty());
  pull_lines(log, kPullSeconds);
  fs::remove(log.path());
  const std::string ended = wait_sql(
      "SELECT aborted FROM recordings WHERE id = '" + id + "' AND ended_at IS NOT NULL", 120s);
  EXPECT_EQ(ended, "1") << "the recording stayed open after its log was deleted";
  const std::string video = sql("SELECT file_path FROM recordings WHERE id = '" + id + "'");
  EXPECT_TRUE(wait_for([&] { return fs::exists(video + ".clog.gz"); }, 60s));
  EXPECT_NE(run({"sh", "-c", "zcat '" + video + ".clog.gz' | grep -c SPELL_DAMAGE"}).out, "0\n");
}

}  // namespace
