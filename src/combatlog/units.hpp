// Unit references of combat-log lines: GUID kinds, NPC ids, the local-player
// flags test, character and realm names, and two line readers built on them.
// Pure functions; they never fail and never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.hpp"

namespace dl::combatlog {

// A player character as the log names it: the settings' identity record.
using Identity = config::Identity;

// A player unit seen on a line: GUID and name as the line gives them.
struct UnitPair {
  std::string guid;
  std::string name;

  bool operator==(const UnitPair&) const = default;
};

// "Player-..." GUIDs.
bool is_player_guid(std::string_view guid);
// "Creature-..." and "Vehicle-..." GUIDs.
bool is_creature_guid(std::string_view guid);

// The sixth dash-separated piece of a creature GUID as a number; 0 when the
// GUID is no creature's or the piece is missing or not a number.
uint32_t creature_npc_id(std::string_view guid);

// Unit-flags field (hexadecimal, optional 0x) with the player-type bit and
// the "mine" affiliation: (flags & 0x40F) == 0x401.
bool is_local_player_flags(std::string_view flags_field);

// "Name-Realm-EU" -> ("Name", "Realm"); a two-letter region suffix is dropped.
struct UnitName {
  std::string name;
  std::optional<std::string> realm;
};
UnitName split_unit_name(std::string_view name);

// The text before the first "-" (the whole text when it has none).
std::string_view short_unit_name(std::string_view name);

// The local player named on a line, from its source side (fields 0 to 2)
// else its destination side (fields 4 to 6); never from COMBATANT_INFO.
std::optional<Identity> detect_local_player(std::string_view line);

// The player units of a line, source first (0, 1 or 2 entries); empty for
// COMBATANT_INFO and for lines without fields.
std::vector<UnitPair> collect_line_units(std::string_view line);

}  // namespace dl::combatlog
