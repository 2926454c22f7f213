/*
 * Runs a browser sign-in from a local listener to a token grant. sign_in_with_battlenet binds a
 * loopback port, makes the verifier and state, opens the start page, and then waits on a race
 * between the callback, a cancel signal and a time limit. A callback moves on to the state check
 * and the code exchange; the other outcomes become error texts. The helpers above it parse the
 * HTTP request, build the pages and do the encoding. Two mutex-guarded globals are shared between
 * calls: the browser opener and the sender that cancels the newest sign-in.
 */
#include "cloud/oauth.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <mutex>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "cloud/client.hpp"
#include "cloud/endpoint.hpp"
#include "json/write.hpp"
#include "platform/system/opener.hpp"
#include "runtime/channel.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(300);
constexpr std::size_t kReadLimit = 8192;
constexpr const char* kDeviceName = "Dusk Lanterns Recorder (Linux)";
constexpr const char* kNotFound =
    "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The static runs sodium_init once, even with several threads calling. A result of 1 means the
// library was already initialised, so only negative values count as failure.
void init_sodium() {
  static const bool ready = sodium_init() >= 0;
  // Without its random source no verifier or state could be made.
  if (!ready) dl::panic("sign-in: libsodium could not be initialised");
}

// Both arguments go into the HTML unescaped, so text taken from a request must not be passed here;
// success_page and failure_page pass literals.
std::string page(std::string_view title, std::string_view message) {
  std::string out = "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>";
  out += title;
  out +=
      "</title><style>html,body{height:100%;margin:0}body{background:#0B0E10;color:#E6F0EA;"
      "font:16px/1.5 system-ui,'Segoe UI',sans-serif;display:flex;align-items:center;"
      "justify-content:center}.card{text-align:center;padding:40px}h1{color:#00D47A;"
      "font-size:22px;margin:0 0 10px}p{color:#9FB3AA;margin:0}</style></head><body><div "
      "class=\"card\"><h1>";
  out += title;
  out += "</h1><p>";
  out += message;
  out += "</p></div></body></html>";
  return out;
}

class DesktopBrowser final : public Browser {
 public:
  Result<void, std::string> open(const std::string& address) override {
    auto opened = platform::system::open_with_desktop(address);
    if (!opened) return Err(fmt::format("open browser failed ({})", opened.error()));
    return Ok();
  }
};

std::mutex g_browser_mutex;
std::shared_ptr<Browser> g_browser;  // guarded by g_browser_mutex; null: the desktop's opener

// Holds the sender of the newest sign-in. It is not cleared when a sign-in ends, so it may belong
// to one that is already over.
std::mutex g_pending_mutex;
std::optional<runtime::oneshot::Sender<int>> g_pending;  // guarded by g_pending_mutex

// The request target: the second white-space separated word of the first line.
std::optional<std::string> request_target(const std::string& request) {
  std::string_view line(request);
  // Without a newline, find gives npos and the whole request counts as the first line. "GET
  // /callback?code=a HTTP/1.1" yields "/callback?code=a".
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  int word = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_ascii_space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_ascii_space(line[at])) ++at;
    if (start == at) break;
    if (++word == 2) return std::string(line.substr(start, at - start));
  }
  return std::nullopt;
}

using Executor = asio::any_io_executor;
// Makes each socket operation return its error code in a tuple instead of throwing, so a dropped
// connection is handled as a value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Serves one connection; the outcome when it was the callback.
asio::awaitable<std::optional<CallbackOutcome>> serve(tcp::socket socket) {
  std::string buffer(kReadLimit, '\0');
  auto [read_error, read] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
  // A failed read leaves an empty buffer, which has no target and so ends in the 404 branch.
  buffer.resize(read_error ? 0 : read);
  const std::string request = utf8_lossy(buffer);
  const std::optional<std::string> target = request_target(request);
  constexpr std::string_view kPrefix = "/callback?";
  // rfind with position 0 is a prefix test. Requests for other paths, such as an icon, get the 404
  // and no outcome, which keeps accept_callbacks waiting for the real return.
  if (!target || target->rfind(kPrefix, 0) != 0) {
    co_await asio::async_write(socket, asio::buffer(std::string_view(kNotFound)), use_tuple);
    co_return std::nullopt;
  }
  std::optional<std::string> code, state, error;
  std::string_view query = std::string_view(*target).substr(kPrefix.size());
  // Walks the query one "&" piece at a time. "code=a&state=b" gives code "a", then state "b"; a
  // piece without "=" is a key with an empty value, and a repeated key keeps its last value.
  // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value.
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    if (key == "code") code = percent_decode_component(value);
    if (key == "state") state = percent_decode_component(value);
    if (key == "error") error = percent_decode_component(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // The page depends on the query alone; the state check and the exchange happen later in
  // sign_in_with_battlenet.
  const std::string body = (!error && code) ? success_page() : failure_page();
  const std::string answer = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
  co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  // An error parameter wins even when a code came with it, matching the page chosen above.
  if (error) {
    co_return CallbackOutcome{CallbackOutcome::Kind::Error, {}, {}, "oauth_error: " + *error};
  }
  co_return CallbackOutcome{
      CallbackOutcome::Kind::Callback, code.value_or(""), state.value_or(""), {}};
}

// Loops until serve reports an outcome. The next connection is accepted only after the current one
// is finished, and a failing accept ends the wait with an error.
asio::awaitable<CallbackOutcome> accept_callbacks(tcp::acceptor& acceptor) {
  for (;;) {
    auto [accept_error, socket] = co_await acceptor.async_accept(use_tuple);
    if (accept_error) {
      co_return CallbackOutcome{
          CallbackOutcome::Kind::Error, {}, {}, "loopback accept: " + accept_error.message()};
    }
    if (auto outcome = co_await serve(std::move(socket))) co_return std::move(*outcome);
  }
}

asio::awaitable<CallbackOutcome> wait_cancel(runtime::oneshot::Receiver<int>& cancel) {
  (void)co_await cancel.recv();
  co_return CallbackOutcome{CallbackOutcome::Kind::Cancelled, {}, {}, {}};
}

asio::awaitable<CallbackOutcome> wait_limit(runtime::Clock& clock, runtime::SteadyTime deadline) {
  co_await runtime::sleep_until(clock, deadline);
  co_return CallbackOutcome{CallbackOutcome::Kind::TimedOut, {}, {}, {}};
}

// Whichever comes first: the browser's return, the cancel signal (or its
// sender dropped) or the time limit.
asio::awaitable<CallbackOutcome> oauth_callback_connection(tcp::acceptor& acceptor,
                                                           runtime::oneshot::Receiver<int>& cancel,
                                                           runtime::Clock& clock,
                                                           runtime::SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The operator cancels the two losing waits and resumes only once they have ended, so none of
  // them still uses the acceptor or the receiver afterwards. The result is a variant of three
  // equal types, which the visit below flattens.
  auto first =
      co_await (accept_callbacks(acceptor) || wait_cancel(cancel) || wait_limit(clock, deadline));
  co_return std::visit([](CallbackOutcome& outcome) { return std::move(outcome); }, first);
}

std::string exchange_body(const std::string& code, const std::string& verifier) {
  json::Writer w;
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("code_verifier");
  w.string(verifier);
  w.key("device_name");
  w.string(kDeviceName);
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("{}");
}

}  // namespace

std::string base64url(std::string_view bytes) {
  init_sodium();
  // The length macro counts the terminating zero: 32 bytes need 43 characters, so size is 44 and
  // the resize below brings it back to 43.
  const std::size_t size =
      sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// The result is longer than n: 48 random bytes become 64 characters, 24 become 32. The raw bytes
// are wiped once encoded; the returned text is the caller's to keep secret.
std::string generate_pkce_verifier(std::size_t n) {
  init_sodium();
  std::string random(n, '\0');
  randombytes_buf(random.data(), random.size());
  std::string text = base64url(random);
  sodium_memzero(random.data(), random.size());
  return text;
}

// Returns the raw digest, not hex, because the PKCE challenge is the base64url form of these
// bytes.
std::string hash_sha256(std::string_view bytes) {
  init_sodium();
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte from 0x80 up would shift to a negative
  // index into kHex. ":" is 0x3A and becomes "%3A".
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string percent_decode_component(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. For "%3A"
    // the digits 3 and 10 give 58, which is ":", and i skips the two digits.
    const int hi = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
    if (text[i] == '%' && hi >= 0 && lo >= 0) {
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // UTF-8 is checked only after all bytes are joined, since one character can span several
  // escapes.
  return utf8_lossy(bytes);
}

void set_browser(std::shared_ptr<Browser> browser) {
  std::lock_guard lock(g_browser_mutex);
  g_browser = std::move(browser);
}

Result<void, std::string> open_in_browser(const std::string& address) {
  // The pointer is copied under the lock and used outside it, so a slow opener does not block
  // set_browser, and a replaced browser stays alive until its open returns.
  std::shared_ptr<Browser> browser;
  {
    std::lock_guard lock(g_browser_mutex);
    browser = g_browser;
  }
  if (!browser) browser = std::make_shared<DesktopBrowser>();
  return browser->open(address);
}

std::string success_page() {
  return page("Angemeldet", "Du kannst dieses Fenster schließen und zu DuskLanterns zurückkehren.");
}

std::string failure_page() {
  return page("Anmeldung abgebrochen",
              "Die Battle.net-Anmeldung wurde nicht abgeschlossen. Du kannst dieses Fenster "
              "schließen.");
}

runtime::Task<Result<records::TokenGrant, SignInError>> sign_in_with_battlenet(
    runtime::Clock& clock) {
  const Executor executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  // Port 0 lets the system pick a free port, read back through local_endpoint for the redirect
  // address. The socket listens before the browser opens, so an early return is queued rather than
  // refused.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), error);
  if (!error) acceptor.bind(loopback, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return Err(SignInError("loopback bind: " + error.message()));
  const tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error) co_return Err(SignInError("loopback addr: " + error.message()));

  const std::string verifier = generate_pkce_verifier(48);
  // The hash covers the verifier's text, not its random bytes, because that text is what the
  // exchange later sends for comparison.
  const std::string challenge = base64url(hash_sha256(verifier));
  const std::string state = generate_pkce_verifier(24);
  const std::string redirect = fmt::format("http://127.0.0.1:{}/callback", bound.port());
  const std::string start =
      get_service_origin() +
      "/auth/blizzard/start?redirect_uri=" + percent_encode_component(redirect) +
      "&state=" + percent_encode_component(state) +
      "&code_challenge=" + percent_encode_component(challenge) + "&code_challenge_method=S256";

  auto [cancel_tx, cancel_rx] = runtime::oneshot::channel<int>();
  {
    // Destruction runs in reverse order, so the lock is released first and then the older sender
    // is dropped, which wakes the older sign-in as cancelled.
    std::optional<runtime::oneshot::Sender<int>> older;  // dropped after the lock
    std::lock_guard lock(g_pending_mutex);
    older = std::move(g_pending);
    g_pending.emplace(std::move(cancel_tx));
  }

  if (auto opened = open_in_browser(start); !opened) {
    co_return Err(SignInError(std::move(opened).error()));
  }
  // The limit starts once the opener has returned, so time spent launching the browser does not
  // count against it.
  const runtime::SteadyTime deadline = clock.now() + kWaitLimit;
  CallbackOutcome outcome =
      co_await oauth_callback_connection(acceptor, cancel_rx, clock, deadline);
  acceptor.close(error);

  switch (outcome.kind) {
    case CallbackOutcome::Kind::TimedOut:
      co_return Err(SignInError("oauth_timeout"));
    case CallbackOutcome::Kind::Cancelled:
      co_return Err(SignInError("oauth_cancelled"));
    case CallbackOutcome::Kind::Error:
      co_return Err(SignInError(outcome.error));
    case CallbackOutcome::Kind::Callback:
      break;
  }
  // A return that does not carry this attempt's state is rejected before its code is used.
  if (outcome.state != state) co_return Err(SignInError("state_mismatch"));
  if (outcome.code.empty()) co_return Err(SignInError("no_code"));

  // No account token exists yet, so the exchange runs anonymously; the verifier in the body ties
  // it to the challenge sent at the start.
  CloudClient client = anonymous_client();
  ApiRequest request = build_api_request(client, Method::Post, "/auth/battlenet/token");
  request.json(exchange_body(outcome.code, verifier));
  auto grant = co_await request_token_grant(std::move(client), std::move(request));
  if (!grant) co_return Err(SignInError(std::move(grant).error()));
  co_return std::move(*grant);
}

void cancel_battlenet_sign_in() {
  std::optional<runtime::oneshot::Sender<int>> pending;
  {
    std::lock_guard lock(g_pending_mutex);
    pending = std::move(g_pending);
    // Moving from an optional leaves it engaged with a moved-from sender; without the reset a
    // second cancel would send on that.
    g_pending.reset();
  }
  // The result is ignored because the sign-in may have ended already and its receiver be gone.
  if (pending) (void)pending->send(1);
}

}  // namespace dl::cloud
