#include "base/file_read.hpp"
#include "platform/shell/loopback_shell.hpp"

#include <array>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/app_info.hpp"
#include "base/paths.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "log/log.hpp"
#include "log/panic.hpp"

extern char** environ;

namespace dl::platform {
namespace {

// One text frame in up to three parts, so that a command's answer of
// hundreds of megabytes goes out without being copied into an envelope.
struct TextFrame {
  std::string head;
  std::string body;
  std::string tail;
};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "dusklanterns::shell";
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
constexpr std::uint64_t kMaxRangeBytes = 8 * 1024 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string json_string(std::string_view text) {
  json::Writer writer;
  writer.string(text);
  auto out = std::move(writer).finish();
  return out ? std::move(*out) : std::string("\"\"");
}

std::string random_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nothing when a "%" is not followed by two hex digits or
// the text would hold a NUL byte.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// The decoded value of `name` in a query text ("a=1&b=2"), or nothing.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return percent_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// No "..", "." or empty-name tricks: every segment of a decoded path is a
// plain name.
bool plain_segments(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == ".." || seg == ".") return false;
    if (seg.find('\\') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool inside(const fs::path& candidate, const fs::path& root) {
  const std::string c = candidate.string();
  const std::string r = root.string();
  if (c == r) return true;
  if (r == "/") return !c.empty() && c.front() == '/';
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

std::string content_type(const fs::path& file) {
  static const std::map<std::string, std::string, std::less<>> kTypes{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".mp4", "video/mp4"},
      {".m4a", "audio/mp4"},
      {".webm", "video/webm"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"}};
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// The operations each window may call, by plugin; both windows get the same.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& granted_operations() {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> kGrants{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "theme",
        "title",
        "unminimize"}},
  };
  return kGrants;
}

bool plugin_allowed(std::string_view label, std::string_view key) {
  if (label != "main" && label != "replay") return false;
  const std::size_t bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  const auto& grants = granted_operations();
  auto plugin = grants.find(key.substr(0, bar));
  return plugin != grants.end() && plugin->second.count(key.substr(bar + 1)) > 0;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs(path);
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

fs::path executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

const char kNoInterfacePage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>DuskLanterns</title></head>"
    "<body><h1>DuskLanterns</h1><p>The interface has not been built: no ui/dist folder with an "
    "index.html was found (set DL_UI_DIR to its path).</p></body></html>";

}  // namespace

std::string content_security_policy(std::string_view host, std::string_view service_origin) {
  std::string service;  // " https://host https://*.host"
  std::string realtime;
  if (service_origin.starts_with("https://")) {
    const std::string_view name = service_origin.substr(8);
    const std::string_view bare = name.substr(0, name.rfind(':'));
    // An address literal has no subdomains.
    const bool literal = bare.starts_with('[') ||
                         bare.find_first_not_of("0123456789.") == std::string_view::npos;
    service = " https://" + std::string(name);
    realtime = " wss://" + std::string(name);
    if (!literal) {
      service += " https://*." + std::string(name);
      realtime += " wss://*." + std::string(name);
    }
  }
  return fmt::format(
      "default-src 'self'; base-uri 'self'; connect-src 'self' ws://{0}{1}{2} "
      "http://127.0.0.1:9788; font-src 'self' data:; form-action 'none'; frame-src 'none'; "
      "img-src 'self' data: blob:{1} http://127.0.0.1:9788; media-src 'self' blob:{1}; "
      "object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "frame-ancestors 'none'",
      host, service, realtime);
}

fs::path find_ui_dir() {
  if (const char* env = std::getenv("DL_UI_DIR"); env && *env) return fs::path(env);
  std::vector<fs::path> candidates;
  const fs::path exe = executable_dir();
  if (!exe.empty()) {
    candidates.push_back(exe / ".." / "share" / "dusklanterns" / "ui");
    candidates.push_back(exe / "ui" / "dist");
  }
#ifdef DL_SOURCE_UI_DIST
  candidates.emplace_back(DL_SOURCE_UI_DIST);
#endif
  for (const fs::path& dir : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "index.html", ec)) return fs::weakly_canonical(dir, ec);
  }
  return {};
}

struct LoopbackShell::Impl : std::enable_shared_from_this<LoopbackShell::Impl> {
  struct Session;
  class Handle;
  class SessionWindow;

  LoopbackOptions options;
  AppSetup app;
  asio::io_context main_ctx{1};
  asio::io_context net_ctx{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> main_work;
  std::thread net_thread;
  tcp::acceptor acceptor{net_ctx};
  std::shared_ptr<Handle> handle;
  fs::path ui_dir;
  bool ui_built = false;
  std::string token;           // the launch token in the main window's address: one use
  std::string session_secret;  // the cookie's value, handed out by that one use
  mutable std::atomic<bool> token_used{false};
  // One-use tokens of the further windows' addresses.
  mutable std::mutex window_tokens_mutex;
  mutable std::vector<std::string> window_tokens;  // guarded by window_tokens_mutex
  std::uint16_t port = 0;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  // "dl_token_PORT": cookies are kept per host, not per port, so two runs
  // side by side must not overwrite each other's.
  std::string cookie_name;
  pid_t browser = -1;

  std::mutex mutex;
  std::condition_variable ready_cv;
  bool ready = false;                                        // guarded by mutex
  std::string url;                                           // guarded by mutex
  std::optional<int> exit_code;                              // guarded by mutex
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mutex
  std::atomic<bool> start_hidden{false};  // the main window waits for present_window()
  std::uint64_t next_session = 1;                            // guarded by mutex
  std::vector<fs::path> asset_scope;                         // canonical; guarded by mutex
  std::atomic<std::uint64_t> next_listener{1};

  explicit Impl(LoopbackOptions opts);
  ~Impl();

  int run(AppSetup setup);
  void exit(int code);
  void stop_network();
  void open_browser();
  // Starts a Chromium app window on `url`; Err with the reason.
  Result<void, std::string> spawn_browser(const std::string& url, std::vector<std::string> extra);
  bool connected(std::string_view label);

  void broadcast(const std::string& text, std::optional<std::string_view> label = std::nullopt);
  static std::string event_message(std::string_view event, std::string_view payload_json);

  // Network side.
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> http_session(tcp::socket socket);
  asio::awaitable<void> ws_session(std::shared_ptr<Session> session);
  void on_message(const std::shared_ptr<Session>& session, bool binary, std::string data);
  void on_invoke(const std::shared_ptr<Session>& session, json::Value id, std::string cmd,
                 std::variant<json::Value, BytesPayload> payload);
  void on_plugin(const std::shared_ptr<Session>& session, const json::Value& id,
                 const std::string& cmd, const json::Value& args);
  void on_window(const std::shared_ptr<Session>& session, const json::Value& message);

  struct Access {
    bool allowed = false;
    bool token_from_query = false;
  };
  Access check_access(const http::request<http::string_body>& req) const;
  asio::awaitable<http::message_generator> route(const http::request<http::string_body>& req,
                                                 bool set_cookie);
  http::message_generator serve_asset(const http::request<http::string_body>& req,
                                      std::string_view encoded, bool set_cookie);
  http::message_generator serve_ui(const http::request<http::string_body>& req,
                                   std::string_view path, bool set_cookie);
  asio::awaitable<http::message_generator> serve_icon(const http::request<http::string_body>& req,
                                                      std::string_view rest, bool set_cookie);
  template <typename Response>
  void common_headers(Response& res, bool set_cookie) const;
  http::message_generator simple(const http::request<http::string_body>& req, http::status status,
                                 std::string body, bool set_cookie,
                                 std::string type = "text/plain; charset=utf-8") const;
  std::string content_security_policy() const;
};

struct LoopbackShell::Impl::Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::string label;
  std::uint64_t id = 0;
  std::atomic<bool> minimized{false};
  std::deque<TextFrame> outbox;  // network thread only
  bool writing = false;          // network thread only

  // Queues one text frame; any thread.
  void send(std::string text) { send(TextFrame{std::move(text), {}, {}}); }
  void send(TextFrame frame) {
    asio::post(ws.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->outbox.push_back(std::move(frame));
      if (!self->writing) self->write_next();
    });
  }
  void write_next() {
    writing = true;
    const TextFrame& frame = outbox.front();
    const std::array<asio::const_buffer, 3> parts{asio::buffer(frame.head), asio::buffer(frame.body),
                                                  asio::buffer(frame.tail)};
    ws.async_write(parts, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->outbox.pop_front();
      if (ec) {
        self->outbox.clear();
        self->writing = false;
        return;
      }
      if (self->outbox.empty()) {
        self->writing = false;
      } else {
        self->write_next();
      }
    });
  }
};

class LoopbackShell::Impl::Handle final : public AppHandle {
 public:
  explicit Handle(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Result<void, std::string> emit(std::string_view event, std::string payload_json) override {
    auto impl = impl_.lock();
    if (!impl) return Err(std::string("the shell has ended"));
    if (!json::parse(payload_json)) return Err(std::string("the payload is no JSON text"));
    impl->broadcast(event_message(event, payload_json));
    return Ok{};
  }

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

LoopbackShell::Impl::Impl(LoopbackOptions opts) : options(std::move(opts)) {}

LoopbackShell::Impl::~Impl() { stop_network(); }

void LoopbackShell::Impl::stop_network() {
  net_ctx.stop();
  if (net_thread.joinable()) net_thread.join();
  if (browser > 0) {
    ::kill(browser, SIGTERM);
    int status = 0;
    ::waitpid(browser, &status, 0);
    browser = -1;
  }
}

std::string LoopbackShell::Impl::event_message(std::string_view event,
                                               std::string_view payload_json) {
  std::string text = R"({"kind":"event","event":)";
  text += json_string(event);
  text += R"(,"payload":)";
  text += payload_json;
  text += '}';
  return text;
}

void LoopbackShell::Impl::broadcast(const std::string& text,
                                    std::optional<std::string_view> label) {
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard lock(mutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
      auto session = it->second.lock();
      if (!session) {
        it = sessions.erase(it);
        continue;
      }
      if (!label || session->label == *label) targets.push_back(std::move(session));
      ++it;
    }
  }
  for (auto& session : targets) session->send(text);
}

void LoopbackShell::Impl::exit(int code) {
  {
    std::lock_guard lock(mutex);
    if (!exit_code) exit_code = code;
  }
  main_work.reset();
  main_ctx.stop();
}

int LoopbackShell::Impl::run(AppSetup setup) {
  app = std::move(setup);
  token = random_token();
  session_secret = random_token();
  ui_dir = options.ui_dir.empty() ? find_ui_dir() : options.ui_dir;
  std::error_code ec;
  ui_built = !ui_dir.empty() && fs::is_regular_file(ui_dir / "index.html", ec);
  if (ui_built) ui_dir = fs::canonical(ui_dir, ec);

  beast::error_code bind_error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), bind_error);
  if (!bind_error) acceptor.bind(endpoint, bind_error);
  if (!bind_error) acceptor.listen(asio::socket_base::max_listen_connections, bind_error);
  if (bind_error) {
    DL_ERROR(kTarget, "loopback shell: cannot listen on 127.0.0.1: {}", bind_error.message());
    std::lock_guard lock(mutex);
    ready = true;
    ready_cv.notify_all();
    return 1;
  }
  port = acceptor.local_endpoint().port();
  host = "127.0.0.1:" + std::to_string(port);
  origin = "http://" + host;
  cookie_name = "dl_token_" + std::to_string(port);

  main_work.emplace(main_ctx.get_executor());
  asio::co_spawn(net_ctx, accept_loop(), asio::detached);
  net_thread = std::thread([self = shared_from_this()] {
    dl::log::set_thread_name("shell-net");
    try {
      self->net_ctx.run();
    } catch (...) {
      dl::log::report_current_panic();
    }
  });

  if (options.take_signals) {
    block_exit_signals();
    std::thread([weak = weak_from_this()] {
      sigset_t signals;
      sigemptyset(&signals);
      sigaddset(&signals, SIGINT);
      sigaddset(&signals, SIGTERM);
      int received = 0;
      if (sigwait(&signals, &received) == 0 && received != 0) {
        DL_INFO("dusklanterns", "received signal {}, exiting", received);
        if (auto impl = weak.lock()) impl->exit(0);
      }
    }).detach();
  }

  if (app.setup) {
    auto done = app.setup(handle);
    if (!done) {
      stop_network();
      throw std::runtime_error("Failed to setup app: " + done.error());
    }
  }

  const std::string main_url = origin + "/?token=" + token;
  if (options.announce) {
    std::fprintf(options.announce, "main window: %s\n", main_url.c_str());
    std::fflush(options.announce);
  }
  {
    std::lock_guard lock(mutex);
    url = main_url;
  }
  if (options.open_window && !start_hidden.load()) open_browser();
  {
    std::lock_guard lock(mutex);
    ready = true;
  }
  ready_cv.notify_all();

  {
    std::lock_guard lock(mutex);
    if (exit_code) main_work.reset();
  }
  if (main_work) main_ctx.run();
  stop_network();
  std::lock_guard lock(mutex);
  return exit_code.value_or(0);
}

void LoopbackShell::Impl::open_browser() {
  std::string main_url;
  {
    std::lock_guard lock(mutex);
    main_url = url;
  }
  auto started = spawn_browser(main_url, {"--window-size=1200,800"});
  if (!started) {
    if (started.error() == "no chromium on PATH") {
      DL_INFO(kTarget, "no chromium on PATH; open the main window's address in a browser");
    } else {
      DL_WARN(kTarget, "{}", started.error());
    }
  }
}

Result<void, std::string> LoopbackShell::Impl::spawn_browser(const std::string& page_url,
                                                             std::vector<std::string> extra) {
  auto chromium = find_on_path("chromium");
  if (!chromium) chromium = find_on_path("chromium-browser");
  if (!chromium) return Err(std::string("no chromium on PATH"));
  const fs::path profile =
      options.browser_profile.empty() ? data_dir() / "webview" : options.browser_profile;
  std::error_code ec;
  fs::create_directories(profile, ec);
  std::vector<std::string> args{chromium->string(), "--app=" + page_url,
                                "--user-data-dir=" + profile.string(), "--no-first-run",
                                "--no-default-browser-check"};
  for (auto& a : extra) args.push_back(std::move(a));
  // Chromium refuses to start as root with its sandbox; the window shows only
  // this shell's own pages.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return Err(std::string("could not start chromium"));
  }
  if (browser < 0) browser = pid;
  return Ok{};
}

bool LoopbackShell::Impl::connected(std::string_view label) {
  std::lock_guard lock(mutex);
  for (const auto& [session_id, weak] : sessions) {
    auto session = weak.lock();
    if (session && session->label == label) return true;
  }
  return false;
}

// ---- HTTP -----------------------------------------------------------------------

asio::awaitable<void> LoopbackShell::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(net_ctx, http_session(std::move(socket)), asio::detached);
  }
}

LoopbackShell::Impl::Access LoopbackShell::Impl::check_access(
    const http::request<http::string_body>& req) const {
  Access access;
  if (req[http::field::host] != host) return access;
  const std::string_view request_origin = req[http::field::origin];
  if (!request_origin.empty() && request_origin != origin) return access;
  if (websocket::is_upgrade(req) && request_origin.empty()) return access;
  if (req["Sec-Fetch-Site"] == "cross-site") return access;

  // The session cookie opens every request (a reload of the main window
  // still shows the spent token in its address).
  auto cookie = cookie_value(req[http::field::cookie], cookie_name);
  if (cookie && equal_constant_time(*cookie, session_secret)) {
    access.allowed = true;
    return access;
  }
  // The launch token is good for one page load, which trades it for the
  // session cookie; the address stays readable in the browser's command
  // line, so a later use without the cookie is refused.
  const std::string_view target = req.target();
  const std::size_t q = target.find('?');
  if (q != std::string_view::npos && !websocket::is_upgrade(req)) {
    auto given = query_param(target.substr(q + 1), "token");
    if (given && equal_constant_time(*given, token)) {
      bool unused = false;
      if (token_used.compare_exchange_strong(unused, true)) {
        access.allowed = true;
        access.token_from_query = true;
      }
      return access;
    }
    if (given) {
      std::lock_guard lock(window_tokens_mutex);
      for (auto it = window_tokens.begin(); it != window_tokens.end(); ++it) {
        if (equal_constant_time(*given, *it)) {
          window_tokens.erase(it);
          access.allowed = true;
          access.token_from_query = true;
          return access;
        }
      }
    }
  }
  return access;
}

template <typename Response>
void LoopbackShell::Impl::common_headers(Response& res, bool set_cookie) const {
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  if (set_cookie) {
    res.set(http::field::set_cookie,
            cookie_name + "=" + session_secret + "; Path=/; HttpOnly; SameSite=Strict");
  }
}

http::message_generator LoopbackShell::Impl::simple(const http::request<http::string_body>& req,
                                                    http::status status, std::string body,
                                                    bool set_cookie, std::string type) const {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, type);
  common_headers(res, set_cookie);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string LoopbackShell::Impl::content_security_policy() const {
  return platform::content_security_policy(host, options.service_origin);
}

asio::awaitable<void> LoopbackShell::Impl::http_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    stream.expires_after(60s);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error) break;
    http::request<http::string_body> req = parser.release();

    const Access access = check_access(req);
    if (!access.allowed) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.keep_alive(false);
      res.body() = "forbidden";
      res.prepare_payload();
      co_await http::async_write(stream, res, use_tuple);
      break;
    }

    if (websocket::is_upgrade(req)) {
      const std::string_view target = req.target();
      const std::size_t q = target.find('?');
      if (target.substr(0, q) != "/ipc") {
        auto res = simple(req, http::status::not_found, "not found", false);
        co_await beast::async_write(stream, std::move(res), use_tuple);
        break;
      }
      auto label =
          q == std::string_view::npos ? std::nullopt : query_param(target.substr(q + 1), "label");
      stream.expires_never();
      auto session = std::make_shared<Session>(stream.release_socket());
      session->label = label && !label->empty() ? *label : "main";
      session->ws.read_message_max(kMaxMessageBytes);
      session->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      // A message goes out as one frame: cut into small fragments, a large
      // answer costs the page one delivery per fragment.
      session->ws.auto_fragment(false);
      // Registered before the handshake ends, so that the page gets every
      // event sent once it sees the socket open.
      {
        std::lock_guard lock(mutex);
        session->id = next_session++;
        sessions.emplace(session->id, session);
      }
      auto [accept_error] = co_await session->ws.async_accept(req, use_tuple);
      if (!accept_error) co_await ws_session(session);
      std::lock_guard lock(mutex);
      sessions.erase(session->id);
      co_return;
    }

    if (req.method() != http::verb::get) {
      auto res = simple(req, http::status::method_not_allowed, "method not allowed", false);
      co_await beast::async_write(stream, std::move(res), use_tuple);
      break;
    }
    const bool keep_alive = req.keep_alive();
    http::message_generator res = co_await route(req, access.token_from_query);
    auto [write_error, written] = co_await beast::async_write(stream, std::move(res), use_tuple);
    if (write_error || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<http::message_generator> LoopbackShell::Impl::route(
    const http::request<http::string_body>& req, bool set_cookie) {
  std::string_view path = req.target();
  path = path.substr(0, path.find('?'));
  if (path.starts_with("/asset/")) co_return serve_asset(req, path.substr(7), set_cookie);
  if (path.starts_with("/dlicon/")) {
    co_return co_await serve_icon(req, req.target().substr(7), set_cookie);
  }
  co_return serve_ui(req, path, set_cookie);
}

http::message_generator LoopbackShell::Impl::serve_ui(const http::request<http::string_body>& req,
                                                      std::string_view path, bool set_cookie) {
  auto decoded = percent_decode(path);
  if (!decoded || decoded->empty() || decoded->front() != '/' || !plain_segments(*decoded)) {
    return simple(req, http::status::forbidden, "forbidden", false);
  }
  std::string relative = decoded->substr(1);
  if (relative.empty()) relative = "index.html";
  if (!ui_built) {
    if (relative == "index.html") {
      return simple(req, http::status::ok, kNoInterfacePage, set_cookie,
                    "text/html; charset=utf-8");
    }
    return simple(req, http::status::not_found, "not found", set_cookie);
  }
  std::error_code ec;
  const fs::path file = fs::canonical(ui_dir / relative, ec);
  if (ec || !inside(file, ui_dir) || !fs::is_regular_file(file, ec)) {
    return simple(req, http::status::not_found, "not found", set_cookie);
  }
  std::optional<std::string> body = read_whole_file(file);
  if (!body) return simple(req, http::status::not_found, "not found", set_cookie);
  http::response<http::string_body> res{http::status::ok, req.version()};
  const std::string type = content_type(file);
  res.set(http::field::content_type, type);
  if (type.starts_with("text/html")) {
    res.set("Content-Security-Policy", content_security_policy());
  }
  common_headers(res, set_cookie);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(*body);
  res.prepare_payload();
  return res;
}

http::message_generator LoopbackShell::Impl::serve_asset(
    const http::request<http::string_body>& req, std::string_view encoded, bool set_cookie) {
  // "/asset/%2Fhome%2Fx.mp4" and "/asset/home/x.mp4" name the same file.
  auto decoded = percent_decode(encoded);
  if (decoded && (decoded->empty() || decoded->front() != '/')) decoded->insert(0, "/");
  if (!decoded || !plain_segments(*decoded)) {
    return simple(req, http::status::forbidden, "forbidden", set_cookie);
  }
  std::error_code ec;
  const fs::path file = fs::canonical(fs::path(*decoded), ec);
  if (ec) return simple(req, http::status::not_found, "not found", set_cookie);
  bool allowed = false;
  {
    std::lock_guard lock(mutex);
    for (const fs::path& root : asset_scope) allowed = allowed || inside(file, root);
  }
  if (!allowed) return simple(req, http::status::forbidden, "forbidden", set_cookie);
  if (!fs::is_regular_file(file, ec)) {
    return simple(req, http::status::not_found, "not found", set_cookie);
  }
  const std::uint64_t size = fs::file_size(file, ec);
  if (ec) return simple(req, http::status::not_found, "not found", set_cookie);
  const std::string type = content_type(file);

  const std::string_view range = req[http::field::range];
  if (!range.empty()) {
    // One range: "bytes=A-B", "bytes=A-" or "bytes=-N".
    std::uint64_t first = 0;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    bool valid = range.starts_with("bytes=") && range.find(',') == std::string_view::npos;
    if (valid) {
      const std::string_view spec = range.substr(6);
      const std::size_t dash = spec.find('-');
      valid = dash != std::string_view::npos;
      auto number = [](std::string_view digits, std::uint64_t& out) {
        if (digits.empty() || digits.size() > 19) return false;
        out = 0;
        for (char c : digits) {
          if (c < '0' || c > '9') return false;
          out = out * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
      };
      if (valid) {
        const std::string_view a = spec.substr(0, dash);
        const std::string_view b = spec.substr(dash + 1);
        if (a.empty()) {
          std::uint64_t suffix = 0;
          valid = number(b, suffix) && suffix > 0;
          if (valid) first = suffix >= size ? 0 : size - suffix;
        } else {
          valid = number(a, first) && (b.empty() || number(b, last));
          if (valid && !b.empty() && last >= size) last = size - 1;
        }
        valid = valid && size > 0 && first < size && first <= last;
      }
    }
    if (!valid) {
      http::response<http::string_body> res{http::status::range_not_satisfiable, req.version()};
      res.set(http::field::content_range, "bytes */" + std::to_string(size));
      common_headers(res, set_cookie);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return res;
    }
    last = std::min(last, first + kMaxRangeBytes - 1);
    std::string body(last - first + 1, '\0');
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(first));
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    body.resize(static_cast<std::size_t>(in.gcount()));
    http::response<http::string_body> res{http::status::partial_content, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::accept_ranges, "bytes");
    res.set(http::field::content_range, "bytes " + std::to_string(first) + "-" +
                                            std::to_string(first + body.size() - 1) + "/" +
                                            std::to_string(size));
    common_headers(res, set_cookie);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  http::file_body::value_type body;
  beast::error_code open_error;
  body.open(file.c_str(), beast::file_mode::scan, open_error);
  if (open_error) return simple(req, http::status::not_found, "not found", set_cookie);
  http::response<http::file_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::accept_ranges, "bytes");
  common_headers(res, set_cookie);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

asio::awaitable<http::message_generator> LoopbackShell::Impl::serve_icon(
    const http::request<http::string_body>& req, std::string_view rest, bool set_cookie) {
  struct Reply {
    int status = 500;
    std::string type = "text/plain; charset=utf-8";
    std::string body = "no answer";
  };
  struct Wait {
    explicit Wait(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<Reply> reply;  // network thread only
  };
  // Delivers once; destroyed unanswered, it delivers 500.
  struct Answer {
    std::shared_ptr<Wait> wait;
    std::atomic<bool> done{false};
    void deliver(Reply reply) {
      if (done.exchange(true)) return;
      asio::post(wait->timer.get_executor(), [w = wait, r = std::move(reply)]() mutable {
        w->reply = std::move(r);
        w->timer.cancel();
      });
    }
    ~Answer() { deliver(Reply{}); }
  };

  if (!app.icon) co_return simple(req, http::status::not_found, "not found", set_cookie);
  auto wait = std::make_shared<Wait>(co_await asio::this_coro::executor);
  wait->timer.expires_after(60s);
  auto answer = std::make_shared<Answer>();
  answer->wait = wait;
  IconRequest request{"http://dlicon.localhost" + std::string(rest),
                      [answer](int status, std::string type, std::string body) {
                        answer->deliver(Reply{status, std::move(type), std::move(body)});
                      }};
  answer.reset();
  asio::post(main_ctx, [self = shared_from_this(), request = std::move(request)]() mutable {
    self->app.icon(std::move(request));
  });
  co_await wait->timer.async_wait(use_tuple);
  if (!wait->reply) co_return simple(req, http::status::gateway_timeout, "timeout", set_cookie);
  Reply reply = std::move(*wait->reply);
  if (reply.status != 200) {
    co_return simple(req, static_cast<http::status>(reply.status), std::move(reply.body),
                     set_cookie, std::move(reply.type));
  }
  // An icon may be reused by the page for a day.
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, reply.type);
  common_headers(res, set_cookie);
  res.set(http::field::cache_control, "max-age=86400");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(reply.body);
  res.prepare_payload();
  co_return res;
}

// ---- WebSocket ------------------------------------------------------------------

asio::awaitable<void> LoopbackShell::Impl::ws_session(std::shared_ptr<Session> session) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, bytes] = co_await session->ws.async_read(buffer, use_tuple);
    if (ec) break;
    const bool binary = !session->ws.got_text();
    std::string data = beast::buffers_to_string(buffer.data());
    buffer.consume(bytes);
    on_message(session, binary, std::move(data));
  }
}

namespace {

// {"kind":"answer","id":…,"ok":…,"value"|"error":<json_text>} around the text as it is.
TextFrame answer_frame(const json::Value& id, bool ok, std::string json_text) {
  std::string head = R"({"kind":"answer","id":)";
  head += json::to_text(id);
  head += ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)";
  return TextFrame{std::move(head), std::move(json_text), "}"};
}

std::string answer_message(const json::Value& id, bool ok, std::string_view json_text) {
  std::string text = R"({"kind":"answer","id":)";
  text += json::to_text(id);
  text += ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)";
  text += json_text;
  text += '}';
  return text;
}

}  // namespace

void LoopbackShell::Impl::on_message(const std::shared_ptr<Session>& session, bool binary,
                                     std::string data) {
  std::optional<BytesPayload> bytes;
  std::string_view envelope = data;
  if (binary) {
    if (data.size() < 4) return;
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<unsigned char>(data[0])) << 24) |
        (static_cast<std::size_t>(static_cast<unsigned char>(data[1])) << 16) |
        (static_cast<std::size_t>(static_cast<unsigned char>(data[2])) << 8) |
        static_cast<std::size_t>(static_cast<unsigned char>(data[3]));
    if (length > data.size() - 4) return;
    envelope = std::string_view(data).substr(4, length);
    bytes = BytesPayload{data.substr(4 + length)};
  }
  auto parsed = json::parse(envelope);
  if (!parsed || !parsed->is_object()) {
    DL_WARN(kTarget, "loopback shell: unreadable message from window {}", session->label);
    return;
  }
  const json::Value& message = *parsed;
  const json::Value* kind = message.find("kind");
  if (!kind || !kind->is_string()) return;
  if (kind->as_string() == "window") {
    on_window(session, message);
    return;
  }
  if (kind->as_string() != "invoke") return;
  const json::Value* id = message.find("id");
  const json::Value* cmd = message.find("cmd");
  if (!id || !(id->is_number() || id->is_string())) return;
  if (!cmd || !cmd->is_string()) {
    session->send(answer_message(*id, false, json_string("invoke without a command name")));
    return;
  }
  if (cmd->as_string().starts_with("plugin:")) {
    const json::Value* args = message.find("args");
    on_plugin(session, *id, cmd->as_string(), args ? *args : json::Value::object());
    return;
  }
  std::variant<json::Value, BytesPayload> payload = json::Value::object();
  if (bytes) {
    payload = std::move(*bytes);
  } else if (const json::Value* args = message.find("args")) {
    payload = *args;
  }
  on_invoke(session, *id, cmd->as_string(), std::move(payload));
}

void LoopbackShell::Impl::on_invoke(const std::shared_ptr<Session>& session, json::Value id,
                                    std::string cmd,
                                    std::variant<json::Value, BytesPayload> payload) {
  InvokeRequest request;
  request.command = std::move(cmd);
  request.payload = std::move(payload);
  request.window_label = session->label;
  request.app = handle;
  request.responder = Responder(
      [weak = std::weak_ptr<Session>(session), id = std::move(id)](bool ok, std::string json_text) {
        if (auto s = weak.lock()) s->send(answer_frame(id, ok, std::move(json_text)));
      });
  asio::post(main_ctx, [self = shared_from_this(), request = std::move(request)]() mutable {
    const bool taken = self->app.invoke && self->app.invoke(request);
    if (!taken) {
      request.responder.answer(false, json_string("Command " + request.command + " not found"));
    }
  });
}

void LoopbackShell::Impl::on_plugin(const std::shared_ptr<Session>& session, const json::Value& id,
                                    const std::string& cmd, const json::Value& args) {
  const std::string_view key = std::string_view(cmd).substr(7);
  if (!plugin_allowed(session->label, key)) {
    session->send(answer_message(id, false, json_string("Command " + cmd + " not allowed by ACL")));
    return;
  }
  auto text_arg = [&args](std::string_view name) -> std::optional<std::string> {
    const json::Value* v = args.find(name);
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
  };
  auto payload_text = [&args] {
    const json::Value* v = args.find("payload");
    return v ? json::to_text(*v) : std::string("null");
  };
  if (key == "event|emit" || key == "event|emit_to") {
    auto event = text_arg("event");
    if (!event) {
      session->send(answer_message(id, false, json_string("missing event name")));
      return;
    }
    std::optional<std::string> target;
    if (key == "event|emit_to") {
      const json::Value* t = args.find("target");
      if (t && t->is_string()) target = t->as_string();
      if (t && t->is_object()) {
        const json::Value* label = t->find("label");
        if (label && label->is_string()) target = label->as_string();
      }
    }
    broadcast(event_message(*event, payload_text()), target);
    session->send(answer_message(id, true, "null"));
  } else if (key == "event|listen") {
    session->send(answer_message(id, true, std::to_string(next_listener++)));
  } else if (key == "event|unlisten") {
    session->send(answer_message(id, true, "null"));
  } else if (key == "app|name") {
    session->send(answer_message(id, true, json_string(kProductName)));
  } else if (key == "app|version") {
    session->send(answer_message(id, true, json_string(kAppVersion)));
  } else if (key == "app|identifier") {
    session->send(answer_message(id, true, json_string(kAppIdentifier)));
  } else if (key == "window|get_all_windows") {
    std::set<std::string> labels;
    {
      std::lock_guard lock(mutex);
      for (const auto& [session_id, weak] : sessions) {
        if (auto open = weak.lock()) labels.insert(open->label);
      }
    }
    json::Value list = json::Value::array();
    for (const std::string& label : labels) list.push_back(label);
    session->send(answer_message(id, true, json::to_text(list)));
  } else if (key == "window|is_minimized") {
    // The window named by "label", else the caller's; false when none is open.
    const std::string label = text_arg("label").value_or(session->label);
    bool minimized = false;
    {
      std::lock_guard lock(mutex);
      for (const auto& [session_id, weak] : sessions) {
        auto open = weak.lock();
        if (open && open->label == label) minimized = minimized || open->minimized.load();
      }
    }
    session->send(answer_message(id, true, minimized ? "true" : "false"));
  } else if (key == "window|set_focus" || key == "window|unminimize") {
    // A browser window raises itself when its page asks; nothing to do here.
    session->send(answer_message(id, true, "null"));
  } else {
    session->send(answer_message(id, false, json_string("plugin operation not available: " + cmd)));
  }
}

void LoopbackShell::Impl::on_window(const std::shared_ptr<Session>& session,
                                    const json::Value& message) {
  const json::Value* event = message.find("event");
  if (!event || !event->is_string()) return;
  WindowEvent::Kind kind;
  if (event->as_string() == "resized") {
    kind = WindowEvent::Kind::Resized;
    const json::Value* minimized = message.find("minimized");
    if (minimized && minimized->is_bool()) session->minimized = minimized->as_bool();
  } else if (event->as_string() == "close-requested") {
    kind = WindowEvent::Kind::CloseRequested;
  } else {
    return;
  }
  asio::post(main_ctx, [self = shared_from_this(), session, kind] {
    SessionWindow window(session);
    WindowEvent window_event{kind, &window, false};
    if (self->app.window_event) self->app.window_event(window_event);
    if (kind == WindowEvent::Kind::CloseRequested && !window_event.close_prevented) {
      session->send(R"({"kind":"window","op":"close"})");
    }
  });
}

}  // namespace dl::platform

namespace dl::platform {

LoopbackShell::LoopbackShell(LoopbackOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->handle = std::make_shared<Impl::Handle>(impl_);
}

LoopbackShell::~LoopbackShell() { impl_->stop_network(); }

std::shared_ptr<AppHandle> LoopbackShell::handle() { return impl_->handle; }
int LoopbackShell::run(AppSetup app) { return impl_->run(std::move(app)); }
void LoopbackShell::exit(int code) { impl_->exit(code); }

void LoopbackShell::allow_asset_path(const std::filesystem::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return;
  std::lock_guard lock(impl_->mutex);
  impl_->asset_scope.push_back(resolved);
}

std::string LoopbackShell::wait_url() {
  std::unique_lock lock(impl_->mutex);
  impl_->ready_cv.wait(lock, [&] { return impl_->ready; });
  return impl_->url;
}

void LoopbackShell::keep_main_window_hidden() { impl_->start_hidden = true; }

void LoopbackShell::post(std::function<void()> work) {
  asio::post(impl_->main_ctx, std::move(work));
}

Result<void, std::string> LoopbackShell::present_window(std::string_view label) {
  bool connected = false;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [session_id, weak] : impl_->sessions) {
      auto session = weak.lock();
      connected = connected || (session && session->label == label);
    }
  }
  if (connected) {
    impl_->broadcast(R"({"kind":"window","op":"show"})", label);
    return Ok{};
  }
  if (label == "main" && impl_->options.open_window) {
    impl_->open_browser();
    return Ok{};
  }
  return Err("no window " + std::string(label));
}

bool LoopbackShell::has_window(std::string_view label) { return impl_->connected(label); }

Result<void, std::string> LoopbackShell::open_window(const WindowRequest& request) {
  const std::string token = random_token();
  {
    std::lock_guard lock(impl_->window_tokens_mutex);
    impl_->window_tokens.push_back(token);
  }
  const char join = request.page.find('?') == std::string::npos ? '?' : '&';
  const std::string page_url = impl_->origin + "/" + request.page + join + "token=" + token;
  auto px = [](double v) { return std::to_string(static_cast<long long>(std::llround(v))); };
  std::vector<std::string> extra{"--window-size=" + px(request.width) + "," + px(request.height)};
  if (request.x && request.y) extra.push_back("--window-position=" + px(*request.x) + "," + px(*request.y));
  for (const std::string& a : request.browser_args) extra.push_back(a);
  auto started = impl_->spawn_browser(page_url, std::move(extra));
  if (!started) {
    std::lock_guard lock(impl_->window_tokens_mutex);
    auto& tokens = impl_->window_tokens;
    tokens.erase(std::remove(tokens.begin(), tokens.end(), token), tokens.end());
  }
  return started;
}

std::uint16_t LoopbackShell::port() const { return impl_->port; }
std::string LoopbackShell::token() const { return impl_->token; }

}  // namespace dl::platform
