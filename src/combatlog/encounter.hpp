// Boss encounters during post-processing: the parts of the encounter database
// the passes read, and the EncounterTracker that samples boss health, records
// the events phase triggers wait for, and at the encounter's end gives the
// health curve, the phase spans and the health left.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "records/encounter_db.hpp"
#include "records/pull.hpp"

namespace dl::combatlog {

using records::FightPct;
using records::HpSample;
using records::TimelineSpan;

// The encounter database and its phase definitions (records/encounter_db.hpp).
using records::AddsDeadTrigger;
using records::AfterPhaseTrigger;
using records::AuraState;
using records::AuraTrigger;
using records::CastState;
using records::CastTrigger;
using records::EncounterDb;
using records::EncounterEntry;
using records::EnergyTrigger;
using records::EntityDef;
using records::HpTrigger;
using records::NpcSpawnTrigger;
using records::PhaseDef;
using records::PhaseTrigger;
using records::TimeTrigger;
using records::UnknownTrigger;

// Reads an encounter database file's text; Err holds the reader's message.
Result<EncounterDb, std::string> parse_encounter_db_json(std::string_view text);

// The boss NPC id: the first entity marked primary, else the first entity.
std::optional<uint32_t> lookup_encounter_value(const EncounterDb& db, uint32_t encounter_id);
// The phase definitions for the difficulty (233 falls back to 16), else empty.
std::vector<PhaseDef> lookup_encounter_record(const EncounterDb& db, uint32_t encounter_id,
                                              uint32_t difficulty_id);

struct UnitHealth {
  std::string guid;
  std::vector<std::pair<uint64_t, uint8_t>> samples;  // (time ms, percent)
  int64_t max_hp = 0;
  uint64_t last_sample_ms = 0;
  bool seen = false;
  uint8_t lowest = 0;
  uint8_t stage = 0;
  uint8_t pct_counts[101] = {};
};

struct EncounterFinish {
  std::vector<HpSample> boss_hp;
  std::vector<TimelineSpan> phase_spans;
};

// One encounter's recording state; one pass, one thread. Every recorder does
// nothing while the tracker is inactive.
class EncounterTracker {
 public:
  void start_encounter(uint64_t start_ms, std::optional<uint32_t> boss_npc_id,
                       std::vector<PhaseDef> phase_defs);
  void record_health(uint64_t time_ms, std::string_view unit_guid, int64_t hp, int64_t max_hp);
  void record_aura(uint64_t time_ms, uint32_t spell_id, AuraState state);
  void record_cast(uint64_t time_ms, std::string_view caster_guid, uint32_t spell_id,
                   CastState state);
  void record_death(uint64_t time_ms, uint32_t npc_id);
  void record_power(uint64_t time_ms, uint32_t npc_id, uint32_t value);
  void record_summon(uint64_t time_ms, uint32_t npc_id);

  // Ends the encounter: curve and phase spans; sets fight_pct. Inactive after.
  EncounterFinish finish_encounter();

  bool active() const { return active_; }
  // Set by the finish; the caller reads and clears it.
  std::optional<FightPct> fight_pct;

 private:
  uint32_t rel(uint64_t t) const { return t < start_ms_ ? 0 : uint32_t((t - start_ms_) / 1000); }

  // The steps of finish_encounter().
  struct PhaseStart {
    TimelineSpan span;
    std::optional<size_t> def;  // none: the implied first phase
  };
  const UnitHealth* boss_unit() const;
  std::vector<uint32_t> phase_trigger_times(size_t k, const std::vector<HpSample>& curve,
                                            uint32_t length,
                                            const std::vector<std::vector<uint32_t>>& starts) const;
  std::vector<PhaseStart> phase_starts(const std::vector<HpSample>& curve, uint32_t length) const;
  std::vector<HpSample> phase_health(const std::vector<PhaseStart>& spans, uint32_t length,
                                     uint8_t& stage_value) const;
  FightPct health_left(const std::vector<PhaseStart>& spans, uint8_t stage_value) const;

  bool active_ = false;
  uint64_t start_ms_ = 0;
  uint64_t latest_ms_ = 0;
  std::optional<uint32_t> boss_npc_id_;
  std::vector<PhaseDef> phase_defs_;
  std::unordered_map<std::string, UnitHealth> units_;
  std::set<std::pair<uint32_t, AuraState>> watched_auras_;
  std::map<std::pair<uint32_t, AuraState>, std::vector<uint64_t>> aura_times_;
  std::set<std::tuple<uint32_t, uint32_t, CastState>> watched_casts_;
  std::map<std::tuple<uint32_t, uint32_t, CastState>, std::vector<uint64_t>> cast_times_;
  std::set<uint32_t> watched_deaths_;
  std::map<uint32_t, uint64_t> death_times_;
  std::set<uint32_t> watched_spawns_;
  std::map<uint32_t, uint64_t> spawn_times_;
  std::set<uint32_t> watched_power_;
  std::map<uint32_t, std::vector<std::pair<uint64_t, uint32_t>>> power_samples_;
};

inline EncounterTracker new_encounter_tracker() { return EncounterTracker{}; }

}  // namespace dl::combatlog
