#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/app_handle.hpp"
#include "log/panic.hpp"
#include "log/subscriber.hpp"
#include "platform/crash/crash_signal.hpp"
#include "support/sent_events.hpp"
#include "support/temp_dir.hpp"
#include "testing_sink.hpp"

namespace dl::log {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Installs the process hook over a recording "previous" hook and a memory
// file layer; every test runs in a process of its own.
struct PanicFixture : ::testing::Test {
  void SetUp() override {
    set_panic_hook([this](const PanicInfo& info) { previous_calls.push_back(info); });
    install_panic_hook();
  }
  std::shared_ptr<testing::MemorySink> file = std::make_shared<testing::MemorySink>();
  ScopedSubscriber scoped{make_standard_subscriber(nullptr, false, file)};
  std::vector<PanicInfo> previous_calls;
};

TEST_F(PanicFixture, PayloadsBecomeMessages) {
  struct Case {
    std::function<void()> thrower;
    std::string expected;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {[] { throw 42; }, "<non-string panic payload>"},
      {[] { throw "literal"; }, "literal"},
      {[] { dl::panic("explicit"); }, "explicit"},
  };
  for (const auto& c : cases) {
    try {
      c.thrower();
    } catch (...) {
      report_current_panic();
    }
    EXPECT_EQ(panic_message(previous_calls.back()), c.expected);
  }
  EXPECT_EQ(previous_calls.size(), 4u);
}

TEST_F(PanicFixture, LogLineCarriesLocationThreadAndBacktrace) {
  int line = 0;
  std::thread worker([&] {
    set_thread_name("recorder-capture");
    try {
      line = __LINE__ + 1;
      dl::panic("frame pool empty");
    } catch (...) {
      report_current_panic();
    }
  });
  worker.join();
  const std::string text = file->joined();
  const std::string expected =
      fmt::format("ERROR dusklanterns: PANIC at {}:{}: frame pool empty\nthread: recorder-capture\n",
                  __FILE__, line);
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // A backtrace follows the thread line.
  EXPECT_GT(text.size(), text.find("thread: recorder-capture\n") + 30);
}

TEST_F(PanicFixture, UnnamedThreadAndNoEventBeforeSetUp) {
  std::thread worker([] {
    try {
      throw 7;
    } catch (...) {
      report_current_panic();
    }
  });
  worker.join();
  EXPECT_NE(file->joined().find("thread: <unnamed>\n"), std::string::npos);
  EXPECT_EQ(app_handle(), nullptr);
}

TEST_F(PanicFixture, AppPanicEventOnceTheHandleIsSet) {
  auto handle = std::make_shared<dl::test::SentEvents>();
  ASSERT_TRUE(set_app_handle(handle));
  report_panic(PanicInfo{"C:\\src\\a.rs", 12, std::string("bad \"quote\"")});
  const auto events = handle->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "app-panic");
  EXPECT_EQ(events[0].second, R"("C:\\src\\a.rs:12: bad \"quote\"")");
  EXPECT_EQ(previous_calls.size(), 1u);
}

TEST(PanicDeath, FatalSignalIsReportedOnTheAlternateStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_panic_hook();
        set_thread_name("crashy");
        std::raise(SIGSEGV);
      },
      "PANIC at <fatal signal>: SIGSEGV\nthread: crashy");
}

TEST(PanicDeath, UncaughtExceptionGoesThroughTerminate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] {
          set_thread_name("doomed");
          throw std::runtime_error("escaped the root");
        }).join();
      },
      "thread 'doomed' panicked at .*:\nescaped the root");
}

// The panic hook and the crash capture share the one fatal-signal handler,
// whichever comes first: one crash line, one PANIC text after it, and the
// process ends by the signal.
TEST(PanicDeath, WithCrashCaptureInEitherOrderASignalGivesOneCrashLineAndOneReport) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child's files stay where the test looks
  for (const bool hook_first : {true, false}) {
    SCOPED_TRACE(hook_first ? "panic hook first" : "crash capture first");
    const dl::test::TempDir dir("dl-panic-crash");
    const std::filesystem::path err = dir.path() / "stderr.txt";
    EXPECT_EXIT(
        {
          const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          ::dup2(fd, STDERR_FILENO);
          if (hook_first) install_panic_hook();
          platform::install_crash_signal_capture(dir.path(), "0.1.25");
          if (!hook_first) install_panic_hook();
          set_thread_name("crashy");
          std::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::string text = read_text(err);
    const std::string report =
        "ERROR dusklanterns: PANIC at <fatal signal>: SIGSEGV\nthread: crashy\n";
    const std::size_t at = text.find(report);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(report, at + 1), std::string::npos) << text;
    const std::string crashes = read_text(dir.path() / "crashes.txt");
    EXPECT_NE(crashes.find(" v0.1.25 code=0x0000000B "), std::string::npos) << crashes;
    EXPECT_EQ(std::count(crashes.begin(), crashes.end(), '\n'), 1) << crashes;
  }
}

}  // namespace
}  // namespace dl::log
