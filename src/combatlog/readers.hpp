// Single-line readers used by post-processing: boss health, creature casts
// and power, auras, player casts and summons. Each gives one record or
// nothing; they never fail and never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dl::combatlog {

struct HealthSample {
  std::string dest_guid;
  uint64_t ts_ms = 0;
  int64_t current_hp = 0;
  int64_t max_hp = 0;
  bool operator==(const HealthSample&) const = default;
};
struct CreatureCast {
  std::string source_guid;
  uint64_t ts_ms = 0;
  uint32_t spell_id = 0;
  bool is_start = false;
  bool operator==(const CreatureCast&) const = default;
};
struct CreaturePower {
  uint64_t ts_ms = 0;
  uint32_t npc_id = 0;
  uint32_t power = 0;
  bool operator==(const CreaturePower&) const = default;
};
struct PlayerAura {
  uint64_t ts_ms = 0;
  std::string dest_guid;
  std::string source_name;
  uint32_t spell_id = 0;
  bool applied = false;
  bool operator==(const PlayerAura&) const = default;
};
struct AuraChange {
  uint64_t ts_ms = 0;
  uint32_t spell_id = 0;
  bool applied = false;
  bool operator==(const AuraChange&) const = default;
};
struct PlayerCast {
  std::string source_guid;
  uint64_t ts_ms = 0;
  uint32_t spell_id = 0;
  bool operator==(const PlayerCast&) const = default;
};
struct Summon {
  uint64_t ts_ms = 0;
  uint32_t npc_id = 0;
  bool operator==(const Summon&) const = default;
};

// SPELL_DAMAGE, RANGE_DAMAGE, SPELL_PERIODIC_DAMAGE (health in fields 13/14)
// and SWING_DAMAGE_LANDED (10/11) on a creature.
std::optional<HealthSample> read_health_sample(std::string_view line);
// SPELL_CAST_START / SPELL_CAST_SUCCESS of a creature.
std::optional<CreatureCast> read_creature_cast(std::string_view line);
// The power value of a creature's SPELL_CAST_SUCCESS (field n-8).
std::optional<CreaturePower> read_creature_power(std::string_view line);
// SPELL_AURA_APPLIED / SPELL_AURA_REMOVED on a player.
std::optional<PlayerAura> read_player_aura(std::string_view line);
// SPELL_AURA_APPLIED / SPELL_AURA_REMOVED on any unit.
std::optional<AuraChange> read_aura_change(std::string_view line);
// SPELL_CAST_SUCCESS of a player.
std::optional<PlayerCast> read_player_cast(std::string_view line);
// SPELL_SUMMON of a creature.
std::optional<Summon> read_summon(std::string_view line);

// The NPC id of a creature or vehicle GUID (sixth piece), else nothing.
std::optional<uint32_t> npc_id_from_guid(std::string_view guid);

// A unit with health samples whose NPC id is one of `boss_npc_ids`.
bool is_boss_unit(std::span<const uint32_t> boss_npc_ids, std::string_view unit_guid,
                  size_t sample_count);

}  // namespace dl::combatlog
