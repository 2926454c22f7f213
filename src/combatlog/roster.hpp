// Roster member assembly from what post-processing gathered per player GUID.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "combatlog/combatant_info.hpp"
#include "combatlog/records.hpp"

namespace dl::combatlog {

// Per-GUID facts of one pull, keyed by player GUID.
struct RosterFacts {
  std::map<std::string, std::string, std::less<>> names;  // unit name as a line gave it
  std::map<std::string, std::vector<TalentEntry>, std::less<>> talents;
  std::map<std::string, uint32_t, std::less<>> factions;
  std::map<std::string, CombatantDetails, std::less<>> details;
};

// One member for `guid`; missing facts give defaults (empty name, no realm,
// no talents or gear, faction 0, no stats; class "unknown", spec "Unknown"
// and role "dps" for an unknown spec id). Always succeeds.
RosterMember assemble_roster_member(std::string_view guid, uint32_t spec_id, uint32_t item_level,
                                    const RosterFacts& facts);

}  // namespace dl::combatlog
