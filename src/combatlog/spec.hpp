// The fixed table of the game's specialisation ids: class, specialisation
// name and group role.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dl::combatlog {

struct SpecRole {
  std::string_view class_name;  // lower case: "mage", "dk", "dh", ...
  std::string_view spec;        // capitalised: "Arcane", "Beast Mastery", ...
  std::string_view role;        // "tank", "healer" or "dps"
};

// The row of a known specialisation id; nothing for any other id (0 included).
std::optional<SpecRole> spec_role_table(uint32_t spec_id);

}  // namespace dl::combatlog
