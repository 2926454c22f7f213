#include "cloud/service_url.hpp"

#include "base/ascii.hpp"
#include "cloud/endpoint.hpp"
#include "net/url.hpp"

namespace dl::cloud {

std::string url_host_lowercase(std::string_view url) {
  auto parsed = net::parse_url(url);
  if (!parsed) return "";
  return ascii_lower(parsed->host_as_written);
}

bool is_service_domain_url(std::string_view url) {
  const std::string host = url_host_lowercase(url);
  if (host.empty()) return false;
  if (host == kServiceDomain) return true;
  return host.size() > kServiceDomain.size() + 1 &&
         host.compare(host.size() - kServiceDomain.size(), kServiceDomain.size(),
                      kServiceDomain) == 0 &&
         host[host.size() - kServiceDomain.size() - 1] == '.';
}

bool is_service_url(std::string_view url) {
  if (is_service_domain_url(url)) return true;
  const std::string host = url_host_lowercase(url);
  return !host.empty() && host == url_host_lowercase(api_base_url());
}

}  // namespace dl::cloud
