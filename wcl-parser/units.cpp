/*
 * Turns unit GUIDs into small numeric ids and gathers what parsed log lines reveal about each unit
 * in a map keyed by GUID. Both stores belong to the caller and grow as new GUIDs turn up; nothing
 * here erases from them. For each line, names are noted first, which creates the records, and then
 * the details are filled in, because the item level step only looks up records that already exist.
 */
#include "wcl-parser/units.hpp"

#include "wcl-parser/lines.hpp"

namespace dl::wcl {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// The reference stays valid while other units are added, since rehashing an unordered_map does not
// move its elements.
UnitInfo& unit_info(UnitInfoMap& units, std::string_view guid) {
  auto it = units.find(guid);
  if (it != units.end()) return it->second;
  UnitInfo info;
  info.guid = std::string(guid);
  // The map's pair builds its key before its value, so info.guid is copied before info is moved
  // from.
  return units.emplace(info.guid, std::move(info)).first->second;
}

uint32_t actor_id_for_guid(ActorIds& ids, std::string_view guid) {
  if (is_no_unit(guid)) return 0;
  auto it = ids.ids.find(guid);
  if (it != ids.ids.end()) return it->second;
  // Counting up before use makes the first id 1, which keeps 0 free for "no unit".
  ++ids.issued;
  ids.ids.emplace(std::string(guid), ids.issued);
  return ids.issued;
}

std::optional<uint32_t> advanced_actor_id(std::optional<std::string_view> info_guid,
                                          ActorIds& ids) {
  // Tested here as well, so that a missing unit gives nullopt rather than the 0 of
  // actor_id_for_guid.
  if (!info_guid || is_no_unit(*info_guid)) return std::nullopt;
  return actor_id_for_guid(ids, *info_guid);
}

UnitType unit_type_from_guid(std::string_view guid) {
  if (starts_with(guid, "Player-")) return UnitType::player;
  if (starts_with(guid, "Pet-")) return UnitType::pet;
  if (starts_with(guid, "Creature-") || starts_with(guid, "Vehicle-")) return UnitType::creature;
  return UnitType::other;
}

std::optional<int64_t> npc_id_from_unit_guid(std::string_view guid) {
  if (!starts_with(guid, "Creature-") && !starts_with(guid, "Vehicle-") &&
      !starts_with(guid, "Pet-"))
    return std::nullopt;
  // Takes the text between the last two dashes: "Pet-0-11-22-33-456-0A" gives "456". With a single
  // dash, it takes everything before that dash.
  size_t last = guid.rfind('-');
  if (last == std::string_view::npos) return std::nullopt;
  size_t prev = last == 0 ? std::string_view::npos : guid.rfind('-', last - 1);
  std::string_view part = prev == std::string_view::npos ? guid.substr(0, last)
                                                         : guid.substr(prev + 1, last - prev - 1);
  if (part.empty()) return std::nullopt;
  return parse_i64(part);
}

void note_unit_name(UnitInfoMap& units, std::string_view guid, std::string_view name) {
  note_unit_name(unit_info(units, guid), name);
}

void set_unit_owner(UnitInfoMap& units, std::string_view guid, std::string_view owner_guid) {
  if (guid.empty() || owner_guid.empty()) return;
  UnitInfo& u = unit_info(units, guid);
  // Comparing first avoids building a new string when the same owner is reported again.
  if (!u.owner_guid || *u.owner_guid != owner_guid) u.owner_guid = std::string(owner_guid);
}

void wcl_update_unit_info(UnitInfoMap& units, const WclLineEvent& line,
                          const WclLookupTables& lookup) {
  if (!is_no_unit(line.source_guid)) note_unit_name(units, line.source_guid, line.source_name);
  if (!is_no_unit(line.dest_guid)) note_unit_name(units, line.dest_guid, line.dest_name);
  update_unit_details(units, line, lookup);
}

void update_unit_details(UnitInfoMap& units, const WclLineEvent& line,
                         const WclLookupTables& lookup, UnitInfo* advanced_unit) {
  if (line.advanced) {
    const AdvancedParams& a = *line.advanced;
    if (a.info_guid.size() >= 7 && starts_with(a.info_guid, "Player-") && a.item_level > 0) {
      UnitInfo* u = advanced_unit;
      if (u == nullptr) {
        // Uses find, not unit_info, so an item level alone never creates a record.
        auto it = units.find(a.info_guid);
        if (it != units.end()) u = &it->second;
      }
      // The first item level stays; later ones are ignored, unlike the statistics below.
      if (u != nullptr && !u->item_level) u->item_level = uint32_t(uint64_t(a.item_level));
    }
    if (!is_no_unit(a.owner_guid)) set_unit_owner(units, a.info_guid, a.owner_guid);
  }
  // Runs after the advanced block's owner, so the summoner wins if both name the same unit.
  if (line.kind == EventKind::spell_summon) set_unit_owner(units, line.dest_guid, line.source_guid);
  if (line.fields.empty()) return;
  for (FieldId key : {FieldId::absorb_caster_guid, FieldId::support_player_guid}) {
    auto g = line.field(key);
    // The empty name only makes sure a record exists; a later line can still supply the name.
    if (g && !is_no_unit(*g)) note_unit_name(units, *g, "");
  }
  if (line.kind != EventKind::combatant_info) return;
  auto player = line.field(FieldId::player_guid);
  if (!player) return;
  UnitInfo& u = unit_info(units, *player);
  // An id without a lookup entry is still stored, while class_name and spec keep their earlier
  // values.
  if (auto s = line.field(FieldId::spec_id)) {
    if (auto id = parse_i64(*s)) {
      if (*id >= 0)
        if (auto* names = lookup.spec(uint64_t(*id))) {
          u.class_name = names->first;
          u.spec = names->second;
        }
      u.spec_id = uint32_t(uint64_t(*id));
    }
  }
  struct Stat {
    FieldId key;
    // A pointer to member lets one loop fill every statistic; a new one needs only a table row.
    std::optional<uint32_t> UnitInfo::*member;
  };
  static const Stat kStats[] = {
      {FieldId::gear_count, &UnitInfo::gear_count},
      {FieldId::primary_stat, &UnitInfo::primary_stat},
      {FieldId::stamina, &UnitInfo::stamina},
      {FieldId::crit_rating, &UnitInfo::crit_rating},
      {FieldId::speed_rating, &UnitInfo::speed_rating},
      {FieldId::leech_rating, &UnitInfo::leech_rating},
      {FieldId::haste_rating, &UnitInfo::haste_rating},
      {FieldId::avoidance_rating, &UnitInfo::avoidance_rating},
      {FieldId::mastery_rating, &UnitInfo::mastery_rating},
      {FieldId::versatility_rating, &UnitInfo::versatility_rating},
  };
  for (const Stat& s : kStats)
    if (auto text = line.field(s.key))
      if (auto v = parse_u32(*text)) u.*s.member = *v;
}

}  // namespace dl::wcl
