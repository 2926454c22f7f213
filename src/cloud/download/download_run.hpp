// One download of a cloud recording: into the library (a planned target below
// the recordings folder, a resume record, the library row and the sidecars) or
// to a file the user chose, beside which a taken name gets a free one. Progress goes out as
// "cloud-download"; a finished library download also sends "library-changed".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "cloud/download/download.hpp"
#include "cloud/error.hpp"
#include "cloud/transfer.hpp"
#include "records/service.hpp"
#include "runtime/runtime.hpp"

namespace dl::library {
struct LibraryDb;
}

namespace dl::cloud {

// What a download needs of the application: the data folder (its settings
// name the recordings folder), the library and the running downloads'
// controls. Copies share the same cells.
struct DownloadServices {
  std::filesystem::path app_data_dir;
  runtime::Locked<library::LibraryDb> db;
  TransferRegistry downloads;
};

// The tuning of every download: the fixed values, free space from the library.
DownloadTuning default_download_tuning();

// Where a library download goes.
struct DownloadPlan {
  bool skipped = false;  // a local copy exists at `target`
  std::string local_id;
  std::filesystem::path target;
  bool row_exists = false;
};
// REQUIRES: the db lock held. Creates nothing on disk.
Result<DownloadPlan, std::string> plan_download_target(library::LibraryDb& db,
                                                       const records::Recording& recording,
                                                       const std::filesystem::path& recordings_dir);
// The first free "recording_{stamp}[_{n}].mp4" in the recording's folder.
std::filesystem::path build_download_target(const std::filesystem::path& recordings_dir,
                                            const records::Recording& recording);

// Removes the part file, its folder when empty, and the resume record of a
// download that is not running. Never fails.
void discard_partial_download(const DownloadServices& services, const std::string& cloud_id);

// The whole run. `app` may be null (no events). A `save_to` path must have
// passed the caller's rules for a file the user chose; the run makes no
// folder and never replaces a file: when the name is taken (a file, a link)
// the video goes to "name (2).mp4" beside it, or the next free one, and the
// Saved outcome names the file written.
runtime::Task<Result<DownloadOutcome, CloudError>> run_cloud_download(
    std::shared_ptr<AppHandle> app, std::string cloud_id, std::optional<std::string> save_to,
    DownloadServices services, DownloadTuning tuning);

}  // namespace dl::cloud
