// LogEvent, the item of the orchestrator's channel, and the line classifier
// that turns one combat-log line into at most one event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "combatlog/line.hpp"

namespace dl::combatlog {

struct EncounterStart {
  uint32_t encounter_id = 0;
  std::string encounter_name;
  uint32_t difficulty_id = 0;
  uint32_t group_size = 0;
  bool operator==(const EncounterStart&) const = default;
};
struct EncounterEnd {
  bool success = false;
  bool operator==(const EncounterEnd&) const = default;
};
struct ChallengeModeStart {
  std::string zone_name;
  uint32_t instance_id = 0;
  uint32_t keystone_level = 0;
  std::vector<uint32_t> affix_ids;
  bool operator==(const ChallengeModeStart&) const = default;
};
struct ChallengeModeEnd {
  uint32_t instance_id = 0;
  bool success = false;
  uint32_t keystone_level = 0;
  uint64_t duration_ms = 0;
  std::optional<double> run_rio;
  std::optional<double> total_rio;
  bool operator==(const ChallengeModeEnd&) const = default;
};
struct ZoneChange {
  uint32_t zone_id = 0;
  std::string zone_name;
  bool operator==(const ZoneChange&) const = default;
};
struct ArenaMatchStart {
  uint32_t instance_id = 0;
  std::string match_type;
  bool operator==(const ArenaMatchStart&) const = default;
};
struct ArenaMatchEnd {
  uint32_t winner = 0;
  uint32_t duration_secs = 0;
  bool new_rating_set = false;
  bool operator==(const ArenaMatchEnd&) const = default;
};
struct UnitDied {
  std::string dest_guid;
  std::string dest_name;
  bool operator==(const UnitDied&) const = default;
};
struct CombatantInfo {
  std::string guid;
  uint32_t spec_id = 0;
  uint32_t item_level = 0;
  uint32_t faction = 0;
  bool operator==(const CombatantInfo&) const = default;
};
struct SpellInterrupt {
  std::string source_name;
  uint32_t spell_id = 0;  // the interrupted spell
  std::string spell_name;
  bool operator==(const SpellInterrupt&) const = default;
};
struct HasteBuff {
  uint32_t spell_id = 0;
  bool operator==(const HasteBuff&) const = default;
};
struct Exhaustion {
  uint32_t spell_id = 0;  // the haste buff the debuff belongs to
  bool operator==(const Exhaustion&) const = default;
};
// A finished slice: its gzip file (absent when creating it failed) and its
// byte range in the followed log file. A slice whose lines run over into
// another log file has no log path (offsets 0): only its gzip file holds it.
struct PullSlice {
  std::optional<std::string> slice_path;
  std::optional<std::string> log_path;
  uint64_t log_pre = 0;
  uint64_t log_start = 0;
  uint64_t log_end = 0;
  bool operator==(const PullSlice&) const = default;
};
struct GameClosed {
  bool operator==(const GameClosed&) const = default;
};
struct Tick {
  bool operator==(const Tick&) const = default;
};
struct Flavour {
  std::string flavour;
  bool operator==(const Flavour&) const = default;
};
struct AdvancedLogging {
  bool enabled = false;
  bool operator==(const AdvancedLogging&) const = default;
};

// The seventeen kinds in declaration order.
using LogEventKind =
    std::variant<EncounterStart, EncounterEnd, ChallengeModeStart, ChallengeModeEnd, ZoneChange,
                 ArenaMatchStart, ArenaMatchEnd, UnitDied, CombatantInfo, SpellInterrupt, HasteBuff,
                 Exhaustion, PullSlice, GameClosed, Tick, Flavour, AdvancedLogging>;

struct LogEvent {
  // Log time of the producing line (ms of the local day); 0 for control
  // kinds except Tick, which carries the wall-clock time of day.
  uint64_t ts_ms = 0;
  LogEventKind kind;
  bool operator==(const LogEvent&) const = default;
};

// The kind's name as written in the code ("EncounterStart", ...).
std::string_view log_event_kind_name(const LogEvent& event);

// One compact JSON object: {"ts_ms":..,"kind":"..", payload members in
// declaration order}. Absent optionals and non-finite numbers are null.
std::string write_log_event_json(const LogEvent& event);

// Classifies one line (without its line end). Nothing for lines of any other
// kind, lines that are too short or lack a required number, and lines
// without a valid time. Pure; `fields` is scratch space reused across calls.
std::optional<LogEvent> classify_log_line(std::string_view line, FieldList& fields);
// The same with a per-thread scratch list.
std::optional<LogEvent> classify_log_line(std::string_view line);

// Helpers of the classifier.
// Average level of the gear tuples "(id,level,(" anywhere in the field text.
std::optional<uint32_t> average_item_level(std::string_view field_text);
// The specialisation id among the fields of a COMBATANT_INFO line, else 0.
uint32_t find_spec_id(const FieldList& fields);
// Numbers between the first "[" and the last "]".
std::vector<uint32_t> parse_affix_ids(std::string_view field_text);

enum class HasteAuraKind { HasteBuff, Exhaustion };
struct HasteAura {
  HasteAuraKind kind;
  uint32_t spell_id;  // the buff's id, also for its exhaustion debuff
};
std::optional<HasteAura> haste_aura_kind(uint32_t spell_id);

}  // namespace dl::combatlog
