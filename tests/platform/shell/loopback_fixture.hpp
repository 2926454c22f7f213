// The loopback shell under test over real HTTP and WebSocket connections: a
// shell with a dispatcher and a library behind it, and the clients the tests
// talk to it with.
#pragma once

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
#include "platform/shell/loopback_shell.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace dl::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Reply {
  unsigned status = 0;
  http::response<http::string_body> message;
};

// Loads the main window's address once, as the page does, and gives the
// session cookie ("dl_token_PORT=VALUE") its answer set; empty when refused.
inline std::string exchange_launch_token(std::uint16_t port, const std::string& token) {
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
inline const std::string kMainWindow(64, 'a');

// The main window's command channel on the shell at `port`, signed in as the
// page is, with the window credential `window` (none when empty); the
// session cookie it got.
inline std::string open_main_channel(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port,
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
inline StartPage read_start_page(const std::string& app_argument, const fs::path& profile) {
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
    root_ = tmp_.path();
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

  dl::test::TempDir tmp_{"dl-loopback"};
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

// A shell without a window whose commands `invoke` answers, running on a
// thread of its own until the helper goes, however the test ends.
class RunningShell {
 public:
  // `adjust` changes the options before the start.
  explicit RunningShell(std::function<bool(InvokeRequest&)> invoke, fs::path port_file = {},
                        const std::function<void(LoopbackOptions&)>& adjust = {})
      : shell_(options_for(std::move(port_file), adjust)),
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
  static LoopbackOptions options_for(fs::path port_file,
                                     const std::function<void(LoopbackOptions&)>& adjust) {
    LoopbackOptions options{.open_window = false,
                            .announce = nullptr,
                            .take_signals = false,
                            .port_file = std::move(port_file)};
    if (adjust) adjust(options);
    return options;
  }

  LoopbackShell shell_;
  std::thread runner_;
};

}  // namespace dl::platform
