// Absolute URLs taken apart for the address checks, and the hosts that count
// as this machine when plain http is allowed to a loopback host.
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace dl::net {
namespace {

struct Parts {
  std::string scheme;
  std::string host;
  std::string host_as_written;
  std::string path;
  std::optional<std::string> query;
};

TEST(ParseUrl, SchemeAndHostLowerCasedPathAndQueryAsWritten) {
  struct Case {
    std::string_view text;
    std::optional<Parts> parts;  // none: no absolute URL
  };
  const Case cases[] = {
      {"https://Host.Example:8443/a/B?x=1&Y=2",
       Parts{"https", "host.example", "Host.Example", "/a/B", "x=1&Y=2"}},
      {"HTTPS://EXAMPLE.COM", Parts{"https", "example.com", "EXAMPLE.COM", "/", std::nullopt}},
      {"https://example.com?q", Parts{"https", "example.com", "example.com", "/", "q"}},
      // A bare "?" is an empty query, not none.
      {"https://example.com/p?", Parts{"https", "example.com", "example.com", "/p", ""}},
      {"https://example.com/p#part",
       Parts{"https", "example.com", "example.com", "/p", std::nullopt}},
      {"https://example.com/%41%20b?a=%20b",
       Parts{"https", "example.com", "example.com", "/%41%20b", "a=%20b"}},
      {"https://user:secret@Host.Example/x",
       Parts{"https", "host.example", "Host.Example", "/x", std::nullopt}},
      {"http://127.0.0.1:9/", Parts{"http", "127.0.0.1", "127.0.0.1", "/", std::nullopt}},
      {"http://[::1]:8080/p", Parts{"http", "[::1]", "[::1]", "/p", std::nullopt}},
      {"http://localhost/", Parts{"http", "localhost", "localhost", "/", std::nullopt}},
      {"ftp://files.example/x", Parts{"ftp", "files.example", "files.example", "/x", std::nullopt}},
      // Any scheme is taken, known to libcurl or not.
      {"dl-own://Thing/x", Parts{"dl-own", "thing", "Thing", "/x", std::nullopt}},
      {"", std::nullopt},
      {"nonsense", std::nullopt},
      {"not a url", std::nullopt},
      {"/relative/path", std::nullopt},
      {"//example.com/x", std::nullopt},
      {"https://", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://example.com/a b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ParsedUrl> parsed = parse_url(c.text);
    ASSERT_EQ(parsed.has_value(), c.parts.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->scheme, c.parts->scheme);
    EXPECT_EQ(parsed->host, c.parts->host);
    EXPECT_EQ(parsed->host_as_written, c.parts->host_as_written);
    EXPECT_EQ(parsed->path, c.parts->path);
    EXPECT_EQ(parsed->query, c.parts->query);
  }
}

TEST(LoopbackHost, LocalhostTheLoopbackNetworkAndIpv6One) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.255", true},
      {"::1", true},
      {"[::1]", true},
      {"0.0.0.0", false},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"", false},
      {"example.com", false},
      {"localhost.example.com", false},
      {"127.0.0.1.example.com", false},
      {"127.0.0.1:80", false},
      {"[::1]:80", false},
      // Compared as written: the callers pass the parsed, lower-cased host.
      {"LOCALHOST", false},
      {"localhost.", false},
      {"0:0:0:0:0:0:0:1", false},
      {"::ffff:127.0.0.1", false},
      {"[::ffff:127.0.0.1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace dl::net
