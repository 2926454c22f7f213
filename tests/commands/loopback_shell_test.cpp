// The loopback shell over real HTTP and WebSocket connections.
#include "platform/shell/loopback_shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/library_cell.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "library/db.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"

namespace dl::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Reply {
  unsigned status = 0;
  http::response<http::string_body> message;
};

// Loads the main window's address once, as the page does, and gives the
// session cookie ("dl_token_PORT=VALUE") its answer set; empty when refused.
std::string exchange_launch_token(std::uint16_t port, const std::string& token) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, "/?token=" + token, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  const std::string cookie(res[http::field::set_cookie]);
  return cookie.substr(0, cookie.find(';'));
}

// The credential the test's main window opens its channel with.
const std::string kMainWindow(64, 'a');

// The main window's command channel on the shell at `port`, signed in as the
// page is, with the window credential `window` (none when empty); the
// session cookie it got.
std::string open_main_channel(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port,
                              const std::string& token, const std::string& window = kMainWindow) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string session = exchange_launch_token(port, token);
  ws.set_option(websocket::stream_base::decorator([host, session](websocket::request_type& req) {
    req.set(http::field::origin, "http://" + host);
    req.set(http::field::cookie, session);
  }));
  ws.handshake(host, window.empty() ? "/ipc?label=main" : "/ipc?label=main&window=" + window);
  return session;
}

// The start page an "--app=file://…" argument names: it must be the user's
// own (mode 0600 in a 0700 folder, `profile`) and send the window on to a
// one-time address; empty fields when it is not.
struct StartPage {
  fs::path path;
  std::string address;
  std::string token;
};
StartPage read_start_page(const std::string& app_argument, const fs::path& profile) {
  StartPage start;
  const std::string prefix = "--app=file://";
  EXPECT_EQ(app_argument.rfind(prefix, 0), 0u) << app_argument;
  if (app_argument.rfind(prefix, 0) != 0) return start;
  const fs::path path = app_argument.substr(prefix.size());
  EXPECT_EQ(path.parent_path(), profile);
  struct stat folder {};
  struct stat page {};
  EXPECT_EQ(::stat(profile.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(::lstat(path.c_str(), &page), 0) << path;
  EXPECT_TRUE(S_ISREG(page.st_mode));
  EXPECT_EQ(page.st_mode & 07777, 0600u);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::regex redirect(R"re(location\.replace\("(http://127\.0\.0\.1:\d+/[^"]*token=([0-9a-f]{64}))"\))re");
  std::smatch match;
  EXPECT_TRUE(std::regex_search(text, match, redirect)) << text;
  EXPECT_NE(text.find("http-equiv=\"refresh\""), std::string::npos) << text;
  if (match.empty()) return start;
  start.path = path;
  start.address = match[1].str();
  start.token = match[2].str();
  return start;
}

class LoopbackShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("dl-loopback-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    write_file(root_ / "ui" / "index.html", "<!doctype html><title>ui</title>");
    write_file(root_ / "ui" / "app.js", "console.log(1)");
    write_file(root_ / "scope" / "video.mp4", "0123456789");
    write_file(root_ / "outside" / "secret.txt", "secret");
    fs::create_symlink(root_ / "outside" / "secret.txt", root_ / "scope" / "link.txt");

    auto started = runtime::Runtime::start({.worker_threads = 2});
    ASSERT_TRUE(started);
    runtime_ = std::move(*started);
    dispatcher_ = std::make_unique<commands::Dispatcher>(runtime_->executor());
    auto state = std::make_shared<state::AppState>();
    state->app_data_dir = root_ / "data";
    auto library = commands::open_library_cell(root_ / "data" / "library.db");
    ASSERT_TRUE(library);
    state->db = std::move(*library);
    dispatcher_->manage(state);

    shell_ = std::make_unique<LoopbackShell>(LoopbackOptions{.ui_dir = root_ / "ui",
                                                             .open_window = false,
                                                             .announce = nullptr,
                                                             .browser_profile = root_ / "profile",
                                                             .take_signals = false});
    shell_->allow_asset_path(root_ / "scope");
    thread_ = std::thread([this] {
      AppSetup setup;
      setup.invoke = [this](InvokeRequest& r) { return dispatcher_->invoke_handler(r); };
      exit_code_ = shell_->run(std::move(setup));
    });
    url_ = shell_->wait_url();
    ASSERT_FALSE(url_.empty());
    host_ = "127.0.0.1:" + std::to_string(shell_->port());
    origin_ = "http://" + host_;
  }

  void TearDown() override {
    if (shell_) shell_->exit(0);
    if (thread_.joinable()) thread_.join();
    if (runtime_) runtime_->shutdown();
    shell_.reset();
    fs::remove_all(root_);
  }

  // The session cookie, traded for the launch token on first use.
  const std::string& session() {
    if (session_.empty()) session_ = exchange_launch_token(shell_->port(), shell_->token());
    return session_;
  }

  // One GET with the given headers; the session cookie goes along unless
  // `with_session` is false or a Cookie header is given.
  Reply get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
            bool with_session = true, std::optional<std::string> host = std::nullopt) {
    const bool has_cookie = std::any_of(headers.begin(), headers.end(),
                                        [](const auto& h) { return h.first == "Cookie"; });
    if (with_session && !has_cookie) headers.emplace_back("Cookie", session());
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell_->port()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host.value_or(host_));
    for (const auto& [name, value] : headers) req.set(name, value);
    http::write(stream, req);
    beast::flat_buffer buffer;
    Reply reply;
    http::read(stream, buffer, reply.message);
    reply.status = reply.message.result_int();
    return reply;
  }

  // A WebSocket to /ipc, with the session cookie unless `with_session` is
  // false; throws when the handshake is refused.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> connect_ws(
      asio::io_context& io, std::string target, std::optional<std::string> origin,
      bool with_session = true) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io);
    const std::string cookie = with_session ? session() : std::string();
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell_->port()));
    ws->set_option(
        websocket::stream_base::decorator([origin, cookie](websocket::request_type& req) {
          if (origin) req.set(http::field::origin, *origin);
          if (!cookie.empty()) req.set(http::field::cookie, cookie);
        }));
    ws->handshake(host_, target);
    return ws;
  }

  static json::Value read_message(websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    auto value = json::parse(beast::buffers_to_string(buffer.data()));
    EXPECT_TRUE(value);
    return value ? *value : json::Value();
  }

  std::string cookie() const { return "dl_token_" + std::to_string(shell_->port()); }

  fs::path root_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::unique_ptr<LoopbackShell> shell_;
  std::thread thread_;
  int exit_code_ = -1;
  std::string url_;
  std::string host_;
  std::string origin_;
  std::string session_;
};

// The service's host reaches the pages' images and media as well as their
// requests; without a service nothing outside the machine does.
TEST(ContentSecurityPolicy, AdmitsTheServiceHostAndItsSubdomains) {
  auto directive = [](const std::string& policy, const std::string& name) {
    const std::size_t at = policy.find(name + " ");
    if (at == std::string::npos) return std::string("missing");
    return policy.substr(at, policy.find(';', at) - at);
  };
  struct Case {
    const char* origin;
    const char* img;
    const char* connect;
  };
  const Case cases[] = {
      {"", "img-src 'self' data: blob: http://127.0.0.1:9788",
       "connect-src 'self' ws://127.0.0.1:5000 http://127.0.0.1:9788"},
      {"https://dusk.example:8443",
       "img-src 'self' data: blob: https://dusk.example:8443 https://*.dusk.example:8443 "
       "http://127.0.0.1:9788",
       "connect-src 'self' ws://127.0.0.1:5000 https://dusk.example:8443 "
       "https://*.dusk.example:8443 wss://dusk.example:8443 wss://*.dusk.example:8443 "
       "http://127.0.0.1:9788"},
      {"https://127.0.0.1:4443", "img-src 'self' data: blob: https://127.0.0.1:4443 http://127.0.0.1:9788",
       "connect-src 'self' ws://127.0.0.1:5000 https://127.0.0.1:4443 wss://127.0.0.1:4443 "
       "http://127.0.0.1:9788"},
      {"http://plain.example", "img-src 'self' data: blob: http://127.0.0.1:9788",
       "connect-src 'self' ws://127.0.0.1:5000 http://127.0.0.1:9788"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    const std::string policy = content_security_policy("127.0.0.1:5000", c.origin);
    EXPECT_EQ(directive(policy, "img-src"), c.img);
    EXPECT_EQ(directive(policy, "connect-src"), c.connect);
    EXPECT_EQ(directive(policy, "script-src"), "script-src 'self'");
  }
}

// The media hosts show videos, images and embedded players and may be
// reached; the render host shows images and nothing else.
TEST(ContentSecurityPolicy, NamesTheMediaHostsTheRenderHostAndTheEmbedFrame) {
  auto directive = [](const std::string& policy, const std::string& name) {
    const std::size_t at = policy.find(name + " ");
    if (at == std::string::npos) return std::string("missing");
    return policy.substr(at, policy.find(';', at) - at);
  };
  const std::string policy = content_security_policy(
      "127.0.0.1:5000", "https://dusk.example",
      {"https://*.media.example", "https://*.cdn.example"}, "https://render.example");
  const std::string service = "https://dusk.example https://*.dusk.example";
  const std::string media = "https://*.media.example https://*.cdn.example";
  EXPECT_EQ(directive(policy, "media-src"), "media-src 'self' blob: " + service + " " + media);
  EXPECT_EQ(directive(policy, "frame-src"), "frame-src " + service + " " + media);
  EXPECT_EQ(directive(policy, "img-src"), "img-src 'self' data: blob: " + service + " " + media +
                                              " https://render.example http://127.0.0.1:9788");
  EXPECT_EQ(directive(policy, "connect-src"),
            "connect-src 'self' ws://127.0.0.1:5000 " + service +
                " wss://dusk.example wss://*.dusk.example " + media + " http://127.0.0.1:9788");
  EXPECT_EQ(directive(content_security_policy("127.0.0.1:5000", ""), "frame-src"),
            "frame-src 'none'");
}

TEST_F(LoopbackShellTest, ServesItsPagesOnlyWithTheToken) {
  EXPECT_EQ(url_, origin_ + "/?token=" + shell_->token());
  EXPECT_EQ(shell_->token().size(), 64u);

  const Reply page = get("/?token=" + shell_->token(), {}, false);
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.message.body(), "<!doctype html><title>ui</title>");
  EXPECT_NE(page.message["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
  const std::string set_cookie(page.message[http::field::set_cookie]);
  ASSERT_TRUE(set_cookie.starts_with(cookie() + "=")) << set_cookie;
  EXPECT_TRUE(set_cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << set_cookie;
  // The cookie carries a secret of its own, never the token of the address.
  const std::string secret = set_cookie.substr(cookie().size() + 1, 64);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(secret, shell_->token());

  // The cookie the page got opens the later requests.
  const Reply script = get("/app.js", {{"Cookie", cookie() + "=" + secret}}, false);
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.message.body(), "console.log(1)");
  EXPECT_EQ(script.message[http::field::set_cookie], "");
  // A path that matches no file is a route of the interface: the main page.
  const Reply route = get("/missing.js", {{"Cookie", cookie() + "=" + secret}}, false);
  EXPECT_EQ(route.status, 200u);
  EXPECT_EQ(route.message.body(), "<!doctype html><title>ui</title>");
}

// A page is found by its name, its ".html" file or its folder's index; any
// other path gives the main page, and only without one is it not found.
TEST_F(LoopbackShellTest, PagesAreFoundByNameHtmlOrIndex) {
  write_file(root_ / "ui" / "replay.html", "<!doctype html><title>replay</title>");
  write_file(root_ / "ui" / "help" / "index.html", "<!doctype html><title>help</title>");
  struct Case {
    const char* target;
    const char* body;
  };
  for (const Case& c : {Case{"/", "<!doctype html><title>ui</title>"},
                        Case{"/replay", "<!doctype html><title>replay</title>"},
                        Case{"/replay/", "<!doctype html><title>replay</title>"},
                        Case{"/replay.html", "<!doctype html><title>replay</title>"},
                        Case{"/help", "<!doctype html><title>help</title>"},
                        Case{"/library/run/7", "<!doctype html><title>ui</title>"}}) {
    SCOPED_TRACE(c.target);
    const Reply reply = get(c.target);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.message.body(), c.body);
    EXPECT_TRUE(reply.message[http::field::content_type].starts_with("text/html"));
    EXPECT_NE(reply.message["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
  }
  fs::remove(root_ / "ui" / "index.html");
  const Reply missing = get("/nothing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.message.body(), "asset not found: nothing");
}

// Once the page has loaded, the token of its address opens nothing, in the
// query or as the cookie.
TEST_F(LoopbackShellTest, LaunchTokenIsGoodForOnePageLoad) {
  asio::io_context io;
  // A WebSocket does not trade the token, and the token is still unused after it.
  EXPECT_THROW(connect_ws(io, "/ipc?label=main&token=" + shell_->token(), origin_, false),
               beast::system_error);
  ASSERT_FALSE(session().empty());
  EXPECT_EQ(get("/?token=" + shell_->token(), {}, false).status, 403u);
  EXPECT_EQ(get("/app.js?token=" + shell_->token(), {}, false).status, 403u);
  EXPECT_EQ(get("/", {{"Cookie", cookie() + "=" + shell_->token()}}, false).status, 403u);
  EXPECT_THROW(connect_ws(io, "/ipc?label=main&token=" + shell_->token(), origin_, false),
               beast::system_error);
  // The page's own cookie goes on working, also for a reload of the address.
  EXPECT_EQ(get("/").status, 200u);
  const Reply reload = get("/?token=" + shell_->token());
  EXPECT_EQ(reload.status, 200u);
  EXPECT_EQ(reload.message[http::field::set_cookie], "");
  EXPECT_NO_THROW(connect_ws(io, "/ipc?label=main", origin_));
}

TEST_F(LoopbackShellTest, AFurtherWindowGetsATokenOfItsOwnForOnePageLoad) {
  write_file(root_ / "ui" / "replay.html", "<!doctype html><title>replay</title>");
  // A stand-in for Chromium that records its arguments, one per line, with
  // shell builtins only (PATH holds nothing else), then marks them written.
  write_file(root_ / "bin" / "chromium",
             "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + (root_ / "args").string() + "\"\n" +
                 ": > \"" + (root_ / "args.done").string() + "\"\n");
  fs::permissions(root_ / "bin" / "chromium", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  ::setenv("PATH", (root_ / "none").c_str(), 1);
  WindowRequest request;
  request.label = "replay";
  request.page = "replay.html?id=rec-1&enc=2902";
  request.width = 1100;
  request.height = 760.4;
  request.x = 40;
  request.y = 50;
  request.browser_args = {"--lang=de"};
  auto missing = shell_->open_window(request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no chromium on PATH");

  // A page a killed run left an hour ago goes with the next window; a page
  // just written, and other files, stay.
  fs::create_directories(root_ / "profile");
  const fs::path left = root_ / "profile" / "start-0123456789abcdef0123456789abcdef.html";
  const fs::path fresh = root_ / "profile" / "start-fresh.html";
  const fs::path other = root_ / "profile" / "Local State";
  for (const fs::path& file : {left, fresh, other}) std::ofstream(file) << "x";
  fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ::setenv("PATH", (root_ / "bin").c_str(), 1);
  auto opened = shell_->open_window(request);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(root_ / "args.done") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(root_ / "args");
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  ASSERT_FALSE(args.empty());
  // The command line, which every local user can read, names only the start page.
  const StartPage start = read_start_page(args[0], root_ / "profile");
  ASSERT_FALSE(start.token.empty()) << args[0];
  EXPECT_EQ(start.address, origin_ + "/replay.html?id=rec-1&enc=2902&token=" + start.token);
  EXPECT_NE(start.token, shell_->token());
  for (const std::string& arg : args) EXPECT_EQ(arg.find(start.token), std::string::npos) << arg;
  for (const char* want : {"--window-size=1100,760", "--window-position=40,50", "--lang=de"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), want), args.end()) << want;
  }

  const std::string target = "/replay.html?id=rec-1&enc=2902&token=" + start.token;
  const Reply page = get(target, {}, false);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(std::string(page.message[http::field::set_cookie]).rfind(cookie() + "=", 0), 0u);
  EXPECT_FALSE(fs::exists(start.path)) << "the start page outlives its token";
  EXPECT_EQ(get(target, {}, false).status, 403u);
  EXPECT_FALSE(shell_->has_window("replay"));
}

// Started without windows (--no-window), a further window is not opened but
// its one-time address is printed beside the main window's.
TEST(LoopbackShellWindows, WithoutWindowsAFurtherWindowsAddressIsPrinted) {
  char pattern[] = "/tmp/dl-announce-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  write_file(root / "ui" / "index.html", "<!doctype html><title>ui</title>");
  write_file(root / "ui" / "replay.html", "<!doctype html><title>replay</title>");
  std::FILE* announce = std::tmpfile();
  ASSERT_NE(announce, nullptr);
  LoopbackShell shell(LoopbackOptions{.ui_dir = root / "ui",
                                      .open_window = false,
                                      .announce = announce,
                                      .browser_profile = root / "profile",
                                      .take_signals = false});
  std::thread runner([&] { shell.run(AppSetup{}); });
  shell.wait_url();
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (root / "none").c_str(), 1);
  WindowRequest request;
  request.label = "replay";
  request.page = "replay.html?id=rec-1";
  request.width = 1100;
  request.height = 760;
  auto opened = shell.open_window(request);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();

  std::rewind(announce);
  std::string printed;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, announce) != nullptr) printed += chunk;
  const std::string origin = "http://127.0.0.1:" + std::to_string(shell.port());
  const std::regex line("main window: " + origin + R"(/\?token=[0-9a-f]{64}\n)" +
                        "replay window: " + origin +
                        R"(/replay\.html\?id=rec-1&token=([0-9a-f]{64})\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(printed, match, line)) << printed;
  EXPECT_FALSE(fs::exists(root / "profile")) << "no start page without a window";

  // The printed address opens the replay page once.
  const auto load = [&] {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
    http::request<http::empty_body> req{http::verb::get,
                                        "/replay.html?id=rec-1&token=" + match[1].str(), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(shell.port()));
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  };
  const auto page = load();
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_NE(page.body().find("<title>replay</title>"), std::string::npos);
  EXPECT_EQ(load().result_int(), 403u);

  shell.exit(0);
  runner.join();
  std::fclose(announce);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A browser keeps a few connections per origin, and the video player stops
// reading a range answer once it has buffered enough: an answer larger than
// what the browser's network side takes in without the player would hold its
// connection, and the player's icons would queue behind it. Every range
// answer ends within that much, so the connection asks the next request at
// once; and a range answer nobody reads holds up no other connection.
TEST_F(LoopbackShellTest, SmallFilesNeverWaitBehindVideoRanges) {
  std::string big(6 << 20, '\0');
  for (std::size_t at = 0; at < big.size(); ++at) big[at] = static_cast<char>('a' + at * 7 % 26);
  std::ofstream(root_ / "scope" / "big.mp4", std::ios::binary) << big;
  const std::string video = "/asset" + (root_ / "scope").string() + "/big.mp4";
  const auto request = [&](const std::string& target, std::optional<std::string> range) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host_);
    req.set(http::field::cookie, session());
    if (range) req.set(http::field::range, *range);
    return req;
  };
  // What the browser's network side holds for a response the page does not read.
  constexpr std::size_t kBrowserBuffer = 512 * 1024;

  asio::io_context io;
  // A connection whose range answer nobody reads: the player has enough.
  beast::tcp_stream stalled(io);
  stalled.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell_->port()));
  http::write(stalled, request(video, std::string("bytes=0-")));

  // The player's connection: its range answer is taken in whole by the
  // network side without the player reading it, then the icon goes the same way.
  beast::tcp_stream shared(io);
  shared.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell_->port()));
  beast::flat_buffer buffer;
  for (std::size_t round = 0; round < 3; ++round) {
    const std::size_t first = round * kBrowserBuffer;
    http::write(shared, request(video, "bytes=" + std::to_string(first) + "-"));
    http::response_parser<http::string_body> range;
    range.body_limit(kBrowserBuffer);
    beast::error_code ec;
    http::read(shared, buffer, range, ec);
    ASSERT_FALSE(ec) << "the range answer holds the connection past the browser's buffer: "
                     << ec.message();
    ASSERT_EQ(range.get().result_int(), 206u);
    const std::string& body = range.get().body();
    ASSERT_FALSE(body.empty());
    EXPECT_TRUE(body == big.substr(first, body.size()));
    EXPECT_EQ(range.get()[http::field::content_range],
              "bytes " + std::to_string(first) + "-" + std::to_string(first + body.size() - 1) +
                  "/" + std::to_string(big.size()));

    http::write(shared, request("/app.js", std::nullopt));
    http::response<http::string_body> icon;
    http::read(shared, buffer, icon);
    EXPECT_EQ(icon.result_int(), 200u);
    EXPECT_EQ(icon.body(), "console.log(1)");
  }

  // The unread answer is still there, whole, for whoever reads it now.
  http::response_parser<http::string_body> late;
  late.body_limit(kBrowserBuffer);
  beast::flat_buffer late_buffer;
  http::read(stalled, late_buffer, late);
  EXPECT_EQ(late.get().result_int(), 206u);
  EXPECT_TRUE(late.get().body() == big.substr(0, late.get().body().size()));
}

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

TEST_F(LoopbackShellTest, AssetRouteServesOnlyTheScope) {
  const std::string scope = (root_ / "scope").string();
  const Reply video = get("/asset" + scope + "/video.mp4");
  ASSERT_EQ(video.status, 200u);
  EXPECT_EQ(video.message.body(), "0123456789");
  EXPECT_EQ(video.message[http::field::content_type], "video/mp4");

  const Reply part = get("/asset" + scope + "/video.mp4", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.message.body(), "234");
  EXPECT_EQ(part.message[http::field::content_range], "bytes 2-4/10");
  EXPECT_EQ(get("/asset" + scope + "/video.mp4", {{"Range", "bytes=20-"}}).status, 416u);
  // Open and suffix ranges of a file past the 256 KiB an answer carries: the
  // answer holds the bytes its Content-Range names, with the shared headers.
  {
    std::string big(9 << 20, '\0');
    for (std::size_t at = 0; at < big.size(); ++at) big[at] = static_cast<char>('a' + at * 7 % 26);
    std::ofstream(root_ / "scope" / "big.mp4", std::ios::binary) << big;
    struct RangeCase {
      const char* range;
      std::size_t first;
      std::size_t last;
    };
    for (const RangeCase& c : {RangeCase{"bytes=3-", 3, 3 + (256u << 10) - 1},
                               RangeCase{"bytes=-5", big.size() - 5, big.size() - 1},
                               RangeCase{"bytes=100-199", 100, 199}}) {
      SCOPED_TRACE(c.range);
      const Reply big_part = get("/asset" + scope + "/big.mp4", {{"Range", c.range}});
      EXPECT_EQ(big_part.status, 206u);
      EXPECT_EQ(big_part.message[http::field::content_range],
                "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" +
                    std::to_string(big.size()));
      EXPECT_TRUE(big_part.message.body() == big.substr(c.first, c.last - c.first + 1));
      EXPECT_EQ(big_part.message[http::field::cache_control], "no-store");
      EXPECT_EQ(big_part.message["X-Content-Type-Options"], "nosniff");
    }
  }

  // Encoded the way the interface encodes a path.
  std::string encoded;
  for (char c : scope + "/video.mp4") encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  EXPECT_EQ(get("/asset/" + encoded).status, 200u);

  struct Case {
    const char* what;
    std::string target;
  };
  const Case refused[] = {
      {"../ out of the scope", "/asset" + scope + "/../outside/secret.txt"},
      {"encoded ../", "/asset" + scope + "/%2e%2e/outside/secret.txt"},
      {"encoded slashes and dots", "/asset" + scope + "%2F%2E%2E%2Foutside%2Fsecret.txt"},
      {"symlink out of the scope", "/asset" + scope + "/link.txt"},
      {"a file outside any scope", "/asset" + (root_ / "outside" / "secret.txt").string()},
      {"a relative path", "/asset/scope/video.mp4"},
      {"an encoded NUL", "/asset" + scope + "/video.mp4%00.txt"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const Reply reply = get(c.target);
    EXPECT_TRUE(reply.status == 403u || reply.status == 404u) << reply.status;
    EXPECT_EQ(reply.message.body().find("secret"), std::string::npos);
  }
  EXPECT_EQ(get("/asset" + scope + "/link.txt").status, 403u);
  EXPECT_EQ(get("/asset" + scope + "/../outside/secret.txt").status, 403u);
  // The interface's own files are no escape either.
  EXPECT_EQ(get("/../outside/secret.txt").status, 403u);
  EXPECT_EQ(get("/%2e%2e/outside/secret.txt").status, 403u);
}

TEST_F(LoopbackShellTest, WebSocketCarriesCommandsAndEvents) {
  asio::io_context io;
  auto ws = connect_ws(io, "/ipc?label=main", origin_);

  ws->write(
      asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"get_recording","args":{}})")));
  json::Value answer = read_message(*ws);
  EXPECT_EQ(
      json::to_text(answer),
      R"({"error":"invalid args `id` for command `get_recording`: command get_recording missing required key id","id":1,"kind":"answer","ok":false})");

  ws->write(asio::buffer(std::string(R"({"kind":"invoke","id":"b","cmd":"Get_recording"})")));
  answer = read_message(*ws);
  EXPECT_EQ(json::to_text(answer),
            R"({"error":"Command Get_recording not found","id":"b","kind":"answer","ok":false})");

  ws->write(
      asio::buffer(std::string(R"({"kind":"invoke","id":2,"cmd":"ui_log","args":{"line":"hi"}})")));
  answer = read_message(*ws);
  EXPECT_EQ(json::to_text(answer), R"({"id":2,"kind":"answer","ok":true,"value":null})");

  // Raw bytes: a length-prefixed envelope, then the payload.
  const std::string envelope = R"({"kind":"invoke","id":5,"cmd":"ui_log"})";
  std::string frame = {0, 0, 0, static_cast<char>(envelope.size())};
  frame += envelope + "\x01\x02raw";
  ws->binary(true);
  ws->write(asio::buffer(frame));
  ws->text(true);
  EXPECT_EQ(
      json::to_text(read_message(*ws)),
      R"({"error":"invalid args `line` for command `ui_log`: command ui_log expected a value for key line but the IPC call used a bytes payload","id":5,"kind":"answer","ok":false})");

  ASSERT_TRUE(shell_->handle()->emit("disk-full", "0"));
  EXPECT_EQ(json::to_text(read_message(*ws)),
            R"({"event":"disk-full","kind":"event","payload":0})");
  EXPECT_FALSE(shell_->handle()->emit("bad", "{not json"));
}

TEST_F(LoopbackShellTest, PluginOperationsFollowTheWindowGrants) {
  asio::io_context io;
  struct Case {
    const char* label;
    const char* cmd;
    bool ok;
    const char* value_or_error;
  };
  const Case cases[] = {
      {"main", "plugin:window|close", false, "Command plugin:window|close not allowed by ACL"},
      {"replay", "plugin:window|close", false, "Command plugin:window|close not allowed by ACL"},
      {"main", "plugin:updater|check", false, "Command plugin:updater|check not allowed by ACL"},
      {"main", "plugin:deep-link|get_current", false,
       "Command plugin:deep-link|get_current not allowed by ACL"},
      {"other", "plugin:app|name", false, "Command plugin:app|name not allowed by ACL"},
      {"replay", "plugin:app|name", true, "DuskLanterns"},
      {"main", "plugin:app|version", true, "0.1.25"},
      {"main", "plugin:window|exists", false, "Command plugin:window|exists not allowed by ACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.cmd);
    auto ws = connect_ws(io, std::string("/ipc?label=") + c.label, origin_);
    ws->write(asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":")") + c.cmd + "\"}"));
    const json::Value answer = read_message(*ws);
    ASSERT_TRUE(answer.find("ok"));
    EXPECT_EQ(answer.find("ok")->as_bool(), c.ok);
    const json::Value* carried = answer.find(c.ok ? "value" : "error");
    ASSERT_TRUE(carried && carried->is_string());
    EXPECT_EQ(carried->as_string(), c.value_or_error);
  }
  auto main_ws = connect_ws(io, "/ipc?label=main", origin_);
  main_ws->write(asio::buffer(
      std::string(R"({"kind":"invoke","id":3,"cmd":"plugin:window|get_all_windows"})")));
  // Sockets of the cases above may still be closing: look for "main" only.
  const json::Value windows = read_message(*main_ws);
  ASSERT_TRUE(windows.find("value") && windows.find("value")->is_array());
  const json::Array& labels = windows.find("value")->as_array();
  EXPECT_NE(std::find(labels.begin(), labels.end(), json::Value("main")), labels.end());
  main_ws->write(asio::buffer(std::string(
      R"({"kind":"invoke","id":4,"cmd":"plugin:window|set_focus","args":{"label":"main"}})")));
  EXPECT_EQ(json::to_text(read_message(*main_ws)),
            R"({"id":4,"kind":"answer","ok":true,"value":null})");
  // Application commands are not filtered by label.
  auto other = connect_ws(io, "/ipc?label=other", origin_);
  other->write(
      asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"analysis_convert_cancel"})")));
  EXPECT_EQ(json::to_text(read_message(*other)),
            R"({"id":1,"kind":"answer","ok":true,"value":null})");
}

TEST_F(LoopbackShellTest, WebSocketHandshakeNeedsTokenAndOrigin) {
  asio::io_context io;
  EXPECT_THROW(connect_ws(io, "/ipc?label=main", origin_, false), beast::system_error);
  EXPECT_THROW(connect_ws(io, "/ipc?label=main", std::nullopt), beast::system_error);
  EXPECT_THROW(connect_ws(io, "/ipc?label=main", std::string("http://evil.example")),
               beast::system_error);
  EXPECT_NO_THROW(connect_ws(io, "/ipc?label=main", origin_));
}

}  // namespace
}  // namespace dl::platform

namespace dl::platform {
namespace {

// A Node client using the `ws` package, as another program would connect.
TEST_F(LoopbackShellTest, NodeWebSocketClientGetsAnswersAndEvents) {
  const fs::path folder = fs::path(DL_TEST_DATA_DIR) / "node";
  if (!fs::exists(folder / "node_modules" / "ws")) GTEST_SKIP() << "npm ci not run in " << folder;
  const std::string command = "node " + (folder / "client.mjs").string() + " '" + url_ + "'";
  std::FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::vector<std::string> lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, child)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
    if (line == "connected") {
      ASSERT_TRUE(shell_->handle()->emit("reparse-phases", R"({"total":3})"));
    }
  }
  EXPECT_EQ(::pclose(child), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "connected");
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), R"({"kind":"answer","id":1,"ok":true,"value":1})"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"kind":"event","event":"reparse-phases","payload":{"total":3}})"),
            lines.end());
}

}  // namespace
}  // namespace dl::platform

namespace dl::platform {
namespace {

TEST(LoopbackShellRoutes, IconsWindowEventsAndTheBrowser) {
  const fs::path root =
      fs::temp_directory_path() / ("dl-loopback-routes-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // A stand-in for Chromium that records its arguments.
  write_file(root / "bin" / "chromium",
             "#!/bin/sh\necho \"$@\" > \"" + (root / "args").string() + "\"\n");
  fs::permissions(root / "bin" / "chromium", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (root / "bin").c_str(), 1);

  std::vector<std::string> icon_uris;
  std::vector<std::pair<std::string, bool>> window_events;  // label, close request
  LoopbackShell shell(LoopbackOptions{.ui_dir = root / "no-ui",
                                      .open_window = true,
                                      .announce = nullptr,
                                      .browser_profile = root / "profile",
                                      .take_signals = false});
  std::thread runner([&] {
    AppSetup setup;
    setup.icon = [&](IconRequest request) {
      icon_uris.push_back(request.uri);
      request.respond(200, "image/jpeg", "JPEG");
    };
    setup.window_event = [&](WindowEvent& event) {
      window_events.emplace_back(event.window->label(),
                                 event.kind == WindowEvent::Kind::CloseRequested);
      if (event.kind == WindowEvent::Kind::Resized && *event.window->is_minimized()) {
        (void)shell.handle()->emit("window-hidden", "null");
      }
      if (event.kind == WindowEvent::Kind::CloseRequested && event.window->label() == "main") {
        event.close_prevented = true;
      }
    };
    shell.run(std::move(setup));
  });
  const std::string url = shell.wait_url();
  ::setenv("PATH", old_path.c_str(), 1);
  const std::string host = "127.0.0.1:" + std::to_string(shell.port());

  const std::string session = exchange_launch_token(shell.port(), shell.token());
  asio::io_context io;
  auto request = [&](const std::string& target) {
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::cookie, session);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  };
  const auto icon = request("/dlicon/56/spell_fire.jpg?v=2");
  EXPECT_EQ(icon.result_int(), 200u);
  EXPECT_EQ(icon.body(), "JPEG");
  EXPECT_EQ(icon[http::field::content_type], "image/jpeg");
  EXPECT_EQ(icon_uris, (std::vector<std::string>{"http://dlicon.localhost/56/spell_fire.jpg?v=2"}));

  // Without a built interface the page says so.
  const auto page = request("/");
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_NE(page.body().find("has not been built"), std::string::npos);

  auto open_ws = [&](const std::string& label) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io);
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
    ws->set_option(websocket::stream_base::decorator([host, session](websocket::request_type& req) {
      req.set(http::field::origin, "http://" + host);
      req.set(http::field::cookie, session);
    }));
    ws->handshake(host, "/ipc?label=" + label);
    return ws;
  };
  auto read_text = [](websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  auto main_ws = open_ws("main");
  auto replay_ws = open_ws("replay");
  replay_ws->write(
      asio::buffer(std::string(R"({"kind":"window","event":"resized","minimized":true})")));
  EXPECT_EQ(read_text(*main_ws), R"({"kind":"event","event":"window-hidden","payload":null})");
  EXPECT_EQ(read_text(*replay_ws), R"({"kind":"event","event":"window-hidden","payload":null})");
  replay_ws->write(asio::buffer(std::string(R"({"kind":"window","event":"close-requested"})")));
  EXPECT_EQ(read_text(*replay_ws), R"({"kind":"window","op":"close"})");
  // A cancelled close leaves the page alone: the next message is the answer.
  main_ws->write(asio::buffer(std::string(R"({"kind":"window","event":"close-requested"})")));
  main_ws->write(asio::buffer(std::string(R"({"kind":"invoke","id":9,"cmd":"plugin:app|name"})")));
  EXPECT_EQ(read_text(*main_ws), R"({"kind":"answer","id":9,"ok":true,"value":"DuskLanterns"})");

  // The stand-in runs on its own; give it time to write before the shell ends it.
  for (int i = 0; i < 500 && !fs::exists(root / "args"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  shell.exit(0);
  runner.join();
  const auto expected_events = std::vector<std::pair<std::string, bool>>{
      {"replay", false}, {"replay", true}, {"main", true}};
  EXPECT_EQ(window_events, expected_events);

  std::ifstream args_file(root / "args");
  std::string args((std::istreambuf_iterator<char>(args_file)), std::istreambuf_iterator<char>());
  // The window gets its address through a start page, never on the command line.
  EXPECT_NE(args.find("--app=file://" + (root / "profile").string() + "/start-"),
            std::string::npos)
      << args;
  EXPECT_EQ(args.find(shell.token()), std::string::npos) << args;
  EXPECT_NE(args.find("--user-data-dir=" + (root / "profile").string()), std::string::npos);
  fs::remove_all(root);
}

}  // namespace
}  // namespace dl::platform

namespace dl::platform {
namespace {

// A real browser: the page gets the token from its address, its cookie opens
// the WebSocket, and the page's policy lets it through. The page reports the
// answer it got with a second command. Chromium is started by the test on the
// address, or by the shell itself, through its start page.
TEST(LoopbackShellBrowser, HeadlessChromiumPageInvokesACommand) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  for (const bool shell_opens : {false, true}) {
    SCOPED_TRACE(shell_opens ? "opened by the shell" : "opened on the address");
    const fs::path root = fs::temp_directory_path() / ("dl-loopback-chromium-" +
                                                       std::to_string(::getpid()) +
                                                       (shell_opens ? "-shell" : "-direct"));
    fs::remove_all(root);
    write_file(root / "ui" / "index.html",
               "<!doctype html><html><head><meta charset=\"utf-8\">"
               "<script src=\"/app.js\" defer></script></head><body></body></html>");
    write_file(root / "ui" / "app.js",
               "const ws = new WebSocket(`ws://${location.host}/ipc?label=main`);\n"
               "ws.onopen = () => ws.send(JSON.stringify({kind: 'invoke', id: 1, cmd: "
               "'plugin:app|name'}));\n"
               "ws.onmessage = (m) => { if (JSON.parse(m.data).id === 1) ws.send(JSON.stringify("
               "{kind: 'invoke', id: 2, cmd: 'report', args: {seen: m.data}})); };\n");
    LoopbackShell shell(LoopbackOptions{.ui_dir = root / "ui",
                                        .open_window = false,
                                        .announce = nullptr,
                                        .browser_profile = root / "profile",
                                        .take_signals = false});
    std::promise<std::string> reported;
    std::once_flag once;
    std::thread runner([&] {
      AppSetup setup;
      setup.invoke = [&](InvokeRequest& request) {
        if (request.command != "report") return false;
        const json::Value* seen = std::get<json::Value>(request.payload).find("seen");
        std::call_once(once, [&] { reported.set_value(seen ? seen->as_string() : ""); });
        request.responder.answer(true, "null");
        return true;
      };
      shell.run(std::move(setup));
    });
    const std::string url = shell.wait_url();

    pid_t browser = -1;
    if (shell_opens) {
      // The shell finds /usr/bin/chromium on PATH and ends it when it ends.
      const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
      ::setenv("PATH", ("/usr/bin:" + old_path).c_str(), 1);
      WindowRequest request;
      request.label = "main";
      request.page = "index.html";
      request.width = 800;
      request.height = 600;
      request.browser_args = {"--headless", "--disable-gpu"};
      auto opened = shell.open_window(request);
      ::setenv("PATH", old_path.c_str(), 1);
      ASSERT_TRUE(opened) << opened.error();
    } else {
      browser = ::fork();
      ASSERT_GE(browser, 0);
      if (browser == 0) {
        // A group of its own, so that its helper processes end with it.
        ::setpgid(0, 0);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        const std::string profile = "--user-data-dir=" + (root / "profile").string();
        ::execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                "--no-first-run", profile.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::setpgid(browser, browser);  // also from this side, whichever runs first
    }
    auto future = reported.get_future();
    const bool answered = future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (browser > 0) {
      // Chromium's helpers write into the profile until they have ended: end
      // the whole group and wait until it is gone before the profile is removed.
      ::kill(-browser, SIGTERM);
      int status = 0;
      ::waitpid(browser, &status, 0);
      for (int i = 0; i < 300 && ::kill(-browser, 0) == 0; ++i) {
        if (i == 100) ::kill(-browser, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    shell.exit(0);
    runner.join();
    ASSERT_TRUE(answered) << "the page never reported";
    EXPECT_EQ(future.get(), R"({"kind":"answer","id":1,"ok":true,"value":"DuskLanterns"})");
    if (shell_opens) {
      // The start page went when its token was spent.
      for (const auto& entry : fs::directory_iterator(root / "profile")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("start-")) << entry.path();
      }
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
}

// A plain HTTP server on a loopback port of its own that answers every
// request with a few bytes of "video" and counts the requests.
class CountingMediaHost {
 public:
  CountingMediaHost() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CountingMediaHost() {
    io_.stop();
    thread_.join();
  }
  std::string origin() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int requests() const { return requests_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto peer = std::make_shared<tcp::socket>(std::move(socket));
      auto buffer = std::make_shared<std::string>();
      asio::async_read_until(*peer, asio::dynamic_buffer(*buffer), "\r\n\r\n",
                             [this, peer, buffer](boost::system::error_code read, std::size_t) {
                               if (read) return;
                               ++requests_;
                               static const std::string answer =
                                   "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
                                   "Access-Control-Allow-Origin: *\r\nContent-Length: 4\r\n"
                                   "Connection: close\r\n\r\nnope";
                               asio::async_write(*peer, asio::buffer(answer),
                                                 [peer](boost::system::error_code, std::size_t) {});
                             });
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

// Chromium under the shell's policy: a video from the origin that stands in
// for the media host is fetched; one from another origin is refused before
// any request leaves the page.
TEST(LoopbackShellBrowser, VideosComeOnlyFromTheMediaHosts) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  CountingMediaHost allowed;
  CountingMediaHost other;
  const fs::path root =
      fs::temp_directory_path() / ("dl-loopback-media-" + std::to_string(::getpid()));
  fs::remove_all(root);
  write_file(root / "ui" / "index.html",
             "<!doctype html><html><head><meta charset=\"utf-8\">"
             "<script src=\"/app.js\" defer></script></head><body></body></html>");
  write_file(root / "ui" / "app.js",
             "const refused = [];\n"
             "document.addEventListener('securitypolicyviolation', (e) => refused.push("
             "e.violatedDirective + ' ' + e.blockedURI));\n"
             "const ws = new WebSocket(`ws://${location.host}/ipc?label=main`);\n"
             "const ended = (v) => new Promise((done) => { v.onerror = done; "
             "v.onloadedmetadata = done; });\n"
             "ws.onopen = async () => {\n"
             "  const a = document.createElement('video'); a.src = '" + allowed.origin() +
                 "/a.mp4';\n"
             "  const b = document.createElement('video'); b.src = '" + other.origin() +
                 "/b.mp4';\n"
             "  document.body.append(a, b);\n"
             "  await Promise.all([ended(a), ended(b)]);\n"
             "  await new Promise((r) => setTimeout(r, 0));\n"
             "  ws.send(JSON.stringify({kind: 'invoke', id: 1, cmd: 'report', "
             "args: {seen: refused.join('\\n')}}));\n"
             "};\n");
  LoopbackShell shell(LoopbackOptions{.ui_dir = root / "ui",
                                      .open_window = false,
                                      .announce = nullptr,
                                      .browser_profile = root / "profile",
                                      .take_signals = false,
                                      .media_sources = {allowed.origin()}});
  std::promise<std::string> reported;
  std::once_flag once;
  std::thread runner([&] {
    AppSetup setup;
    setup.invoke = [&](InvokeRequest& request) {
      if (request.command != "report") return false;
      const json::Value* seen = std::get<json::Value>(request.payload).find("seen");
      std::call_once(once, [&] { reported.set_value(seen ? seen->as_string() : ""); });
      request.responder.answer(true, "null");
      return true;
    };
    shell.run(std::move(setup));
  });
  const std::string url = shell.wait_url();
  const pid_t browser = ::fork();
  ASSERT_GE(browser, 0);
  if (browser == 0) {
    ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    const std::string profile = "--user-data-dir=" + (root / "profile").string();
    ::execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
            "--no-first-run", "--autoplay-policy=no-user-gesture-required", profile.c_str(),
            url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(browser, browser);
  auto future = reported.get_future();
  const bool answered = future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::kill(-browser, SIGTERM);
  int status = 0;
  ::waitpid(browser, &status, 0);
  for (int i = 0; i < 300 && ::kill(-browser, 0) == 0; ++i) {
    if (i == 100) ::kill(-browser, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  shell.exit(0);
  runner.join();
  ASSERT_TRUE(answered) << "the page never reported";
  EXPECT_EQ(future.get(), "media-src " + other.origin() + "/b.mp4");
  EXPECT_GE(allowed.requests(), 1);
  EXPECT_EQ(other.requests(), 0);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace dl::platform

namespace dl::platform {
namespace {

// A shell without a window whose commands `invoke` answers, running on a
// thread of its own until the helper goes, however the test ends.
class RunningShell {
 public:
  explicit RunningShell(std::function<bool(InvokeRequest&)> invoke, fs::path port_file = {})
      : shell_(LoopbackOptions{.open_window = false,
                               .announce = nullptr,
                               .take_signals = false,
                               .port_file = std::move(port_file)}),
        runner_([this, invoke = std::move(invoke)] {
          AppSetup setup;
          setup.invoke = invoke;
          shell_.run(std::move(setup));
        }) {
    shell_.wait_url();
  }
  ~RunningShell() {
    shell_.exit(0);
    runner_.join();
  }
  RunningShell(const RunningShell&) = delete;
  RunningShell& operator=(const RunningShell&) = delete;

  // The main window's command channel, signed in; the session cookie.
  std::string open(websocket::stream<beast::tcp_stream>& ws) {
    return open_main_channel(ws, shell_.port(), shell_.token());
  }
  // A further channel of a window with the credential `window` (none when
  // empty), signed in with `cookie`.
  void open_other(websocket::stream<beast::tcp_stream>& ws, const std::string& cookie,
                  const std::string& label, const std::string& window) {
    const std::string host = "127.0.0.1:" + std::to_string(port());
    beast::get_lowest_layer(ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    ws.set_option(websocket::stream_base::decorator([host, cookie](websocket::request_type& req) {
      req.set(http::field::origin, "http://" + host);
      req.set(http::field::cookie, cookie);
    }));
    ws.handshake(host, "/ipc?label=" + label + (window.empty() ? "" : "&window=" + window));
  }
  std::uint16_t port() const { return shell_.port(); }

 private:
  LoopbackShell shell_;
  std::thread runner_;
};

// The port is remembered per data folder, so the pages' origin (and their
// local storage) survives a restart; a taken port gives way to a new one.
TEST(LoopbackShellPort, TheSamePortAcrossStartsWhileItIsFree) {
  char pattern[] = "/tmp/dl-port-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path file = root / "shell-port";
  const auto answer = [](InvokeRequest&) { return false; };
  const auto remembered = [&] {
    std::ifstream in(file);
    unsigned value = 0;
    in >> value;
    return value;
  };
  std::uint16_t first = 0;
  {
    // A page connected when the shell ends: the shell's side of the
    // connection waits out its close on the port.
    asio::io_context io;
    websocket::stream<beast::tcp_stream> page(io);
    {
      RunningShell shell(answer, file);
      first = shell.port();
      EXPECT_EQ(remembered(), first);
      shell.open(page);
    }
  }
  {
    RunningShell shell(answer, file);
    EXPECT_EQ(shell.port(), first);
  }
  // Another program holds the port now.
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), first));
  {
    RunningShell shell(answer, file);
    EXPECT_NE(shell.port(), first);
    EXPECT_EQ(remembered(), shell.port());
  }
  // A file with no port in it is replaced.
  std::ofstream(file) << "not a port";
  {
    RunningShell shell(answer, file);
    EXPECT_EQ(remembered(), shell.port());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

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

}  // namespace
}  // namespace dl::platform

namespace dl::platform {
namespace {

// A connection from a socket of another user is closed before it is read:
// the launch token it carries is not even spent.
TEST_F(LoopbackShellTest, RefusesConnectionsOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string request = "GET /?token=" + shell_->token() + " HTTP/1.1\r\nHost: " + host_ +
                              "\r\nConnection: close\r\n\r\n";
  const std::uint16_t port = shell_->port();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: "a" an answer came, "r" refused, "e" the try failed.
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
  char outcome = 0;
  EXPECT_EQ(::read(report[0], &outcome, 1), 1);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(outcome, 'r');
  // The user's own client still gets in, with the token unspent.
  const Reply page = get("/?token=" + shell_->token(), {}, false);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(std::string(page.message[http::field::set_cookie]).rfind(cookie() + "=", 0), 0u);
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

// A one-time token is spent only by the GET of an interface page that hands
// out the cookie; whatever else shows it leaves it live. (A path that matches
// no file is a route of the interface and gets the main page, so it is such a
// load.)
TEST_F(LoopbackShellTest, OnlyThePageLoadSpendsAOneTimeToken) {
  const std::string token = shell_->token();
  const std::string scope = (root_ / "scope").string();
  auto raw = [&](http::verb verb, const std::string& target, std::string host) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell_->port()));
    http::request<http::empty_body> req{verb, target, 11};
    req.set(http::field::host, host);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(verb == http::verb::head);
    http::read(stream, buffer, parser);
    return parser.get();
  };
  struct Case {
    const char* what;
    http::verb verb;
    std::string target;
    std::string host;
  };
  const Case cases[] = {
      {"HEAD", http::verb::head, "/?token=" + token, host_},
      {"a path refused", http::verb::get, "/%2e%2e/x?token=" + token, host_},
      {"a script", http::verb::get, "/app.js?token=" + token, host_},
      {"an asset", http::verb::get, "/asset" + scope + "/video.mp4?token=" + token, host_},
      {"an icon", http::verb::get, "/dlicon/56/x.jpg?token=" + token, host_},
      {"a foreign Host", http::verb::get, "/?token=" + token, "evil.example:80"},
      {"POST", http::verb::post, "/?token=" + token, host_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res = raw(c.verb, c.target, c.host);
    EXPECT_NE(res.result_int(), 200u);
    EXPECT_EQ(res[http::field::set_cookie], "");
  }
  asio::io_context io;
  EXPECT_THROW(connect_ws(io, "/ipc?label=main&token=" + token, origin_, false),
               beast::system_error);

  // Of loads at the same time, exactly one gets the cookie.
  std::vector<std::future<Reply>> loads;
  for (int i = 0; i < 4; ++i) {
    loads.push_back(std::async(std::launch::async, [&] { return get("/?token=" + token, {}, false); }));
  }
  int cookies = 0;
  for (auto& load : loads) {
    const Reply reply = load.get();
    if (reply.status == 200u) {
      ++cookies;
      EXPECT_EQ(std::string(reply.message[http::field::set_cookie]).rfind(cookie() + "=", 0), 0u);
    } else {
      EXPECT_EQ(reply.status, 403u);
    }
  }
  EXPECT_EQ(cookies, 1);
}

// Every opening of a window, the main window's reopening too, gets a
// one-time address of its own in a start page; the pages go with the shell.
TEST(LoopbackShellWindows, EveryOpeningGetsAFreshAddress) {
  const fs::path root =
      fs::temp_directory_path() / ("dl-loopback-windows-" + std::to_string(::getpid()));
  fs::remove_all(root);
  write_file(root / "ui" / "index.html", "<!doctype html><title>ui</title>");
  write_file(root / "ui" / "replay.html", "<!doctype html><title>replay</title>");
  // A stand-in for Chromium that writes its arguments to a file of its own.
  write_file(root / "bin" / "chromium",
             "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + (root / "args.").string() +
                 "$$.tmp\"\n: > \"" + (root / "args.").string() + "$$\"\n");
  fs::permissions(root / "bin" / "chromium", fs::perms::owner_all);
  // A profile folder others may read is made the user's own.
  fs::create_directories(root / "profile");
  fs::permissions(root / "profile", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (root / "bin").c_str(), 1);
  LoopbackShell shell(LoopbackOptions{.ui_dir = root / "ui",
                                      .open_window = true,
                                      .announce = nullptr,
                                      .browser_profile = root / "profile",
                                      .take_signals = false});
  std::thread runner([&] { shell.run(AppSetup{}); });
  // However the test ends, the shell ends with it and PATH is restored.
  struct Finish {
    LoopbackShell& shell;
    std::thread& runner;
    std::string path;
    ~Finish() {
      ::setenv("PATH", path.c_str(), 1);
      shell.exit(0);
      if (runner.joinable()) runner.join();
    }
  } finish{shell, runner, old_path};
  shell.wait_url();
  const std::string host = "127.0.0.1:" + std::to_string(shell.port());

  // The --app argument of the n-th browser started.
  std::set<std::string> seen;
  auto next_app_argument = [&]() -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("args.") || name.ends_with(".tmp") || seen.count(name)) continue;
        seen.insert(name);
        std::ifstream in(entry.path().string() + ".tmp");
        std::string first;
        std::getline(in, first);
        return first;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  };
  auto load = [&](const std::string& address) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
    http::request<http::empty_body> req{http::verb::get, address.substr(("http://" + host).size()), 11};
    req.set(http::field::host, host);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  };

  std::set<std::string> tokens;
  std::vector<fs::path> pages;
  for (int opening = 0; opening < 3; ++opening) {
    SCOPED_TRACE(opening);
    if (opening == 1) {
      // The main window was closed: showing it opens it again.
      ASSERT_TRUE(shell.present_window("main"));
    } else if (opening == 2) {
      WindowRequest request;
      request.label = "replay";
      request.page = "replay.html?id=1";
      request.width = 800;
      request.height = 600;
      ASSERT_TRUE(shell.open_window(request));
    }
    const std::string argument = next_app_argument();
    const StartPage start = read_start_page(argument, root / "profile");
    ASSERT_FALSE(start.token.empty());
    EXPECT_EQ(argument.find(start.token), std::string::npos);
    EXPECT_TRUE(tokens.insert(start.token).second) << "a token used twice";
    if (opening == 0) {
      EXPECT_EQ(start.token, shell.token());
    }
    pages.push_back(start.path);
    if (opening < 2) {
      const auto page = load(start.address);
      EXPECT_EQ(page.result_int(), 200u);
      EXPECT_EQ(std::string(page[http::field::set_cookie]).rfind("dl_token_", 0), 0u);
      EXPECT_FALSE(fs::exists(start.path));
    }
  }
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(fs::exists(pages.back()));
  shell.exit(0);
  runner.join();
  EXPECT_FALSE(fs::exists(pages.back())) << "a start page outlives the shell";
  fs::remove_all(root);
}

}  // namespace
}  // namespace dl::platform

namespace dl::platform {
namespace {

// Waits until at least `wanted` of the sockets have been closed by the shell.
std::size_t wait_closed(const std::vector<int>& fds, std::size_t wanted) {
  std::vector<bool> closed(fds.size(), false);
  std::size_t count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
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

namespace dl::platform {
namespace {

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

// A shell served from a thread of its own for the length of a test: it ends
// with this, however the test ends, and the PATH it was started with (when
// given) is restored then.
class ServedShell {
 public:
  explicit ServedShell(LoopbackOptions options, const fs::path* path = nullptr)
      : old_path_(std::getenv("PATH") ? std::getenv("PATH") : ""), set_path_(path != nullptr) {
    if (path) ::setenv("PATH", path->c_str(), 1);
    shell_ = std::make_unique<LoopbackShell>(std::move(options));
    runner_ = std::thread([this] { shell_->run(AppSetup{}); });
    shell_->wait_url();
  }
  ~ServedShell() { stop(); }
  void stop() {
    if (set_path_) ::setenv("PATH", old_path_.c_str(), 1);
    set_path_ = false;
    if (!shell_) return;
    shell_->exit(0);
    if (runner_.joinable()) runner_.join();
    shell_.reset();
  }
  LoopbackShell& operator*() { return *shell_; }
  LoopbackShell* operator->() { return shell_.get(); }

 private:
  std::string old_path_;
  bool set_path_;
  std::unique_ptr<LoopbackShell> shell_;
  std::thread runner_;
};

// A page load the shell refuses (the window's address opened once more, or
// without its token) gets the page that says how to reopen the window, in the
// interface language; anything else it refuses stays a bare "forbidden".
TEST(LoopbackShellReopenPage, AnswersARefusedPageLoad) {
  const fs::path root =
      fs::temp_directory_path() / ("dl-loopback-reopen-" + std::to_string(::getpid()));
  fs::remove_all(root);
  write_file(root / "ui" / "index.html", "<!doctype html><title>ui</title>");
  write_file(root / "ui" / "app.js", "console.log(1)");
  write_file(root / "ui" / "reopen.html",
             "<!doctype html><html lang=\"en\"><body><section lang=\"en\">reopen</section>"
             "<section lang=\"de\">wieder</section></body></html>");
  std::string language = "en";
  std::mutex language_mutex;
  ServedShell served(LoopbackOptions{.ui_dir = root / "ui",
                                     .open_window = false,
                                     .announce = nullptr,
                                     .browser_profile = root / "profile",
                                     .take_signals = false,
                                     .interface_language = [&] {
                                       std::lock_guard lock(language_mutex);
                                       return language;
                                     }});
  LoopbackShell& shell = *served;
  const std::string host = "127.0.0.1:" + std::to_string(shell.port());
  auto get = [&](const std::string& target, std::string host_header) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell.port()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host_header);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  };
  ASSERT_FALSE(exchange_launch_token(shell.port(), shell.token()).empty());
  struct Case {
    const char* what;
    std::string target;
    std::string host;
    bool page;  // the reopen page, else a bare refusal
  };
  const Case cases[] = {
      {"the spent launch address", "/?token=" + shell.token(), host, true},
      {"the main page without a token", "/", host, true},
      {"the replay page with a made-up token", "/replay.html?token=" + std::string(64, 'a'), host,
       true},
      {"a script with the spent token", "/app.js?token=" + shell.token(), host, false},
      {"another site's Host", "/?token=" + shell.token(), "evil.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res = get(c.target, c.host);
    EXPECT_EQ(res.result_int(), 403u);
    EXPECT_EQ(res.body().find("<section lang=\"en\">reopen</section>") != std::string::npos, c.page)
        << res.body();
    EXPECT_EQ(res[http::field::set_cookie], "");
    if (c.page) {
      EXPECT_EQ(std::string(res[http::field::content_type]), "text/html; charset=utf-8");
      EXPECT_NE(std::string(res["Content-Security-Policy"]).find("script-src 'self'"),
                std::string::npos);
      EXPECT_EQ(res.body().rfind("<!doctype html><html lang=\"en\">", 0), 0u);
    }
  }
  {
    std::lock_guard lock(language_mutex);
    language = "de";
  }
  EXPECT_EQ(
      get("/?token=" + shell.token(), host).body().rfind("<!doctype html><html lang=\"de\">", 0),
      0u);
  fs::remove_all(root);
}

// The children of this process that have ended but were not waited for;
// with `all`, every child of this process, running or not.
std::vector<pid_t> zombie_children(bool all = false) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && (all || state == 'Z')) out.push_back(std::stoi(name));
  }
  return out;
}

// A Chromium that ends at once (its start handed on to the browser already
// running on the profile, or its window closed) is reaped then; one still
// running is ended and reaped with the shell.
TEST(LoopbackShellWindows, LeavesNoChildBehind) {
  const fs::path root =
      fs::temp_directory_path() / ("dl-loopback-children-" + std::to_string(::getpid()));
  fs::remove_all(root);
  write_file(root / "ui" / "index.html", "<!doctype html><title>ui</title>");
  write_file(root / "ui" / "replay.html", "<!doctype html><title>replay</title>");
  // The first start stays (writing its pid); later ones end at once.
  write_file(root / "bin" / "chromium", "#!/bin/sh\nif [ ! -e \"" + (root / "first").string() +
                                            "\" ]; then echo $$ > \"" + (root / "first").string() +
                                            "\"; exec /bin/sleep 600; fi\n: > \"" +
                                            (root / "ended.").string() + "$$\"\n");
  fs::permissions(root / "bin" / "chromium", fs::perms::owner_all);
  pid_t staying = 0;
  {
    const fs::path bin = root / "bin";
    ServedShell served(LoopbackOptions{.ui_dir = root / "ui",
                                       .open_window = true,
                                       .announce = nullptr,
                                       .browser_profile = root / "profile",
                                       .take_signals = false},
                       &bin);
    LoopbackShell& shell = *served;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The file is there before its pid is written: read until the pid is.
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream(root / "first") >> staying;
      if (staying > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(staying, 0);
    WindowRequest request;
    request.label = "replay";
    request.page = "replay.html?id=1";
    request.width = 800;
    request.height = 600;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(shell.open_window(request));
    // The three replay windows' processes end at once; none is left unreaped.
    auto ended = [&] {
      int n = 0;
      for (const auto& e : fs::directory_iterator(root))
        n += e.path().filename().string().starts_with("ended.");
      return n;
    };
    // Until the three have ended and been waited for: the staying browser is
    // then the only child.
    while ((ended() < 3 || zombie_children(true) != std::vector<pid_t>{staying}) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ended(), 3);
    EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
    EXPECT_EQ(::kill(staying, 0), 0) << "the main window's browser still runs";
  }
  // The shell is gone: so is the browser it started, waited for.
  EXPECT_NE(::kill(staying, 0), 0);
  EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
  fs::remove_all(root);
}

}  // namespace
}  // namespace dl::platform

namespace dl::platform {
namespace {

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
