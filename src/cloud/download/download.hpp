// Bringing a cloud recording's files onto this computer: the video in
// open-ended byte ranges into a part file beside its target (resumed from the
// part file's length, checked against the link's size, renewed links when the
// storage refuses one), and the sidecar tracks, each into a temporary file that
// is renamed only once its size matched. Log targets
// "dusklanterns::cloud::download::fetch" and "...::sidecars".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "cloud/transfer.hpp"
#include "net/http.hpp"
#include "records/upload.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::cloud {

// The constants of every download.
struct DownloadTuning {
  runtime::Duration stall_timeout = std::chrono::seconds(30);
  RetryPolicy retry{};
  runtime::Duration progress_interval = std::chrono::milliseconds(250);
  // Free bytes of the folder's volume; none when unknown (the check passes).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  std::uint64_t space_reserve = 1'000'000'000;
  std::uint32_t range_attempts = 3;
  std::uint32_t link_rounds = 3;
  // The clock every wait runs on; null: the system clock.
  runtime::Clock* clock = nullptr;
};

enum class DownloadPhase : std::uint8_t { Preparing = 0, Downloading = 1, Finishing = 2 };

// The payload of "cloud-download".
struct DownloadProgress {
  std::string id;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  DownloadPhase status = DownloadPhase::Preparing;
};
// {"id","received","total","status"} in that order.
std::string serialize_download_progress(const DownloadProgress& progress);

// How a video transfer that did not fail ended.
struct VideoFetchResult {
  enum class Kind { Done, Stopped, Interrupted, NoSpace };
  Kind kind = Kind::Done;
  std::uint64_t size = 0;                                     // Done
  TransferControl control = TransferControl::Run;             // Stopped
  TransferPauseReason reason = TransferPauseReason::Network;  // Interrupted
  std::uint64_t needed = 0;                                   // NoSpace
  std::uint64_t free = 0;                                     // NoSpace
};

// "download.{file name}.part" beside `target` ("video.mp4" stands in for a
// missing or non-UTF-8 file name).
std::filesystem::path build_download_temp_name(const std::filesystem::path& target);

// (start, total) of the first "content-range" header "bytes START-END/TOTAL".
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_download_content_range(
    const net::HttpAnswer& answer);
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range_value(
    std::string_view value);

// Empties the file when it exists; Local with the system's text otherwise.
Result<void, CloudError> truncate_part_file(const std::filesystem::path& path);

// The video of `cloud_id` into the part file of `target` (see the top of this
// file). `progress(received, total)` is called at each attempt's start and at
// most once per progress_interval while a body is written. The part file is
// never renamed or deleted here.
runtime::Task<Result<VideoFetchResult, CloudError>> fetch_recording_video(
    CloudClient client, const DownloadTuning& tuning, TransferReceiver control,
    std::string cloud_id, std::filesystem::path target,
    std::function<void(std::uint64_t, std::uint64_t)> progress);

// The local file of a track beside `video`, or none for a kind that is not kept
// (or an audio track whose reduced name is empty): the thumbnail and the two
// analysis files are the video's path with ".thumb.jpg", ".events.parquet" or
// ".meta.json" appended; an audio track is "{stem}.{name}.m4a". Track names are
// reduced to ASCII letters, digits, "-" and "_", so they never leave the
// video's folder.
std::optional<std::filesystem::path> build_sidecar_file_name(const std::filesystem::path& video,
                                                             const records::TrackDownload& track);

// One track link into `target` through "target.dl"; the size must equal
// `expected`. Retries as the tuning's retry policy says.
runtime::Task<Result<void, CloudError>> download_sidecar_track(std::string url,
                                                               std::filesystem::path target,
                                                               const DownloadTuning& tuning,
                                                               std::uint64_t expected);

// Every missing track of `cloud_id` beside `video` (a second listing when links
// were refused). Never fails; failures are logged.
runtime::Task<void> download_sidecars(CloudClient client, const DownloadTuning& tuning,
                                      std::string cloud_id, std::filesystem::path video);

}  // namespace dl::cloud
