// The analysis side document of a recording (the video path plus ".meta.json"):
// actors, spell names, casts, aura windows and fights, and the narrower deaths view
// of the same text. Reading: dl::json::from_text<MetaFile> / <MetaDeaths> on the
// whole document (object or array form; only white space may follow).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record_fwd.hpp"

namespace dl::records {

struct MetaActor {
  std::uint32_t actor_id = 0;
  std::string name;       // players as name-realm
  std::string unit_type;  // "player", "pet", "creature", "other"
  std::optional<std::uint32_t> owner_actor_id;
  std::optional<std::uint32_t> npc_id;
  std::optional<std::string> class_name;  // "class"
  std::optional<std::string> spec;
  std::optional<std::uint32_t> spec_id;
  std::optional<std::uint32_t> ilvl;
  bool operator==(const MetaActor&) const = default;
};

struct MetaFight {
  std::optional<std::uint32_t> encounter_id;
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> end_ms;
  std::optional<std::uint32_t> difficulty;
  bool operator==(const MetaFight&) const = default;
};

struct MetaCast {
  std::uint32_t caster_id = 0;
  std::uint32_t spell_id = 0;
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> end_ms;
  std::optional<bool> success;
  bool operator==(const MetaCast&) const = default;
};

struct MetaAura {
  std::optional<std::string> aura_type;  // "BUFF" / "DEBUFF"; see complete_aura_types
  std::uint32_t spell_id = 0;
  std::uint32_t target_id = 0;
  std::optional<std::uint32_t> source_id;
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> end_ms;
  std::uint32_t max_stacks = 0;
  bool operator==(const MetaAura&) const = default;
};

struct MetaFile {
  std::vector<MetaActor> actors;
  std::map<std::uint32_t, std::string> spell_names;
  std::vector<MetaCast> casts;
  std::vector<MetaAura> auras;
  std::vector<MetaFight> fights;
  bool operator==(const MetaFile&) const = default;
};

// The same document with only its actors kept: read with every check of
// MetaFile (the same failures, texts and positions), the other members
// checked and dropped, for readers that need the actors alone.
struct MetaFileActors {
  std::vector<MetaActor> actors;
  json::Discarded<std::map<std::uint32_t, std::string>> spell_names;
  json::Discarded<std::vector<MetaCast>> casts;
  json::Discarded<std::vector<MetaAura>> auras;
  json::Discarded<std::vector<MetaFight>> fights;
  bool operator==(const MetaFileActors&) const = default;
};

struct MetaActorName {
  std::uint32_t actor_id = 0;
  std::string name;
  std::string unit_type;
  bool operator==(const MetaActorName&) const = default;
};

struct MetaDeath {
  std::uint32_t t_ms = 0;
  std::uint32_t victim_id = 0;
  bool operator==(const MetaDeath&) const = default;
};

struct MetaDeaths {
  std::vector<MetaDeath> deaths;
  std::vector<MetaActorName> actors;
  bool operator==(const MetaDeaths&) const = default;
};

const json::RecordDesc& describe(const MetaActor*);
const json::RecordDesc& describe(const MetaFight*);
const json::RecordDesc& describe(const MetaCast*);
const json::RecordDesc& describe(const MetaAura*);
const json::RecordDesc& describe(const MetaFile*);
const json::RecordDesc& describe(const MetaFileActors*);
const json::RecordDesc& describe(const MetaActorName*);
const json::RecordDesc& describe(const MetaDeath*);
const json::RecordDesc& describe(const MetaDeaths*);

// Gives every aura without a type the type of the first typed aura of its spell;
// when its spell has none, "BUFF" on a player target, else "DEBUFF".
void complete_aura_types(MetaFile& meta);

}  // namespace dl::records
