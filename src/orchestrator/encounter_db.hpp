// The encounter database as the application holds it: loaded once from
// "encounter_db.json" in the data folder, held behind one readers-writer lock
// (replaced only as a whole), written back by the refresh and the reload.
// The record and its readers are records/encounter_db.hpp; the phase-rule lookups
// used by post-processing are combatlog/encounter.hpp (lookup_encounter_record,
// lookup_encounter_value) and combatlog/readers.hpp (npc_id_from_guid).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "records/encounter_db.hpp"
#include "runtime/cells.hpp"

namespace dl::orchestrator {

using records::EncounterDb;

inline constexpr const char* kEncounterDbFileName = "encounter_db.json";
// The failure text of the held database's lock.
inline constexpr const char* kEncounterDbLockText = "encounter_db lock";

// The held database, shared by the tasks that read it.
using HeldEncounterDb = runtime::ReadWrite<EncounterDb>;
// An immutable copy handed to follow-up work; never sees a later swap.
using EncounterDbSnapshot = std::shared_ptr<const EncounterDb>;

// Reads the file at `path` as one bare EncounterDb object (whitespace only after
// it). Never fails: a missing or unreadable file gives the empty database without
// a log line; a file that does not parse gives the empty database and the warning
// "encounter_db: failed to parse {path}: {error}". Blocking.
EncounterDb load_encounter_db(const std::filesystem::path& path);

// The file form: pretty JSON, two blanks per level, keys in record order, map keys
// as decimal strings, "engine" left out when there is none, no final newline.
// Err: the writer's failure text.
Result<std::string, std::string> encounter_db_file_text(const EncounterDb& db);

// Writes the file form to `path`: to a temporary file beside it, flushed, then
// renamed over `path`, so a reader sees the old file or the new one, never a torn
// one. Writes of the whole process are serialised. Logs and returns on failure
// ("encounter_db: serialize failed: {error}", "encounter_db: write failed {path}:
// {error}"); the old file then stays as it was. Blocking.
void serialize_encounter_db(const EncounterDb& db, const std::filesystem::path& path);

// `base_url` (the service's "/api/v1" base) followed by "/encounters".
std::string encounters_url(std::string_view base_url);

EncounterDb clone_encounter_db(const EncounterDb& db);

// The current encounters: the union of the current raids' encounter ids when there
// are current raids, else the database's current_encounter_ids.
std::set<std::uint32_t> clone_encounter_id_map(const EncounterDb& db);

// The encounter's phases_hash; none for an unknown encounter or one without a hash.
std::optional<std::uint32_t> lookup_encounter_entry(const EncounterDb& db,
                                                    std::uint32_t encounter_id);

// A deep copy of the held database taken under the read lock.
// Err: kEncounterDbLockText when the lock is poisoned.
Result<EncounterDb, std::string> copy_held_encounter_db(const HeldEncounterDb& held);
// The same copy as an immutable snapshot.
Result<EncounterDbSnapshot, std::string> snapshot_held_encounter_db(const HeldEncounterDb& held);
// Replaces the held database under the write lock; the old value is dropped.
// Err: kEncounterDbLockText when the lock is poisoned (nothing replaced).
Result<void, std::string> replace_held_encounter_db(const HeldEncounterDb& held, EncounterDb db);

}  // namespace dl::orchestrator
