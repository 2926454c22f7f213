// Roster records filled from COMBATANT_INFO lines. Plain data; their JSON
// forms live with the other pull records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dl::combatlog {

// Attribute and rating values as a COMBATANT_INFO line gives them.
struct CombatantStats {
  uint32_t strength = 0;
  uint32_t agility = 0;
  uint32_t stamina = 0;
  uint32_t intellect = 0;
  uint32_t crit = 0;
  uint32_t haste = 0;
  uint32_t mastery = 0;
  uint32_t versatility = 0;
  uint32_t speed = 0;
  uint32_t leech = 0;
  uint32_t avoidance = 0;
  uint32_t armor = 0;
  bool operator==(const CombatantStats&) const = default;
};

// One equipped item; slot is its 1-based position in the line's item list.
struct GearItem {
  uint8_t slot = 0;
  uint32_t item_id = 0;
  uint32_t ilvl = 0;
  uint32_t enchant = 0;
  std::vector<uint32_t> bonus_ids;
  std::vector<uint32_t> gems;
  bool operator==(const GearItem&) const = default;
};

// One talent entry: node id (0 when absent), talent id (never 0), rank.
struct TalentEntry {
  uint32_t node_id = 0;
  uint32_t talent_id = 0;
  uint32_t rank = 1;
  bool operator==(const TalentEntry&) const = default;
};

// One player of a pull's roster.
struct RosterMember {
  std::string guid;
  std::string name;
  std::optional<std::string> realm;
  std::string class_name;  // the record's "class"
  std::string spec;
  std::string role;
  uint32_t faction = 0;
  uint32_t spec_id = 0;
  uint32_t item_level = 0;
  std::vector<TalentEntry> talents;
  std::vector<GearItem> gear;
  std::optional<CombatantStats> stats;
  bool operator==(const RosterMember&) const = default;
};

}  // namespace dl::combatlog
