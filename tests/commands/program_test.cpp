// The program itself: it announces its main window and serves it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/child_process.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

TEST(Program, PrintsTheMainWindowAndServesIt) {
  const dl::testing::TempDir tmp("dl-program");
  const fs::path data = tmp.path();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::setenv("APPDATA", data.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::execl(DL_APP_BINARY, DL_APP_BINARY, "--no-window", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  dl::testing::ChildGuard guard(child);
  ::close(out[1]);
  std::FILE* lines = ::fdopen(out[0], "r");
  std::string url;
  int main_window_lines = 0;
  char buffer[1024];
  const std::regex announce(R"(main window: (http://127\.0\.0\.1:(\d+)/\?token=[0-9a-f]{64})\n)");
  std::smatch match;
  std::string port;
  while (url.empty() && std::fgets(buffer, sizeof buffer, lines)) {
    const std::string line(buffer);
    if (std::regex_match(line, match, announce)) {
      url = match[1];
      port = match[2];
      ++main_window_lines;
    }
  }
  ASSERT_FALSE(url.empty());

  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(std::stoi(port))));
  http::request<http::empty_body> req{http::verb::get, url.substr(url.find('/', 7)), 11};
  req.set(http::field::host, "127.0.0.1:" + port);
  http::write(stream, req);
  beast::flat_buffer body;
  http::response<http::string_body> res;
  http::read(stream, body, res);
  EXPECT_EQ(res.result_int(), 200u);

  ::kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  guard.reaped();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  while (std::fgets(buffer, sizeof buffer, lines)) {
    if (std::string_view(buffer).starts_with("main window: ")) ++main_window_lines;
  }
  std::fclose(lines);
  EXPECT_EQ(main_window_lines, 1);
}

}  // namespace

namespace {

// --version and --help answer and end; an unknown option is an error and
// starts nothing (no data folder, no window).
TEST(Program, AnswersItsOptionsAndRefusesUnknownOnes) {
  const struct {
    const char* option;
    int code;
    const char* out_begins;
    const char* err_begins;
  } cases[] = {
      {"--version", 0, "DuskLanterns ", ""},
      {"--help", 0, "Usage: dusklanterns", ""},
      {"--bogus", 2, "", "dusklanterns: unknown option --bogus\n"},
      {"-x", 2, "", "dusklanterns: unknown option -x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // A data folder that does not exist yet.
    const dl::testing::TempDir tmp("dl-options");
    const fs::path data = tmp.path() / "data";
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::close(out[0]);
      ::close(err[0]);
      ::setenv("APPDATA", data.c_str(), 1);
      ::execl(DL_APP_BINARY, DL_APP_BINARY, "--no-window", c.option, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    dl::testing::ChildGuard guard(child);
    ::close(out[1]);
    ::close(err[1]);
    const auto drain = [](int fd) {
      std::string text;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
      ::close(fd);
      return text;
    };
    // A program that starts instead of answering is stopped after a while.
    int status = 0;
    const bool ended =
        dl::testing::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    guard.reaped();
    const std::string stdout_text = drain(out[0]);
    const std::string stderr_text = drain(err[0]);
    ASSERT_TRUE(ended) << "the program ran on";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    EXPECT_TRUE(stdout_text.starts_with(c.out_begins)) << stdout_text;
    EXPECT_TRUE(stderr_text.starts_with(c.err_begins)) << stderr_text;
    EXPECT_FALSE(fs::exists(data));
  }
}

}  // namespace
