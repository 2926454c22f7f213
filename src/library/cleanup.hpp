// The storage cleanup: deletes the oldest unprotected recordings until the
// storage cap and the free-space floor hold again, and tells the interface.
// Log target "dusklanterns::storage".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "library/db_scans.hpp"
#include "platform/storage/storage.hpp"

namespace dl::library {

struct CleanupPolicy {
  std::uint32_t storage_cap_gb = 0;  // 0: no cap
  std::uint32_t min_free_gb = 0;     // 0: no floor, free space not probed
  bool protect_unuploaded = false;   // never-uploaded recordings kept for 24 h
};

struct CleanupOutcome {
  std::uint64_t freed_bytes = 0;
  std::uint32_t deleted = 0;
  bool free_space_unreachable = false;
  // Eligible rows whose video lies outside the recordings folder: kept.
  std::uint32_t kept_outside = 0;
  bool operator==(const CleanupOutcome&) const = default;
};

// The library rows the cleanup works on. The caller holds the library lock
// for the whole run.
class CleanupRows {
 public:
  virtual ~CleanupRows() = default;
  // Every finished recording, oldest first; Err with the query's error text.
  virtual Result<std::vector<CleanupCandidate>, std::string> cleanup_candidates() = 0;
  // Runs "DELETE FROM recordings WHERE id = ?1"; on success advances the
  // library revision by one. False when the statement failed.
  virtual bool delete_recording_row(const std::string& id) = 0;
};

// What the cleanup takes from its surroundings; tests replace each part.
struct CleanupEnv {
  platform::storage::Volumes* volumes = nullptr;  // null: the system's
  std::optional<std::int64_t> now_ms;             // unset: the system clock
  AppHandle* app = nullptr;                       // null: the process-wide handle
};

// Runs one cleanup over `recordings_dir`. Never fails: an unreadable
// candidate query logs a WARN line and gives the empty outcome; a recording
// whose video cannot be deleted keeps its row and is logged. When anything
// was deleted or the floor is unreachable, "storage-cleaned" is emitted.
CleanupOutcome cleanup_storage(CleanupRows& rows, const std::filesystem::path& recordings_dir,
                               const CleanupPolicy& policy, const CleanupEnv& env = {});

// The cleanup over the library database: candidates from
// cleanup_candidates, rows deleted by id with the revision advanced.
// REQUIRES: the caller holds the db lock for the whole run.
CleanupOutcome cleanup_storage(LibraryDb& db, const std::filesystem::path& recordings_dir,
                               const CleanupPolicy& policy, const CleanupEnv& env = {});

}  // namespace dl::library
