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

struct SchemaField {
  std::string_view name;
  uint32_t position = 0;  // counted with the advanced block present
};

struct EventSchema {
  std::string_view name;
  std::vector<SchemaField> fields;
  bool has_spell_prefix = false;
  bool has_advanced_block = false;
  bool is_special = false;
};

struct WclLookupTables {
  std::vector<std::string> excluded_damage_events;
  std::vector<std::string> excluded_damage_suffixes;
  std::vector<std::string> heal_support_events;
  std::unordered_map<std::string_view, EventSchema> event_schemas;
  std::unordered_map<uint64_t, std::pair<std::string, std::string>> specs;
  std::unordered_map<uint32_t, uint64_t> cooldown_durations;
  std::set<uint32_t> approximate_cooldowns;
  uint64_t advanced_field_count = 19;

  const EventSchema* schema(std::string_view name) const;
  // (class, specialisation) of a specialisation id, or nullptr.
  const std::pair<std::string, std::string>* spec(uint64_t id) const;
};

// A fresh value with the fixed contents.
WclLookupTables new_wcl_lookup_tables();

// Thread-safe; read a process-wide copy of the name lists built on first use.
bool is_listed_event(std::string_view name);
bool is_listed_event_or_suffix(std::string_view name);

bool is_ignored_cast_spell(uint32_t spell_id);
bool is_cheat_death_spell(uint32_t spell_id);

}  // namespace dl::wcl
