// Fixed tables of the parser: which events it decodes and where their named
// fields stand, specialisation ids, tracked cooldowns and a few spell sets.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dl::wcl {

// The named fields of decoded events, by number (none: a name not listed).
// clang-format off
#define DL_WCL_FIELD_NAMES(X)                                                                    \
  X(base_amount) X(raw_amount) X(overkill) X(school) X(resisted) X(blocked) X(absorbed)          \
  X(critical) X(glancing) X(crushing) X(ability_hint) X(support_player_guid) X(is_off_hand)     \
  X(environmental_type) X(healed_to_hp) X(amount) X(overheal) X(absorbed_to_shield) X(aura_type) \
  X(stacks) X(interrupted_spell_id) X(interrupted_spell_name) X(interrupted_spell_school)        \
  X(dispelled_spell_id) X(dispelled_spell_name) X(dispelled_spell_school) X(over_energize)       \
  X(power_type) X(max_power) X(fail_reason) X(miss_type) X(encounter_id) X(encounter_name)       \
  X(difficulty_id) X(group_size) X(instance_id) X(success) X(duration_ms) X(dungeon_name)        \
  X(map_id) X(challenge_mode_id) X(keystone_level) X(affixes) X(total_time_ms)                  \
  X(on_time_seconds) X(timer_limit_seconds) X(zone_id) X(zone_name) X(instance_type)            \
  X(ui_map_id) X(map_name) X(max_x) X(min_x) X(max_y) X(min_y) X(marker_index) X(x) X(y)         \
  X(absorb_caster_guid) X(shield_spell_id) X(shield_spell_name) X(player_guid) X(primary_stat)   \
  X(stamina) X(crit_rating) X(speed_rating) X(leech_rating) X(haste_rating) X(avoidance_rating)  \
  X(mastery_rating) X(versatility_rating) X(spec_id) X(gear_count) X(prepull_auras)
// clang-format on

enum class FieldId : uint8_t {
  none = 0,
#define DL_WCL_FIELD_ENUM(name) name,
  DL_WCL_FIELD_NAMES(DL_WCL_FIELD_ENUM)
#undef DL_WCL_FIELD_ENUM
      count
};
inline constexpr size_t kFieldIdCount = size_t(FieldId::count);

// The number of a field name; none when it is not listed.
FieldId field_id(std::string_view name);
// The name of a field number ("" for none).
std::string_view field_name(FieldId id);

// The event names the parser branches on; other for the rest.
enum class EventKind : uint8_t {
  other = 0,
  spell_cast_start,
  spell_cast_success,
  spell_cast_failed,
  aura_applied,
  aura_refresh,
  aura_removed,
  aura_broken,
  aura_broken_spell,
  aura_applied_dose,
  aura_removed_dose,
  swing_damage,
  swing_damage_landed,
  swing_missed,
  encounter_start,
  encounter_end,
  unit_died,
  unit_destroyed,
  unit_dissipates,
  spell_instakill,
  spell_summon,
  combatant_info,
};
EventKind event_kind(std::string_view name);

struct SchemaField {
  std::string_view name;
  uint32_t position = 0;  // counted with the advanced block present
  FieldId id = FieldId::none;
};

struct EventSchema {
  std::string_view name;
  std::vector<SchemaField> fields;
  bool has_spell_prefix = false;
  bool has_advanced_block = false;
  bool is_special = false;
  EventKind kind = EventKind::other;
  // Largest field position; whether the name ends in "_DAMAGE".
  uint32_t max_position = 0;
  bool ends_in_damage = false;
};

struct WclLookupTables {
  std::vector<std::string> excluded_damage_events;
  std::vector<std::string> excluded_damage_suffixes;
  std::vector<std::string> heal_support_events;
  std::unordered_map<std::string_view, EventSchema> event_schemas;
  std::unordered_map<uint64_t, std::pair<std::string, std::string>> specs;
  std::unordered_map<uint32_t, uint64_t> cooldown_durations;
  std::set<uint32_t> approximate_cooldowns;
  // The block length the field positions of `event_schemas` count with.
  uint64_t advanced_field_count = 19;
  // The block length in the log being read; the parser sets it from the log's
  // version line (advanced_block_length).
  uint64_t log_advanced_field_count = 19;

  const EventSchema* schema(std::string_view name) const;
  // (class, specialisation) of a specialisation id, or nullptr.
  const std::pair<std::string, std::string>* spec(uint64_t id) const;
};

// A fresh value with the fixed contents.
WclLookupTables new_wcl_lookup_tables();

// The advanced block's length in logs of a COMBAT_LOG_VERSION: 16 up to 9
// (no absorb field), 17 from 10 to 17 (no fields between absorb and power
// type), advanced_field_count (19) from 18 on and for 0 (no version line).
uint64_t advanced_block_length(uint32_t format_version);

// Thread-safe; read a process-wide copy of the name lists built on first use.
bool is_listed_event(std::string_view name);
bool is_listed_event_or_suffix(std::string_view name);

bool is_ignored_cast_spell(uint32_t spell_id);
bool is_cheat_death_spell(uint32_t spell_id);

}  // namespace dl::wcl
