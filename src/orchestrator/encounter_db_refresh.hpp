// Bringing a newer encounter database from the service: the start-up refresh and
// the reload command. Both fetch GET "/encounters", install a newer edition (the
// file, the held value, the settings revision +1) and then run the engine update
// and the phase refresh on an immutable snapshot. Log target
// "dusklanterns::encounter_db".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orchestrator/encounter_db.hpp"
#include "orchestrator/phase_refresh.hpp"
#include "orchestrator/service_port.hpp"

namespace dl::orchestrator {

// The summary the reload answers with.
struct EncounterDbInfo {
  std::uint32_t schema_version = 0;
  std::string generated_at;
  std::uint64_t encounter_count = 0;
  std::string url;
  std::vector<records::CurrentRaid> current_raids;
  std::vector<records::Raid> raids;
  std::map<std::uint32_t, std::string> boss_icons;  // from the database's boss_portraits
  bool operator==(const EncounterDbInfo&) const = default;
};

EncounterDbInfo build_encounter_db_info(const EncounterDb& db, std::string url);

// The reload's failure text when a forced fetch fails.
inline constexpr const char* kReloadFetchFailedText =
    "Encounter-Datenbank konnte nicht vom Server geladen werden";

struct EncounterDbContext {
  HeldEncounterDb held;
  PhaseRefreshContext refresh;  // runtime, clock, library, service, engine, data folder
};

// One GET "/encounters", its body read as {"data": EncounterDb}. Err: the failed
// step (transport, status, or Decode with the reader's message), logged as the
// warning "encounter_db: fetch failed: {error}".
runtime::Task<Result<EncounterDb, ServiceError>> fetch_encounter_db_for_command(
    ServicePort& service);

// The start-up task: fetches, installs the answer when its schema version is greater
// than the held one's, then runs the engine update (when the held database names a
// release) and the phase refresh, and waits for both. Never retries; every failure
// ends in a log line.
runtime::Task<void> refresh_encounter_db(EncounterDbContext ctx);

// The reload command. Not forced: a failed fetch, or an answer not newer than the
// held database, answers with the held database's summary; a newer one is installed.
// Forced: any fetched answer is installed; a failed fetch gives
// Err(kReloadFetchFailedText). After an install the follow-ups run as a background
// task; the answer does not wait for them. Err also when the held database's lock is
// poisoned ("encounter_db lock").
// `describe`, when given, is called once with the database the answer is built
// from (the installed one, or the held one under its read lock), the address and
// whether the service answered (false: the answer is the held database because
// the fetch failed), so that a caller can make its own summary of the same
// database.
using DescribeEncounterDb =
    std::function<void(const EncounterDb& db, const std::string& url, bool fetched)>;
runtime::Task<Result<EncounterDbInfo, std::string>> reload_encounter_db(
    EncounterDbContext ctx, bool force, DescribeEncounterDb describe = {});

}  // namespace dl::orchestrator
