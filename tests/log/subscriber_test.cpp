#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>

#include "log/log.hpp"
#include "log/throttle.hpp"
#include "log/subscriber.hpp"
#include "testing_sink.hpp"

namespace dl::log {
namespace {

using namespace std::chrono;

sys_time<microseconds> at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
         microseconds{us};
}

TEST(LineFormat, PlainLinesFollowTheFullFormat) {
  struct Case {
    Level level;
    std::string_view target;
    std::string_view message;
    std::initializer_list<Field> fields;
    std::string expected;
  };
  const auto time = at(2026, 12, 13, 7, 5, 9, 42);
  const Case cases[] = {
      {Level::Info, "dusklanterns", "started", {},
       "2026-12-13T07:05:09.000042Z  INFO dusklanterns: started\n"},
      {Level::Warn, "dusklanterns::library", "library: slow", {{"ms", "12"}},
       "2026-12-13T07:05:09.000042Z  WARN dusklanterns::library: library: slow ms=12\n"},
      {Level::Error, "diag", "", {{"fps", "60"}, {"drops", "0"}},
       "2026-12-13T07:05:09.000042Z ERROR diag: fps=60 drops=0\n"},
      {Level::Trace, "t", "x", {}, "2026-12-13T07:05:09.000042Z TRACE t: x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_line(Record{c.level, c.target, c.message, c.fields}, time, false),
              c.expected);
  }
}

TEST(LineFormat, UnknownTimeAndColours) {
  const Record record{Level::Info, "dusklanterns", "hi", {{"k", "v"}}};
  EXPECT_EQ(format_line(record, std::nullopt, false), "<unknown time>  INFO dusklanterns: hi k=v\n");
  const std::string coloured = format_line(record, at(2026, 1, 2, 3, 4, 5, 6), true);
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  // Stripping the escapes gives the plain line.
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""),
            "2026-01-02T03:04:05.000006Z  INFO dusklanterns: hi k=v\n");
}

TEST(ConsoleColour, NoColorMustBeNonEmptyToSwitchColoursOff) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(console_colour_from_env());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(console_colour_from_env());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(console_colour_from_env());
  ::unsetenv("NO_COLOR");
}

std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

TEST(StandardSubscriber, LayersFilterByLevelAndDiagTarget) {
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  auto file = std::make_shared<testing::MemorySink>();
  {
    ScopedSubscriber scoped(make_standard_subscriber(console, true, file));
    DL_DEBUG("dusklanterns::x", "hidden debug");
    DL_TRACE("dusklanterns::x", "hidden trace");
    DL_INFO("diag", "metrics {}", 1);
    DL_INFO("diagnostics", "not the diag target");
    DL_WARN("dusklanterns::x", "warned {}", "here");
  }
  const std::string out = read_all(console);
  std::fclose(console);
  const std::string in_file = file->joined();

  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(in_file.find("hidden"), std::string::npos);
  EXPECT_EQ(out.find("metrics 1"), std::string::npos);
  EXPECT_NE(in_file.find("diag: metrics 1"), std::string::npos);
  EXPECT_NE(out.find("not the diag target"), std::string::npos);
  EXPECT_NE(in_file.find("diagnostics: not the diag target"), std::string::npos);
  EXPECT_NE(out.find("\x1b["), std::string::npos);
  EXPECT_EQ(in_file.find('\x1b'), std::string::npos);
  EXPECT_EQ(file->lines().size(), 3u);
}

TEST(GlobalSubscriber, SecondInstallFails) {
  ASSERT_TRUE(install_global_subscriber(make_standard_subscriber(nullptr, false, nullptr)).ok());
  EXPECT_FALSE(install_global_subscriber(make_standard_subscriber(nullptr, false, nullptr)).ok());
}

}  // namespace
}  // namespace dl::log

namespace dl::log {
namespace {

// One line a second, and the next line says how many were held back.
TEST(Throttle, AdmitsOneLineASecondAndCountsTheRest) {
  using namespace std::chrono_literals;
  Throttle throttle;
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  EXPECT_EQ(throttle.admit(t0), std::optional<std::uint64_t>(0));
  for (int i = 1; i <= 500; ++i) EXPECT_FALSE(throttle.admit(t0 + i * 1ms));
  EXPECT_FALSE(throttle.admit(t0 + 999ms));
  EXPECT_EQ(throttle.admit(t0 + 1s), std::optional<std::uint64_t>(501));
  EXPECT_EQ(throttle.admit(t0 + 5s), std::optional<std::uint64_t>(0));
  EXPECT_EQ(held_back_text(0), "");
  EXPECT_EQ(held_back_text(501), " (501 more since the last line)");
}

}  // namespace
}  // namespace dl::log
