// The service's answers of a recording upload: the slot with its multipart upload,
// part addresses, track slots and tracks, the completion and the server clock; and
// of the way back: playback, video download and track download addresses.
// Reading: dl::json::from_text<R> (object or array form); the upload pipeline uses
// them as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record_fwd.hpp"
#include "records/service.hpp"

namespace dl::records {

// A part the storage already holds.
struct UploadedPart {
  std::uint32_t n = 0;  // counted from 1
  std::string etag;
  std::uint64_t size_bytes = 0;
  bool operator==(const UploadedPart&) const = default;
};

// A multipart upload session.
struct Upload {
  std::string id;
  std::string recording_id;
  std::string status;  // "completing" is the one value tested
  std::uint64_t part_size_bytes = 0;
  std::uint32_t part_count = 0;
  std::vector<UploadedPart> uploaded_parts;
  std::string expires_at;
  bool operator==(const Upload&) const = default;
};

struct UploadSlot {
  Upload upload;
  Recording recording;
  bool operator==(const UploadSlot&) const = default;
};

// A pre-signed address for part n.
struct UploadPartUrl {
  std::uint32_t n = 0;
  std::string url;
  std::string expires_at;
  bool operator==(const UploadPartUrl&) const = default;
};

struct Parts {
  std::vector<UploadPartUrl> parts;  // in the service's order; may be empty
  bool operator==(const Parts&) const = default;
};

struct Track {
  std::string id;
  std::string kind;
  std::string name;
  std::string content_type;
  std::string status;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint32_t> package_version;
  bool operator==(const Track&) const = default;
};

struct TrackSlot {
  Track track;
  std::string url;  // pre-signed address for the track's file
  std::string expires_at;
  bool operator==(const TrackSlot&) const = default;
};

// The answer of an upload's completion.
struct Completed {
  Recording recording;
  bool operator==(const Completed&) const = default;
};

struct ServerTime {
  std::string now;  // RFC 3339 with offset
  std::string request_received_at;
  bool operator==(const ServerTime&) const = default;
};

// A streaming address of another perspective; the command checks url's scheme and
// host before it passes it on.
struct Playback {
  std::optional<std::string> url;
  std::string kind;
  std::string expires_at;
  bool operator==(const Playback&) const = default;
};

// The signed address of a recording's video file; checked by the download.
struct DownloadLink {
  std::string url;
  std::uint64_t size_bytes = 0;  // the expected total
  std::string content_type;
  std::string expires_at;
  bool operator==(const DownloadLink&) const = default;
};

// One extra track of a recording offered for download; no url: not fetchable.
struct TrackDownload {
  std::string id;
  std::string kind;  // "thumbnail", "audio", "analysis_events", "analysis_meta", ...
  std::string name;
  std::string content_type;
  std::string status;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint32_t> package_version;
  std::optional<std::string> url;
  std::string expires_at;
  bool operator==(const TrackDownload&) const = default;
};

const json::RecordDesc& describe(const Playback*);
const json::RecordDesc& describe(const DownloadLink*);
const json::RecordDesc& describe(const TrackDownload*);
const json::RecordDesc& describe(const UploadedPart*);
const json::RecordDesc& describe(const Upload*);
const json::RecordDesc& describe(const UploadSlot*);
const json::RecordDesc& describe(const UploadPartUrl*);
const json::RecordDesc& describe(const Parts*);
const json::RecordDesc& describe(const Track*);
const json::RecordDesc& describe(const TrackSlot*);
const json::RecordDesc& describe(const Completed*);
const json::RecordDesc& describe(const ServerTime*);

}  // namespace dl::records
