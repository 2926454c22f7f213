// The HTTP side: the accept loop, the request loop of a connection and the
// routes (the built interface, the asset scope, the icon cache).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/file_read.hpp"
#include "base/paths.hpp"
#include "log/log.hpp"
#include "platform/shell/detail/loopback_impl.hpp"

namespace dl::platform {
namespace {

using namespace std::chrono_literals;
using detail::kTarget;
using detail::kWindowHeader;
using detail::percent_decode;
using detail::query_param;
using detail::use_tuple;

constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
// A range answer carries at most this much. The video player stops reading
// an answer once it has buffered enough, and the browser keeps only a few
// connections per origin: an answer the browser's network side takes in
// whole without the player frees its connection at once, so the page's
// icons and other small files never queue behind the video.
constexpr std::uint64_t kMaxRangeBytes = 256 * 1024;
// Connections at once that have not shown an admitted request, and the time
// a connection has for its first request.
constexpr std::size_t kMaxUnproven = 64;
constexpr auto kFirstRequestTime = 10s;
// A parked answer of hundreds of megabytes goes to a page that may read it
// slowly (it parses as it reads), but not forever, and not after it stopped
// reading (LoopbackOptions::answer_stall_time).
constexpr auto kAnswerWriteTime = 10min;

// No "..", "." or empty-name tricks: every segment of a decoded path is a
// plain name.
// A window's credential: 64 lower-case hex digits.
bool is_window_credential(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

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

// Where a path that does not resolve would lie: its existing part resolved,
// the rest as it stands; empty when that cannot be told (a link that leads
// nowhere, a loop, a part that cannot be looked at), which counts as outside
// any scope.
fs::path missing_path_place(const fs::path& path) {
  fs::path existing;
  for (const fs::path& part : path) {
    fs::path next = existing / part;
    std::error_code ec;
    const fs::file_status status = fs::status(next, ec);
    if (status.type() == fs::file_type::not_found) {
      const fs::file_status entry = fs::symlink_status(next, ec);
      if (entry.type() != fs::file_type::not_found) return {};
      break;
    }
    if (ec) return {};
    existing = std::move(next);
  }
  std::error_code ec;
  const fs::path placed = fs::weakly_canonical(path, ec);
  return ec ? fs::path() : placed;
}

bool inside(const fs::path& candidate, const fs::path& root) {
  const std::string c = candidate.string();
  const std::string r = root.string();
  if (c == r) return true;
  if (r == "/") return !c.empty() && c.front() == '/';
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

// One byte range of a file as a Beast file: the file's position 0 is the
// range's first byte and its size the range's length, so that a file body
// streams the range from disk as the connection takes it, instead of reading
// all of it before the first byte is sent.
class RangeFile {
 public:
  RangeFile() = default;

  bool is_open() const { return file_.is_open(); }
  void close(beast::error_code& ec) { file_.close(ec); }
  void open(char const* path, beast::file_mode mode, beast::error_code& ec) {
    file_.open(path, mode, ec);
  }
  // Narrows the file to `length` bytes from `first` and moves to the start.
  void narrow(std::uint64_t first, std::uint64_t length, beast::error_code& ec) {
    first_ = first;
    length_ = length;
    file_.seek(first_, ec);
  }
  std::uint64_t size(beast::error_code& ec) const {
    ec = {};
    return length_;
  }
  std::uint64_t pos(beast::error_code& ec) const { return file_.pos(ec) - first_; }
  void seek(std::uint64_t offset, beast::error_code& ec) { file_.seek(first_ + offset, ec); }
  std::size_t read(void* buffer, std::size_t n, beast::error_code& ec) const {
    return file_.read(buffer, n, ec);
  }
  std::size_t write(void const*, std::size_t, beast::error_code& ec) {
    ec = make_error_code(beast::errc::operation_not_permitted);
    return 0;
  }

 private:
  beast::file file_;
  std::uint64_t first_ = 0;
  std::uint64_t length_ = 0;
};
static_assert(beast::is_file<RangeFile>::value);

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

fs::path executable_dir() {
  const auto exe = own_executable();
  return exe ? exe->parent_path() : fs::path();
}

const char kNoInterfacePage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>DuskLanterns</title></head>"
    "<body><h1>DuskLanterns</h1><p>The interface has not been built: no ui/dist folder with an "
    "index.html was found (set DL_UI_DIR to its path).</p></body></html>";

// The reopen page when the interface is not built.
const char kReopenFallbackPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>DuskLanterns</title>"
    "</head><body><h1>DuskLanterns</h1><p>This window address was already used. Start "
    "DuskLanterns once more, or click its icon in the system tray, to open the window "
    "again.</p></body></html>";

}  // namespace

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

asio::awaitable<void> LoopbackShell::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // Another user's connection is refused before anything else is done
    // for it: it may come by the hundred thousand.
    const Peer peer = judge_peer(socket);
    if (peer == Peer::other || peer == Peer::gone) continue;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(net_ctx, http_session(std::move(socket), peer == Peer::own), asio::detached);
  }
}

http::response<http::string_body> LoopbackShell::Impl::simple(
    const http::request<http::string_body>& req, http::status status, std::string body,
    std::string type) const {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, type);
  common_headers(res, false);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

namespace {

// Ends the sending side and reads on a little (at most 1 MiB, for at most
// 2 s), so that closing with the client's bytes unread (a reset) does not
// throw away the answer just written before the client has read it.
asio::awaitable<void> drain_before_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(2s);
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  while (drained < (1u << 20)) {
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    drained += got;
  }
}

}  // namespace

asio::awaitable<void> LoopbackShell::Impl::http_session(tcp::socket socket, bool own_peer) {
  if (!own_peer && !co_await peer_is_own_user(socket)) co_return;
  beast::tcp_stream stream(std::move(socket));
  // Until one of its requests passes check_access the connection is
  // unproven; at the limit the oldest unproven one is closed.
  const std::uint64_t number = next_connection++;
  if (unproven.size() >= kMaxUnproven) {
    unproven.begin()->second->close();
    unproven.erase(unproven.begin());
  }
  unproven.emplace(number, &stream);
  struct Unproven {
    std::map<std::uint64_t, beast::tcp_stream*>& all;
    std::uint64_t number;
    ~Unproven() { all.erase(number); }
  } leave_unproven{unproven, number};
  bool proven = false;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    stream.expires_after(proven ? 60s : kFirstRequestTime);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error == http::error::header_limit || read_error == http::error::body_limit) {
      // Said before the connection closes, so that the client knows why.
      const bool headers = read_error == http::error::header_limit;
      http::response<http::string_body> res{
          headers ? http::status::request_header_fields_too_large
                  : http::status::payload_too_large,
          11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.keep_alive(false);
      res.body() = headers ? "request headers too large" : "request body too large";
      res.prepare_payload();
      stream.expires_after(kFirstRequestTime);
      auto [write_error, written] = co_await http::async_write(stream, res, use_tuple);
      if (!write_error) co_await drain_before_close(stream);
      break;
    }
    if (read_error) break;
    http::request<http::string_body> req = parser.release();

    const Access access = check_access(req);
    std::optional<http::response<http::string_body>> traded;
    if (!access.allowed && !access.one_time.empty()) traded = trade_token(req, access.one_time);
    if (!access.allowed && !traded && is_refused_page_load(req)) {
      auto res = reopen_page(req);
      co_await http::async_write(stream, res, use_tuple);
      break;
    }
    if (!access.allowed && !traded) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.keep_alive(false);
      res.body() = "forbidden";
      res.prepare_payload();
      co_await http::async_write(stream, res, use_tuple);
      break;
    }
    if (!proven) {
      proven = true;
      unproven.erase(number);
    }
    if (traded) {
      const bool keep_alive = req.keep_alive();
      auto [write_error, written] = co_await http::async_write(stream, *traded, use_tuple);
      if (write_error || !keep_alive) break;
      continue;
    }

    if (websocket::is_upgrade(req)) {
      const std::string_view target = req.target();
      const std::size_t q = target.find('?');
      if (target.substr(0, q) != "/ipc") {
        auto res = simple(req, http::status::not_found, "not found");
        co_await http::async_write(stream, res, use_tuple);
        break;
      }
      auto label =
          q == std::string_view::npos ? std::nullopt : query_param(target.substr(q + 1), "label");
      stream.expires_never();
      auto session = std::make_shared<Session>(stream.release_socket());
      session->label = label && !label->empty() ? *label : "main";
      if (q != std::string_view::npos) {
        auto credential = query_param(target.substr(q + 1), "window");
        if (credential && is_window_credential(*credential)) session->credential = *credential;
      }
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
      drop_answers(session->id);
      std::lock_guard lock(mutex);
      sessions.erase(session->id);
      co_return;
    }

    if (req.method() != http::verb::get) {
      auto res = simple(req, http::status::method_not_allowed, "method not allowed");
      co_await http::async_write(stream, res, use_tuple);
      break;
    }
    const bool keep_alive = req.keep_alive();
    if (req.target().starts_with("/answer/")) {
      std::string_view key = req.target().substr(8);
      key = key.substr(0, key.find('?'));
      std::shared_ptr<void> sending;
      http::response<http::string_body> res = serve_answer(req, key, sending);
      const beast::error_code write_error = co_await write_answer(stream, res);
      sending.reset();  // written or given up: its bytes are free
      if (write_error || !keep_alive) break;
      continue;
    }
    http::message_generator res = co_await route(req);
    auto [write_error, written] = co_await beast::async_write(stream, std::move(res), use_tuple);
    if (write_error || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<http::message_generator> LoopbackShell::Impl::route(
    const http::request<http::string_body>& req) {
  std::string_view path = req.target();
  path = path.substr(0, path.find('?'));
  if (path.starts_with("/asset/")) co_return serve_asset(req, path.substr(7));
  if (path.starts_with("/dlicon/")) co_return co_await serve_icon(req, req.target().substr(7));
  co_return serve_ui(req, path);
}

std::optional<http::response<http::string_body>> LoopbackShell::Impl::trade_token(
    const http::request<http::string_body>& req, const std::string& one_time_token) {
  if (req.method() != http::verb::get || websocket::is_upgrade(req)) return std::nullopt;
  std::string_view path = req.target();
  path = path.substr(0, path.find('?'));
  if (path.starts_with("/asset/") || path.starts_with("/dlicon/") || path.starts_with("/answer/")) {
    return std::nullopt;
  }
  http::response<http::string_body> res = serve_ui(req, path);
  if (res.result() != http::status::ok ||
      !res[http::field::content_type].starts_with("text/html")) {
    return std::nullopt;
  }
  // Of two loads with the same token, the one that spends it gets the cookie.
  if (!spend_token(one_time_token)) return std::nullopt;
  common_headers(res, true);
  return res;
}

http::response<http::string_body> LoopbackShell::Impl::serve_answer(
    const http::request<http::string_body>& req, std::string_view key,
    std::shared_ptr<void>& sending) {
  // Only the shell's own pages ask for an answer; a load typed into the
  // address bar or made by another page's element is refused.
  const std::string_view site = req["Sec-Fetch-Site"];
  if (!site.empty() && site != "same-origin") return simple(req, http::status::forbidden, "forbidden");
  bool refused = false;
  std::optional<ParkedAnswer> answer = take_answer(key, req[kWindowHeader], refused);
  if (refused) return simple(req, http::status::forbidden, "forbidden");
  if (!answer) return simple(req, http::status::not_found, "not found");
  sending = std::move(answer->sending);
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, answer->content_type);
  common_headers(res, false);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(answer->text);
  res.prepare_payload();
  return res;
}

asio::awaitable<beast::error_code> LoopbackShell::Impl::write_answer(
    beast::tcp_stream& stream, http::response<http::string_body>& res) {
  http::serializer<false, http::string_body> serializer{res};
  const auto until = std::chrono::steady_clock::now() + kAnswerWriteTime;
  const auto stall = std::max(options.answer_stall_time, std::chrono::milliseconds(1));
  while (!serializer.is_done()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) co_return beast::error::timeout;
    // Each piece must go within the stall time: a page that stopped reading
    // is cut off, one that reads slowly is not.
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(stall, left));
    auto [ec, written] = co_await http::async_write_some(stream, serializer, use_tuple);
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

http::response<http::string_body> LoopbackShell::Impl::serve_ui(
    const http::request<http::string_body>& req, std::string_view path) {
  auto decoded = percent_decode(path);
  if (!decoded || decoded->empty() || decoded->front() != '/' || !plain_segments(*decoded)) {
    return simple(req, http::status::forbidden, "forbidden");
  }
  // A trailing "/" is dropped; the empty path is the main page.
  std::string relative = decoded->substr(1);
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  if (relative.empty()) relative = "index.html";
  if (!ui_built) {
    if (relative == "index.html") {
      return simple(req, http::status::ok, kNoInterfacePage, "text/html; charset=utf-8");
    }
    return simple(req, http::status::not_found, "asset not found: " + relative);
  }
  // The path as asked, then with ".html", then its "/index.html", finally the
  // main page itself, so that a reload on any route of the interface starts it.
  const auto regular_inside = [this](const std::string& rel) -> std::optional<fs::path> {
    std::error_code ec;
    fs::path found = fs::canonical(ui_dir / rel, ec);
    if (ec || !inside(found, ui_dir) || !fs::is_regular_file(found, ec)) return std::nullopt;
    return found;
  };
  const std::string tries[] = {relative, relative + ".html", relative + "/index.html",
                               "index.html"};
  std::optional<fs::path> file;
  std::optional<std::string> body;
  for (std::size_t at = 0; at < std::size(tries) && !body; ++at) {
    if (at > 0 && tries[at] == tries[at - 1]) continue;
    if (at > 0) {
      DL_INFO(kTarget, "loopback shell: {} is missing; trying {}", tries[at - 1], tries[at]);
    }
    file = regular_inside(tries[at]);
    if (file) body = read_whole_file(*file);
  }
  if (!body) return simple(req, http::status::not_found, "asset not found: " + relative);
  http::response<http::string_body> res{http::status::ok, req.version()};
  const std::string type = content_type(*file);
  res.set(http::field::content_type, type);
  if (type.starts_with("text/html")) {
    res.set("Content-Security-Policy", content_security_policy());
  }
  common_headers(res, false);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(*body);
  res.prepare_payload();
  return res;
}

bool LoopbackShell::Impl::is_refused_page_load(const http::request<http::string_body>& req) const {
  if (req.method() != http::verb::get || websocket::is_upgrade(req)) return false;
  if (req[http::field::host] != host) return false;
  const std::string_view origin_header = req[http::field::origin];
  if (!origin_header.empty() && origin_header != origin) return false;
  if (req["Sec-Fetch-Site"] == "cross-site" &&
      (req["Sec-Fetch-Mode"] != "navigate" || req["Sec-Fetch-Dest"] != "document")) {
    return false;
  }
  std::string_view path = req.target();
  path = path.substr(0, path.find('?'));
  return path == "/" || path == "/index.html" || path == "/replay.html";
}

http::response<http::string_body> LoopbackShell::Impl::reopen_page(
    const http::request<http::string_body>& req) const {
  std::optional<std::string> page;
  if (ui_built) page = read_whole_file(ui_dir / "reopen.html");
  if (!page) page = std::string(kReopenFallbackPage);
  const std::string language = options.interface_language ? options.interface_language() : "";
  if (language.starts_with("de")) {
    constexpr std::string_view kEnglish = "<html lang=\"en\"";
    const std::size_t at = page->find(kEnglish);
    if (at != std::string::npos) page->replace(at, kEnglish.size(), "<html lang=\"de\"");
  }
  http::response<http::string_body> res{http::status::forbidden, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set("Content-Security-Policy", content_security_policy());
  common_headers(res, false);
  res.keep_alive(false);
  res.body() = std::move(*page);
  res.prepare_payload();
  return res;
}

http::message_generator LoopbackShell::Impl::serve_asset(
    const http::request<http::string_body>& req, std::string_view encoded) {
  // "/asset/%2Fhome%2Fx.mp4" and "/asset/home/x.mp4" name the same file.
  auto decoded = percent_decode(encoded);
  if (decoded && (decoded->empty() || decoded->front() != '/')) decoded->insert(0, "/");
  if (!decoded || !plain_segments(*decoded)) {
    return simple(req, http::status::forbidden, "forbidden");
  }
  // Outside the scope every path gets one answer, whether something lies
  // there or not: the answer tells nothing of the files beyond it. A path
  // that does not resolve is placed by the part of it that does.
  std::error_code ec;
  const fs::path file = fs::canonical(fs::path(*decoded), ec);
  const bool resolves = !ec;
  fs::path placed = file;
  if (!resolves) {
    placed = missing_path_place(fs::path(*decoded));
    if (placed.empty()) return simple(req, http::status::forbidden, "forbidden");
  }
  bool allowed = false;
  {
    std::lock_guard lock(mutex);
    for (const fs::path& root : asset_scope) allowed = allowed || inside(placed, root);
  }
  if (!allowed) return simple(req, http::status::forbidden, "forbidden");
  if (!resolves) return simple(req, http::status::not_found, "not found");
  if (!fs::is_regular_file(file, ec)) {
    return simple(req, http::status::not_found, "not found");
  }
  const std::uint64_t size = fs::file_size(file, ec);
  if (ec) return simple(req, http::status::not_found, "not found");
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
      common_headers(res, false);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return res;
    }
    last = std::min(last, first + kMaxRangeBytes - 1);
    RangeFile part;
    beast::error_code open_error;
    part.open(file.c_str(), beast::file_mode::scan, open_error);
    if (!open_error) part.narrow(first, last - first + 1, open_error);
    http::basic_file_body<RangeFile>::value_type body;
    if (!open_error) body.reset(std::move(part), open_error);
    if (open_error) return simple(req, http::status::not_found, "not found");
    http::response<http::basic_file_body<RangeFile>> res{http::status::partial_content,
                                                         req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::accept_ranges, "bytes");
    res.set(http::field::content_range, "bytes " + std::to_string(first) + "-" +
                                            std::to_string(last) + "/" + std::to_string(size));
    {
      http::response<http::string_body> shared;
      common_headers(shared, false);
      for (const auto& field : shared) res.set(field.name_string(), field.value());
    }
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  http::file_body::value_type body;
  beast::error_code open_error;
  body.open(file.c_str(), beast::file_mode::scan, open_error);
  if (open_error) return simple(req, http::status::not_found, "not found");
  http::response<http::file_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::accept_ranges, "bytes");
  common_headers(res, false);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

asio::awaitable<http::message_generator> LoopbackShell::Impl::serve_icon(
    const http::request<http::string_body>& req, std::string_view rest) {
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

  if (!app.icon) co_return simple(req, http::status::not_found, "not found");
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
  if (!wait->reply) co_return simple(req, http::status::gateway_timeout, "timeout");
  Reply reply = std::move(*wait->reply);
  if (reply.status != 200) {
    co_return simple(req, static_cast<http::status>(reply.status), std::move(reply.body),
                     std::move(reply.type));
  }
  // An icon may be reused by the page for a day.
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, reply.type);
  common_headers(res, false);
  res.set(http::field::cache_control, "max-age=86400");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(reply.body);
  res.prepare_payload();
  co_return res;
}

}  // namespace dl::platform
