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
#include <thread>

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
  std::string pattern = (fs::temp_directory_path() / "dl-start-XXXXXX").string();
  const fs::path appdata = ::mkdtemp(pattern.data());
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
  const auto deadline = std::chrono::steady_clock::now() + 30s;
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
  fs::remove_all(appdata);
}

}  // namespace
}  // namespace dl::shell
