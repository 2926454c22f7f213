#include "library/db_scans.hpp"

#include "json/record.hpp"
#include "library/detail/db_sql.hpp"

namespace dl::library {

using sql::Stmt;

namespace {

template <typename T>
std::vector<T> list_column(const std::optional<std::string>& text) {
  if (!text) return {};
  auto r = json::from_text<std::vector<T>>(*text);
  if (!r) return {};
  return std::move(*r);
}

template <typename T, typename F>
Result<std::vector<T>, DbError> scan(LibraryDb& db, const char* text, F map,
                                     std::optional<std::int64_t> param = std::nullopt) {
  DL_DB_GET(stmt, Stmt::prepare(db.connection.get(), text));
  if (param) stmt.bind(1, *param);
  std::vector<T> out;
  for (;;) {
    DL_DB_GET(row, stmt.step());
    if (!row) return out;
    Result<T, DbError> item = map(stmt);
    if (!item) return Err{item.error()};
    out.push_back(std::move(*item));
  }
}

}  // namespace

Result<std::vector<CleanupCandidate>, DbError> cleanup_candidates(LibraryDb& db) {
  return scan<CleanupCandidate>(
      db,
      "SELECT id, file_path, permanent, COALESCE(restored_at, started_at) AS kept_since, "
      "cloud_record_id, upload_id FROM recordings WHERE ended_at IS NOT NULL "
      "ORDER BY kept_since ASC",
      [](const Stmt& s) -> Result<CleanupCandidate, DbError> {
        DL_DB_GET(id, s.text(0));
        DL_DB_GET(path, s.opt_text(1));
        DL_DB_GET(permanent, s.integer(2));
        DL_DB_GET(kept_since, s.integer(3));
        DL_DB_GET(cloud, s.opt_text(4));
        DL_DB_GET(upload, s.opt_text(5));
        return CleanupCandidate{std::move(id),     std::move(path),   permanent != 0,
                                kept_since,        cloud.has_value(), upload.has_value()};
      });
}

Result<std::vector<RecordingFile>, DbError> list_recording_files(LibraryDb& db) {
  return scan<RecordingFile>(db, "SELECT id, file_path FROM recordings WHERE file_path IS NOT NULL",
                             [](const Stmt& s) -> Result<RecordingFile, DbError> {
                               DL_DB_GET(id, s.text(0));
                               DL_DB_GET(path, s.text(1));
                               return RecordingFile{std::move(id), std::move(path)};
                             });
}

Result<std::vector<std::string>, DbError> list_recording_paths(LibraryDb& db) {
  return scan<std::string>(db, "SELECT file_path FROM recordings WHERE file_path IS NOT NULL",
                           [](const Stmt& s) { return s.text(0); });
}

Result<std::vector<FinishedRecording>, DbError> list_finished_recordings(LibraryDb& db) {
  return scan<FinishedRecording>(
      db,
      "SELECT id, title, content_type, started_at, file_path, permanent FROM recordings "
      "WHERE ended_at IS NOT NULL ORDER BY started_at ASC",
      [](const Stmt& s) -> Result<FinishedRecording, DbError> {
        DL_DB_GET(id, s.text(0));
        DL_DB_GET(title, s.text(1));
        DL_DB_GET(type, s.text(2));
        DL_DB_GET(started, s.integer(3));
        DL_DB_GET(path, s.opt_text(4));
        DL_DB_GET(permanent, s.integer(5));
        return FinishedRecording{std::move(id), std::move(title), std::move(type),
                                 started,       std::move(path),  permanent != 0};
      });
}

Result<std::vector<std::string>, DbError> list_recordings_with_logs_since(LibraryDb& db,
                                                                          std::int64_t since) {
  return scan<std::string>(
      db,
      "SELECT id FROM recordings WHERE log_path IS NOT NULL AND file_path IS NOT NULL "
      "AND started_at >= ?1 ORDER BY started_at ASC",
      [](const Stmt& s) { return s.text(0); }, since);
}

Result<std::vector<StorageBreakdownRow>, DbError> list_storage_breakdown_rows(LibraryDb& db) {
  return scan<StorageBreakdownRow>(
      db, "SELECT content_type, success, file_path FROM recordings WHERE ended_at IS NOT NULL",
      [](const Stmt& s) -> Result<StorageBreakdownRow, DbError> {
        DL_DB_GET(type, s.text(0));
        DL_DB_GET(success, s.opt_integer(1));
        DL_DB_GET(path, s.opt_text(2));
        std::optional<bool> flag;
        if (success) flag = *success != 0;
        return StorageBreakdownRow{std::move(type), flag, std::move(path)};
      });
}

Result<std::vector<RecordingDeaths>, DbError> list_recordings_with_deaths(LibraryDb& db) {
  return scan<RecordingDeaths>(db,
                               "SELECT id, file_path, deaths_json FROM recordings "
                               "WHERE file_path IS NOT NULL AND deaths > 0",
                               [](const Stmt& s) -> Result<RecordingDeaths, DbError> {
                                 DL_DB_GET(id, s.text(0));
                                 DL_DB_GET(path, s.text(1));
                                 DL_DB_GET(json, s.opt_text(2));
                                 return RecordingDeaths{std::move(id), std::move(path),
                                                        list_column<records::DeathRecord>(json)};
                               });
}

Result<std::vector<RecordingSpans>, DbError> list_recordings_with_spans(LibraryDb& db) {
  return scan<RecordingSpans>(
      db, "SELECT id, file_path, spans_json FROM recordings WHERE file_path IS NOT NULL",
      [](const Stmt& s) -> Result<RecordingSpans, DbError> {
        DL_DB_GET(id, s.text(0));
        DL_DB_GET(path, s.text(1));
        DL_DB_GET(json, s.opt_text(2));
        return RecordingSpans{std::move(id), std::move(path),
                              list_column<records::TimelineSpan>(json)};
      });
}

Result<std::vector<PhaseRefreshRow>, DbError> list_recordings_for_phase_refresh(LibraryDb& db) {
  return scan<PhaseRefreshRow>(
      db,
      "SELECT id, file_path, spans_json, encounter_id, spans_phases_hash FROM recordings "
      "WHERE file_path IS NOT NULL AND encounter_id IS NOT NULL",
      [](const Stmt& s) -> Result<PhaseRefreshRow, DbError> {
        DL_DB_GET(id, s.text(0));
        DL_DB_GET(path, s.text(1));
        DL_DB_GET(json, s.opt_text(2));
        DL_DB_GET(encounter, s.opt_integer(3));
        DL_DB_GET(hash, s.opt_integer(4));
        return PhaseRefreshRow{std::move(id), std::move(path),
                               list_column<records::TimelineSpan>(json), encounter, hash};
      });
}

Result<std::vector<RecordingRoster>, DbError> list_recordings_with_roster(LibraryDb& db) {
  return scan<RecordingRoster>(db,
                               "SELECT id, file_path, roster_json FROM recordings "
                               "WHERE file_path IS NOT NULL AND roster_json IS NOT NULL",
                               [](const Stmt& s) -> Result<RecordingRoster, DbError> {
                                 DL_DB_GET(id, s.text(0));
                                 DL_DB_GET(path, s.text(1));
                                 DL_DB_GET(json, s.opt_text(2));
                                 return RecordingRoster{std::move(id), std::move(path),
                                                        list_column<records::RosterMember>(json)};
                               });
}

}  // namespace dl::library
