// Small selection steps of list processing. Each keeps or drops items by a fixed
// rule, may reshape what it keeps, and keeps the input's order; none of them fails:
// a bad input only drops the item (or clears a link).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/records.hpp"
#include "records/analysis.hpp"
#include "records/library.hpp"
#include "records/meta_file.hpp"
#include "records/pull.hpp"
#include "records/upload.hpp"
#include "runtime/thread.hpp"

namespace dl::records {

// ---- crash capture --------------------------------------------------------------

// Keeps a crash-log line whose first word (after leading white space) is an RFC 3339
// date-time at or after cutoff_ms (UTC epoch milliseconds).
bool keep_crash_log_line(std::string_view line, std::int64_t cutoff_ms);

// Keeps an event-log entry that names the application's executable ("dusklanterns",
// ASCII letters compared without regard to case).
bool keep_event_log_entry(std::string_view entry);

// The paths (as texts) of the crash files whose time is at or after cutoff.
std::vector<std::string> recent_crash_files(
    const std::vector<std::pair<std::chrono::system_clock::time_point, std::filesystem::path>>&
        files,
    std::chrono::system_clock::time_point cutoff);

// ---- add-on installer, storage cleanup, pull matching ---------------------------

// Without log_dir: keeps installs whose version is exactly "retail", "ptr" or "beta".
// With log_dir: keeps installs whose log folder equals it component by component ("/"
// and "\" alike, a trailing separator ignored).
bool keep_addon_install(const config::GameInstall& install,
                        const std::optional<std::filesystem::path>& log_dir);

// The value stored under the stem (the file name before its first ".") of path;
// none for no path, a file name that is not valid UTF-8, or a stem not in the map.
std::optional<std::int64_t> lookup_cleanup_file(
    const std::optional<std::filesystem::path>& path,
    const std::map<std::string, std::int64_t, std::less<>>& by_stem);

// The pull-match request item of row: build(row, value) with the value stored under
// the row's id; none when the map does not hold the id.
template <typename V, typename Build>
auto build_pull_match_item(const LibraryRecording& row,
                           const std::map<std::string, V, std::less<>>& matched, Build&& build)
    -> std::optional<std::invoke_result_t<Build&, const LibraryRecording&, const V&>> {
  auto found = matched.find(row.id);
  if (found == matched.end()) return std::nullopt;
  return build(row, found->second);
}

// ---- analysis candidates --------------------------------------------------------

// A recording's stored combat-log span: the slice file and its end offset in bytes.
struct LogSpanRef {
  std::string log_path;
  std::int64_t log_start = 0;
  std::int64_t log_end = 0;
};

// What the candidate steps read from the library and the analysis side. Implemented
// over the library database by its owner.
class CandidateSource {
 public:
  virtual ~CandidateSource() = default;
  // The full library row; none when no row has the id or the read failed (the error
  // is dropped by the implementation without a log line).
  virtual std::optional<LibraryRecording> full_row(std::string_view id) = 0;
  // The log span; none when there is none or the read failed.
  virtual std::optional<LogSpanRef> log_span(std::string_view id) = 0;
  // The analysis-needed test for a video file and its span.
  virtual bool analysis_needed(const std::filesystem::path& video,
                               const std::optional<LogSpanRef>& span) = 0;
  // Both analysis files of the recording of this video exist.
  virtual bool analysis_files_exist(const std::filesystem::path& video) = 0;
};

// The old-format row loader: the full row of id, or none.
std::optional<LibraryRecording> load_old_format_row(CandidateSource& source, std::string_view id);

// Conversion candidates: of the (id, video path) pairs, the full rows of the
// recordings whose analysis must be built (span read failures count as no span).
std::vector<LibraryRecording> conversion_candidates(
    CandidateSource& source,
    const std::vector<std::pair<std::string, std::filesystem::path>>& recordings);

struct BackfillCandidate {
  LibraryRecording row;
  LogSpanRef span;
};

// Back-fill candidates: recordings with a readable row and a span, a video file
// that exists, not both analysis files, and a log file at least span.log_end bytes
// long (checked on the file system).
std::vector<BackfillCandidate> backfill_candidates(CandidateSource& source,
                                                   const std::vector<std::string>& ids);

// ---- clips, tracks, players, spans ----------------------------------------------

// The interrupts from first_s to last_s (both included), their times moved back by
// start_s (0 when that would be negative).
std::vector<InterruptRecord> clip_interrupts(const std::vector<InterruptRecord>& interrupts,
                                             std::uint32_t first_s, std::uint32_t last_s,
                                             std::uint32_t start_s);

// The link trimmed of white space when it is longer than 8 characters and starts
// with "https://" (any letter case); otherwise logs the warning "ignoring a playback
// URL that is not https" and gives none.
std::optional<std::string> keep_https_playback_url(std::string_view link);

// Every track kept; each present link passed through keep_https_playback_url.
std::vector<TrackDownload> https_track_links(std::vector<TrackDownload> tracks);

// The actors whose unit_type is exactly "player", as player rows: the name cut
// before its first "-", class, spec and item level as they are.
std::vector<PlayerRow> analysis_players(const std::vector<MetaActor>& actors);

// Copies of the spans whose kind is exactly "phase".
std::vector<TimelineSpan> phase_spans(const std::vector<TimelineSpan>& spans);

// ---- worker results -------------------------------------------------------------

// A worker thread and the slot its body fills with its result.
template <typename T>
struct Worker {
  runtime::Thread thread;
  std::shared_ptr<std::optional<T>> result;
};

// Joins the workers in start order and keeps the results of those that produced
// one; a worker that panicked or left its slot empty is left out without a log line.
template <typename T>
std::vector<T> collect_worker_results(std::vector<Worker<T>> workers) {
  std::vector<T> results;
  for (Worker<T>& worker : workers) {
    if (!worker.thread.joinable()) continue;
    if (!worker.thread.join()) continue;
    if (worker.result && *worker.result) results.push_back(std::move(**worker.result));
  }
  return results;
}

}  // namespace dl::records
