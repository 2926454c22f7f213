// Conversion of a recording's combat-log lines into its analysis package.
// Three sources, tried in this order by convert_recording_analysis: the log
// span (the pull's byte range in the game's own log file), the slice saved
// beside the video ("<video>.clog.gz"), and a search of the newest log file
// of the configured folders (find_fight_in_log). The first success wins;
// when every source fails, the earliest failure is reported.
//
// All functions block (file reads, parsing, writing); call them on a thread
// of their own or on the blocking pool. convert_recording_analysis runs one
// at a time process-wide (conversion lock); rebuild_stale_package runs one at
// a time under a second lock. The other entry points take no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/package.hpp"
#include "base/result.hpp"
#include "library/backend_error.hpp"
#include "records/library.hpp"

namespace dl::analysis {

enum class FailureKind : std::uint8_t {
  LogMissing = 0,
  StartMissing = 1,
  Mismatch = 2,
  ParseError = 3
};
// "log_missing", "start_missing", "mismatch", "parse_error".
std::string_view failure_code(FailureKind kind);

struct ConversionFailure {
  std::string message;
  FailureKind kind = FailureKind::ParseError;
  bool operator==(const ConversionFailure&) const = default;
};

using ConversionResult = Result<AnalysisPaths, ConversionFailure>;

enum class ProgressStep : std::uint8_t { Found = 0, Read = 1, Parsed = 2, Saved = 3 };
// "found", "read", "parsed", "saved".
std::string_view progress_step_name(ProgressStep step);
// (step, bytes); bytes only for Read. May be empty.
using Progress = std::function<void(ProgressStep, std::uint64_t)>;

using Recording = records::LibraryRecording;

// The whole conversion, under the conversion lock (taken even when a former
// holder failed inside it).
ConversionResult convert_recording_analysis(const Recording& recording,
                                            const std::optional<LogSpan>& span,
                                            const std::vector<std::filesystem::path>& log_dirs,
                                            const Progress& progress);

// The package from the span's byte range of the game's log file (plus its
// header line). Failures carry the kinds of the conversion table.
ConversionResult extract_log_slice(const Recording& recording, const LogSpan& span,
                                   const Progress& progress);

// The package from the saved slice; backend errors (shown with "backend: ").
// Does not empty the query-result memo.
Result<AnalysisPaths, library::BackendError> build_package_from_saved_slice(
    const Recording& recording);

// Rebuilds a package made by an older parser from the saved slice; keeps the
// old one (and logs) when that fails. Nothing for a current package.
void rebuild_stale_package(const Recording& recording);

// Finds the recording's fight in a whole log file by its start time of day
// (within two minutes, on a 24-hour circle), encounter and keystone level,
// cuts it out with the log's header line and writes the package.
Result<AnalysisPaths, library::BackendError> find_fight_in_log(
    const Recording& recording, const std::filesystem::path& log_file);

}  // namespace dl::analysis
