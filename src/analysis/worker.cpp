/*
 * Turns recordings into analysis packages and keeps the outcome in their library rows. A finished
 * recording goes from AnalysisWorker through a detached thread into run_analysis_job, which
 * converts it, records the result and then calls the success hook. The start-up back-fill instead
 * picks its candidates under the database lock and converts them one by one on the calling thread.
 * Both ways end in record_analysis_result, which may also start an upload. The shared
 * WorkerContext supplies the database, clock, folders and hooks.
 */
#include "analysis/worker.hpp"

#include <chrono>

#include "analysis/detail/files.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "library/db_scans.hpp"
#include "log/log.hpp"
#include "runtime/thread.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

// Gives both the time stamp of a failed attempt and the reference point of the back-fill window,
// so a clock set in the context governs both.
std::int64_t now_ms(const WorkerContext& context) {
  if (context.now_ms) return context.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void record_analysis_result(const WorkerContext& context, const std::string& id,
                            const ConversionResult& result) {
  // Filled under the lock and used after it, so that the upload hook runs without holding the
  // database.
  std::optional<std::string> cloud_id;
  std::optional<std::string> video;
  {
    auto guard = context.db->lock();
    if (!guard) return;
    library::LibraryDb& db = **guard;
    // A failure ends here: the attempt is counted on top of the earlier ones and nothing is
    // uploaded. The statement's own result is dropped, so a failed update goes unreported.
    if (!result) {
      (void)library::run_statement(
          db,
          "UPDATE recordings SET analysis_error = ?1, analysis_error_detail = ?2, "
          "analysis_attempts = analysis_attempts + 1, analysis_attempt_at = ?3 WHERE id = ?4",
          {std::string(failure_code(result.error().kind)), result.error().message, now_ms(context),
           id});
      return;
    }
    (void)library::run_statement(
        db,
        "UPDATE recordings SET analysis_error = NULL, analysis_error_detail = NULL, "
        "analysis_attempts = 0, analysis_attempt_at = NULL WHERE id = ?1",
        {id});
    // A lookup that fails leaves its variable empty, which just means no upload; the success
    // stored above stands.
    if (auto cloud = library::get_recording_cloud_id(db, id); cloud) cloud_id = *cloud;
    if (auto row = library::get_recording_row(db, id);
        row && *row && (**row).file_path && !(**row).file_path->empty()) {
      video = *(**row).file_path;
    }
  }
  if (!cloud_id || !video) return;
  DL_INFO(kAnalysisTarget,
          "analysis: {} neu gebaut, liegt als {} in der Cloud, Paket geht hinterher", id,
          *cloud_id);
  if (context.upload) (void)context.upload(*cloud_id, *video);
}

void run_analysis_job(const WorkerContext& context, const Recording& recording,
                      const std::optional<LogSpan>& span) {
  const std::vector<fs::path> dirs =
      context.log_dirs ? context.log_dirs() : std::vector<fs::path>{};
  ConversionResult result = convert_recording_analysis(recording, span, dirs, {});
  if (!result) {
    DL_WARN(kAnalysisTarget, "analysis: export for {} failed (non-fatal, {}): {}", recording.id,
            failure_code(result.error().kind), result.error().message);
  }
  // Recorded before the success hook is called, so the row has been updated and any upload handed
  // over by the time the hook runs.
  record_analysis_result(context, recording.id, result);
  if (result && recording.file_path && context.after_success) {
    context.after_success(recording, *recording.file_path);
  }
}

void spawn_analysis_thread(std::shared_ptr<const WorkerContext> context, Recording recording,
                           std::optional<LogSpan> span) {
  // Everything is captured by value because the thread outlives this call; the shared pointer
  // keeps the context alive until the job ends. The recording and span have been moved from after
  // this, so they must not be read below.
  auto body = [context, recording = std::move(recording), span = std::move(span)] {
    run_analysis_job(*context, recording, span);
  };
  auto thread = runtime::spawn_thread({.name = ""}, std::move(body));
  if (!thread) {
    // Nothing converts the recording now; the next start-up's back-fill will.
    DL_WARN(kAnalysisTarget, "analysis: worker thread not started: {}", thread.error().text());
    // The row is left untouched, so a thread that didn't start counts as no attempt.
    return;
  }
  thread->detach();
}

// Works in two phases: candidates are copied out under the lock, then converted without it, so
// slow log reading doesn't block other users of the database.
void backfill_recent_analysis(const WorkerContext& context) {
  const std::int64_t since = now_ms(context) - kBackfillWindowMs;
  std::vector<std::pair<Recording, LogSpan>> kept;
  {
    auto guard = context.db->lock();
    if (!guard) return;
    library::LibraryDb& db = **guard;
    auto ids = library::list_recordings_with_logs_since(db, since);
    if (!ids) return;
    for (const std::string& id : *ids) {
      auto row = library::get_recording_row(db, id);
      // A failed lookup or a row that is gone skips just this recording, not the rest of the list.
      if (!row || !*row) continue;
      auto span = library::get_recording_log_span(db, id);
      if (!span || !*span) continue;
      const Recording& recording = **row;
      if (!recording.file_path || !detail::is_regular_file(*recording.file_path)) continue;
      if (analysis_files_exist(*recording.file_path)) continue;
      auto length = detail::file_length((**span).log_path);
      // The log must reach the span's end: with log_end 5,000 a file of 4,999 bytes is skipped and
      // one of 5,000 is kept. A negative log_end turns into a huge number in the cast and is
      // skipped as well.
      if (!length || *length < static_cast<std::uint64_t>((**span).log_end)) continue;
      kept.emplace_back(recording, **span);
    }
  }
  for (const auto& [recording, span] : kept) {
    // Reads straight from the stored span, without the log folders, and does not call
    // after_success.
    ConversionResult result = extract_log_slice(recording, span, {});
    if (result) {
      DL_INFO(kAnalysisTarget, "analysis: {} caught up at startup", recording.id);
    } else {
      DL_WARN(kAnalysisTarget, "analysis: {} still without package: {}", recording.id,
              result.error().message);
    }
    // Failures here raise the row's attempt count just as in the worker thread.
    record_analysis_result(context, recording.id, result);
  }
}

AnalysisWorker::AnalysisWorker(std::shared_ptr<const WorkerContext> context)
    : context_(std::move(context)) {}

void AnalysisWorker::spawn_analysis(const records::LibraryRecording& row,
                                    std::optional<orchestrator::LogFacts> log_facts) {
  std::optional<LogSpan> span;
  // An empty or reversed range, or an empty path, gives no span; the job then starts with the log
  // folders alone.
  if (log_facts && !log_facts->log_path.empty() && log_facts->log_start < log_facts->log_end) {
    // The second value never lies after the start: with log_start 1,000, a log_pre of 900 stays
    // 900, while 1,200 is cut to 1,000.
    span = LogSpan{log_facts->log_path,
                   static_cast<std::int64_t>(std::min(log_facts->log_pre, log_facts->log_start)),
                   static_cast<std::int64_t>(log_facts->log_start),
                   static_cast<std::int64_t>(log_facts->log_end)};
  }
  spawn_analysis_thread(context_, row, std::move(span));
}

bool AnalysisWorker::analysis_files_exist(const std::string& video_path) {
  // The namespace prefix is needed: without it the name would find this member itself and recurse
  // without end.
  return analysis::analysis_files_exist(video_path);
}

}  // namespace dl::analysis
