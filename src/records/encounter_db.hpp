// The encounter database: raids, current content, and per encounter its entities
// and phase rules, as "encounter_db.json" and the service's encounter answer hold
// it. Reading: dl::json::from_text<EncounterDb> (object or array form); every key of
// the database has a default, so an older or partial document reads. Every writer
// (the file, the values handed to the analysis engine) leaves out an absent trigger
// `offset`, an empty `hp_npc_ids`, an absent `share`, `role`, `icon` and `engine`,
// and writes an unknown trigger as {"type":"Unknown"}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "json/record_fwd.hpp"
#include "json/value.hpp"
#include "records/meter.hpp"
#include "records/trigger_state.hpp"

namespace dl::records {

struct HpTrigger {
  std::uint32_t npc_id = 0;
  std::uint8_t pct = 0;
  bool operator==(const HpTrigger&) const = default;
};
struct EnergyTrigger {
  std::uint32_t npc_id = 0;
  std::uint32_t threshold = 0;
  bool operator==(const EnergyTrigger&) const = default;
};
struct TimeTrigger {
  std::uint32_t seconds = 0;
  bool operator==(const TimeTrigger&) const = default;
};
struct CastTrigger {
  std::uint32_t npc_id = 0;
  std::uint32_t spell_id = 0;
  CastState state = CastState::Success;  // absent: success
  std::optional<std::int32_t> offset;    // seconds
  bool operator==(const CastTrigger&) const = default;
};
struct AuraTrigger {
  std::uint32_t spell_id = 0;
  AuraState state = AuraState::Applied;
  std::optional<std::int32_t> offset;
  bool operator==(const AuraTrigger&) const = default;
};
struct AddsDeadTrigger {
  std::vector<std::uint32_t> npc_ids;
  bool operator==(const AddsDeadTrigger&) const = default;
};
struct NpcSpawnTrigger {
  std::uint32_t npc_id = 0;
  bool operator==(const NpcSpawnTrigger&) const = default;
};
struct AfterPhaseTrigger {
  std::uint32_t phase = 0;  // index of an earlier definition in the same list
  std::uint32_t seconds = 0;
  bool operator==(const AfterPhaseTrigger&) const = default;
};
// A trigger type this build does not know; never fires.
struct UnknownTrigger {
  bool operator==(const UnknownTrigger&) const = default;
};

// Tagged by "type"; an unknown tag reads as UnknownTrigger, written "Unknown".
struct PhaseTrigger {
  std::variant<HpTrigger, EnergyTrigger, TimeTrigger, CastTrigger, AuraTrigger, AddsDeadTrigger,
               NpcSpawnTrigger, AfterPhaseTrigger, UnknownTrigger>
      kind;
  bool operator==(const PhaseTrigger&) const = default;
};

struct PhaseDef {
  std::string label;
  std::vector<PhaseTrigger> triggers;
  bool repeatable = false;
  std::vector<std::uint32_t> hp_npc_ids;  // empty: the primary entity
  std::optional<float> share;             // weight in the progress percentage
  bool operator==(const PhaseDef&) const = default;
};

struct EntityDef {
  std::uint32_t npc_id = 0;
  std::string label;
  bool primary = false;
  std::optional<std::string> role;
  std::optional<std::string> icon;
  bool operator==(const EntityDef&) const = default;
};

// "phases_hash": a number, or a hexadecimal text ("0x1a2b", " 1A2B ", "+1f"). An
// unreadable text is logged and read as none; other shapes fail the entry.
struct PhasesHash : std::optional<std::uint32_t> {
  using std::optional<std::uint32_t>::optional;
  using std::optional<std::uint32_t>::operator=;
  friend bool operator==(const PhasesHash& a, const PhasesHash& b) {
    using Plain = std::optional<std::uint32_t>;
    return static_cast<const Plain&>(a) == static_cast<const Plain&>(b);
  }
};

struct EncounterEntry {
  std::string name;
  std::optional<std::string> season;
  std::vector<EntityDef> entities;
  std::map<std::uint32_t, std::vector<PhaseDef>> phases;  // by difficulty id
  PhasesHash phases_hash;
  std::vector<json::Value> mechanics;  // left out of the writers when empty
  bool operator==(const EncounterEntry&) const = default;
};

struct Raid {
  std::uint32_t id = 0;
  std::string name;
  std::string expansion;
  bool current = false;
  std::vector<std::uint32_t> encounter_ids;
  bool operator==(const Raid&) const = default;
};

struct CurrentRaid {
  std::uint32_t id = 0;
  std::string name;
  std::vector<std::uint32_t> encounter_ids;
  bool operator==(const CurrentRaid&) const = default;
};

// "generated_at": null reads as the empty text.
struct NullableText : std::string {
  using std::string::string;
  using std::string::operator=;
  NullableText() = default;
  NullableText(std::string s) : std::string(std::move(s)) {}
};

// "current_encounter_ids": duplicates collapse; written in ascending order.
struct IdSet : std::set<std::uint32_t> {
  using std::set<std::uint32_t>::set;
};

// "boss_portraits": an object of texts (members whose name is not a decimal u32 are
// dropped), or an array of anything (empty map); anything else fails.
struct BossPortraits : std::map<std::uint32_t, std::string> {
  using std::map<std::uint32_t, std::string>::map;
};

struct EncounterDb {
  std::uint32_t schema_version = 0;
  NullableText generated_at;
  IdSet current_encounter_ids;
  std::vector<CurrentRaid> current_raids;
  std::vector<Raid> raids;
  BossPortraits boss_portraits;
  std::map<std::uint32_t, EncounterEntry> encounters;
  std::map<std::uint32_t, std::string> mechanics_status;
  std::optional<EngineRelease> engine;
  bool operator==(const EncounterDb&) const = default;
};

// The encounter database start-up falls back on when "encounter_db.json" is
// missing or unreadable: empty texts, lists, sets and maps, zero numbers, no
// engine entry.
EncounterDb empty_encounter_db();

// One entry of the file's "encounters" member in its pretty form (two blanks
// per level; "season" and "phases_hash" null when absent, "mechanics" left out
// when empty).
std::string write_encounter_entry_pretty_json(const EncounterEntry& entry);

const json::RecordDesc& describe(const HpTrigger*);
const json::RecordDesc& describe(const EnergyTrigger*);
const json::RecordDesc& describe(const TimeTrigger*);
const json::RecordDesc& describe(const CastTrigger*);
const json::RecordDesc& describe(const AuraTrigger*);
const json::RecordDesc& describe(const AddsDeadTrigger*);
const json::RecordDesc& describe(const NpcSpawnTrigger*);
const json::RecordDesc& describe(const AfterPhaseTrigger*);
const json::RecordDesc& describe(const UnknownTrigger*);
const json::ChoiceDesc& describe_choice(const PhaseTrigger*);
const json::RecordDesc& describe(const PhaseDef*);
const json::RecordDesc& describe(const EntityDef*);
const json::RecordDesc& describe(const EncounterEntry*);
const json::RecordDesc& describe(const Raid*);
const json::RecordDesc& describe(const CurrentRaid*);
const json::RecordDesc& describe(const EncounterDb*);

}  // namespace dl::records

// A trigger's "state": by name, or as an object with the name as its only key.
template <>
struct dl::json::Codec<dl::records::CastState> {
  static Result<void, Error> read(Source& src, dl::records::CastState& out);
  static void write(Writer& w, dl::records::CastState s);
  static Value to_value(dl::records::CastState s);
};
template <>
struct dl::json::Codec<dl::records::AuraState> {
  static Result<void, Error> read(Source& src, dl::records::AuraState& out);
  static void write(Writer& w, dl::records::AuraState s);
  static Value to_value(dl::records::AuraState s);
};
template <>
struct dl::json::Codec<dl::records::PhasesHash> {
  static Result<void, Error> read(Source& src, dl::records::PhasesHash& out);
  static void write(Writer& w, const dl::records::PhasesHash& h);
  static Value to_value(const dl::records::PhasesHash& h);
};
template <>
struct dl::json::Codec<dl::records::NullableText> {
  static Result<void, Error> read(Source& src, dl::records::NullableText& out);
  static void write(Writer& w, const dl::records::NullableText& t);
  static Value to_value(const dl::records::NullableText& t);
};
template <>
struct dl::json::Codec<dl::records::IdSet> {
  static Result<void, Error> read(Source& src, dl::records::IdSet& out);
  static void write(Writer& w, const dl::records::IdSet& s);
  static Value to_value(const dl::records::IdSet& s);
};
template <>
struct dl::json::Codec<dl::records::BossPortraits> {
  static Result<void, Error> read(Source& src, dl::records::BossPortraits& out);
  static void write(Writer& w, const dl::records::BossPortraits& p);
  static Value to_value(const dl::records::BossPortraits& p);
};
