// Actor ids of unit GUIDs and the unit-info records (names, owners, classes,
// specialisations and statistics) the parser collects per GUID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "wcl-parser/decode.hpp"
#include "wcl-parser/records.hpp"

namespace dl::wcl {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct ActorIds {
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids;
  uint32_t issued = 0;
};

struct UnitInfo {
  std::string guid;
  std::string name;
  std::optional<std::string> owner_guid;
  std::optional<std::string> class_name;
  std::optional<std::string> spec;
  std::optional<uint32_t> spec_id, item_level, gear_count, primary_stat, stamina, crit_rating,
      speed_rating, leech_rating, haste_rating, avoidance_rating, mastery_rating,
      versatility_rating;
};

using UnitInfoMap = std::unordered_map<std::string, UnitInfo, StringHash, std::equal_to<>>;

// 0 for a GUID that names no unit; else the GUID's id, issuing 1, 2, 3 ...
// in order of first sight.
uint32_t actor_id_for_guid(ActorIds& ids, std::string_view guid);
// The id of an advanced block's unit; nothing without one.
std::optional<uint32_t> advanced_actor_id(std::optional<std::string_view> info_guid, ActorIds& ids);
UnitType unit_type_from_guid(std::string_view guid);
// The NPC id of a "Creature-", "Vehicle-" or "Pet-" GUID (second-to-last part).
std::optional<int64_t> npc_id_from_unit_guid(std::string_view guid);

// The record of `guid`, created (with only its GUID) when missing.
UnitInfo& unit_info(UnitInfoMap& units, std::string_view guid);
// Creates the record when missing; keeps the first non-empty name.
void note_unit_name(UnitInfoMap& units, std::string_view guid, std::string_view name);
inline void note_unit_name(UnitInfo& unit, std::string_view name) {
  if (!name.empty() && unit.name.empty()) unit.name = std::string(name);
}
// Nothing when either text is empty; else the last owner wins.
void set_unit_owner(UnitInfoMap& units, std::string_view guid, std::string_view owner_guid);

// Applies one decoded line: names, item level, owners, summons and the
// statistics of COMBATANT_INFO lines.
void wcl_update_unit_info(UnitInfoMap& units, const WclLineEvent& line,
                          const WclLookupTables& lookup);
// The same without the source and destination names (for a caller that
// noted them itself, in that order, just before). `advanced_unit`: the
// record of the advanced block's unit when the caller has it at hand.
void update_unit_details(UnitInfoMap& units, const WclLineEvent& line,
                         const WclLookupTables& lookup, UnitInfo* advanced_unit = nullptr);

}  // namespace dl::wcl
