/*
 * Builds one roster member by looking up its GUID in four independent fact maps. A GUID missing
 * from one map leaves those members at their defaults and does not affect the others.
 */
#include "combatlog/roster.hpp"

#include "combatlog/spec.hpp"
#include "combatlog/units.hpp"

namespace dl::combatlog {

RosterMember assemble_roster_member(std::string_view guid, uint32_t spec_id, uint32_t item_level,
                                    const RosterFacts& facts) {
  RosterMember member;
  member.guid = std::string(guid);
  member.spec_id = spec_id;
  member.item_level = item_level;

  // An unknown spec id gets placeholder texts, so class, spec and role are still filled.
  const auto spec = spec_role_table(spec_id).value_or(SpecRole{"unknown", "Unknown", "dps"});
  member.class_name = std::string(spec.class_name);
  member.spec = std::string(spec.spec);
  member.role = std::string(spec.role);

  // The maps compare with std::less<>, so the string_view is looked up without building a string.
  if (const auto it = facts.names.find(guid); it != facts.names.end()) {
    UnitName unit = split_unit_name(it->second);
    member.name = std::move(unit.name);
    member.realm = std::move(unit.realm);
  }
  if (const auto it = facts.talents.find(guid); it != facts.talents.end()) {
    member.talents = it->second;
  }
  if (const auto it = facts.factions.find(guid); it != facts.factions.end()) {
    member.faction = it->second;
  }
  // Gear and stats share one entry, so they are present or absent together. They are copied, as
  // the facts stay with the caller.
  if (const auto it = facts.details.find(guid); it != facts.details.end()) {
    member.gear = it->second.gear;
    member.stats = it->second.stats;
  }
  return member;
}

}  // namespace dl::combatlog
