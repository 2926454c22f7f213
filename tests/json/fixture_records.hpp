// Small records shaped like the system's records, declared with the descriptors,
// so that the tests exercise every reading and writing rule.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/path.hpp"
#include "json/record_fwd.hpp"

namespace fixture {

struct FightPct {
  std::uint8_t overall = 0;
  std::uint8_t stage = 0;
  bool operator==(const FightPct&) const = default;
};
const dl::json::RecordDesc& describe(const FightPct*);

struct RecapEntry {
  std::uint32_t spell_id = 0;
  std::string spell;
  std::int64_t amount = 0;
  bool overkill = false;
  bool operator==(const RecapEntry&) const = default;
};
const dl::json::RecordDesc& describe(const RecapEntry*);

struct DefensiveState {
  std::uint32_t spell_id = 0;
  std::string name;
  std::optional<std::uint32_t> secs_ago;
  std::optional<std::string> caster;
  std::uint8_t charges_total = 1;
  std::uint8_t charges_available = 0;
  bool operator==(const DefensiveState&) const = default;
};
const dl::json::RecordDesc& describe(const DefensiveState*);

struct DeathRecord {
  std::string name;
  std::uint32_t time = 0;
  std::uint32_t cause_id = 0;
  std::string cause;
  std::vector<RecapEntry> recap;
  std::vector<DefensiveState> defensives;
  bool operator==(const DeathRecord&) const = default;
};
const dl::json::RecordDesc& describe(const DeathRecord*);

struct KeystoneInfo {
  std::uint32_t keystone_level = 0;
  std::vector<std::uint32_t> affixes;
  std::uint32_t map_id = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<double> run_rio;
  std::optional<double> total_rio;
  bool operator==(const KeystoneInfo&) const = default;
};
const dl::json::RecordDesc& describe(const KeystoneInfo*);

struct AllowedRule {
  bool allowed = false;
  bool operator==(const AllowedRule&) const = default;
};
const dl::json::RecordDesc& describe(const AllowedRule*);

struct MplusRule {
  bool allowed = false;
  std::optional<std::int64_t> min_key_level;
  std::optional<std::int64_t> max_key_level;
  bool operator==(const MplusRule&) const = default;
};
const dl::json::RecordDesc& describe(const MplusRule*);

struct UploadRule {
  AllowedRule raid;
  MplusRule mplus;
  AllowedRule other;
  bool operator==(const UploadRule&) const = default;
};
const dl::json::RecordDesc& describe(const UploadRule*);

struct UploadPermissions {
  std::map<std::string, UploadRule> versions;
  UploadRule default_rule;
  bool operator==(const UploadPermissions&) const = default;
};
const dl::json::RecordDesc& describe(const UploadPermissions*);

struct QueuedUpload {
  std::string id;
  std::optional<std::int64_t> guild_id;
  std::optional<dl::json::Value> held_details;
  std::optional<std::string> upload_id;
  bool automatic = false;
  bool operator==(const QueuedUpload&) const = default;
};
const dl::json::RecordDesc& describe(const QueuedUpload*);

enum class CastState { Start, Success };
const dl::json::EnumDesc& describe_enum(const CastState*);

struct HpTrigger {
  std::uint32_t npc_id = 0;
  std::uint8_t pct = 0;
  bool operator==(const HpTrigger&) const = default;
};
const dl::json::RecordDesc& describe(const HpTrigger*);

struct CastTrigger {
  std::uint32_t npc_id = 0;
  std::uint32_t spell_id = 0;
  CastState state = CastState::Start;
  std::optional<std::uint32_t> offset;
  bool operator==(const CastTrigger&) const = default;
};
const dl::json::RecordDesc& describe(const CastTrigger*);

struct UnknownTrigger {
  bool operator==(const UnknownTrigger&) const = default;
};
const dl::json::RecordDesc& describe(const UnknownTrigger*);

struct PhaseTrigger {
  std::variant<HpTrigger, CastTrigger, UnknownTrigger> kind;
  bool operator==(const PhaseTrigger&) const = default;
};
const dl::json::ChoiceDesc& describe_choice(const PhaseTrigger*);

// A field that takes one number or a list of them.
struct OneOrMany {
  std::variant<std::uint32_t, std::vector<std::uint32_t>> v;
  bool operator==(const OneOrMany&) const = default;
};
const dl::json::ChoiceDesc& describe_choice(const OneOrMany*);

struct Member {
  std::string name;
  std::vector<std::array<std::uint32_t, 3>> talents;
  std::vector<std::uint32_t> gear;
  std::map<std::uint32_t, std::string> spells;
  std::pair<std::uint32_t, std::uint32_t> window{0, 0};
  float volume = 1.0f;
  std::vector<PhaseTrigger> triggers;
  bool operator==(const Member&) const = default;
};
const dl::json::RecordDesc& describe(const Member*);

// One field of each scalar kind, for the value-rule tables.
struct Kinds {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  bool flag = false;
  std::string text;
  std::vector<double> starts;
  std::vector<std::uint8_t> days;
  std::filesystem::path dir;
  bool operator==(const Kinds&) const = default;
};
const dl::json::RecordDesc& describe(const Kinds*);

enum class Nothing {};
const dl::json::EnumDesc& describe_enum(const Nothing*);

}  // namespace fixture
