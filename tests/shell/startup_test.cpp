#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/panic.hpp"
#include "log/subscriber.hpp"
#include "runtime/thread.hpp"
#include "support/child_process.hpp"

namespace dl::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MemorySink final : public log::LineSink {
 public:
  void push_line(std::string line) override {
    std::lock_guard lock(mutex_);
    text_ += line;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(PanicReport, ExceptionEscapingANamedThreadIsLoggedWithTheThreadName) {
  auto sink = std::make_shared<MemorySink>();
  log::ScopedSubscriber scoped(log::make_standard_subscriber(nullptr, false, sink));
  log::set_panic_hook([](const log::PanicInfo&) {});  // quiet previous hook
  log::install_panic_hook();

  auto thread = runtime::spawn_thread({.name = "recorder-capture"},
                                      [] { throw std::runtime_error("device lost"); });
  ASSERT_TRUE(thread.ok());
  EXPECT_FALSE(thread->join().ok());

  const std::string text = sink->text();
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"(ERROR dusklanterns: PANIC at [^\n]+:\d+: device lost\nthread: recorder-capture\n)")))
      << text;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts the real program with APPDATA in a fresh folder, waits for its first
// log line, interrupts it and checks the file it wrote.
TEST(Startup, FreshDataFolderGetsTheDailyLogFileAndTheProgramRunsUntilInterrupted) {
  const dl::testing::TempDir tmp("dl-start");
  const fs::path appdata = tmp.path();
  const fs::path logs = appdata / "DuskLanterns" / "logs";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("APPDATA", appdata.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::execl(DL_APP_BINARY, DL_APP_BINARY, "--no-window", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  dl::testing::ChildGuard guard(child);

  fs::path file;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // The daily file; the folder may hold others (folders among them).
    for (const auto& entry : fs::directory_iterator(logs, ec)) {
      if (entry.is_regular_file(ec) && entry.path().filename().string().starts_with("app.log"))
        file = entry.path();
    }
    if (!file.empty() && !slurp(file).empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  // Still running: nothing ended it but us.
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
  ::kill(child, SIGINT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  guard.reaped();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_FALSE(file.empty()) << "no log file in " << logs;
  EXPECT_TRUE(
      std::regex_match(file.filename().string(), std::regex(R"(app\.log\.\d{4}-\d{2}-\d{2})")));
  const std::string text = slurp(file);
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [\w:]+: .*)");
  std::istringstream lines(text);
  std::string one;
  int count = 0;
  while (std::getline(lines, one)) {
    if (one.empty()) continue;
    ++count;
    EXPECT_TRUE(std::regex_match(one, line)) << one;
  }
  EXPECT_GE(count, 1);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// The real program on a data folder and a runtime folder of the test's own,
// its standard output in `out` and its standard error in `out` + ".err".
pid_t start_program(const fs::path& appdata, const fs::path& runtime_dir,
                    const std::vector<std::string>& args, const fs::path& out) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("APPDATA", appdata.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    ::dup2(::open((out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
           STDERR_FILENO);
    std::vector<std::string> argv{DL_APP_BINARY, "--no-window"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ::execv(DL_APP_BINARY, pointers.data());
    ::_exit(127);
  }
  return child;
}

// The wait status once `child` ended within the deadline, else -1.
int wait_end(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// The first file in `folder` whose name ends in `suffix`, once there is one.
fs::path wait_for_file(const fs::path& folder, const std::string& suffix) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().filename().string().ends_with(suffix)) return entry.path();
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

std::string daily_log(const fs::path& appdata) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(appdata / "DuskLanterns" / "logs", ec)) {
    if (entry.is_regular_file(ec) && entry.path().filename().string().starts_with("app.log"))
      text += slurp(entry.path());
  }
  return text;
}

// A second start whose arguments cannot reach the running instance ends with
// an error instead of running as a second instance beside it.
TEST(Startup, AStartThatCannotBeHandedToTheRunningInstanceEnds) {
  dl::testing::TempDir root("dl-start");
  const fs::path appdata = root.path() / "appdata";
  const fs::path runtime_dir = root.path() / "run";
  fs::create_directories(appdata);
  fs::create_directory(runtime_dir);

  const pid_t first = start_program(appdata, runtime_dir, {}, root.path() / "first.out");
  ASSERT_GT(first, 0);
  dl::testing::ChildGuard first_guard(first);
  ASSERT_FALSE(wait_for_file(runtime_dir, ".instance").empty()) << slurp(root.path() / "first.out");

  const pid_t second = start_program(appdata, runtime_dir, {std::string(70 * 1024, 'x')},
                                     root.path() / "second.out");
  ASSERT_GT(second, 0);
  dl::testing::ChildGuard second_guard(second);
  const int status = wait_end(second);
  ASSERT_NE(status, -1) << "the second start runs on beside the first";
  second_guard.reaped();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string refused =
      "another instance is running, but this start could not be handed to it: ";
  EXPECT_NE(slurp(root.path() / "second.out.err").find(refused), std::string::npos)
      << slurp(root.path() / "second.out.err");
  // The data folder is the first's: the refused start writes nothing there.
  EXPECT_EQ(daily_log(appdata).find(refused), std::string::npos);
  EXPECT_EQ(slurp(root.path() / "second.out").find("main window: "), std::string::npos);

  // The first runs on and still takes the next start.
  int first_status = 0;
  EXPECT_EQ(::waitpid(first, &first_status, WNOHANG), 0);
  const pid_t third = start_program(appdata, runtime_dir, {}, root.path() / "third.out");
  ASSERT_GT(third, 0);
  dl::testing::ChildGuard third_guard(third);
  const int third_status = wait_end(third);
  ASSERT_NE(third_status, -1);
  third_guard.reaped();
  ASSERT_TRUE(WIFEXITED(third_status));
  EXPECT_EQ(WEXITSTATUS(third_status), 0);

  ::kill(first, SIGINT);
  ASSERT_NE(wait_end(first), -1);
  first_guard.reaped();
}

// A symbolic link planted at the instance lock is not followed: the start
// ends before it writes through it.
TEST(Startup, ASymlinkAtTheInstanceLockEndsTheStart) {
  dl::testing::TempDir root("dl-start");
  const fs::path appdata = root.path() / "appdata";
  const fs::path runtime_dir = root.path() / "run";
  fs::create_directories(appdata);
  fs::create_directory(runtime_dir);

  // A first run leaves its lock file behind.
  const pid_t first = start_program(appdata, runtime_dir, {}, root.path() / "first.out");
  ASSERT_GT(first, 0);
  dl::testing::ChildGuard first_guard(first);
  ASSERT_FALSE(wait_for_file(runtime_dir, ".instance").empty()) << slurp(root.path() / "first.out");
  const fs::path lock = wait_for_file(runtime_dir, ".instance.lock");
  ASSERT_FALSE(lock.empty());
  ::kill(first, SIGINT);
  ASSERT_NE(wait_end(first), -1);
  first_guard.reaped();

  const fs::path target = root.path() / "target";
  fs::remove(lock);
  fs::create_symlink(target, lock);
  const pid_t next = start_program(appdata, runtime_dir, {}, root.path() / "next.out");
  ASSERT_GT(next, 0);
  dl::testing::ChildGuard next_guard(next);
  const int status = wait_end(next);
  ASSERT_NE(status, -1) << "the start runs on";
  next_guard.reaped();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(slurp(root.path() / "next.out.err")
                .find("single-instance check failed, not starting: the instance lock " +
                      lock.string() + " is a symbolic link"),
            std::string::npos)
      << slurp(root.path() / "next.out.err");
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace dl::shell
