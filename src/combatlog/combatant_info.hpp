// Decoding of player COMBATANT_INFO lines: stats, equipped items, talents.
// Pure; malformed parts read as 0 or empty, never as an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "combatlog/records.hpp"

namespace dl::combatlog {

struct CombatantDetails {
  std::string guid;
  CombatantStats stats;
  std::vector<GearItem> gear;
  bool operator==(const CombatantDetails&) const = default;
};

struct CombatantTalents {
  std::string guid;
  std::vector<TalentEntry> talents;
  bool operator==(const CombatantTalents&) const = default;
};

// Stats and gear of a player COMBATANT_INFO line; nothing for any other line
// or one without a bracketed piece.
std::optional<CombatantDetails> decode_combatant_info(std::string_view line);

// The talent list (first "[...]") of a player COMBATANT_INFO line.
std::optional<CombatantTalents> split_combatant_info_lists(std::string_view line);

// Splits at commas outside () and [], each piece trimmed; never empty.
std::vector<std::string_view> split_top_level(std::string_view text);

}  // namespace dl::combatlog
