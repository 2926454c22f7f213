// Whole-table scans of the recordings table for the cleanup preview, the
// storage breakdown, the start-up sweep, the analysis back-fill, the phase
// refresh and the reparse commands. Each reads all its rows and changes
// nothing; list columns that are NULL or unreadable give empty lists.
//
// REQUIRES: the caller holds the db lock. Failure: SQLite's error (also for a
// required column of the wrong kind), and no rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "library/db.hpp"
#include "records/pull.hpp"

namespace dl::library {

struct RecordingFile {
  std::string id;
  std::string file_path;
};
struct FinishedRecording {
  std::string id;
  std::string title;
  std::string content_type;
  std::int64_t started_at = 0;
  std::optional<std::string> file_path;
  bool permanent = false;
};
struct StorageBreakdownRow {
  std::string content_type;
  std::optional<bool> success;
  std::optional<std::string> file_path;
};
struct RecordingDeaths {
  std::string id;
  std::string file_path;
  std::vector<records::DeathRecord> deaths;
};
struct RecordingSpans {
  std::string id;
  std::string file_path;
  std::vector<records::TimelineSpan> spans;
};
struct PhaseRefreshRow {
  std::string id;
  std::string file_path;
  std::vector<records::TimelineSpan> spans;
  std::optional<std::int64_t> encounter_id;
  std::optional<std::int64_t> spans_phases_hash;
};
struct RecordingRoster {
  std::string id;
  std::string file_path;
  std::vector<records::RosterMember> roster;
};

// One finished recording as the storage cleanup weighs it (recording ids are text).
struct CleanupCandidate {
  std::string id;
  std::optional<std::string> file_path;
  bool permanent = false;
  std::int64_t kept_since = 0;  // epoch ms: restore time, else start time
  bool has_cloud_record = false;
  bool has_upload = false;
  bool operator==(const CleanupCandidate&) const = default;
};

// Finished rows, oldest kept_since first.
Result<std::vector<CleanupCandidate>, DbError> cleanup_candidates(LibraryDb& db);
Result<std::vector<RecordingFile>, DbError> list_recording_files(LibraryDb& db);
Result<std::vector<std::string>, DbError> list_recording_paths(LibraryDb& db);
// Finished rows, oldest start first.
Result<std::vector<FinishedRecording>, DbError> list_finished_recordings(LibraryDb& db);
// Rows with a log span and a video that started at or after `since`, oldest first.
Result<std::vector<std::string>, DbError> list_recordings_with_logs_since(LibraryDb& db,
                                                                          std::int64_t since);
Result<std::vector<StorageBreakdownRow>, DbError> list_storage_breakdown_rows(LibraryDb& db);
// Rows with a video and deaths > 0.
Result<std::vector<RecordingDeaths>, DbError> list_recordings_with_deaths(LibraryDb& db);
Result<std::vector<RecordingSpans>, DbError> list_recordings_with_spans(LibraryDb& db);
Result<std::vector<PhaseRefreshRow>, DbError> list_recordings_for_phase_refresh(LibraryDb& db);
Result<std::vector<RecordingRoster>, DbError> list_recordings_with_roster(LibraryDb& db);

}  // namespace dl::library
