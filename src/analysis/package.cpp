#include "analysis/package.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "analysis/detail/files.hpp"
#include "analysis/detail/memo.hpp"
#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "columnar/parquet_reader.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "log/log.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace detail {

runtime::PoisonableMutex<std::optional<MeterMemoEntry>>& meter_memo() {
  static runtime::PoisonableMutex<std::optional<MeterMemoEntry>> memo;
  return memo;
}

bool same_video_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || a == b;
}

}  // namespace detail

namespace {

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// Writes `bytes` to `path` (created or truncated), flushed to disk. Err: the
// system's error text.
Result<void, std::string> write_flushed(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(detail::os_error_text(errno));
  auto fail = [fd](std::string text) -> Result<void, std::string> {
    ::close(fd);
    return Err(std::move(text));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(detail::os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(detail::os_error_text(errno));
  if (::close(fd) != 0) return Err(detail::os_error_text(errno));
  return Ok();
}

}  // namespace

AnalysisPaths analysis_paths(const fs::path& video) {
  return AnalysisPaths{with_suffix(video, ".events.parquet"), with_suffix(video, ".meta.json")};
}

fs::path saved_slice_path(const fs::path& video) { return with_suffix(video, ".clog.gz"); }

bool analysis_files_exist(const fs::path& video) {
  const AnalysisPaths paths = analysis_paths(video);
  return detail::is_regular_file(paths.events) && detail::is_regular_file(paths.meta);
}

std::optional<PackageVersion> read_package_version(const fs::path& video) {
  auto mapped = map_file(analysis_paths(video).events);
  if (!mapped) return std::nullopt;
  auto reader = columnar::ParquetReader::open_view(mapped->bytes, mapped->keep);
  if (!reader) return std::nullopt;
  PackageVersion out;
  for (const auto& [key, value] : reader->key_value_metadata()) {
    if (key != kPackageVersionKey) continue;
    auto number = parse_decimal<std::uint32_t>(trim_ascii(value));
    if (number && *number != 0) out.version = *number;
    break;
  }
  out.has_dest_marker = reader->schema().field_index("dest_marker") >= 0;
  return out;
}

bool package_is_current(const std::optional<PackageVersion>& version) {
  return version && version->has_dest_marker && version->version >= kCurrentPackageVersion;
}

bool package_can_be_built(const fs::path& video, const std::optional<LogSpan>& span) {
  auto video_without_package = [&] {
    return detail::is_regular_file(video) && !analysis_files_exist(video);
  };
  if (!video_without_package()) return false;
  if (span) {
    auto length = detail::file_length(span->log_path);
    if (length && span->log_end >= 0 && *length >= static_cast<std::uint64_t>(span->log_end)) {
      return true;
    }
  }
  return video_without_package() && detail::is_regular_file(saved_slice_path(video));
}

bool analysis_state(const fs::path& video, const std::optional<LogSpan>& span) {
  return package_can_be_built(video, span);
}

Result<void, std::string> write_analysis_package(const AnalysisPaths& paths,
                                                 std::string_view events, std::string_view meta) {
  const fs::path events_part = with_suffix(paths.events, ".part");
  const fs::path meta_part = with_suffix(paths.meta, ".part");
  // A failed write (a full or read-only drive) leaves no part file behind.
  auto failed = [&](const fs::path& final_path, const std::string& text) {
    std::error_code ignored;
    fs::remove(events_part, ignored);
    fs::remove(meta_part, ignored);
    return Err(final_path.string() + ": " + text);
  };
  if (auto w = write_flushed(events_part, events); !w) return failed(paths.events, w.error());
  if (auto w = write_flushed(meta_part, meta); !w) return failed(paths.meta, w.error());
  if (std::rename(events_part.c_str(), paths.events.c_str()) != 0) {
    return failed(paths.events, detail::os_error_text(errno));
  }
  if (std::rename(meta_part.c_str(), paths.meta.c_str()) != 0) {
    return failed(paths.meta, detail::os_error_text(errno));
  }
  return Ok();
}

std::string set_meta_advanced_logging(std::string meta, std::optional<bool> flag) {
  if (!flag) return meta;
  auto doc = json::parse(meta);
  if (!doc) {
    DL_WARN(kAnalysisTarget, "analysis: meta.json unreadable — leaving it untouched");
    return meta;
  }
  if (!doc->is_object()) return meta;
  json::Object& top = doc->as_object();
  auto found = top.find("meta");
  if (found == top.end() || !found->second.is_object()) return meta;
  found->second["advanced_logging"] = *flag;
  return json::to_text(*doc);
}

void forget_cached_analysis(const fs::path& video) {
  auto guard = detail::meter_memo().lock();
  if (!guard) return;
  std::optional<detail::MeterMemoEntry>& slot = **guard;
  if (slot && detail::same_video_path(slot->video, video)) slot.reset();
}

}  // namespace dl::analysis
