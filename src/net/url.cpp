/*
 * Splits URLs into owned strings with libcurl's URL API, and tells from a host string alone,
 * without a DNS lookup, whether it is loopback.
 */
#include "net/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "base/ascii.hpp"

namespace dl::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// curl_url_get allocates the text, so it is copied out and released with curl_free; an absent part
// gives none.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(text);
  // Without the flag, a scheme that this libcurl does not support would fail the parse.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl parsed;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  parsed.scheme = ascii_lower(*scheme);
  parsed.host_as_written = part(url.get(), CURLUPART_HOST).value_or(std::string());
  parsed.host = ascii_lower(parsed.host_as_written);
  std::optional<std::string> path = part(url.get(), CURLUPART_PATH);
  parsed.path = path && !path->empty() ? std::move(*path) : std::string(1, '/');
  parsed.query = part(url.get(), CURLUPART_QUERY);
  return parsed;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  const std::string literal(host);
  in_addr address{};
  if (inet_pton(AF_INET, literal.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace dl::net
