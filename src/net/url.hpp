// Absolute URLs taken apart (on libcurl's URL parser), for the address checks of
// the HTTP client and the service client: scheme and host lower-cased, path and query as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dl::net {

struct ParsedUrl {
  std::string scheme;  // lower-case
  std::string host;    // lower-case (ASCII); empty when the URL has none
  std::string host_as_written;
  std::string path;  // "/" when empty
  std::optional<std::string> query;
};

// None when `text` is no absolute URL. Any scheme is accepted.
std::optional<ParsedUrl> parse_url(std::string_view text);

// Whether `host` names this machine: 127.0.0.1 (any 127/8 address), ::1 or
// localhost.
bool is_loopback_host(std::string_view host);

}  // namespace dl::net
