// What the loopback shell refuses: foreign requests and handshakes, other users'
// connections, idle connections beyond the bound.
#include <gtest/gtest.h>

#include "loopback_fixture.hpp"

namespace dl::platform {
namespace {

TEST_F(LoopbackShellTest, RefusesRequestsThatAreNotItsOwn) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    bool with_token;
    std::optional<std::string> host;
  };
  const std::string wrong_token(64, 'a');
  const std::vector<Case> cases = {
      {"no cookie", {}, false, std::nullopt},
      {"wrong token in the cookie",
       {{"Cookie", cookie() + "=" + wrong_token}},
       false,
       std::nullopt},
      {"foreign Origin", {{"Origin", "http://evil.example"}}, true, std::nullopt},
      {"Origin on another port", {{"Origin", "http://127.0.0.1:1"}}, true, std::nullopt},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, true, std::nullopt},
      {"foreign Host (DNS rebinding)", {}, true, std::string("evil.example:1234")},
      {"localhost instead of the address", {}, true, "localhost:" + std::to_string(shell_->port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = get("/", c.headers, c.with_token, c.host);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.message[http::field::set_cookie], "");
    EXPECT_EQ(reply.message[http::field::access_control_allow_origin], "");
  }
  // The wrong token in the query.
  EXPECT_EQ(get("/?token=" + wrong_token, {}, false).status, 403u);
  // The shell's own Origin is accepted; no CORS header is ever sent.
  const Reply own = get("/", {{"Origin", origin_}});
  EXPECT_EQ(own.status, 200u);
  EXPECT_EQ(own.message[http::field::access_control_allow_origin], "");
}

TEST_F(LoopbackShellTest, WebSocketHandshakeNeedsTokenAndOrigin) {
  asio::io_context io;
  EXPECT_THROW(connect_ws(io, "/ipc?label=main", origin_, false), beast::system_error);
  EXPECT_THROW(connect_ws(io, "/ipc?label=main", std::nullopt), beast::system_error);
  EXPECT_THROW(connect_ws(io, "/ipc?label=main", std::string("http://evil.example")),
               beast::system_error);
  EXPECT_NO_THROW(connect_ws(io, "/ipc?label=main", origin_));
}

// What a connection from a socket of another user gets: "a" an answer, "r"
// refused (closed unanswered), "e" the try failed.
char request_as_other_user(std::uint16_t port, const std::string& request) {
  int report[2];
  if (::pipe(report) != 0) return 'e';
  const pid_t child = ::fork();
  if (child < 0) return 'e';
  if (child == 0) {
    // Only system calls from here on.
    char outcome = 'e';
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval wait{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char byte = 0;
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        outcome = got > 0 ? 'a' : (got == 0 || errno == ECONNRESET) ? 'r' : 'e';
      }
    }
    (void)::write(report[1], &outcome, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char outcome = 'e';
  if (::read(report[0], &outcome, 1) != 1) outcome = 'e';
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return outcome;
}

// A connection from a socket of another user is closed before it is read,
// whatever it shows: the launch token (which is not even spent), or the
// session cookie itself. Browsers send the cookie to any port of 127.0.0.1
// (cookies are not kept per port), so whoever listens on another port (the
// live preview's, say) may have it; on this port it opens nothing for
// another user.
TEST_F(LoopbackShellTest, RefusesConnectionsOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(request_as_other_user(shell_->port(), "GET /?token=" + shell_->token() +
                                                      " HTTP/1.1\r\nHost: " + host_ +
                                                      "\r\nConnection: close\r\n\r\n"),
            'r');
  // The user's own client still gets in, with the token unspent.
  ASSERT_EQ(session().rfind(cookie() + "=", 0), 0u);

  const std::string cookie_line = "Cookie: " + session() + "\r\n";
  const std::string video = "/asset" + (root_ / "scope" / "video.mp4").string();
  struct Case {
    const char* what;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"a page", "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n" + cookie_line +
                     "Connection: close\r\n\r\n"},
      {"a file of the asset scope", "GET " + video + " HTTP/1.1\r\nHost: " + host_ + "\r\n" +
                                        cookie_line + "Connection: close\r\n\r\n"},
      {"the command channel",
       "GET /ipc?label=main HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: " + origin_ + "\r\n" +
           cookie_line +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("the session cookie on ") + c.what);
    EXPECT_EQ(request_as_other_user(shell_->port(), c.request), 'r');
  }
  // The same cookie opens the file for the user's own client.
  EXPECT_EQ(get(video).status, 200u);
}

// Another user knocking as fast as it can fills no log: the refusals are
// logged at most once a second, each line with the count held back.
TEST_F(LoopbackShellTest, RefusalsOfAnotherUserAreLoggedAtMostOnceASecond) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::LogCapture logs;
  constexpr int kKnocks = 300;
  const std::uint16_t port = shell_->port();
  const auto began = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on; the exit code says how far it got.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    for (int i = 0; i < kKnocks; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval wait{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(3);
      }
      // Waits for the shell to close it, so that every knock has been judged.
      char byte = 0;
      if (::recv(fd, &byte, 1, 0) > 0) ::_exit(4);
      ::close(fd);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: no user switch, 3: no connection, 4: an answer came";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::size_t lines = 0;
  for (const auto& record : logs.records_of("dusklanterns::shell")) {
    if (record.message.starts_with("loopback shell: refused a connection")) ++lines;
  }
  EXPECT_LE(static_cast<double>(lines), seconds + 1.0) << lines << " lines in " << seconds << " s";
}

// Waits until at least `wanted` of the sockets have been closed by the shell.
std::size_t wait_closed(const std::vector<int>& fds, std::size_t wanted) {
  std::vector<bool> closed(fds.size(), false);
  std::size_t count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count < wanted && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polled;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      polled.push_back(pollfd{fds[i], POLLIN | POLLRDHUP, 0});
      index.push_back(i);
    }
    if (::poll(polled.data(), polled.size(), 200) <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      char byte;
      if (::recv(polled[k].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        closed[index[k]] = true;
        ++count;
      }
    }
  }
  return count;
}

int connect_raw(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// A request past the shell's limits is answered with its status before the
// connection closes, whoever sends it: 431 for headers past 16 KiB, 413 for
// a body past 64 KiB (announced or chunked); the client can read the answer
// though the shell stopped reading its bytes.
TEST_F(LoopbackShellTest, OverLongRequestsAreAnsweredBeforeTheConnectionCloses) {
  const std::string head = "POST / HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + session() + "\r\n";
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 80; ++i) chunked += "400\r\n" + std::string(1024, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"headers of 20 KiB",
       "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX-Pad: " + std::string(20 * 1024, 'h') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a body of 100,000 bytes",
       head + "Content-Length: 100000\r\n\r\n" + std::string(100000, 'b'),
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"a chunked body of 80 KiB", chunked, "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = connect_raw(shell_->port());
    ASSERT_GE(fd, 0);
    timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    (void)::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(get("/").status, 200u);
}

// Idle sockets do not keep the page from loading, and the shell holds only
// a few of them; a request that never finishes its headers is given up.
TEST_F(LoopbackShellTest, ConnectionsWithoutARequestAreBounded) {
  constexpr std::size_t kIdle = 2000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kIdle + 500 && files.rlim_max >= kIdle + 500) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < kIdle + 500) GTEST_SKIP() << "too few file descriptors";
  std::vector<int> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    const int fd = connect_raw(shell_->port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  const Reply page = get("/");
  EXPECT_EQ(page.status, 200u);
  // All but the newest 64 are closed at once, long before any deadline.
  EXPECT_GE(wait_closed(idle, kIdle - 64), kIdle - 64);
  for (int fd : idle) ::close(fd);

  // Half a request: the shell waits seconds for the rest, not a minute.
  const int half = connect_raw(shell_->port());
  ASSERT_GE(half, 0);
  const std::string start = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n";
  ASSERT_EQ(::send(half, start.data(), start.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start.size()));
  EXPECT_EQ(wait_closed({half}, 1), 1u);
  ::close(half);
  EXPECT_EQ(get("/").status, 200u);
}

// While one window sends a message of many megabytes slowly, another's
// command is answered.
TEST_F(LoopbackShellTest, ALargeMessageDoesNotHoldUpOtherWindows) {
  asio::io_context io;
  auto slow = connect_ws(io, "/ipc?label=replay", origin_);
  auto other = connect_ws(io, "/ipc?label=main", origin_);
  const std::string head = R"({"kind":"invoke","id":1,"cmd":"plugin:app|name","pad":")";
  slow->write_some(false, asio::buffer(head));
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) slow->write_some(false, asio::buffer(chunk));
  other->write(asio::buffer(std::string(R"({"kind":"invoke","id":2,"cmd":"plugin:app|name"})")));
  EXPECT_EQ(json::to_text(read_message(*other)),
            R"({"id":2,"kind":"answer","ok":true,"value":"DuskLanterns"})");
  slow->write_some(true, asio::buffer(std::string("\"}")));
  EXPECT_EQ(json::to_text(read_message(*slow)),
            R"({"id":1,"kind":"answer","ok":true,"value":"DuskLanterns"})");
}

}  // namespace
}  // namespace dl::platform
