// Service requests that need no account and the address checks of the
// service: announcements, the application configuration, the diagnostics
// upload, and whether a URL belongs to the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "records/gamedata.hpp"
#include "runtime/runtime.hpp"

namespace dl::cloud {

// The service's domain, a constant of the build (the host of kServiceOrigin).
inline constexpr std::string_view kServiceDomain = "dusklanterns.app";

// The host of an absolute URL with A-Z lowered; empty when there is none.
std::string url_host_lowercase(std::string_view url);
// The host is the service domain or any subdomain of it.
bool is_service_domain_url(std::string_view url);
// is_service_domain_url, or the host of the API base.
bool is_service_url(std::string_view url);

// GET /announcements?lang=en|de anonymously, 8 s; "en" only for exactly
// "en". Any failure is logged (DEBUG "announcements: ...") and gives none.
runtime::Task<std::vector<records::Announcement>> fetch_announcements(
    std::optional<std::string> lang);
// GET /app-config anonymously, 8 s; any failure is logged (DEBUG
// "app-config: ...") and gives none.
runtime::Task<std::optional<records::RemoteAppConfig>> fetch_app_config();

// POST /diagnostics with the gzip report as the body (30 s), on `client`.
runtime::Task<Result<records::DiagnosticsReceipt, CloudError>> post_diagnostics(
    CloudClient client, std::string report_gz, std::string file_name);

}  // namespace dl::cloud
