// Playback addresses of cloud recordings: the host guard, and a diagnostic that
// fetches a few byte ranges of a remote MP4, walks its top-level boxes, judges
// where the moov box lies, names the codecs and measures the throughput. The
// report is German, one INFO line per finding under the target "video_probe".
// No fetch keeps more than the bytes it asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace dl::cloud {

// True when the address's host is one of the allowed media domains (the
// service's host and the two CDN domains) or below one of them; otherwise
// false, with the WARN line "ignoring a playback URL on {host}" for an address
// that has a host.
bool is_allowed_media_host(std::string_view address);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct MediaRangeResult {
  std::uint16_t status = 0;
  HeaderList headers;         // names lower-case
  std::uint64_t head_ms = 0;  // until the answer's head arrived
  std::uint64_t total_ms = 0;
  std::string body;  // at most last - first + 1 bytes
};

// GET `address` with only "Range: bytes={first}-{last}" (no service headers,
// no token). Err: the client's failure text, or "abbruch nach {n} B: {text}"
// when the body broke off.
runtime::Task<Result<MediaRangeResult, std::string>> fetch_media_range(std::string address,
                                                                       std::uint64_t first,
                                                                       std::uint64_t last);

// The file size from "content-range" (after its last "/"), or for status 200
// from "content-length"; none otherwise.
std::optional<std::uint64_t> parse_content_range(const HeaderList& headers, std::uint16_t status);

// The listed headers present, "name=value" joined with " · ".
std::string list_probe_headers(const HeaderList& headers);

struct BoxEntry {
  std::string type;  // 4 characters, non-printable bytes as "?"
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The box whose header starts `bytes` (at `offset` in a file of `file_size`).
std::optional<BoxEntry> parse_box_header(std::string_view bytes, std::uint64_t offset,
                                         std::uint64_t file_size);

std::string judge_moov_placement(const std::vector<BoxEntry>& boxes, std::uint64_t file_size,
                                 bool reached_end);

// The known sample-entry names found in the moov bytes, in list order.
std::string name_media_codecs(std::string_view moov);

// The whole probe; logs its report lines as "{tag}: {line}".
runtime::Task<void> probe_remote_media(std::string address, std::string tag);

}  // namespace dl::cloud
