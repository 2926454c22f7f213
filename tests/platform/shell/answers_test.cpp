// How the loopback shell hands back answers: order, whole frames, bounded memory
// and large answers fetched from their address.
#include <gtest/gtest.h>

#include "loopback_fixture.hpp"

namespace dl::platform {
namespace {

// Answers travel in completion order: the page matches them by id.
TEST(LoopbackShellAnswers, ComeInCompletionOrder) {
  std::optional<Responder> slow;
  RunningShell shell([&](InvokeRequest& request) {
    if (request.command == "slow") {
      slow = std::move(request.responder);
    } else {
      request.responder.answer(true, "\"fast\"");
      if (slow) slow->answer(true, "\"slow\"");
    }
    return true;
  });
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  shell.open(ws);
  ws.write(asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"slow"})")));
  ws.write(asio::buffer(std::string(R"({"kind":"invoke","id":2,"cmd":"fast"})")));
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    got.push_back(beast::buffers_to_string(buffer.data()));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{R"({"kind":"answer","id":2,"ok":true,"value":"fast"})",
                                      R"({"kind":"answer","id":1,"ok":true,"value":"slow"})"}));
}

// A large answer leaves as a single text frame holding exactly the envelope
// around the command's text (read off the raw socket, frame header included).
TEST(LoopbackShellAnswers, LargeAnswerIsOneWholeFrame) {
  const std::string value = "[\"" + std::string(3u << 20, 'x') + "\"]";
  RunningShell shell([&](InvokeRequest& request) {
    request.responder.answer(true, value);
    return true;
  });
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  shell.open(ws);
  ws.write(asio::buffer(std::string(R"({"kind":"invoke","id":7,"cmd":"big"})")));
  auto& socket = beast::get_lowest_layer(ws).socket();
  unsigned char head[10];
  asio::read(socket, asio::buffer(head));
  EXPECT_EQ(head[0], 0x81) << "FIN with a text opcode";
  ASSERT_EQ(head[1], 127) << "unmasked, 64-bit length";
  std::uint64_t length = 0;
  for (int i = 2; i < 10; ++i) length = (length << 8) | head[i];
  const std::string want = R"({"kind":"answer","id":7,"ok":true,"value":)" + value + "}";
  ASSERT_EQ(length, want.size());
  std::string payload(length, '\0');
  asio::read(socket, asio::buffer(payload));
  EXPECT_TRUE(payload == want);
}

// A window's unanswered commands hold at most 64 MiB of its messages: the
// shell reads its next message once answers have freed room.
TEST(LoopbackShellAnswers, UnansweredMessagesHoldBoundedMemory) {
  constexpr int kMessages = 40;
  constexpr std::size_t kBytes = 4u << 20;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Responder> held;  // guarded by mutex
  std::size_t most_held = 0;
  int handled = 0;
  RunningShell shell([&](InvokeRequest& request) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(request.responder));
    most_held = std::max(most_held, held.size());
    ++handled;
    changed.notify_all();
    return true;
  });
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  shell.open(ws);
  const std::string envelope = R"({"kind":"invoke","id":1,"cmd":"hold"})";
  std::string message = {0, 0, 0, static_cast<char>(envelope.size())};
  message += envelope + std::string(kBytes, 'b');
  bool written = false;
  // Only writes on this socket until it is joined; the answers wait in it.
  std::thread writer([&] {
    ws.binary(true);
    for (int i = 0; i < kMessages; ++i) ws.write(asio::buffer(message));
    std::lock_guard lock(mutex);
    written = true;
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  for (int round = 0; handled < kMessages; ++round) {
    const bool reached = changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return held.size() >= 16 || handled == kMessages;
    });
    ASSERT_TRUE(reached) << "handled " << handled;
    // Room for the writer to run ahead if the shell read on regardless.
    if (round == 0) changed.wait_for(lock, std::chrono::seconds(3), [&] { return written; });
    for (Responder& responder : held) responder.answer(true, "null");
    held.clear();
  }
  lock.unlock();
  writer.join();
  EXPECT_LE(most_held, 16u) << "64 MiB of 4 MiB messages";
  for (int i = 0; i < kMessages; ++i) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"kind":"answer","id":1,"ok":true,"value":null})");
  }
}

// One GET of `target` on the shell at `port` with the given headers.
Reply get_on(std::uint16_t port, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) req.set(name, value);
  http::write(stream, req);
  beast::flat_buffer buffer;
  Reply reply;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  http::read(stream, buffer, parser);
  reply.message = parser.release();
  reply.status = reply.message.result_int();
  return reply;
}

// A page that takes large answers by fetch gets, for an answer of 4 MiB or
// more, a small frame naming its address; the address gives the command's
// text exactly, once, and only to the signed-in page. Small answers, errors
// and invokes without the flag stay on the socket.
TEST(LoopbackShellAnswers, LargeAnswerIsFetchedOnceFromItsAddress) {
  // Not all one byte: a shifted or cut copy would show.
  std::string big = "[";
  for (int i = 0; big.size() < (5u << 20); ++i) big += std::to_string(i) + ",";
  big += "0]";
  RunningShell shell([&](InvokeRequest& request) {
    if (request.command == "big") request.responder.answer(true, big);
    if (request.command == "small") request.responder.answer(true, "[1,2]");
    if (request.command == "fails") request.responder.answer(false, "\"" + std::string(5u << 20, 'e') + "\"");
    return true;
  });
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  const std::string cookie = shell.open(ws);
  auto next = [&ws] {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  ws.write(asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"small","fetch":true})")));
  EXPECT_EQ(next(), R"({"kind":"answer","id":1,"ok":true,"value":[1,2]})");
  ws.write(asio::buffer(std::string(R"({"kind":"invoke","id":2,"cmd":"fails","fetch":true})")));
  EXPECT_TRUE(next().starts_with(R"({"kind":"answer","id":2,"ok":false,"error":"eee)"));
  ws.write(asio::buffer(std::string(R"({"kind":"invoke","id":3,"cmd":"big"})")));
  EXPECT_TRUE(next() == R"({"kind":"answer","id":3,"ok":true,"value":)" + big + "}");

  ws.write(asio::buffer(std::string(R"({"kind":"invoke","id":4,"cmd":"big","fetch":true})")));
  const std::string frame = next();
  const std::regex form(R"re(\{"kind":"answer","id":4,"ok":true,"fetch":"(/answer/[0-9a-f]{64})","bytes":(\d+)\})re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(frame, match, form)) << frame.substr(0, 200);
  const std::string address = match[1].str();
  EXPECT_EQ(match[2].str(), std::to_string(big.size()));

  // Refused without the cookie, from another site, or as a load typed into
  // the address bar; none of these spends the answer.
  const std::pair<std::string, std::string> session{"Cookie", cookie};
  EXPECT_EQ(get_on(shell.port(), address, {}).status, 403u);
  EXPECT_EQ(get_on(shell.port(), address, {session, {"Sec-Fetch-Site", "cross-site"}}).status, 403u);
  EXPECT_EQ(get_on(shell.port(), address, {session, {"Sec-Fetch-Site", "none"}}).status, 403u);
  EXPECT_EQ(get_on(shell.port(), address, {session, {"Origin", "http://evil.example"}}).status, 403u);
  // A near guess of the key finds nothing.
  std::string guess = address;
  guess.back() = guess.back() == '0' ? '1' : '0';
  EXPECT_EQ(get_on(shell.port(), guess, {session}).status, 404u);

  const std::pair<std::string, std::string> window{"X-Dusklanterns-Window", kMainWindow};
  const Reply got =
      get_on(shell.port(), address, {session, window, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.message[http::field::content_type], "application/json");
  EXPECT_EQ(got.message[http::field::cache_control], "no-store");
  EXPECT_TRUE(got.message.body() == big) << "the command's text, byte for byte";
  EXPECT_EQ(get_on(shell.port(), address, {session, window}).status, 404u) << "served once";
}

// A parked answer is the asking window's: a fetch with the cookie but
// without that window's credential (none, another open window's, a near
// guess of it) is refused and leaves it in place; a window that opened its
// channel without a credential gets its large answers on the channel.
TEST(LoopbackShellAnswers, AParkedAnswerGoesOnlyToTheWindowThatAsked) {
  const std::string big = "\"" + std::string(5u << 20, 'b') + "\"";
  RunningShell shell([&](InvokeRequest& request) {
    request.responder.answer(true, big);
    return true;
  });
  asio::io_context io;
  websocket::stream<beast::tcp_stream> main(io);
  const std::string cookie = shell.open(main);
  const std::string replay_window(64, 'c');
  websocket::stream<beast::tcp_stream> replay(io);
  shell.open_other(replay, cookie, "replay", replay_window);
  const auto next = [](websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  main.write(asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"big","fetch":true})")));
  const std::string frame = next(main);
  const std::size_t at = frame.find(R"("fetch":"/answer/)");
  ASSERT_NE(at, std::string::npos) << frame.substr(0, 200);
  const std::string address = frame.substr(at + 9, 8 + 64);

  std::string near_guess = kMainWindow;
  near_guess.back() = 'b';
  const struct {
    const char* what;
    std::optional<std::string> credential;
  } refused[] = {{"no credential", std::nullopt},
                 {"the replay window's", replay_window},
                 {"an empty one", std::string()},
                 {"a near guess", near_guess},
                 {"the main one cut short", kMainWindow.substr(0, 63)}};
  for (const auto& k : refused) {
    SCOPED_TRACE(k.what);
    std::vector<std::pair<std::string, std::string>> headers{{"Cookie", cookie},
                                                             {"Sec-Fetch-Site", "same-origin"}};
    if (k.credential) headers.emplace_back("X-Dusklanterns-Window", *k.credential);
    EXPECT_EQ(get_on(shell.port(), address, headers).status, 403u);
  }
  const Reply got = get_on(shell.port(), address,
                           {{"Cookie", cookie},
                            {"Sec-Fetch-Site", "same-origin"},
                            {"X-Dusklanterns-Window", kMainWindow}});
  EXPECT_EQ(got.status, 200u);
  EXPECT_TRUE(got.message.body() == big);

  // Channels without a credential, or with one that is not 64 hex digits,
  // take the answer whole on the channel.
  for (const std::string& window : {std::string(), std::string(64, 'G'), std::string(63, 'a')}) {
    SCOPED_TRACE(window);
    websocket::stream<beast::tcp_stream> plain(io);
    shell.open_other(plain, cookie, "main", window);
    plain.write(asio::buffer(
        std::string(R"({"kind":"invoke","id":2,"cmd":"big","fetch":true,"forms":["meter-columns"]})")));
    EXPECT_TRUE(next(plain) == R"({"kind":"answer","id":2,"ok":true,"value":)" + big + "}");
  }
}

// A command answers a page that names a form in that form: the body, small
// or large, waits at an address and is served with the form's type; the
// frame names the form. The forms reach the command as the page sent them.
TEST(LoopbackShellAnswers, AnswerInAFormTheCallerNamedIsFetched) {
  const std::string body("DLMC\0\1\0\0 binary, not JSON", 25);
  std::vector<std::vector<std::string>> seen;
  RunningShell shell([&](InvokeRequest& request) {
    seen.push_back(request.forms);
    if (request.forms.empty()) {
      request.responder.answer(true, "[1]");
    } else {
      request.responder.answer_in_form(request.forms.front(), body);
    }
    return true;
  });
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  const std::string cookie = shell.open(ws);
  auto next = [&ws] {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  ws.write(asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"rows","fetch":true,"forms":"meter-columns"})")));
  EXPECT_EQ(next(), R"({"kind":"answer","id":1,"ok":true,"value":[1]})") << "forms not in a list";
  ws.write(asio::buffer(std::string(
      R"({"kind":"invoke","id":2,"cmd":"rows","fetch":true,"forms":["meter-columns",7,"other"]})")));
  const std::string frame = next();
  const std::regex form(
      R"re(\{"kind":"answer","id":2,"ok":true,"fetch":"(/answer/[0-9a-f]{64})","bytes":25,"form":"meter-columns"\})re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(frame, match, form)) << frame;
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{}, {"meter-columns", "other"}}));
  const Reply got = get_on(shell.port(), match[1].str(),
                           {{"Cookie", cookie},
                            {"Sec-Fetch-Site", "same-origin"},
                            {"X-Dusklanterns-Window", kMainWindow}});
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.message[http::field::content_type], "application/vnd.dusklanterns.meter-columns");
  EXPECT_EQ(got.message.body(), body);
}

// A responder without a way to send a form answers an error instead.
TEST(LoopbackShellAnswers, AFormNobodyReadsIsAnError) {
  std::optional<std::pair<bool, std::string>> got;
  Responder responder([&got](bool ok, std::string text) { got.emplace(ok, std::move(text)); });
  responder.answer_in_form("meter-columns", "DLMC");
  EXPECT_EQ(got, (std::optional<std::pair<bool, std::string>>{{false, R"("the caller reads no meter-columns answer")"}}));
  EXPECT_TRUE(responder.answered());
}

// A fetch of a parked answer on a raw socket that reads the answer's head and
// then nothing more (its receive buffer kept small), as a page that stopped
// reading does.
class StalledFetch {
 public:
  StalledFetch(std::uint16_t port, const std::string& address, const std::string& cookie) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 16 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval wait{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    const std::string request = "GET " + address + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nCookie: " + cookie +
                                "\r\nSec-Fetch-Site: same-origin\r\nX-Dusklanterns-Window: " +
                                kMainWindow + "\r\n\r\n";
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    while (head_.find("\r\n\r\n") == std::string::npos) {
      char byte = 0;
      if (::recv(fd_, &byte, 1, 0) != 1) break;
      head_.push_back(byte);
    }
  }
  ~StalledFetch() { close(); }
  StalledFetch(const StalledFetch&) = delete;
  StalledFetch& operator=(const StalledFetch&) = delete;

  const std::string& head() const { return head_; }
  // Reads on until the shell ends the connection; the body bytes that came.
  std::size_t drain() {
    std::size_t got = 0;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got += static_cast<std::size_t>(n);
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string head_;
};

// The window's invokes of a large answer taken by fetch, and what each got.
struct BigAnswers {
  websocket::stream<beast::tcp_stream>& ws;
  int next_id = 1;
  // The answer's address, or empty with the frame in `refusal` when it was
  // refused.
  std::string ask(std::string* refusal = nullptr) {
    const std::string id = std::to_string(next_id++);
    ws.write(asio::buffer(R"({"kind":"invoke","id":)" + id + R"(,"cmd":"big","fetch":true})"));
    beast::flat_buffer buffer;
    ws.read(buffer);
    const std::string frame = beast::buffers_to_string(buffer.data());
    const std::size_t at = frame.find(R"("fetch":"/answer/)");
    if (at == std::string::npos) {
      if (refusal) *refusal = frame.substr(0, 400);
      return {};
    }
    return frame.substr(at + 9, 8 + 64);
  }
  // Asks until an answer is parked again (the shell let go of an earlier
  // one); only a hang reaches the deadline.
  std::string ask_until_parked() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      std::string address = ask();
      if (!address.empty() || std::chrono::steady_clock::now() > deadline) return address;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// A shell whose every command answers kAnswer bytes, with parked answers
// held up to `limit` and cut off after `stall` without reading, and its main
// window's channel signed in.
constexpr std::size_t kAnswer = 24u << 20;
struct BigAnswerShell {
  BigAnswerShell(std::size_t limit, std::chrono::milliseconds stall)
      : shell(
            [this](InvokeRequest& request) {
              request.responder.answer(true, big);
              return true;
            },
            {},
            [limit, stall](LoopbackOptions& options) {
              options.max_parked_bytes = limit;
              options.answer_stall_time = stall;
            }),
        cookie(shell.open(ws)) {}
  const std::string big = "\"" + std::string(kAnswer - 2, 'r') + "\"";
  RunningShell shell;
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::string cookie;
  BigAnswers answers{ws};
};

// An answer being fetched counts against the limit of parked answers until
// its last byte is written, however slowly the page reads: the oldest
// unfetched answer makes room first, and when the answers being read hold
// it all, a new answer is refused in so many words instead of held.
TEST(LoopbackShellAnswers, AnAnswerBeingReadCountsUntilItsLastByteIsWritten) {
  BigAnswerShell t(kAnswer * 5 / 2, std::chrono::minutes(10));
  RunningShell& shell = t.shell;
  BigAnswers& answers = t.answers;
  const std::string& cookie = t.cookie;
  const std::string& big = t.big;

  const std::string a = answers.ask();
  ASSERT_FALSE(a.empty());
  StalledFetch reading_a(shell.port(), a, cookie);
  ASSERT_EQ(reading_a.head().rfind("HTTP/1.1 200 OK", 0), 0u) << reading_a.head();
  const std::string b = answers.ask();
  ASSERT_FALSE(b.empty()) << "room for one beside the one being read";
  const std::string c = answers.ask();
  ASSERT_FALSE(c.empty());
  const std::pair<std::string, std::string> session{"Cookie", cookie};
  const std::pair<std::string, std::string> window{"X-Dusklanterns-Window", kMainWindow};
  EXPECT_EQ(get_on(shell.port(), b, {session, window}).status, 404u)
      << "the unfetched answer went to make room";

  StalledFetch reading_c(shell.port(), c, cookie);
  ASSERT_EQ(reading_c.head().rfind("HTTP/1.1 200 OK", 0), 0u) << reading_c.head();
  std::string refusal;
  EXPECT_EQ(answers.ask(&refusal), "");
  EXPECT_EQ(refusal, R"({"kind":"answer","id":4,"ok":false,"error":"the answer of )" +
                         std::to_string(kAnswer) +
                         R"( bytes cannot be held now: the window is still reading earlier answers of )" +
                         std::to_string(2 * kAnswer) + R"( bytes"})");

  // Pages that go away free what they were reading.
  reading_a.close();
  reading_c.close();
  const std::string d = answers.ask_until_parked();
  ASSERT_FALSE(d.empty());
  const Reply got = get_on(shell.port(), d, {session, window});
  EXPECT_EQ(got.status, 200u);
  EXPECT_TRUE(got.message.body() == big);
}

// A page that stops reading an answer is cut off once it has read nothing
// for the stall time, and the answer's bytes are free again.
TEST(LoopbackShellAnswers, AFetchWhosePageStopsReadingIsCutOff) {
  BigAnswerShell t(kAnswer * 3 / 2, std::chrono::milliseconds(100));
  BigAnswers& answers = t.answers;
  const std::string a = answers.ask();
  ASSERT_FALSE(a.empty());
  StalledFetch reading(t.shell.port(), a, t.cookie);
  ASSERT_EQ(reading.head().rfind("HTTP/1.1 200 OK", 0), 0u) << reading.head();
  // Room comes back once the stalled write is given up.
  EXPECT_FALSE(answers.ask_until_parked().empty());
  // The page reading again finds the answer cut short.
  EXPECT_LT(reading.drain(), kAnswer);
}

// What a window leaves unfetched is dropped when its channel ends.
TEST(LoopbackShellAnswers, UnfetchedAnswerGoesWithItsWindow) {
  const std::string big = "\"" + std::string(4u << 20, 'x') + "\"";
  RunningShell shell([&](InvokeRequest& request) {
    request.responder.answer(true, big);
    return true;
  });
  asio::io_context io;
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io);
  const std::string cookie = shell.open(*ws);
  ws->write(asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"big","fetch":true})")));
  beast::flat_buffer buffer;
  ws->read(buffer);
  const std::string frame = beast::buffers_to_string(buffer.data());
  const std::size_t at = frame.find("/answer/");
  ASSERT_NE(at, std::string::npos) << frame.substr(0, 200);
  const std::string address = frame.substr(at, 8 + 64);
  ws->close(websocket::close_code::normal);
  ws.reset();
  // A round trip on a new channel: the shell's one network thread has seen
  // the old channel end by then.
  websocket::stream<beast::tcp_stream> other(io);
  const std::string host = "127.0.0.1:" + std::to_string(shell.port());
  beast::get_lowest_layer(other).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
  other.set_option(websocket::stream_base::decorator([host, cookie](websocket::request_type& req) {
    req.set(http::field::origin, "http://" + host);
    req.set(http::field::cookie, cookie);
  }));
  other.handshake(host, "/ipc?label=main");
  other.write(asio::buffer(std::string(R"({"kind":"invoke","id":2,"cmd":"plugin:app|name"})")));
  buffer.clear();
  other.read(buffer);
  EXPECT_EQ(get_on(shell.port(), address, {{"Cookie", cookie}}).status, 404u);
}

}  // namespace
}  // namespace dl::platform
