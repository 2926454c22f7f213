// The analysis package of a recorded video: the events table (Parquet) and the
// side-table document (JSON), two files beside the video named by appending
// ".events.parquet" and ".meta.json" to the video's full file name. Also the
// tests whether a package is there, current or still buildable, the atomic
// write of both files, the one change made to the document before it is
// stored, and the emptying of the query-result memo.
//
// Everything here is a plain function of paths: no state, no locks, except
// forget_cached_analysis, which holds the memo's lock for one comparison.
// Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "library/db_recordings.hpp"

namespace dl::analysis {

// Log target of the package, the conversions and the worker.
inline constexpr const char* kAnalysisTarget = "dusklanterns::analysis";

// The key-value entry of the events table that holds the package version.
inline constexpr std::string_view kPackageVersionKey = "dusklanterns.package_version";
// Packages below this version, or without the "dest_marker" column, predate
// the current parser.
inline constexpr std::uint32_t kCurrentPackageVersion = 3;

struct AnalysisPaths {
  std::filesystem::path events;  // video path + ".events.parquet"
  std::filesystem::path meta;    // video path + ".meta.json"
  // Lines of the converted log whose time stamp did not read (a conversion's
  // result only).
  std::uint64_t unreadable_stamps = 0;
  bool operator==(const AnalysisPaths&) const = default;
};

// A recording's place in the game's log file, as the library hands it out
// (log_path set, 0 <= log_pre <= log_start < log_end).
using LogSpan = library::LogSpan;

// Pure; never fails. Nothing of the video's name is stripped or replaced.
AnalysisPaths analysis_paths(const std::filesystem::path& video);

// The video path with ".clog.gz" appended: the slice saved beside it.
std::filesystem::path saved_slice_path(const std::filesystem::path& video);

// Both package files exist and are regular files (a directory of that name,
// or an entry whose metadata cannot be read, counts as absent).
bool analysis_files_exist(const std::filesystem::path& video);

struct PackageVersion {
  std::uint32_t version = 1;  // 1 when the entry is missing or not a valid number above 0
  bool has_dest_marker = false;
  bool operator==(const PackageVersion&) const = default;
};

// The version stamp and the column sign of the events file; none when the
// file cannot be opened or its footer and schema cannot be read. Reads only
// the file's footer.
std::optional<PackageVersion> read_package_version(const std::filesystem::path& video);

// A readable package with "dest_marker" and at least the current version.
bool package_is_current(const std::optional<PackageVersion>& version);

// Whether a package that is not there can still be built: the video is a
// regular file, the package is absent, and the span's log file is at least
// as long as the span's end or the saved slice is a regular file.
bool package_can_be_built(const std::filesystem::path& video, const std::optional<LogSpan>& span);

// The analysis-needed test of the library and script commands; the same
// answer as package_can_be_built. Never fails; plain file checks (blocking).
bool analysis_state(const std::filesystem::path& video, const std::optional<LogSpan>& span);

// Writes both files through "<file>.part" files that are complete and flushed
// before the first is moved into place (events first, then meta), so readers
// see either the old or the new file. Err: the final path of the failing
// step, ": " and the system's error text; part files are left behind.
Result<void, std::string> write_analysis_package(const AnalysisPaths& paths,
                                                 std::string_view events, std::string_view meta);

// Sets "meta"."advanced_logging" of the side-table document to `flag` and
// writes it back compact with sorted keys. Unchanged bytes when the flag is
// absent, the document is no JSON (one warning logged) or has no "meta"
// object.
std::string set_meta_advanced_logging(std::string meta, std::optional<bool> flag);

// Empties the query-result memo when it holds rows of this video (paths
// compared component by component). A memo lock marked broken makes it a
// no-op.
void forget_cached_analysis(const std::filesystem::path& video);

}  // namespace dl::analysis
