// Whether a URL belongs to the service: its domain, a subdomain of it, or the
// host of the API base.
#pragma once

#include <string>
#include <string_view>

namespace dl::cloud {

// The service's domain, a constant of the build (the host of kServiceOrigin).
inline constexpr std::string_view kServiceDomain = "dusklanterns.app";

// The host of an absolute URL with A-Z lowered; empty when there is none.
std::string url_host_lowercase(std::string_view url);
// The host is the service domain or any subdomain of it.
bool is_service_domain_url(std::string_view url);
// is_service_domain_url, or the host of the API base.
bool is_service_url(std::string_view url);

}  // namespace dl::cloud
