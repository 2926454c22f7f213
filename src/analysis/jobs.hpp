// The blocking bodies of the conversion commands: a recording's package
// state, the count and the one-by-one conversion of every recording that can
// still be converted (with "analysis-convert" events and a process-wide
// cancel flag), the conversion of one recording with "analysis-progress"
// events, and the conversion from a log file the user picked. Each runs on
// the calling thread (the commands put it on the blocking pool); the library
// is touched only through its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/worker.hpp"
#include "base/app_handle.hpp"
#include "records/command_results.hpp"

namespace dl::analysis {

// "legacy" when analysis_state holds, else "missing".
std::string analysis_package_state(const std::filesystem::path& video,
                                   const std::optional<LogSpan>& span);

struct ConvertibleRecording {
  Recording row;
  std::optional<LogSpan> span;
};
// Every recording with a video for which analysis_state holds, in database
// order. Err: "db lock" for a lock marked broken, or the listing's error.
Result<std::vector<ConvertibleRecording>, std::string> list_convertible_recordings(
    const WorkerContext& context);
Result<std::uint32_t, std::string> analysis_legacy_count(const WorkerContext& context);

// Cleared by the bulk conversion's command before it starts the job; set by
// the cancel command; read before each recording.
std::atomic<bool>& analysis_convert_cancel_flag();

// Converts the convertible recordings one after another, emitting
// "analysis-convert" {done, total, id} through `app` (may be null).
Result<records::LegacyConvertResult, std::string> convert_legacy_recordings(
    AppHandle* app, const WorkerContext& context,
    const std::vector<std::filesystem::path>& log_dirs);

// One conversion with "analysis-progress" {id, step, bytes} events; the
// outcome is recorded in the row. Err: the conversion's message.
Result<records::AnalysisExport, std::string> export_recording_analysis(
    AppHandle* app, const WorkerContext& context, const Recording& row,
    const std::optional<LogSpan>& span, const std::vector<std::filesystem::path>& log_dirs);

// The conversion from a picked log file: the stored span's range in that file
// (and, after a success, the span moved to it), or a search of the whole file
// without one. Records the outcome; after a success of a recording with a
// video runs context.after_success (the phase refresh).
Result<void, std::string> convert_from_picked_log(AppHandle* app, const WorkerContext& context,
                                                  const Recording& row,
                                                  const std::filesystem::path& picked,
                                                  const std::optional<LogSpan>& span);

}  // namespace dl::analysis
