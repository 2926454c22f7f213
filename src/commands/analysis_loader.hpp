// The package loader of the analysis, replay and script commands: for the id
// a command received (a library recording id or a service recording id) the
// path from which the pull's two package files are named, or none.
//
// A library recording with its video on disk is served beside the video (a
// package made by an older parser is rebuilt first, on the blocking pool);
// otherwise the package lies in "analysis-cache" of the application data
// folder, checked against the service's track list and downloaded when it is
// missing or older than the service's. Never fails: every failure is logged
// and ends without a package. Runs inside the calling command's task.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/download/download.hpp"
#include "runtime/runtime.hpp"

namespace dl::state {
struct AppState;
}

namespace dl::commands {

runtime::Task<std::optional<std::filesystem::path>> load_analysis_package(
    std::shared_ptr<state::AppState> state, std::string id);

// The cached package of service recording `id` (1 to 64 ASCII letters,
// digits or "-"): served, confirmed with the service or downloaded.
runtime::Task<std::optional<std::filesystem::path>> fetch_cloud_package(
    std::filesystem::path data_dir, std::string id);
// The same with the given download tuning (the one above uses a recording
// download's: cloud::default_download_tuning()). The tracks are fetched by
// the download helper: free space checked first, transfers retried, refused
// links renewed; the log line of a failure names the track and the cause.
runtime::Task<std::optional<std::filesystem::path>> fetch_cloud_package(
    std::filesystem::path data_dir, std::string id, cloud::DownloadTuning tuning);

// Whether `id` may name a package of the cache.
bool acceptable_cloud_id(std::string_view id);

}  // namespace dl::commands
