// Who may reach the shell: the launch and window tokens, the session cookie,
// the request checks and the headers and content policy every answer carries.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/hex.hpp"
#include "log/log.hpp"
#include "log/throttle.hpp"
#include "platform/shell/detail/loopback_impl.hpp"

namespace dl::platform {
namespace detail {

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace detail

namespace {

using detail::equal_constant_time;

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

enum class Lookup { found, absent, unavailable };

// One exact lookup through the kernel's socket-diagnostics netlink family,
// on the netlink socket `fd`; `seq` tells its answer from a late one of an
// earlier lookup. The connection's four parts find an IPv6 socket on mapped
// addresses too.
Lookup diag_owner(int fd, std::uint32_t seq, const asio::ip::address_v4& own_address,
                  unsigned short own_port, const asio::ip::address_v4& other_address,
                  unsigned short other_port, uid_t& uid) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 diag;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = seq;
  request.diag.sdiag_family = AF_INET;
  request.diag.sdiag_protocol = IPPROTO_TCP;
  request.diag.idiag_states = ~0u;
  request.diag.id.idiag_sport = htons(own_port);
  request.diag.id.idiag_dport = htons(other_port);
  const auto own_bytes = own_address.to_bytes();
  const auto other_bytes = other_address.to_bytes();
  std::memcpy(&request.diag.id.idiag_src[0], own_bytes.data(), 4);
  std::memcpy(&request.diag.id.idiag_dst[0], other_bytes.data(), 4);
  request.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return Lookup::unavailable;
  }
  // The kernel answers within the send; an answer of another sequence is
  // one an earlier lookup left (it gave up before reading it).
  alignas(nlmsghdr) char reply[8192];
  const nlmsghdr* header = nullptr;
  for (int tries = 0; tries < 8 && header == nullptr; ++tries) {
    ssize_t got = 0;
    do {
      got = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return Lookup::unavailable;
    const auto* first = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(first, static_cast<unsigned>(got))) return Lookup::unavailable;
    if (first->nlmsg_seq == seq) header = first;
  }
  if (header == nullptr) return Lookup::unavailable;
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Lookup::unavailable;
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    return error->error == -ENOENT ? Lookup::absent : Lookup::unavailable;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return Lookup::unavailable;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // The lookup may answer with a listener; a socket no process holds (one
  // closed, waiting out its last packets) has no inode.
  constexpr unsigned char kListen = 10;
  if (found->id.idiag_sport != request.diag.id.idiag_sport ||
      found->id.idiag_dport != request.diag.id.idiag_dport || found->idiag_state == kListen ||
      found->idiag_inode == 0) {
    return Lookup::absent;
  }
  uid = found->idiag_uid;
  return Lookup::found;
}

// The same from /proc/net/tcp and /proc/net/tcp6, whose addresses are the
// kernel's 32-bit words in hex.
std::optional<uid_t> table_owner(const asio::ip::address_v4& own_address, unsigned short own_port,
                                 const asio::ip::address_v4& other_address,
                                 unsigned short other_port) {
  auto word = [](const unsigned char* bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, 4);
    return fmt::format("{:08X}", value);
  };
  auto v4 = [&](const asio::ip::address_v4& address, unsigned short port) {
    return word(address.to_bytes().data()) + fmt::format(":{:04X}", port);
  };
  auto mapped = [&](const asio::ip::address_v4& address, unsigned short port) {
    const unsigned char prefix[4] = {0, 0, 0xff, 0xff};
    return "0000000000000000" + word(prefix) + v4(address, port);
  };
  const std::pair<const char*, std::pair<std::string, std::string>> tables[] = {
      {"/proc/net/tcp", {v4(own_address, own_port), v4(other_address, other_port)}},
      {"/proc/net/tcp6", {mapped(own_address, own_port), mapped(other_address, other_port)}},
  };
  for (const auto& [table, want] : tables) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
      std::string fields[10];
      std::size_t count = 0;
      std::size_t at = 0;
      while (count < 10) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) break;
        const std::size_t end = line.find(' ', at);
        fields[count++] = line.substr(at, end - at);
        at = end;
      }
      if (count < 10 || fields[1] != want.first || fields[2] != want.second) continue;
      if (fields[9] == "0") continue;  // held by no process
      uid_t uid = 0;
      for (char c : fields[7]) {
        if (c < '0' || c > '9') return std::nullopt;
        uid = uid * 10 + static_cast<uid_t>(c - '0');
      }
      return uid;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

PeerOwners::~PeerOwners() {
  if (diag_fd_ >= 0) ::close(diag_fd_);
}

std::optional<uid_t> PeerOwners::owner(const tcp::endpoint& peer_local,
                                       const tcp::endpoint& peer_remote) {
  if (!peer_local.address().is_v4() || !peer_remote.address().is_v4()) return std::nullopt;
  const auto own = peer_local.address().to_v4();
  const auto other = peer_remote.address().to_v4();
  if (diag_fd_ < 0) diag_fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  uid_t uid = 0;
  const Lookup found = diag_fd_ < 0 ? Lookup::unavailable
                                    : diag_owner(diag_fd_, ++seq_, own, peer_local.port(), other,
                                                 peer_remote.port(), uid);
  switch (found) {
    case Lookup::found:
      // Once netlink has answered, its "no such socket" is believed.
      diag_answers_ = true;
      return uid;
    case Lookup::absent:
      if (diag_answers_) return std::nullopt;
      break;
    case Lookup::unavailable:
      // A socket that failed once is opened afresh for the next lookup.
      if (diag_fd_ >= 0) ::close(diag_fd_);
      diag_fd_ = -1;
      break;
  }
  return table_owner(own, peer_local.port(), other, peer_remote.port());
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

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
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

using detail::kTarget;
using detail::query_param;
using detail::random_token;
using detail::use_tuple;

std::string content_security_policy(std::string_view host, std::string_view service_origin,
                                    const std::vector<std::string>& media_sources,
                                    std::string_view render_source,
                                    std::string_view preview_source) {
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
  std::string media;
  for (const std::string& source : media_sources) {
    if (!source.empty()) media += " " + source;
  }
  const std::string render = render_source.empty() ? "" : " " + std::string(render_source);
  const std::string frames = service + media;
  return fmt::format(
      "default-src 'self'; base-uri 'self'; connect-src 'self' ws://{0}{1}{2}{3} "
      "{6}; font-src 'self' data:; form-action 'none'; frame-src {4}; "
      "img-src 'self' data: blob:{1}{3}{5} {6}; media-src 'self' blob:{1}{3}; "
      "object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "frame-ancestors 'none'",
      host, service, realtime, media, frames.empty() ? "'none'" : frames.substr(1), render,
      preview_source);
}

LoopbackShell::Impl::Access LoopbackShell::Impl::check_access(
    const http::request<http::string_body>& req) const {
  Access access;
  if (req[http::field::host] != host) return access;
  const std::string_view request_origin = req[http::field::origin];
  if (!request_origin.empty() && request_origin != origin) return access;
  if (websocket::is_upgrade(req) && request_origin.empty()) return access;
  // Nothing another site's page asks for is served, but for the start page
  // (a file, which Chromium counts as another site) sending its window on to
  // the one-time address.
  const bool cross_site = req["Sec-Fetch-Site"] == "cross-site";
  if (cross_site && (req["Sec-Fetch-Mode"] != "navigate" || req["Sec-Fetch-Dest"] != "document")) {
    return access;
  }

  // The session cookie opens every request (a reload of the main window
  // still shows the spent token in its address).
  auto cookie = cookie_value(req[http::field::cookie], cookie_name);
  if (!cross_site && cookie && equal_constant_time(*cookie, session_secret)) {
    access.allowed = true;
    return access;
  }
  // A live one-time token opens only the page load that trades it for the
  // cookie (trade_token); it is not spent here.
  const std::string_view target = req.target();
  const std::size_t q = target.find('?');
  if (q != std::string_view::npos && !websocket::is_upgrade(req)) {
    auto given = query_param(target.substr(q + 1), "token");
    if (given) access.one_time = live_token(*given);
  }
  return access;
}

std::string LoopbackShell::Impl::mint_token() {
  std::string fresh = random_token();
  std::lock_guard lock(one_time_mutex);
  one_time.emplace(fresh, fs::path());
  return fresh;
}

std::string LoopbackShell::Impl::live_token(std::string_view given) const {
  std::lock_guard lock(one_time_mutex);
  std::string found;
  for (const auto& [live, page] : one_time) {
    if (equal_constant_time(given, live)) found = live;
  }
  return found;
}

bool LoopbackShell::Impl::spend_token(const std::string& given) {
  fs::path start_page;
  {
    std::lock_guard lock(one_time_mutex);
    auto it = one_time.find(given);
    if (it == one_time.end()) return false;
    start_page = std::move(it->second);
    one_time.erase(it);
  }
  std::error_code ignored;
  if (!start_page.empty()) fs::remove(start_page, ignored);
  return true;
}

void LoopbackShell::Impl::remove_start_pages() {
  std::lock_guard lock(one_time_mutex);
  for (auto& [live, page] : one_time) {
    std::error_code ignored;
    if (!page.empty()) fs::remove(page, ignored);
    page.clear();
  }
}

LoopbackShell::Impl::Peer LoopbackShell::Impl::judge_peer(tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return Peer::gone;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return Peer::gone;
  const std::optional<uid_t> owner = peer_owners.owner(remote, local);
  if (!owner) return Peer::unknown;
  if (*owner == ::geteuid()) return Peer::own;
  refuse_peer(socket, owner);
  return Peer::other;
}

void LoopbackShell::Impl::refuse_peer(tcp::socket& socket, std::optional<uid_t> owner) {
  // Anyone on the machine can connect as often as they like: the log hears
  // of the refusals at most once a second.
  beast::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  socket.close(ec);
  static log::Throttle refusals;
  const auto held = refusals.admit();
  if (!held) return;
  if (owner) {
    DL_WARN(kTarget, "loopback shell: refused a connection from port {} of user {}{}",
            remote.port(), *owner, log::held_back_text(*held));
  } else {
    DL_WARN(kTarget, "loopback shell: refused a connection from port {}: its owner is unknown{}",
            remote.port(), log::held_back_text(*held));
  }
}

asio::awaitable<bool> LoopbackShell::Impl::peer_is_own_user(tcp::socket& socket) {
  // The peer's socket is in the tables once connect() returns; a lookup
  // that misses is tried again shortly.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 1; attempt < 3; ++attempt) {
    pause.expires_after(std::chrono::milliseconds(5 * attempt * attempt));
    co_await pause.async_wait(use_tuple);
    switch (judge_peer(socket)) {
      case Peer::own: co_return true;
      case Peer::other:
      case Peer::gone: co_return false;
      case Peer::unknown: break;
    }
  }
  refuse_peer(socket, std::nullopt);
  co_return false;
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
  return platform::content_security_policy(host, options.service_origin, options.media_sources,
                                           options.render_source, options.preview_source);
}

}  // namespace dl::platform
