// The update commands: `check_update` asks the release endpoints and keeps
// what they offer in PendingUpdates; `install_update` and `install_stable`
// take a release out of it and install it (download_and_install_update).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/async_mutex.hpp"
#include "update/release.hpp"

namespace dl::commands {

// The releases of the last successful check, each slot behind its own lock.
struct PendingUpdates {
  runtime::AsyncMutex<std::optional<update::OfferedRelease>> latest;
  runtime::AsyncMutex<std::optional<update::OfferedRelease>> stable;
};
// The process's one instance.
PendingUpdates& pending_updates();

// True when `url` parses, has a host, and that host (lower-case) is the
// service's host or ends with "." and the service's host.
bool is_service_host_url(std::string_view url);

}  // namespace dl::commands
