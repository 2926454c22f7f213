// LoopbackShell's inner state, shared by the loopback_*.cpp sources of this
// folder; no other code includes it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "json/value.hpp"
#include "platform/shell/detail/browser_windows.hpp"
#include "platform/shell/loopback_shell.hpp"

namespace dl::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace detail {

// One text frame in up to three parts, so that a command's answer of
// hundreds of megabytes goes out without being copied into an envelope.
struct TextFrame {
  std::string head;
  std::string body;
  std::string tail;
};

inline constexpr std::string_view kTarget = "dusklanterns::shell";
// The header with which a window's fetch of a parked answer names its channel.
inline constexpr std::string_view kWindowHeader = "X-Dusklanterns-Window";
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Whether the two texts are equal, in a time that depends on their lengths only.
bool equal_constant_time(std::string_view a, std::string_view b);

// 64 random hex digits.
std::string random_token();

// Percent-decoding; nothing when a "%" is not followed by two hex digits or
// the text would hold a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

// The decoded value of `name` in a query text ("a=1&b=2"), or nothing.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The owners of loopback peers, from the kernel's socket tables (netlink's
// socket diagnostics, kept open between lookups; else /proc/net/tcp). One
// thread's: the network thread.
class PeerOwners {
 public:
  PeerOwners() = default;
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // The owner of the TCP socket a process holds whose own end is
  // `peer_local` and whose other end is `peer_remote` (IPv4, or an IPv6
  // socket on the mapped addresses); nothing when none is held.
  std::optional<uid_t> owner(const tcp::endpoint& peer_local, const tcp::endpoint& peer_remote);

 private:
  int diag_fd_ = -1;
  std::uint32_t seq_ = 0;
  bool diag_answers_ = false;
};

}  // namespace detail

struct LoopbackShell::Impl : std::enable_shared_from_this<LoopbackShell::Impl> {
  struct Session;
  class Handle;
  class SessionWindow;

  LoopbackOptions options;
  AppSetup app;
  // Connections that have not shown a request check_access allows, oldest
  // first by number; network thread only. Before the contexts, whose
  // coroutines leave it as they end.
  std::map<std::uint64_t, beast::tcp_stream*> unproven;
  std::uint64_t next_connection = 1;
  asio::io_context main_ctx{1};
  asio::io_context net_ctx{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> main_work;
  std::thread net_thread;
  tcp::acceptor acceptor{net_ctx};
  std::shared_ptr<Handle> handle;
  fs::path ui_dir;
  bool ui_built = false;
  std::string token;           // the launch token of the announced address: one use
  std::string session_secret;  // the cookie's value, handed out by a one-time token's use
  // The live one-time tokens (the launch token and one per window opening),
  // each with the start page holding its address (empty: none). A token
  // leaves when its page load gets the cookie.
  mutable std::mutex one_time_mutex;
  std::map<std::string, fs::path> one_time;  // guarded by one_time_mutex
  std::uint16_t port = 0;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  // "dl_token_PORT": cookies are kept per host, not per port, so two runs
  // side by side must not overwrite each other's.
  std::string cookie_name;
  // The Chromium processes started and the windows they show (see
  // browser_windows.hpp); the exit ends them.
  std::unique_ptr<detail::BrowserWindows> windows;
  // The browser profile, held for the run (null: not taken).
  std::unique_ptr<detail::ProfileLock> profile_lock;
  // The data folder's own profile, used while another instance holds the
  // configured one; set before the first window opens.
  fs::path own_profile;
  // Set by exit(): windows that go from then on are not reported.
  std::atomic<bool> exiting{false};

  std::mutex mutex;
  std::condition_variable ready_cv;
  bool ready = false;                                        // guarded by mutex
  std::string url;                                           // guarded by mutex
  std::optional<int> exit_code;                              // guarded by mutex
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mutex
  std::atomic<bool> start_hidden{false};  // the main window waits for present_window()
  std::atomic<bool> start_minimized{false};  // the main window is minimised once open
  std::uint64_t next_session = 1;                            // guarded by mutex
  // Per label, the first session number that may still be a window: the
  // pages of a window its browser reported gone hold connections below it
  // that the network thread may not have seen end yet. Guarded by mutex.
  std::map<std::string, std::uint64_t, std::less<>> gone_below;
  std::vector<fs::path> asset_scope;                         // canonical; guarded by mutex
  std::atomic<std::uint64_t> next_listener{1};

  // Answers too large for the command channel, each parked under a random
  // key until the page fetches it from "/answer/KEY": served once, dropped
  // then, when its window's channel ends or when it has waited too long.
  // Only the asking window gets it: its fetch carries the credential that
  // window's channel was opened with (kWindowHeader).
  struct ParkedAnswer {
    std::string text;
    std::string content_type;
    std::uint64_t session = 0;
    std::string credential;
    std::chrono::steady_clock::time_point until;
    // Set once taken: its bytes count as being sent until this goes.
    std::shared_ptr<void> sending;
  };
  std::mutex parked_mutex;
  std::map<std::string, ParkedAnswer> parked;  // guarded by parked_mutex
  std::size_t parked_bytes = 0;                // guarded by parked_mutex
  // Of answers taken whose write has not ended.
  std::size_t sending_bytes = 0;  // guarded by parked_mutex
  // Parks `text` for the window `session` (whose channel's credential is
  // `credential`), served as `content_type`; the key, 64 hex digits. Nothing
  // when the answers being sent leave no room for it (see
  // LoopbackOptions::max_parked_bytes).
  std::optional<std::string> park_answer(std::uint64_t session, std::string credential,
                                         std::string text,
                                         std::string content_type = "application/json");
  // The parked answer under `key` when `credential` is its window's, taken
  // out (its bytes still counted until its `sending` goes); nothing when
  // there is none. Another window's credential (or none) leaves it in place
  // and sets `refused`.
  std::optional<ParkedAnswer> take_answer(std::string_view key, std::string_view credential,
                                          bool& refused);
  std::size_t bytes_sending();
  // Drops what the window `session` left unfetched.
  void drop_answers(std::uint64_t session);

  explicit Impl(LoopbackOptions opts);
  ~Impl();

  int run(AppSetup setup);
  void exit(int code);
  void stop_network();
  // Ends every Chromium still running: SIGTERM, SIGKILL after 5 s; reaps all.
  void stop_browsers();
  // The Chromium profile of every window.
  fs::path profile() const;
  // Takes the profile for this run and ends the browsers an earlier run left
  // on it (only when no other running instance holds it). A profile another
  // instance holds gives way to "webview" in the data folder when that one
  // is free.
  void take_profile();
  // On the main thread: the last window `label` has gone. Runs the window
  // event handler with a Closed event and opens the window again when the
  // handler keeps it.
  void window_gone(const std::string& label, const std::string& how);
  // Opens the main window with `one_time_token`, a fresh token when empty;
  // the browser's process id, or -1.
  pid_t open_browser(std::string one_time_token = {});
  // Starts a Chromium app window `label` on the shell's `page` ("index.html",
  // "replay.html?id=1") with `one_time_token` added to its address. The
  // address reaches Chromium through a start page in its profile folder;
  // the process id, or Err with the reason.
  Result<pid_t, std::string> spawn_browser(std::string_view page, const std::string& one_time_token,
                                           std::vector<std::string> extra, std::string label);
  // A new live one-time token.
  std::string mint_token();
  // Takes `given` out of the live tokens and removes its start page; false
  // when it is not (or no longer) live.
  bool spend_token(const std::string& given);
  // The live token equal to `given`, or empty.
  std::string live_token(std::string_view given) const;
  void remove_start_pages();
  bool connected(std::string_view label);
  // Under mutex: `session` is a page of a window that is not known gone.
  bool live(const Session& session) const;
  // Raises, restores and focuses the window `label` when one is open (its
  // browser does it, or its page is asked to); opens none.
  void raise(std::string_view label);

  void broadcast(const std::string& text, std::optional<std::string_view> label = std::nullopt);
  static std::string event_message(std::string_view event, std::string_view payload_json);

  // Network side.
  asio::awaitable<void> accept_loop();
  // `own_peer`: judge_peer found the peer the user's own already.
  asio::awaitable<void> http_session(tcp::socket socket, bool own_peer);
  asio::awaitable<void> ws_session(std::shared_ptr<Session> session);
  void on_message(const std::shared_ptr<Session>& session, bool binary, std::string data);
  // `fetch`: the page takes a large answer from the answer route; `forms`:
  // the forms besides JSON text it reads a result in (always fetched).
  void on_invoke(const std::shared_ptr<Session>& session, json::Value id, std::string cmd,
                 std::variant<json::Value, BytesPayload> payload, std::size_t message_bytes,
                 bool fetch, std::vector<std::string> forms);
  void on_plugin(const std::shared_ptr<Session>& session, const json::Value& id,
                 const std::string& cmd, const json::Value& args);
  void on_window(const std::shared_ptr<Session>& session, const json::Value& message);

  // Whose the peer of an accepted loopback connection is (its owner looked
  // up in the kernel's socket tables); another user's is refused at once
  // (refuse_peer). Network thread.
  enum class Peer { own, other, unknown, gone };
  detail::PeerOwners peer_owners;
  Peer judge_peer(tcp::socket& socket);
  // Resets and closes the connection, logging the refusal (throttled).
  void refuse_peer(tcp::socket& socket, std::optional<uid_t> owner);
  // For a peer judge_peer found no owner of yet: looks again shortly (a
  // socket reaches the tables right after its connect), and refuses it
  // when it is not the user's own.
  asio::awaitable<bool> peer_is_own_user(tcp::socket& socket);

  struct Access {
    bool allowed = false;      // the session cookie
    std::string one_time;      // else: the live one-time token the address carries
  };
  Access check_access(const http::request<http::string_body>& req) const;
  asio::awaitable<http::message_generator> route(const http::request<http::string_body>& req);
  // The page load of a one-time token: the interface page with the cookie,
  // spending the token; anything else is refused and leaves it live.
  std::optional<http::response<http::string_body>> trade_token(
      const http::request<http::string_body>& req, const std::string& one_time_token);
  http::message_generator serve_asset(const http::request<http::string_body>& req,
                                      std::string_view encoded);
  // The answer under `key`; `sending` keeps it counted while it is written.
  http::response<http::string_body> serve_answer(const http::request<http::string_body>& req,
                                                 std::string_view key,
                                                 std::shared_ptr<void>& sending);
  // Writes a fetched answer: cut off when the page reads nothing for the
  // stall time, or when the whole write takes longer than ten minutes.
  asio::awaitable<beast::error_code> write_answer(beast::tcp_stream& stream,
                                                  http::response<http::string_body>& res);
  http::response<http::string_body> serve_ui(const http::request<http::string_body>& req,
                                             std::string_view path);
  // A refused load of one of the shell's pages in a browser tab or window (the
  // window address opened a second time, or without its token): the built
  // "reopen.html", which says how to open the window again.
  bool is_refused_page_load(const http::request<http::string_body>& req) const;
  http::response<http::string_body> reopen_page(const http::request<http::string_body>& req) const;
  asio::awaitable<http::message_generator> serve_icon(const http::request<http::string_body>& req,
                                                      std::string_view rest);
  template <typename Response>
  void common_headers(Response& res, bool set_cookie) const;
  http::response<http::string_body> simple(const http::request<http::string_body>& req,
                                           http::status status, std::string body,
                                           std::string type = "text/plain; charset=utf-8") const;
  std::string content_security_policy() const;
};

struct LoopbackShell::Impl::Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket socket) : ws(std::move(socket)), wake(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  std::string label;
  std::uint64_t id = 0;
  // The secret the page opened the channel with ("window=" of its address,
  // 64 hex digits), which its fetches of parked answers carry; empty: the
  // window takes every answer on the channel.
  std::string credential;
  std::atomic<bool> minimized{false};
  std::deque<detail::TextFrame> outbox;  // network thread only
  bool writing = false;                  // network thread only
  std::size_t queued_bytes = 0;          // of outbox; network thread only
  std::size_t held_bytes = 0;            // of unanswered invokes; network thread only
  asio::steady_timer wake;               // cancelled when queued or held bytes fall

  // Queues one text frame; any thread.
  void send(std::string text) { send(detail::TextFrame{std::move(text), {}, {}}); }
  void send(detail::TextFrame frame);
  void write_next();
  // An invoke's `bytes` are no longer held (its answer is queued); any thread.
  void release(std::size_t bytes);
};

class LoopbackShell::Impl::Handle final : public AppHandle {
 public:
  explicit Handle(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Result<void, std::string> emit(std::string_view event, std::string payload_json) override;

 private:
  std::weak_ptr<Impl> impl_;
};

class LoopbackShell::Impl::SessionWindow final : public Window {
 public:
  explicit SessionWindow(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  std::string label() const override { return session_->label; }
  Result<bool, std::string> is_minimized() override { return session_->minimized.load(); }
  // A browser window is hidden by closing its page; present_window() opens
  // the main window again.
  Result<void, std::string> hide() override {
    session_->send(R"({"kind":"window","op":"close"})");
    return Ok{};
  }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace dl::platform
