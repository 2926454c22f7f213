// The extra tracks of an uploaded recording (audio sidecars, thumbnail, the
// analysis package), found beside its video and uploaded by a detached
// background task, one after another: a track slot, the PUT to its storage
// address, the completion. A process-wide set of track keys keeps a track from
// being sent twice at once or again in the same run. Log target
// "dusklanterns::cloud::upload::tracks"; nothing reaches the interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::cloud {

enum class TrackReason : std::uint8_t { AfterUpload = 0, AlreadyUploaded = 1, PackageRebuilt = 2 };
std::string_view track_reason_text(TrackReason reason);

struct UploadTrack {
  std::string name;
  std::filesystem::path path;
  std::optional<std::uint32_t> package_version;
  std::string kind;  // audio, thumbnail, analysis_events, analysis_meta
  std::string content_type;
  bool operator==(const UploadTrack&) const = default;
};

// Audio tracks (by file name), the thumbnail, then both analysis files (only
// when both exist). Never fails; missing files are left out.
std::vector<UploadTrack> build_upload_tracks(const std::filesystem::path& video);
std::vector<UploadTrack> split_analysis_tracks(std::vector<UploadTrack> tracks);

// "{recording}/{name}/{version or 0}".
std::string track_key(const std::string& recording_id, const UploadTrack& track);
bool claim_track_upload(const std::string& key);
void release_track_upload(const std::string& key);

// Start the background task (nothing when there is no track); return at once.
// REQUIRES: called on a runtime worker thread (the task runs there).
void start_recording_track_uploads(std::string record_id, std::string video_path,
                                   std::uint64_t generation, TrackReason reason,
                                   runtime::Clock& clock);
void start_analysis_track_uploads(std::string record_id, std::string video_path,
                                  std::uint64_t generation, runtime::Clock& clock);

// The hand-over of a rebuilt analysis package of a recording in the cloud
// (analysis::WorkerContext::upload). Called with the cloud record id and the
// video: when the stored token gives a client (load_rotation_token with the
// current sign-in generation), starts start_analysis_track_uploads on a
// worker of `executor` and answers true without waiting for it; the task's
// failures are its own (logged). Signed out: false, nothing sent or logged.
// Any thread; `clock` outlives every task it starts.
using PackageUpload =
    std::function<bool(const std::string& record_id, const std::filesystem::path& video)>;
PackageUpload rebuilt_package_upload(runtime::Executor executor, runtime::Clock& clock);

}  // namespace dl::cloud
