// Rows of the analysis commands and the two compound results (death detail and
// multi-pull comparison). Written only: compact JSON, keys in declaration order,
// absent optional values as null unless a member says it is left out, floats that
// are not finite as null. Write with dl::json::write_text / write_to; the replay
// tracks also have a value form (dl::json::to_value).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "json/record_fwd.hpp"
#include "records/meter.hpp"
#include "records/pull.hpp"

namespace dl::records {

struct PlayerRow {
  std::string name;
  std::optional<std::string> class_name;  // key "class"
  std::optional<std::string> spec;
  std::optional<std::uint32_t> ilvl;
  bool operator==(const PlayerRow&) const = default;
};

struct NpcRow {
  std::uint32_t npc_id = 0;
  std::string name;
  std::int64_t max_hp = 0;
  bool operator==(const NpcRow&) const = default;
};

struct SpellRow {
  std::uint32_t spell_id = 0;
  std::string name;
  std::uint8_t school = 0;
  bool operator==(const SpellRow&) const = default;
};

struct CastRow {
  std::uint32_t t = 0;
  std::int32_t ms = 0;
  std::uint32_t dur = 0;
  std::string source;
  std::uint32_t spell_id = 0;
  std::optional<bool> success;
  std::optional<bool> hostile;
  bool pet = false;  // left out when false
  bool operator==(const CastRow&) const = default;
};

struct CastBar {
  std::uint32_t actor = 0;
  std::uint32_t spell = 0;
  std::string name;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string outcome;  // "unknown", "success", "failed", "interrupted", "instant", "channel"
  bool operator==(const CastBar&) const = default;
};

struct AuraUptime {
  std::string kind;
  std::uint32_t spell_id = 0;
  std::string target;
  std::optional<std::string> source;
  bool self_applied = false;
  double uptime = 0;
  std::uint32_t count = 0;
  std::uint32_t max_stacks = 0;
  std::vector<std::array<double, 2>> windows;  // [start, end]
  std::optional<std::uint32_t> start_stacks;
  bool operator==(const AuraUptime&) const = default;
};

struct SpellEventRow {
  std::uint32_t t = 0;
  std::string type;
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
  std::uint32_t spell = 0;
  std::optional<std::int64_t> amount;  // left out when absent
  std::optional<std::uint32_t> stacks;  // left out when absent
  bool operator==(const SpellEventRow&) const = default;
};

struct ExternalRow {
  std::uint32_t spell_id = 0;
  std::optional<std::string> source;
  std::string target;
  double at = 0;
  double dur = 0;
  bool operator==(const ExternalRow&) const = default;
};

struct ResurrectRow {
  std::string player;
  std::uint32_t ms = 0;
  std::optional<std::string> by;
  std::uint32_t spell_id = 0;
  bool operator==(const ResurrectRow&) const = default;
};

struct MeleeHitRow {
  std::uint32_t t = 0;
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
  bool operator==(const MeleeHitRow&) const = default;
};

struct DefensiveUse {
  std::uint32_t ms = 0;
  std::string player;
  std::optional<std::string> caster;
  std::uint32_t spell_id = 0;
  std::string name;
  std::string category;
  std::uint32_t duration_ms = 0;
  std::int64_t healed = 0;
  std::int64_t overhealed = 0;
  std::int64_t absorbed = 0;
  std::int64_t prevented = 0;
  std::optional<float> reduction_pct;
  std::uint32_t immune_hits = 0;
  bool operator==(const DefensiveUse&) const = default;
};

struct TrackMarker {
  std::uint32_t t = 0;
  std::uint8_t m = 0;
  bool operator==(const TrackMarker&) const = default;
};

struct ShieldSample {
  std::uint32_t t = 0;
  std::int64_t v = 0;
  std::int64_t cap = 0;
  bool operator==(const ShieldSample&) const = default;
};

// One actor's parallel series for the replay map.
struct ReplayActorTrack {
  std::uint32_t actor = 0;
  std::string name;
  std::string kind;
  std::optional<std::string> class_name;  // "class"
  std::optional<std::uint32_t> spec_id;   // "specId"
  std::optional<std::uint32_t> npc_id;    // "npcId"
  std::int64_t max_hp = 0;                // "maxHp"
  std::vector<std::uint32_t> t;
  std::vector<float> x;
  std::vector<float> y;
  std::vector<std::optional<float>> facing;
  std::vector<std::optional<std::uint8_t>> hp;
  std::vector<std::uint32_t> map;
  std::vector<TrackMarker> markers;
  std::vector<ShieldSample> shield;                   // left out when empty
  std::vector<std::optional<std::uint8_t>> power;     // left out when empty
  std::vector<std::optional<std::int64_t>> power_abs;  // "powerAbs", left out when empty
  std::optional<std::int32_t> power_type;              // "powerType"
  std::vector<std::pair<std::uint32_t, std::uint32_t>> angel;  // left out when empty
  std::vector<std::pair<std::uint32_t, std::uint32_t>> saves;  // left out when empty
  bool operator==(const ReplayActorTrack&) const = default;
};

struct DeathDetailEvent {
  std::int64_t ms = 0;
  std::string kind;
  std::uint32_t spell_id = 0;
  std::string spell;
  std::string source;
  std::optional<std::string> source_class;
  std::int64_t amount = 0;
  std::int64_t over = 0;
  std::int64_t absorbed = 0;
  bool crit = false;
  bool periodic = false;
  std::optional<std::int64_t> hp;
  bool killing = false;
  bool defensive = false;
  std::optional<std::string> heal_tag;
  bool operator==(const DeathDetailEvent&) const = default;
};

struct DeathDetailAura {
  std::uint32_t spell_id = 0;
  std::string spell;
  std::string source;
  std::optional<std::string> source_class;
  bool debuff = false;
  bool defensive = false;
  bool zone = false;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  bool operator==(const DeathDetailAura&) const = default;
};

struct HealCooldownWindow {
  std::uint32_t spell_id = 0;
  std::string spell;
  std::string source;
  std::optional<std::string> source_class;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::vector<std::uint32_t> heal_ids;
  bool operator==(const HealCooldownWindow&) const = default;
};

struct DeathDetail {
  std::string player;
  std::optional<std::string> class_name;  // "class"
  std::optional<std::string> spec;
  std::int64_t death_ms = 0;
  std::optional<std::int64_t> full_ms;
  std::int64_t start_ms = 0;
  std::int64_t max_hp = 0;
  std::vector<DeathDetailEvent> events;
  std::vector<DeathDetailAura> auras;
  std::vector<DefensiveState> available;
  std::vector<HealCooldownWindow> heal_cds;
  bool operator==(const DeathDetail&) const = default;
};

struct MultiPull {
  std::string id;
  double offset = 0;
  double dur = 0;
  std::vector<std::string> players;
  bool operator==(const MultiPull&) const = default;
};

struct CheatDeathUse {
  std::uint32_t spell_id = 0;
  bool survived = false;
  bool operator==(const CheatDeathUse&) const = default;
};

struct MultiPullDeath {
  std::uint64_t pull = 0;
  double t = 0;
  std::string player;
  std::optional<std::string> class_name;  // "class"
  std::uint32_t spell_id = 0;
  std::int64_t amount = 0;
  std::optional<CheatDeathUse> cheat;
  bool operator==(const MultiPullDeath&) const = default;
};

// A row of the comparison with the count "n" written after the row's own keys.
struct CountedEvent {
  DamageEvent event;
  std::uint32_t n = 0;
  bool operator==(const CountedEvent&) const = default;
};
struct CountedCast {
  CastRow cast;
  std::uint32_t n = 0;
  bool operator==(const CountedCast&) const = default;
};

struct MultiPullResult {
  std::vector<MultiPull> pulls;
  std::vector<CountedEvent> events;
  std::vector<CountedCast> casts;
  std::vector<AuraUptime> auras;
  std::vector<PlayerRow> players;
  std::vector<NpcRow> npcs;
  std::vector<SpellRow> spells;
  std::vector<DamageEvent> interrupts;
  std::vector<MultiPullDeath> deaths;
  std::map<std::string, std::map<std::string, std::uint64_t>> active;
  std::map<std::string, std::map<std::string, std::vector<double>>> curve;
  double total = 0;
  double counted = 0;
  std::uint64_t cheats = 0;
  bool operator==(const MultiPullResult&) const = default;
};

const json::RecordDesc& describe(const PlayerRow*);
const json::RecordDesc& describe(const NpcRow*);
const json::RecordDesc& describe(const SpellRow*);
const json::RecordDesc& describe(const CastBar*);
const json::RecordDesc& describe(const AuraUptime*);
const json::RecordDesc& describe(const SpellEventRow*);
const json::RecordDesc& describe(const ExternalRow*);
const json::RecordDesc& describe(const ResurrectRow*);
const json::RecordDesc& describe(const MeleeHitRow*);
const json::RecordDesc& describe(const DefensiveUse*);
const json::RecordDesc& describe(const TrackMarker*);
const json::RecordDesc& describe(const ShieldSample*);
const json::RecordDesc& describe(const ReplayActorTrack*);
const json::RecordDesc& describe(const DeathDetailEvent*);
const json::RecordDesc& describe(const DeathDetailAura*);
const json::RecordDesc& describe(const HealCooldownWindow*);
const json::RecordDesc& describe(const DeathDetail*);
const json::RecordDesc& describe(const MultiPull*);
const json::RecordDesc& describe(const CheatDeathUse*);
const json::RecordDesc& describe(const MultiPullDeath*);
const json::RecordDesc& describe(const MultiPullResult*);

// The written forms of the records without a descriptor of their own.
void write_cast_row(json::Writer& w, const CastRow& row);
void write_cast_row_members(json::Writer& w, const CastRow& row);

// The result of analysis_multi, appended to out.
void encode_analysis_multi_result(std::string& out, const MultiPullResult& result);
// The result of analysis_death_detail: the detail, or null.
void encode_death_detail_result(std::string& out, const std::optional<DeathDetail>& detail);

}  // namespace dl::records

// Write-only rows whose forms leave keys out by value (pet only when true, the "n"
// after a row's own keys).
template <>
struct dl::json::Codec<dl::records::CastRow> {
  static Result<void, Error> read(Source&, dl::records::CastRow&);  // never read
  static void write(Writer& w, const dl::records::CastRow& r) { dl::records::write_cast_row(w, r); }
  static Value to_value(const dl::records::CastRow& r);
};
template <>
struct dl::json::Codec<dl::records::CountedEvent> {
  static Result<void, Error> read(Source&, dl::records::CountedEvent&);  // never read
  static void write(Writer& w, const dl::records::CountedEvent& r);
  static Value to_value(const dl::records::CountedEvent& r);
};
template <>
struct dl::json::Codec<dl::records::CountedCast> {
  static Result<void, Error> read(Source&, dl::records::CountedCast&);  // never read
  static void write(Writer& w, const dl::records::CountedCast& r);
  static Value to_value(const dl::records::CountedCast& r);
};
