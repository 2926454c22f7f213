// The summary of the loaded encounter database that the interface shows.
#pragma once

#include <string>

#include "records/command_results.hpp"
#include "records/encounter_db.hpp"

namespace dl::commands {

// The service's encounter-database address: the API base + "/encounters".
std::string encounter_db_url();

// Counts, raids and boss icons of `db` (see the algorithm in the .cpp).
// REQUIRES: the caller holds the encounter_db read lock.
records::EncounterDbInfo build_encounter_db_info(const records::EncounterDb& db,
                                                 const std::string& url);

}  // namespace dl::commands
