#include "combatlog/spec.hpp"

#include <algorithm>
#include <array>

namespace dl::combatlog {
namespace {

struct SpecRow {
  uint32_t id;
  SpecRole role;
};

// Sorted by id for the binary search below.
constexpr std::array<SpecRow, 40> kSpecs{{
    {62, {"mage", "Arcane", "dps"}},
    {63, {"mage", "Fire", "dps"}},
    {64, {"mage", "Frost", "dps"}},
    {65, {"paladin", "Holy", "healer"}},
    {66, {"paladin", "Protection", "tank"}},
    {70, {"paladin", "Retribution", "dps"}},
    {71, {"warrior", "Arms", "dps"}},
    {72, {"warrior", "Fury", "dps"}},
    {73, {"warrior", "Protection", "tank"}},
    {102, {"druid", "Balance", "dps"}},
    {103, {"druid", "Feral", "dps"}},
    {104, {"druid", "Guardian", "tank"}},
    {105, {"druid", "Restoration", "healer"}},
    {250, {"dk", "Blood", "tank"}},
    {251, {"dk", "Frost", "dps"}},
    {252, {"dk", "Unholy", "dps"}},
    {253, {"hunter", "Beast Mastery", "dps"}},
    {254, {"hunter", "Marksmanship", "dps"}},
    {255, {"hunter", "Survival", "dps"}},
    {256, {"priest", "Discipline", "healer"}},
    {257, {"priest", "Holy", "healer"}},
    {258, {"priest", "Shadow", "dps"}},
    {259, {"rogue", "Assassination", "dps"}},
    {260, {"rogue", "Outlaw", "dps"}},
    {261, {"rogue", "Subtlety", "dps"}},
    {262, {"shaman", "Elemental", "dps"}},
    {263, {"shaman", "Enhancement", "dps"}},
    {264, {"shaman", "Restoration", "healer"}},
    {265, {"warlock", "Affliction", "dps"}},
    {266, {"warlock", "Demonology", "dps"}},
    {267, {"warlock", "Destruction", "dps"}},
    {268, {"monk", "Brewmaster", "tank"}},
    {269, {"monk", "Windwalker", "dps"}},
    {270, {"monk", "Mistweaver", "healer"}},
    {577, {"dh", "Havoc", "dps"}},
    {581, {"dh", "Vengeance", "tank"}},
    {1467, {"evoker", "Devastation", "dps"}},
    {1468, {"evoker", "Preservation", "healer"}},
    {1473, {"evoker", "Augmentation", "dps"}},
    {1480, {"dh", "Devourer", "dps"}},
}};

}  // namespace

std::optional<SpecRole> spec_role_table(uint32_t spec_id) {
  const auto it = std::lower_bound(kSpecs.begin(), kSpecs.end(), spec_id,
                                   [](const SpecRow& row, uint32_t id) { return row.id < id; });
  if (it == kSpecs.end() || it->id != spec_id) return std::nullopt;
  return it->role;
}

}  // namespace dl::combatlog
