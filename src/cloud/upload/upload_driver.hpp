// The upload commands' work: one upload of a library recording from start to
// end (run_cloud_upload), its cancel (cancel_cloud_upload) and its pause
// (pause_cloud_upload), on the services the shared application state holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/app_handle.hpp"
#include "cloud/transfer.hpp"
#include "cloud/upload/upload.hpp"

namespace dl::cloud {

struct UploadServices {
  runtime::Locked<library::LibraryDb> db;
  TransferRegistry uploads;                          // running uploads by library id
  runtime::Atomic<std::uint32_t> upload_rate_limit;  // KiB/s, 0: none
  std::shared_ptr<AppHandle> app;                    // null: no progress events
  runtime::Clock* clock = nullptr;                   // null: the system clock
  UploadTuning tuning;
  // Starts the extra tracks of a processed upload (default: the real ones).
  std::function<void(std::string record_id, std::string video_path, std::uint64_t generation,
                     std::uint8_t reason)>
      start_tracks;
};

// Answers once: the outcome, or the error (NotLoggedIn, Local "db lock",
// "recording not found", "recording has no video file", "video file: ...",
// "already_uploading", or the pipeline's error).
runtime::Task<Result<UploadOutcome, CloudError>> run_cloud_upload(UploadServices services,
                                                                  std::string id,
                                                                  std::optional<std::int64_t> guild_id);

// Tells a running upload to cancel and waits up to 120 s for it to end (true);
// otherwise withdraws the stored upload (true), answers false without one or
// for a "conflict", or the withdrawal's error.
runtime::Task<Result<bool, CloudError>> cancel_cloud_upload(UploadServices services, std::string id);

// Turns a running upload's control to Pause; nothing else.
void pause_cloud_upload(const TransferRegistry& uploads, const std::string& id);

}  // namespace dl::cloud
