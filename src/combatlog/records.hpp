// Roster records filled from COMBATANT_INFO lines: the pull records of
// records/pull.hpp, under the names this module uses.
#pragma once

#include "records/pull.hpp"

namespace dl::combatlog {

using records::CombatantStats;
using records::GearItem;
using records::RosterMember;
using records::TalentEntry;

}  // namespace dl::combatlog
