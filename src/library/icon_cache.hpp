// The game-icon cache behind the interface's "dlicon" requests: one file per
// icon in "<data>/icon-cache/<size>/<name>", fresh for 30 days, filled from a
// download template ("icon base") that the interface hands over and that
// must point at the service's or its content network's domain.
//
// Request paths are checked before they name any file: sizes 18, 36 or 56;
// names of 1 to 160 bytes of a-z 0-9 - . _ ' ( ) and %XX escapes (never a
// leading ".", "..", a slash, a backslash or a control byte). Downloads take
// at most 15 s and 256 KiB and must be a JPEG, PNG or WEBP; an icon the
// network answered 404 for is not asked for again within 600 s.
// Thread-safe; the request task does its file work on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::library::icons {

struct IconRequest {
  std::uint16_t size = 0;
  std::string name;  // as received, escapes kept
  bool operator==(const IconRequest&) const = default;
};

std::optional<IconRequest> parse_icon_request(std::string_view path);
bool is_safe_icon_name(std::string_view name);
// `domains`: the allowed hosts; a host matches one or is a subdomain of it.
bool is_allowed_icon_base(std::string_view base, const std::vector<std::string>& domains);

struct IconResponse {
  int status = 404;
  std::string content_type;  // empty for 400 and 404
  std::string body;
  bool operator==(const IconResponse&) const = default;
};
// 200 with the content type of the image kind ("application/octet-stream"
// for none). The shell adds Cache-Control "max-age=86400" to every 200.
IconResponse icon_response(std::string bytes);

// One finished download: its status and whole body.
struct Download {
  std::uint16_t status = 0;
  std::string body;
};
// GET `url` with a 15 s limit on the whole exchange; Err: the transport's text.
using Downloader = std::function<runtime::Task<Result<Download, std::string>>(std::string url)>;

struct IconCacheEnv {
  std::filesystem::path data_dir;  // the cache is its "icon-cache"
  std::vector<std::string> domains;
  Downloader download;
  runtime::Clock* clock = nullptr;  // null: the system clock
};

// Answers one request path (no query); never fails.
runtime::Task<IconResponse> serve_icon_request(std::string path, IconCacheEnv env);

// The template in force (memory, else "icon_base.txt" of `cache_dir` when it
// passes the check).
std::optional<std::string> load_icon_base(const std::filesystem::path& cache_dir,
                                          const std::vector<std::string>& domains);
// Trims, checks, keeps and stores `base`; false when refused.
bool set_icon_base(std::string_view base, const std::filesystem::path& data_dir,
                   const std::vector<std::string>& domains);

void record_icon_failure(const IconRequest& request, runtime::Clock& clock);
bool icon_recently_failed(const IconRequest& request, runtime::Clock& clock);

// Writes through ".<n>.tmp" beside `path` and a rename.
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                std::string_view bytes);

// Forgets the template and the failure record (tests).
void reset_icon_state();

}  // namespace dl::library::icons
