// Whole rows that do not come from a local pull: a recording restored from the
// service after its download, and the row of a newly cut clip. Both advance the
// revision counter for each statement that succeeds.
//
// REQUIRES: the caller holds the db lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "library/db.hpp"
#include "records/pull.hpp"
#include "records/service.hpp"

namespace dl::library {

struct RestoreRequest {
  bool existing_row = false;  // restore into a local row that already exists
  std::string local_id;
  std::string target_path;
  std::string cloud_id;
  records::Recording recording;
};

// The local id of the recording a downloaded clip was cut from, or none (also
// for every other content type). Failure: the look-up's database error.
Result<std::optional<std::string>, DbError> read_source_recording_ids(
    LibraryDb& db, const records::Recording& recording);

// Points the existing row at the video (never overwriting a cloud link) or
// inserts the restored row, then drops the download's resume entry; one
// transaction that commits what ran. Failure: the first failing statement's
// error (the statements after it are skipped).
Result<void, DbError> restore_recording_from_cloud(LibraryDb& db, const RestoreRequest& request);

struct ClipRow {
  std::string id;
  std::string title;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::string file_path;
  std::vector<records::DeathRecord> deaths;
  std::vector<records::InterruptRecord> interrupts;
  std::vector<records::BossKill> bosses;
  std::vector<records::RosterMember> roster;
  std::string source_recording_id;
  std::optional<std::string> recorder;
  std::optional<std::string> recorder_guid;
};

// Inserts the clip's row (content type "clip", pull number 1).
Result<void, DbError> insert_clip_recording(LibraryDb& db, const ClipRow& clip);

}  // namespace dl::library
