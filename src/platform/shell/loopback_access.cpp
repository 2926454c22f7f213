// Who may reach the shell: the launch and window tokens, the session cookie,
// the request checks and the headers and content policy every answer carries.
#include <sys/random.h>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/shell/loopback_impl.hpp"

namespace dl::platform {
namespace {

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

}  // namespace

namespace detail {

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

}  // namespace detail

using detail::query_param;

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

// The bodies of the answers in loopback_routes.cpp.
template void LoopbackShell::Impl::common_headers(http::response<http::string_body>&, bool) const;
template void LoopbackShell::Impl::common_headers(http::response<http::file_body>&, bool) const;

std::string LoopbackShell::Impl::content_security_policy() const {
  return platform::content_security_policy(host, options.service_origin);
}

}  // namespace dl::platform
