// Recording rows of the library database: the reads that give the interface
// its LibraryRecording records and the writes of a pull's start, end and
// post-processed records.
//
// REQUIRES for every operation: the caller holds the db lock for the whole call.
// Reads never fail on a JSON column (NULL or unreadable text gives an empty list
// or an absent record); a required column that is NULL or a value of the wrong
// storage class fails the row, and a list read then returns no rows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "library/db.hpp"
#include "records/library.hpp"
#include "records/pull.hpp"

namespace dl::library {

// The 36 columns the full reads select, in order.
extern const char* const RECORDING_LIST_COLUMNS;

// ---- reads -------------------------------------------------------------------------

// One full record, or none when no row has the id.
Result<std::optional<records::LibraryRecording>, DbError> get_recording_row(LibraryDb& db,
                                                                            std::string_view id);
// A page of full records, newest first.
Result<std::vector<records::LibraryRecording>, DbError> list_recordings_rows(LibraryDb& db,
                                                                             std::uint32_t limit,
                                                                             std::uint32_t offset);
// Every recording in the index form (no deaths, interrupts, tech or talents;
// death_count counted in the database; detail_loaded false), newest first.
Result<std::vector<records::LibraryRecording>, DbError> list_recording_index_rows(LibraryDb& db);

// The light form of a stored roster: the text the index form writes for it,
// every member without talents ("[]" for text that is not a roster).
std::string roster_index_text(std::string_view roster_json);
// The members of that light form.
std::vector<records::RosterMember> light_roster(std::string_view roster_json);

// The record written as the interface receives it (keys in declaration order).
void serialize_library_recording(const records::LibraryRecording& record, std::string& out);

struct RecordingDetail {
  std::string title;
  std::string file_path;
  std::vector<records::DeathRecord> deaths;
  std::vector<records::InterruptRecord> interrupts;
  std::vector<records::BossKill> bosses;
  std::vector<records::RosterMember> roster;
  std::optional<std::string> recorder;
  std::optional<std::string> recorder_guid;
  // Where the pull's start line lies in the video (ms after its first frame).
  std::optional<std::int64_t> lead_in_ms;
};
// None when no row has the id or its file_path is NULL.
Result<std::optional<RecordingDetail>, DbError> get_recording_detail_row(LibraryDb& db,
                                                                         std::string_view id);

struct LogSpan {
  std::string log_path;
  std::int64_t log_pre = 0;
  std::int64_t log_start = 0;
  std::int64_t log_end = 0;
};
// Present only for a usable span (log_path set, 0 <= log_start < log_end);
// log_pre falls back to log_start when it is NULL, negative or not below it.
Result<std::optional<LogSpan>, DbError> get_recording_log_span(LibraryDb& db, std::string_view id);

struct AnalysisFailureRow {
  std::string analysis_error;
  std::optional<std::string> analysis_error_detail;
  std::int64_t analysis_attempts = 0;
  std::optional<std::int64_t> analysis_attempt_at;
};
Result<std::optional<AnalysisFailureRow>, DbError> get_analysis_failure_row(LibraryDb& db,
                                                                            std::string_view id);

// Single values by id; a missing row or a NULL gives none, never an error.
Result<std::optional<std::string>, DbError> get_recording_file_path(LibraryDb& db,
                                                                    std::string_view id);
Result<std::optional<std::string>, DbError> get_recording_cloud_id(LibraryDb& db,
                                                                   std::string_view id);
Result<std::optional<std::int64_t>, DbError> get_recording_encounter_id(LibraryDb& db,
                                                                        std::string_view id);
Result<std::optional<std::int64_t>, DbError> get_recording_phases_hash(LibraryDb& db,
                                                                       std::string_view id);
// The stored health curve; empty for a missing row, NULL or unreadable text.
Result<std::vector<records::HpSample>, DbError> get_recording_boss_hp(LibraryDb& db,
                                                                      std::string_view id);
Result<std::optional<std::string>, DbError> find_recording_by_cloud_id(LibraryDb& db,
                                                                       std::string_view cloud_id);

// Row reads of the start-up and the orchestrator, in database order.
Result<std::vector<std::pair<std::string, std::int64_t>>, DbError> list_unfinished_recordings(
    LibraryDb& db);
Result<std::vector<std::pair<std::string, std::string>>, DbError> list_recordings_to_repair(
    LibraryDb& db);
struct FolderSortRow {
  std::string id;
  std::string file_path;
  std::string content_type;
  std::int64_t started_at = 0;
};
Result<std::vector<FolderSortRow>, DbError> list_recordings_for_folder_sort(LibraryDb& db);
// The recording whose slice began at `log_start` of the log file `log_path`.
Result<std::optional<std::string>, DbError> find_recording_by_log_start(LibraryDb& db,
                                                                        std::string_view log_path,
                                                                        std::int64_t log_start);
// An interrupted pull whose row knows where its slice began but never got
// the slice: aborted, with a video, a log path and start, and no log end.
struct InterruptedPull {
  std::string id;
  std::string file_path;
  std::string log_path;
  std::int64_t log_pre = 0;
  std::int64_t log_start = 0;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::optional<std::int64_t> fight_started_at;
  std::optional<std::int64_t> lead_in_ms;
};
Result<std::vector<InterruptedPull>, DbError> list_interrupted_pulls(LibraryDb& db);
Result<std::int64_t, DbError> count_earlier_pulls(LibraryDb& db, std::uint32_t encounter_id,
                                                  std::uint32_t difficulty, std::int64_t since);

// ---- writes ------------------------------------------------------------------------
// Each successful statement advances the revision counter unless noted; an
// update of an id with no row succeeds. Failure: SQLite's error, unchanged.

// The recording being made, as the insert reads it.
struct ActiveRecording {
  std::string id;
  std::string content_type;  // "raid", "mythic_plus", "arena", "battleground", "manual", "clip"
  std::string title;
  std::optional<std::uint32_t> encounter_id;
  std::optional<std::uint32_t> difficulty;
  std::uint32_t pull_number = 1;
  std::int64_t started_at = 0;
  std::optional<std::string> game_version;
  std::optional<std::int64_t> fight_started_at;
  std::optional<std::uint32_t> keystone_map_id;
  std::vector<std::uint32_t> keystone_affixes;
};

Result<void, DbError> insert_recording(LibraryDb& db, const ActiveRecording& rec);

struct FinishArgs {
  std::string id;
  std::optional<bool> success;
  std::optional<std::string> file_path;
  std::int64_t ended_at = 0;
  std::optional<records::KeystoneInfo> keystone;  // none keeps the stored one
  std::vector<records::HpSample> boss_hp;
  std::vector<records::InterruptRecord> interrupts;
  std::vector<records::BossKill> bosses;
  std::optional<std::string> recorder;
  std::optional<std::int64_t> lead_in_ms;
};
// Overwrites the end-of-recording columns; file_size is measured now.
Result<void, DbError> finish_recording(LibraryDb& db, const FinishArgs& args);

Result<void, DbError> set_recording_deaths(LibraryDb& db, std::string_view id,
                                           const std::vector<records::DeathRecord>& deaths);
// Also stores the roster's light form.
Result<void, DbError> set_recording_roster(LibraryDb& db, std::string_view id,
                                           const std::vector<records::RosterMember>& roster);
// Stores the light form of `roster_json` (the row's roster text; none stores
// none). Run it after the statement that wrote roster_json: a change of that
// column clears the light form (a trigger). Does not advance the revision.
Result<void, DbError> set_recording_roster_index(LibraryDb& db, std::string_view id,
                                                 const std::optional<std::string>& roster_json);
Result<void, DbError> set_recording_spans(LibraryDb& db, std::string_view id,
                                          const std::vector<records::TimelineSpan>& spans);
Result<void, DbError> set_recording_boss_hp(LibraryDb& db, std::string_view id,
                                            const std::vector<records::HpSample>& samples);
Result<void, DbError> set_recording_tech(LibraryDb& db, std::string_view id,
                                         const records::RecordingTech& tech);
Result<void, DbError> set_recording_pvp(LibraryDb& db, std::string_view id,
                                        const records::PvpInfo& pvp);
Result<void, DbError> set_recording_wcl_url(LibraryDb& db, std::string_view id,
                                            std::string_view url);
// Does not advance the revision counter.
Result<void, DbError> set_recording_file_size(LibraryDb& db, std::string_view id,
                                              std::uint64_t size);
Result<void, DbError> clear_recording_cloud_id(LibraryDb& db, std::string_view id);

// A pull's records from post-processing.
struct PullDetails {
  std::string id;
  std::vector<records::DeathRecord> deaths;
  std::vector<records::RosterMember> roster;
  std::vector<records::InterruptRecord> interrupts;
  std::vector<records::BossKill> bosses;
  std::vector<records::HpSample> boss_hp;
  std::optional<records::FightPct> fight_pct;
  std::vector<records::TimelineSpan> spans;
  std::optional<std::string> recorder_guid;
  std::optional<bool> advanced_logging;
};

// What the pull transactions need of the loaded encounter database: its span
// schema version and the phases hash of an encounter (none when unknown).
struct EncounterPhases {
  std::int64_t schema_version = 0;
  std::function<std::optional<std::uint32_t>(std::uint32_t encounter_id)> phases_hash;
};

// The pull transactions: no statement error stops the sequence; a failed
// COMMIT is logged and rolled back. `storage_cleanup` runs inside the
// transaction, after the finish (its result is not looked at).
void finish_pull_with_details(LibraryDb& db, const FinishArgs& finish, const PullDetails& details,
                              const EncounterPhases& encounters,
                              const std::function<void(LibraryDb&)>& storage_cleanup);
void store_pull_details(LibraryDb& db, const PullDetails& details,
                        const EncounterPhases& encounters);
// The same transactions for a caller that keeps what did not land and tries
// again: they begin with "BEGIN IMMEDIATE", run nothing when that fails, and
// roll back when a statement fails for a passing cause (is_transient). Err:
// nothing of the transaction is stored.
Result<void, DbError> land_pull_with_details(
    LibraryDb& db, const FinishArgs& finish, const PullDetails& details,
    const EncounterPhases& encounters, const std::function<void(LibraryDb&)>& storage_cleanup);
Result<void, DbError> land_pull_details(LibraryDb& db, const PullDetails& details,
                                        const EncounterPhases& encounters);
void store_refreshed_spans(LibraryDb& db, std::string_view id,
                           const std::vector<records::TimelineSpan>& spans,
                           const EncounterPhases& encounters,
                           std::optional<std::int64_t> phases_hash,
                           const std::vector<records::HpSample>& samples,
                           const std::optional<records::FightPct>& fight_pct);

}  // namespace dl::library
