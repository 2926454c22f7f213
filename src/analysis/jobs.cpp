/*
 * Runs the conversions of recordings into analysis packages: all legacy ones in a batch, one for
 * export, or one from a log the user picked. Each path converts first, then records the outcome in
 * the library whether it succeeded or not, and only then reports to its caller. Progress goes to
 * the app as JSON events, and without an app the same work runs silently.
 */
#include "analysis/jobs.hpp"

#include "analysis/detail/files.hpp"
#include "base/utf8.hpp"
#include "json/write.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "library/db_scans.hpp"
#include "log/log.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommandsTarget = "dusklanterns::commands";

// A null id marks the opening event or a recording that failed.
void emit_convert(AppHandle* app, std::uint32_t done, std::uint32_t total,
                  const std::optional<std::string>& id) {
  if (app == nullptr) return;
  json::Writer w;
  w.begin_object();
  w.key("done");
  w.u64(done);
  w.key("total");
  w.u64(total);
  w.key("id");
  if (id) {
    w.string(*id);
  } else {
    w.null();
  }
  w.end_object();
  if (auto text = std::move(w).finish()) (void)app->emit("analysis-convert", std::move(*text));
}

// Without an app the returned callback is empty, so test it before calling it directly. Otherwise
// it holds a copy of the id but only a pointer to the app, which must outlive it.
Progress progress_events(AppHandle* app, const std::string& id) {
  if (app == nullptr) return {};
  return [app, id](ProgressStep step, std::uint64_t bytes) {
    json::Writer w;
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("step");
    w.string(progress_step_name(step));
    w.key("bytes");
    w.u64(bytes);
    w.end_object();
    if (auto text = std::move(w).finish()) (void)app->emit("analysis-progress", std::move(*text));
  };
}

}  // namespace

std::string analysis_package_state(const fs::path& video, const std::optional<LogSpan>& span) {
  return analysis_state(video, span) ? "legacy" : "missing";
}

// The database lock is held for the whole listing and released on return. The rows are handed out
// by value, so callers convert without holding this lock.
Result<std::vector<ConvertibleRecording>, std::string> list_convertible_recordings(
    const WorkerContext& context) {
  auto guard = context.db->lock();
  if (!guard) return Err(std::string("db lock"));
  library::LibraryDb& db = **guard;
  auto files = library::list_recording_files(db);
  if (!files) return Err(files.error().message);
  std::vector<ConvertibleRecording> out;
  for (const auto& [id, file_path] : *files) {
    auto span = library::get_recording_log_span(db, id);
    // A failed span query counts as no stored span and does not end the listing.
    const std::optional<LogSpan> stored = span ? *span : std::nullopt;
    if (!analysis_state(file_path, stored)) continue;
    auto row = library::get_recording_row(db, id);
    // A row that is gone or cannot be read drops only this recording from the list.
    if (!row || !*row) continue;
    out.push_back(ConvertibleRecording{std::move(**row), stored});
  }
  return out;
}

// Builds the full list just to count it, so the number follows the same rules as the total of a
// batch run.
Result<std::uint32_t, std::string> analysis_legacy_count(const WorkerContext& context) {
  auto list = list_convertible_recordings(context);
  if (!list) return Err(std::move(list).error());
  return static_cast<std::uint32_t>(list->size());
}

// One flag for the whole process. The batch run reads it but does not clear it: while it stays
// set, a run ends before its next recording.
std::atomic<bool>& analysis_convert_cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

Result<records::LegacyConvertResult, std::string> convert_legacy_recordings(
    AppHandle* app, const WorkerContext& context, const std::vector<fs::path>& log_dirs) {
  auto list = list_convertible_recordings(context);
  if (!list) return Err(std::move(list).error());
  const auto total = static_cast<std::uint32_t>(list->size());
  records::LegacyConvertResult result;
  emit_convert(app, 0, total, std::nullopt);
  for (const ConvertibleRecording& entry : *list) {
    // Checked between recordings only, so a conversion under way is finished first. Cancelling is
    // a success result that carries the counts reached so far.
    if (analysis_convert_cancel_flag().load()) {
      result.cancelled = true;
      return result;
    }
    ConversionResult outcome = convert_recording_analysis(entry.row, entry.span, log_dirs, {});
    record_analysis_result(context, entry.row.id, outcome);
    // Stays empty on failure while the count still advances. With three recordings of which the
    // second fails, the events carry done 0, 1, 2, 3 and ids null, first, null, third.
    std::optional<std::string> id;
    if (!outcome) {
      DL_WARN(kCommandsTarget, "analysis: converting {} failed: {}", entry.row.id,
              outcome.error().message);
      ++result.failed;
    } else {
      if (entry.row.file_path) forget_cached_analysis(*entry.row.file_path);
      ++result.converted;
      id = entry.row.id;
    }
    emit_convert(app, result.converted + result.failed, total, id);
  }
  DL_INFO(kCommandsTarget, "analysis: converted {} legacy recording(s), {} failed",
          result.converted, result.failed);
  return result;
}

Result<records::AnalysisExport, std::string> export_recording_analysis(
    AppHandle* app, const WorkerContext& context, const Recording& row,
    const std::optional<LogSpan>& span, const std::vector<fs::path>& log_dirs) {
  ConversionResult outcome =
      convert_recording_analysis(row, span, log_dirs, progress_events(app, row.id));
  record_analysis_result(context, row.id, outcome);
  if (!outcome) return Err(outcome.error().message);
  records::AnalysisExport out;
  out.parquet_path = outcome->events.string();
  out.meta_path = outcome->meta.string();
  // The package already exists here, so a length that cannot be read is reported as 0 and does not
  // fail the export.
  out.parquet_bytes = detail::file_length(outcome->events).value_or(0);
  out.meta_bytes = detail::file_length(outcome->meta).value_or(0);
  return out;
}

Result<void, std::string> convert_from_picked_log(AppHandle* app, const WorkerContext& context,
                                                  const Recording& row, const fs::path& picked,
                                                  const std::optional<LogSpan>& span) {
  // Only a starting value; both branches below replace it.
  ConversionResult outcome = Err(ConversionFailure{});
  // Without a stored span the fight is searched for in the picked log. With one, only the log path
  // changes: start, end and pre are reused as they are, so they have to fit the picked file.
  if (!span) {
    if (auto progress = progress_events(app, row.id)) progress(ProgressStep::Found, 0);
    auto found = find_fight_in_log(row, picked);
    outcome = found ? ConversionResult(std::move(*found))
                    : ConversionResult(
                          Err(ConversionFailure{found.error().text(), FailureKind::StartMissing}));
  } else {
    LogSpan moved = *span;
    moved.log_path = utf8_lossy(picked.string());
    outcome = extract_log_slice(row, moved, progress_events(app, row.id));
    // The new path is stored only after the slice was extracted, so a wrong pick leaves the stored
    // span as it was. A failing lock or update does not change the outcome.
    if (outcome) {
      if (auto guard = context.db->lock()) {
        (void)library::run_statement(
            **guard,
            "UPDATE recordings SET log_path = ?1, log_start = ?2, log_end = ?3, log_pre = ?4 "
            "WHERE id = ?5",
            {moved.log_path, moved.log_start, moved.log_end, moved.log_pre, row.id});
      }
    }
  }
  record_analysis_result(context, row.id, outcome);
  if (row.file_path) {
    // Done before the outcome is checked, so a failed conversion also drops the cached analysis.
    forget_cached_analysis(*row.file_path);
    if (!outcome) return Err(outcome.error().message);
    if (context.after_success) context.after_success(row, *row.file_path);
  }
  // Reached with a failure only when the row has no file path; the branch above has returned
  // otherwise.
  if (!outcome) return Err(outcome.error().message);
  return Ok();
}

}  // namespace dl::analysis
