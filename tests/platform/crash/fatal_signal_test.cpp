// The process's one fatal-signal handler: the crash files first, then the
// report hook, then the signal's own end. Each case runs in a child forked
// for it, which installs the handler; the test reads what the child left.
#include "platform/crash/fatal_signal.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/crash/crash_signal.hpp"
#include "support/temp_dir.hpp"

namespace dl::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

// The crash line's file as the report sees it: plain storage, read in the handler.
char g_crashes_txt[4096];

// Tells on stderr whether the crash line was there when the report ran.
void report_after_crash_line(int sig) noexcept {
  write_text(::access(g_crashes_txt, F_OK) == 0 ? "report after the crash line: "
                                                : "report before the crash line: ");
  write_text(fatal_signal_name(sig));
  write_text("\n");
}

// In the child: the crash folder, the report, then the handler.
void install_in_child(const fs::path& crash_dir) {
  std::snprintf(g_crashes_txt, sizeof g_crashes_txt, "%s", (crash_dir / "crashes.txt").c_str());
  set_fatal_signal_report(report_after_crash_line);
  install_crash_signal_capture(crash_dir, "9.8.7");
}

// The crash line's dump path; fails the test when the line is not one line
// for `code` (the signal number, 8 hex digits).
std::string checked_crash_line(const fs::path& crash_dir, const std::string& code) {
  const std::string crashes = slurp(crash_dir / "crashes.txt");
  const std::regex line(
      R"(^\S+ v9\.8\.7 code=0x)" + code +
      R"( addr=0x[0-9A-F]+ module=\S+ thread=\S+ dump=(\S+/dusklanterns-\d{8}-\d{6}\.dmp)\n$)");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(crashes, match, line)) << crashes;
  return match.size() > 1 ? match[1].str() : std::string();
}

class FatalSignal : public ::testing::Test {
 protected:
  // The parent never installs anything: each child does its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(FatalSignal, EachSignalWritesTheCrashFilesThenRunsTheReportThenEndsByItself) {
  struct Case {
    int signal;
    const char* name;
    const char* code;
  };
  const Case cases[] = {
      {SIGSEGV, "SIGSEGV", "0000000B"}, {SIGBUS, "SIGBUS", "00000007"},
      {SIGILL, "SIGILL", "00000004"},   {SIGFPE, "SIGFPE", "00000008"},
      {SIGABRT, "SIGABRT", "00000006"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const dl::test::TempDir dir("dl-fatal-signal");
    EXPECT_EXIT(
        {
          install_in_child(dir.path());
          std::raise(c.signal);
        },
        ::testing::KilledBySignal(c.signal),
        std::string("report after the crash line: ") + c.name + "\n");
    const std::string dump_path = checked_crash_line(dir.path(), c.code);
    const std::string dump = slurp(dump_path);
    EXPECT_TRUE(dump.starts_with("signal: " + std::to_string(c.signal) + " (" + c.name + ")\n"))
        << dump;
    EXPECT_NE(dump.find("\nversion: 9.8.7\nbacktrace:\n"), std::string::npos) << dump;
  }
}

TEST_F(FatalSignal, WithoutACrashFolderOnlyTheReportRuns) {
  const dl::test::TempDir dir("dl-fatal-signal");
  EXPECT_EXIT(
      {
        std::snprintf(g_crashes_txt, sizeof g_crashes_txt, "%s",
                      (dir.path() / "crashes.txt").c_str());
        set_fatal_signal_report(report_after_crash_line);
        install_fatal_signal_handler();
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "report before the crash line: SIGSEGV\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Installing again, through either call, keeps the first alternate stack and
// the handler: the later caller does not take the signals from the earlier.
TEST_F(FatalSignal, ALaterInstallKeepsTheStackAndTheHandler) {
  const dl::test::TempDir dir("dl-fatal-signal");
  const dl::test::TempDir other("dl-fatal-signal");
  EXPECT_EXIT(
      {
        install_fatal_signal_handler();
        stack_t first_stack{};
        ::sigaltstack(nullptr, &first_stack);
        struct sigaction first {};
        ::sigaction(SIGSEGV, nullptr, &first);
        install_in_child(dir.path());
        install_crash_signal_capture(other.path(), "1.0.0");  // the first folder holds
        install_fatal_signal_handler();
        stack_t stack{};
        ::sigaltstack(nullptr, &stack);
        for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
          struct sigaction now {};
          ::sigaction(sig, nullptr, &now);
          if (now.sa_sigaction != first.sa_sigaction || (now.sa_flags & SA_ONSTACK) == 0) {
            std::_Exit(3);  // another handler
          }
        }
        if (stack.ss_sp != first_stack.ss_sp || (stack.ss_flags & SS_DISABLE) != 0) {
          std::_Exit(4);  // another stack
        }
        std::raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), "report after the crash line: SIGBUS\n");
  checked_crash_line(dir.path(), "00000007");
  EXPECT_TRUE(fs::is_empty(other.path()));
}

// A stack overflow on the installing thread is handled on the alternate
// stack. The thread's own stack is small, so the overflow comes quickly.
volatile bool g_deeper = true;  // never cleared: there is no way back

[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (!g_deeper) return 0;
  return recurse(depth + 1) + pad[0];
}

void* overflow_thread(void* crash_dir) {
  install_in_child(*static_cast<const fs::path*>(crash_dir));
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(recurse(0)));
}

TEST_F(FatalSignal, AStackOverflowIsHandledOnTheAlternateStack) {
  const dl::test::TempDir dir("dl-fatal-signal");
  EXPECT_EXIT(
      {
        pthread_attr_t attributes;
        ::pthread_attr_init(&attributes);
        ::pthread_attr_setstacksize(&attributes, 256 * 1024);
        pthread_t thread;
        const fs::path crash_dir = dir.path();
        ::pthread_create(&thread, &attributes, overflow_thread, const_cast<fs::path*>(&crash_dir));
        ::pthread_join(thread, nullptr);
      },
      ::testing::KilledBySignal(SIGSEGV), "report after the crash line: SIGSEGV\n");
  checked_crash_line(dir.path(), "0000000B");
}

}  // namespace
}  // namespace dl::platform
