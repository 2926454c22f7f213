/*
 * Builds the lookup data that event decoding works from. Rows that group events of one layout are
 * expanded by new_wcl_lookup_tables into one EventSchema per event name, with field numbers, kind
 * and largest position worked out once, so that a reader of a schema need not compare names again.
 * The schema and spec lookups search the value they are called on, while the name-list predicates
 * share one process-wide copy taken from a fresh value. Event and field names are views of string
 * literals, so copied schemas stay valid for the whole run.
 */
#include "wcl-parser/tables.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace dl::wcl {

namespace {

// The flags explain where an event's own fields start. Nine values (0 to 8) come first, kS adds
// three for the spell and kA adds the advanced block of 19. The first own field is thus at 9 with
// no flag, 12 with kS, 28 with kA (9 + 19) and 31 with both (9 + 3 + 19). Events marked kX have
// none of this, and their fields count from 1, right after the event name.
enum Flags : uint8_t { kS = 1, kA = 2, kX = 4 };

struct SchemaRow {
  std::vector<std::string_view> names;
  uint8_t flags;
  std::vector<SchemaField> fields;
};

// Events share a row only when their flags and all their field positions agree. A name must stand
// in one row only, because the later emplace keeps the first entry and drops a second one without
// notice.
std::vector<SchemaRow> schema_rows() {
  const std::vector<SchemaField> damage = {
      {"base_amount", 31}, {"raw_amount", 32}, {"overkill", 33},    {"school", 34},
      {"resisted", 35},    {"blocked", 36},    {"absorbed", 37},    {"critical", 38},
      {"glancing", 39},    {"crushing", 40},   {"ability_hint", 41}};
  std::vector<SchemaField> damage_support = damage;
  // The support events differ from the plain ones only in what stands at position 41, so the last
  // field of the copy is replaced. This relies on ability_hint staying last in the damage list; a
  // field added after it would be replaced instead.
  damage_support.back() = {"support_player_guid", 41};
  return {
      {{"SPELL_DAMAGE", "SPELL_PERIODIC_DAMAGE", "RANGE_DAMAGE", "DAMAGE_SPLIT"}, kS | kA, damage},
      {{"SPELL_DAMAGE_SUPPORT", "SPELL_PERIODIC_DAMAGE_SUPPORT", "RANGE_DAMAGE_SUPPORT"},
       kS | kA,
       damage_support},
      {{"SWING_DAMAGE", "SWING_DAMAGE_LANDED"},
       kA,
       {{"base_amount", 28},
        {"raw_amount", 29},
        {"overkill", 30},
        {"school", 31},
        {"resisted", 32},
        {"blocked", 33},
        {"absorbed", 34},
        {"critical", 35},
        {"glancing", 36},
        {"crushing", 37},
        {"is_off_hand", 38}}},
      {{"ENVIRONMENTAL_DAMAGE"},
       kA,
       {{"environmental_type", 28},
        {"base_amount", 29},
        {"raw_amount", 30},
        {"overkill", 31},
        {"school", 32},
        {"resisted", 33},
        {"blocked", 34},
        {"absorbed", 35},
        {"critical", 36},
        {"glancing", 37},
        {"crushing", 38}}},
      {{"SPELL_HEAL", "SPELL_PERIODIC_HEAL"},
       kS | kA,
       {{"healed_to_hp", 31},
        {"amount", 32},
        {"overheal", 33},
        {"absorbed_to_shield", 34},
        {"critical", 35}}},
      {{"SPELL_HEAL_SUPPORT"},
       kS | kA,
       {{"healed_to_hp", 31},
        {"amount", 32},
        {"overheal", 33},
        {"absorbed_to_shield", 34},
        {"critical", 35},
        {"support_player_guid", 36}}},
      {{"SPELL_ABSORBED"}, 0, {}},
      {{"SPELL_HEAL_ABSORBED"}, kS, {}},
      {{"SPELL_AURA_APPLIED", "SPELL_AURA_REMOVED", "SPELL_AURA_REFRESH", "SPELL_AURA_BROKEN",
        "SPELL_AURA_BROKEN_SPELL"},
       kS,
       {{"aura_type", 12}, {"amount", 13}}},
      {{"SPELL_AURA_APPLIED_DOSE", "SPELL_AURA_REMOVED_DOSE"},
       kS,
       {{"aura_type", 12}, {"stacks", 13}}},
      {{"SPELL_INTERRUPT"},
       kS,
       {{"interrupted_spell_id", 12},
        {"interrupted_spell_name", 13},
        {"interrupted_spell_school", 14}}},
      {{"SPELL_DISPEL", "SPELL_STOLEN"},
       kS,
       {{"dispelled_spell_id", 12},
        {"dispelled_spell_name", 13},
        {"dispelled_spell_school", 14},
        {"aura_type", 15}}},
      {{"SPELL_ENERGIZE", "SPELL_DRAIN", "SPELL_LEECH", "SPELL_PERIODIC_ENERGIZE"},
       kS | kA,
       {{"amount", 31}, {"over_energize", 32}, {"power_type", 33}, {"max_power", 34}}},
      {{"SPELL_CAST_START"}, kS, {}},
      {{"SPELL_CAST_SUCCESS"}, kS | kA, {}},
      {{"SPELL_CAST_FAILED"}, kS, {{"fail_reason", 12}}},
      {{"SWING_MISSED"}, 0, {{"miss_type", 9}, {"absorbed", 11}, {"raw_amount", 12}}},
      {{"SPELL_MISSED", "RANGE_MISSED"},
       kS,
       {{"miss_type", 12}, {"absorbed", 14}, {"raw_amount", 15}}},
      {{"SPELL_SUMMON", "SPELL_RESURRECT", "SPELL_INSTAKILL"}, kS, {}},
      {{"UNIT_DIED", "UNIT_DESTROYED", "UNIT_DISSIPATES"}, 0, {}},
      {{"UNIT_HEALTH"}, kX, {}},
      {{"ENCOUNTER_START"},
       kX,
       {{"encounter_id", 1},
        {"encounter_name", 2},
        {"difficulty_id", 3},
        {"group_size", 4},
        {"instance_id", 5}}},
      {{"ENCOUNTER_END"},
       kX,
       {{"encounter_id", 1},
        {"encounter_name", 2},
        {"difficulty_id", 3},
        {"group_size", 4},
        {"success", 5},
        {"duration_ms", 6}}},
      {{"CHALLENGE_MODE_START"},
       kX,
       {{"dungeon_name", 1},
        {"map_id", 2},
        {"challenge_mode_id", 3},
        {"keystone_level", 4},
        {"affixes", 5}}},
      {{"CHALLENGE_MODE_END"},
       kX,
       {{"map_id", 1},
        {"success", 2},
        {"keystone_level", 3},
        {"total_time_ms", 4},
        {"on_time_seconds", 5},
        {"timer_limit_seconds", 6}}},
      {{"ZONE_CHANGE"}, kX, {{"zone_id", 1}, {"zone_name", 2}, {"instance_type", 3}}},
      {{"MAP_CHANGE"},
       kX,
       {{"ui_map_id", 1}, {"map_name", 2}, {"max_x", 3}, {"min_x", 4}, {"max_y", 5}, {"min_y", 6}}},
      {{"WORLD_MARKER_PLACED"}, kX, {{"instance_id", 1}, {"marker_index", 2}, {"x", 3}, {"y", 4}}},
      {{"WORLD_MARKER_REMOVED"}, kX, {{"instance_id", 1}, {"marker_index", 2}}},
      {{"COMBATANT_INFO", "COMBAT_LOG_VERSION"}, kX, {}},
  };
}

struct SpecRow {
  uint64_t id;
  const char* class_name;
  const char* spec;
};

// The order is free, since the rows are copied into a hash map, but each id must be unique: a
// second row with the same id would be ignored.
constexpr SpecRow kSpecs[] = {
    {250, "DeathKnight", "Blood"},
    {251, "DeathKnight", "Frost"},
    {252, "DeathKnight", "Unholy"},
    {577, "DemonHunter", "Havoc"},
    {581, "DemonHunter", "Vengeance"},
    {1480, "DemonHunter", "Devourer"},
    {102, "Druid", "Balance"},
    {103, "Druid", "Feral"},
    {104, "Druid", "Guardian"},
    {105, "Druid", "Restoration"},
    {1467, "Evoker", "Devastation"},
    {1468, "Evoker", "Preservation"},
    {1473, "Evoker", "Augmentation"},
    {253, "Hunter", "BeastMastery"},
    {254, "Hunter", "Marksmanship"},
    {255, "Hunter", "Survival"},
    {62, "Mage", "Arcane"},
    {63, "Mage", "Fire"},
    {64, "Mage", "Frost"},
    {268, "Monk", "Brewmaster"},
    {269, "Monk", "Windwalker"},
    {270, "Monk", "Mistweaver"},
    {65, "Paladin", "Holy"},
    {66, "Paladin", "Protection"},
    {70, "Paladin", "Retribution"},
    {256, "Priest", "Discipline"},
    {257, "Priest", "Holy"},
    {258, "Priest", "Shadow"},
    {259, "Rogue", "Assassination"},
    {260, "Rogue", "Outlaw"},
    {261, "Rogue", "Subtlety"},
    {262, "Shaman", "Elemental"},
    {263, "Shaman", "Enhancement"},
    {264, "Shaman", "Restoration"},
    {265, "Warlock", "Affliction"},
    {266, "Warlock", "Demonology"},
    {267, "Warlock", "Destruction"},
    {71, "Warrior", "Arms"},
    {72, "Warrior", "Fury"},
    {73, "Warrior", "Protection"},
};

struct NameLists {
  std::vector<std::string> excluded_damage_events;
  std::vector<std::string> excluded_damage_suffixes;
  std::vector<std::string> heal_support_events;
};

// The static is initialised once even when several threads arrive together. It builds a whole
// table value and keeps just the three lists, so later changes to some WclLookupTables do not
// reach the predicates below. new_wcl_lookup_tables must not call those predicates, as that would
// enter this initialiser again while it runs.
const NameLists& name_lists() {
  static const NameLists lists = [] {
    WclLookupTables t = new_wcl_lookup_tables();
    return NameLists{std::move(t.excluded_damage_events), std::move(t.excluded_damage_suffixes),
                     std::move(t.heal_support_events)};
  }();
  return lists;
}

// Generated from the same macro list as FieldId, so index and number agree: slot 0 stands for none
// and base_amount is 1 in both. The assertion below catches a name added to one side only.
constexpr std::string_view kFieldNames[] = {"",
#define DL_WCL_FIELD_TEXT(name) #name,
                                            DL_WCL_FIELD_NAMES(DL_WCL_FIELD_TEXT)
#undef DL_WCL_FIELD_TEXT
};
static_assert(std::size(kFieldNames) == kFieldIdCount);

}  // namespace

// A linear search from 1, so that the slot of none is never matched. The table builder calls it
// once per schema field, and a misspelt field name there gets none rather than an error.
FieldId field_id(std::string_view name) {
  for (size_t i = 1; i < kFieldIdCount; ++i)
    if (kFieldNames[i] == name) return FieldId(i);
  return FieldId::none;
}

// The bound check covers FieldId::count and larger numbers, which have no slot in the array.
std::string_view field_name(FieldId id) {
  return size_t(id) < kFieldIdCount ? kFieldNames[size_t(id)] : std::string_view();
}

// Compares the whole name. The answer other does not mean that the event is unknown: SPELL_DAMAGE
// has a schema and still gives other, so use schema() to ask whether an event is decoded.
EventKind event_kind(std::string_view name) {
  static constexpr std::pair<std::string_view, EventKind> kKinds[] = {
      {"SPELL_CAST_START", EventKind::spell_cast_start},
      {"SPELL_CAST_SUCCESS", EventKind::spell_cast_success},
      {"SPELL_CAST_FAILED", EventKind::spell_cast_failed},
      {"SPELL_AURA_APPLIED", EventKind::aura_applied},
      {"SPELL_AURA_REFRESH", EventKind::aura_refresh},
      {"SPELL_AURA_REMOVED", EventKind::aura_removed},
      {"SPELL_AURA_BROKEN", EventKind::aura_broken},
      {"SPELL_AURA_BROKEN_SPELL", EventKind::aura_broken_spell},
      {"SPELL_AURA_APPLIED_DOSE", EventKind::aura_applied_dose},
      {"SPELL_AURA_REMOVED_DOSE", EventKind::aura_removed_dose},
      {"SWING_DAMAGE", EventKind::swing_damage},
      {"SWING_DAMAGE_LANDED", EventKind::swing_damage_landed},
      {"SWING_MISSED", EventKind::swing_missed},
      {"ENCOUNTER_START", EventKind::encounter_start},
      {"ENCOUNTER_END", EventKind::encounter_end},
      {"UNIT_DIED", EventKind::unit_died},
      {"UNIT_DESTROYED", EventKind::unit_destroyed},
      {"UNIT_DISSIPATES", EventKind::unit_dissipates},
      {"SPELL_INSTAKILL", EventKind::spell_instakill},
      {"SPELL_SUMMON", EventKind::spell_summon},
      {"COMBATANT_INFO", EventKind::combatant_info},
  };
  for (const auto& [text, kind] : kKinds)
    if (text == name) return kind;
  return EventKind::other;
}

// The pointer refers to the entry inside event_schemas: it survives later insertions but not the
// erasure of that entry or the end of the table's life. An unlisted name gives nullptr.
const EventSchema* WclLookupTables::schema(std::string_view name) const {
  auto it = event_schemas.find(name);
  return it == event_schemas.end() ? nullptr : &it->second;
}

const std::pair<std::string, std::string>* WclLookupTables::spec(uint64_t id) const {
  auto it = specs.find(id);
  return it == specs.end() ? nullptr : &it->second;
}

WclLookupTables new_wcl_lookup_tables() {
  WclLookupTables t;
  t.excluded_damage_events = {"SWING_DAMAGE_LANDED", "DAMAGE_SPLIT"};
  t.excluded_damage_suffixes = {"_SUPPORT"};
  t.heal_support_events = {"SPELL_HEAL_SUPPORT", "SPELL_PERIODIC_HEAL_SUPPORT"};
  for (const SchemaRow& row : schema_rows()) {
    for (std::string_view name : row.names) {
      // Each name gets its own schema with its own copy of the fields, because kind and
      // ends_in_damage depend on the name and not on the row.
      EventSchema s;
      s.name = name;
      s.fields = row.fields;
      s.has_spell_prefix = row.flags & kS;
      s.has_advanced_block = row.flags & kA;
      s.is_special = row.flags & kX;
      s.kind = event_kind(name);
      for (SchemaField& f : s.fields) {
        f.id = field_id(f.name);
        // For SPELL_DAMAGE this ends at 41, the position of ability_hint; an event without fields
        // keeps 0.
        s.max_position = std::max(s.max_position, f.position);
      }
      // The size test comes first because substr throws when its start lies past the end, as the
      // wrapped difference would for a short name. SPELL_DAMAGE passes, whereas
      // SWING_DAMAGE_LANDED and SPELL_DAMAGE_SUPPORT do not.
      s.ends_in_damage = name.size() >= 7 && name.substr(name.size() - 7) == "_DAMAGE";
      t.event_schemas.emplace(name, std::move(s));
    }
  }
  for (const SpecRow& row : kSpecs) t.specs.emplace(row.id, std::pair{row.class_name, row.spec});
  // Spell id to duration in milliseconds, which record_cooldown adds to the time of the cast:
  // 180000 is three minutes.
  t.cooldown_durations = {{48792, 180000}, {48707, 60000}, {642, 300000}, {31884, 120000}};
  // An id here has an effect only if it also has a duration above, since record_cooldown looks for
  // the duration first and stops without one.
  t.approximate_cooldowns = {31884};
  // Must match the positions in schema_rows, where 31 already includes these 19 values; changing
  // one without the other would shift the fields behind the block.
  t.advanced_field_count = 19;
  t.log_advanced_field_count = t.advanced_field_count;
  return t;
}

uint64_t advanced_block_length(uint32_t format_version) {
  // Version 0 is tested here because it would otherwise fall into the "up to 9" case and give 16.
  // With a block of 17 values, what follows it stands two places earlier than in the schemas: 29
  // instead of 31.
  if (format_version == 0 || format_version >= 18) return 19;
  return format_version <= 9 ? 16 : 17;
}

// Looks only in the heal support list and needs the exact name, so SPELL_HEAL_SUPPORT is found and
// SPELL_DAMAGE_SUPPORT is not.
bool is_listed_event(std::string_view name) {
  const NameLists& l = name_lists();
  return std::find(l.heal_support_events.begin(), l.heal_support_events.end(), name) !=
         l.heal_support_events.end();
}

// Tries the exact names, then the endings. DAMAGE_SPLIT matches as a name and SPELL_DAMAGE_SUPPORT
// by its ending; SPELL_HEAL_SUPPORT also matches, as the ending is not limited to damage events.
bool is_listed_event_or_suffix(std::string_view name) {
  const NameLists& l = name_lists();
  for (const std::string& e : l.excluded_damage_events)
    if (name == e) return true;
  for (const std::string& s : l.excluded_damage_suffixes)
    if (name.size() >= s.size() && name.substr(name.size() - s.size()) == s) return true;
  return false;
}

// This set is fixed in the code and is not part of WclLookupTables, so changing a table value does
// not alter the answer.
bool is_ignored_cast_spell(uint32_t spell_id) {
  switch (spell_id) {
    case 203795:
    case 204255:
    case 213243:
    case 225919:
    case 225921:
    case 346665:
    case 1223412:
    case 1245414:
      return true;
    default:
      return false;
  }
}

bool is_cheat_death_spell(uint32_t spell_id) {
  return spell_id == 31230 || spell_id == 31850 || spell_id == 114556 || spell_id == 115069;
}

}  // namespace dl::wcl
