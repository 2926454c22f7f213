// Service requests that need no account: announcements, the application
// configuration and the diagnostics upload.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "records/gamedata.hpp"
#include "runtime/runtime.hpp"

namespace dl::cloud {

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
