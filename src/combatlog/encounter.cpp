#include "combatlog/encounter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "combatlog/readers.hpp"
#include "json/record.hpp"

namespace dl::combatlog {
namespace {

uint8_t percent_of(int64_t hp, int64_t max_hp) {
  const int64_t p = std::max<int64_t>(hp, 0) * 100 / max_hp;
  return static_cast<uint8_t>(std::min<int64_t>(100, p));
}

}  // namespace

Result<EncounterDb, std::string> parse_encounter_db_json(std::string_view text) {
  auto parsed = json::from_text<EncounterDb>(text);
  if (!parsed.ok()) return Err{parsed.error().text()};
  return std::move(*parsed);
}

std::optional<uint32_t> lookup_encounter_value(const EncounterDb& db, uint32_t encounter_id) {
  auto it = db.encounters.find(encounter_id);
  if (it == db.encounters.end() || it->second.entities.empty()) return std::nullopt;
  for (const auto& e : it->second.entities) {
    if (e.primary) return e.npc_id;
  }
  return it->second.entities.front().npc_id;
}

std::vector<PhaseDef> lookup_encounter_record(const EncounterDb& db, uint32_t encounter_id,
                                              uint32_t difficulty_id) {
  auto it = db.encounters.find(encounter_id);
  if (it == db.encounters.end()) return {};
  const auto& phases = it->second.phases;
  if (auto p = phases.find(difficulty_id); p != phases.end()) return p->second;
  if (difficulty_id == 233) {
    if (auto p = phases.find(16); p != phases.end()) return p->second;
  }
  return {};
}

void EncounterTracker::start_encounter(uint64_t start_ms, std::optional<uint32_t> boss_npc_id,
                                       std::vector<PhaseDef> phase_defs) {
  active_ = true;
  start_ms_ = latest_ms_ = start_ms;
  boss_npc_id_ = boss_npc_id;
  fight_pct.reset();
  units_.clear();
  watched_auras_.clear();
  aura_times_.clear();
  watched_casts_.clear();
  cast_times_.clear();
  watched_deaths_.clear();
  death_times_.clear();
  watched_spawns_.clear();
  spawn_times_.clear();
  watched_power_.clear();
  power_samples_.clear();
  phase_defs_ = std::move(phase_defs);
  for (const auto& def : phase_defs_) {
    for (const auto& trigger : def.triggers) {
      if (const auto* t = std::get_if<EnergyTrigger>(&trigger.kind))
        watched_power_.insert(t->npc_id);
      if (const auto* t = std::get_if<CastTrigger>(&trigger.kind))
        watched_casts_.insert({t->npc_id, t->spell_id, t->state});
      if (const auto* t = std::get_if<AuraTrigger>(&trigger.kind))
        watched_auras_.insert({t->spell_id, t->state});
      if (const auto* t = std::get_if<AddsDeadTrigger>(&trigger.kind))
        watched_deaths_.insert(t->npc_ids.begin(), t->npc_ids.end());
      if (const auto* t = std::get_if<NpcSpawnTrigger>(&trigger.kind))
        watched_spawns_.insert(t->npc_id);
    }
  }
}

void EncounterTracker::record_health(uint64_t t, std::string_view unit_guid, int64_t hp,
                                     int64_t max_hp) {
  if (!active_ || max_hp <= 0) return;
  latest_ms_ = std::max(latest_ms_, t);
  const uint8_t p = percent_of(hp, max_hp);
  auto [it, inserted] = units_.try_emplace(std::string(unit_guid));
  UnitHealth& unit = it->second;
  if (inserted) unit.guid = std::string(unit_guid);
  unit.max_hp = std::max(unit.max_hp, max_hp);
  if (unit.seen && p >= std::min(255, unit.lowest + 25) && unit.stage <= 5) {
    std::fill(std::begin(unit.pct_counts), std::end(unit.pct_counts), 0);
    ++unit.stage;
    unit.lowest = p;
  }
  unit.lowest = unit.seen ? std::min(unit.lowest, p) : p;
  unit.seen = true;
  if (unit.pct_counts[p] > 4 && t < unit.last_sample_ms + 5000) return;
  unit.samples.emplace_back(t, p);
  if (unit.pct_counts[p] < 255) ++unit.pct_counts[p];
  unit.last_sample_ms = t;
}

void EncounterTracker::record_aura(uint64_t t, uint32_t spell_id, AuraState state) {
  if (!active_ || !watched_auras_.contains({spell_id, state})) return;
  latest_ms_ = std::max(latest_ms_, t);
  aura_times_[{spell_id, state}].push_back(t);
}

void EncounterTracker::record_cast(uint64_t t, std::string_view caster_guid, uint32_t spell_id,
                                   CastState state) {
  if (!active_) return;
  auto npc = npc_id_from_guid(caster_guid);
  if (!npc || !watched_casts_.contains({*npc, spell_id, state})) return;
  latest_ms_ = std::max(latest_ms_, t);
  cast_times_[{*npc, spell_id, state}].push_back(t);
}

void EncounterTracker::record_death(uint64_t t, uint32_t npc_id) {
  if (!active_ || !watched_deaths_.contains(npc_id)) return;
  latest_ms_ = std::max(latest_ms_, t);
  death_times_.try_emplace(npc_id, t);
}

void EncounterTracker::record_power(uint64_t t, uint32_t npc_id, uint32_t value) {
  if (!active_ || !watched_power_.contains(npc_id)) return;
  latest_ms_ = std::max(latest_ms_, t);
  power_samples_[npc_id].emplace_back(t, value);
}

void EncounterTracker::record_summon(uint64_t t, uint32_t npc_id) {
  if (!active_ || !watched_spawns_.contains(npc_id)) return;
  latest_ms_ = std::max(latest_ms_, t);
  spawn_times_.try_emplace(npc_id, t);
}

EncounterFinish EncounterTracker::finish_encounter() {
  active_ = false;
  EncounterFinish out;
  const uint32_t length = latest_ms_ < start_ms_ ? 0 : uint32_t((latest_ms_ - start_ms_) / 1000);

  std::vector<HpSample> curve;
  if (const UnitHealth* boss = boss_unit()) {
    auto samples = boss->samples;
    std::stable_sort(samples.begin(), samples.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [t, p] : samples) curve.push_back({rel(t), p});
  }
  auto close_curve = [length](std::vector<HpSample>& c) {
    if (!c.empty() && c.back().t < length) c.push_back({length, c.back().hp});
  };
  close_curve(curve);

  const std::vector<PhaseStart> spans = phase_starts(curve, length);
  for (const auto& s : spans) out.phase_spans.push_back(s.span);

  const bool per_phase = std::any_of(spans.begin(), spans.end(), [&](const PhaseStart& s) {
    return s.def && (!phase_defs_[*s.def].hp_npc_ids.empty() || phase_defs_[*s.def].share);
  });
  if (!per_phase || spans.empty()) {
    out.boss_hp = std::move(curve);
    units_.clear();
    phase_defs_.clear();
    return out;
  }

  uint8_t stage_value = 100;
  std::vector<HpSample> phase_curve = phase_health(spans, length, stage_value);
  close_curve(phase_curve);
  out.boss_hp = std::move(phase_curve);

  fight_pct = health_left(spans, stage_value);
  units_.clear();
  phase_defs_.clear();
  return out;
}

// The boss unit.
const UnitHealth* EncounterTracker::boss_unit() const {
  const UnitHealth* boss = nullptr;
  if (boss_npc_id_) {
    for (const auto& [guid, unit] : units_) {
      if (unit.samples.empty() || npc_id_from_guid(guid) != boss_npc_id_) continue;
      if (!boss || unit.samples.size() > boss->samples.size()) boss = &unit;
    }
  }
  if (!boss) {
    for (const auto& [guid, unit] : units_) {
      if (unit.samples.empty()) continue;
      if (!boss || unit.max_hp > boss->max_hp ||
          (unit.max_hp == boss->max_hp && unit.samples.size() > boss->samples.size()))
        boss = &unit;
    }
  }
  return boss;
}

// The start candidates of phase `k`, from each of its triggers; `starts`
// holds the earlier phases' starts.
std::vector<uint32_t> EncounterTracker::phase_trigger_times(
    size_t k, const std::vector<HpSample>& curve, uint32_t length,
    const std::vector<std::vector<uint32_t>>& starts) const {
  const PhaseDef& def = phase_defs_[k];
  std::vector<uint32_t> cand;
  auto with_offset = [&](uint64_t t, std::optional<int32_t> offset) {
    const int64_t v = int64_t{rel(t)} + offset.value_or(0);
    cand.push_back(static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)));
  };
  for (const auto& trigger : def.triggers) {
    if (const auto* hp = std::get_if<HpTrigger>(&trigger.kind)) {
      if (boss_npc_id_ && hp->npc_id == *boss_npc_id_) {
        int prev = 101;
        for (const auto& point : curve) {
          if (point.hp <= hp->pct && prev > hp->pct) {
            cand.push_back(point.t);
            break;
          }
          prev = point.hp;
        }
      }
    } else if (const auto* en = std::get_if<EnergyTrigger>(&trigger.kind)) {
      if (auto it = power_samples_.find(en->npc_id); it != power_samples_.end()) {
        for (const auto& [time, value] : it->second) {
          if (value >= en->threshold) {
            cand.push_back(rel(time));
            break;
          }
        }
      }
    } else if (const auto* tm = std::get_if<TimeTrigger>(&trigger.kind)) {
      if (tm->seconds <= length) cand.push_back(tm->seconds);
    } else if (const auto* ca = std::get_if<CastTrigger>(&trigger.kind)) {
      if (auto it = cast_times_.find({ca->npc_id, ca->spell_id, ca->state});
          it != cast_times_.end())
        for (uint64_t time : it->second) with_offset(time, ca->offset);
    } else if (const auto* au = std::get_if<AuraTrigger>(&trigger.kind)) {
      if (auto it = aura_times_.find({au->spell_id, au->state}); it != aura_times_.end())
        for (uint64_t time : it->second) with_offset(time, au->offset);
    } else if (const auto* ad = std::get_if<AddsDeadTrigger>(&trigger.kind)) {
      if (ad->npc_ids.empty()) continue;
      std::optional<uint32_t> last;
      bool all = true;
      for (uint32_t npc : ad->npc_ids) {
        auto it = death_times_.find(npc);
        if (it == death_times_.end()) {
          all = false;
          break;
        }
        last = std::max(last.value_or(0), rel(it->second));
      }
      if (all && last) cand.push_back(*last);
    } else if (const auto* sp = std::get_if<NpcSpawnTrigger>(&trigger.kind)) {
      if (auto it = spawn_times_.find(sp->npc_id); it != spawn_times_.end())
        cand.push_back(rel(it->second));
    } else if (const auto* ap = std::get_if<AfterPhaseTrigger>(&trigger.kind)) {
      if (ap->phase < k) {
        for (uint32_t s : starts[ap->phase]) {
          cand.push_back(s > UINT32_MAX - ap->seconds ? UINT32_MAX : s + ap->seconds);
        }
      }
    }
  }
  std::sort(cand.begin(), cand.end());
  cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
  if (!def.repeatable && cand.size() > 1) cand.resize(1);
  return cand;
}

// Phase candidates, in time order, with an implied first phase when none
// starts at 0.
std::vector<EncounterTracker::PhaseStart> EncounterTracker::phase_starts(
    const std::vector<HpSample>& curve, uint32_t length) const {
  std::vector<PhaseStart> spans;
  std::vector<std::vector<uint32_t>> starts(phase_defs_.size());
  for (size_t k = 0; k < phase_defs_.size(); ++k) {
    starts[k] = phase_trigger_times(k, curve, length, starts);
    for (uint32_t s : starts[k]) {
      spans.push_back({TimelineSpan{"phase", uint32_t(k), phase_defs_[k].label, s, s, true}, k});
    }
  }
  if (!phase_defs_.empty() && std::none_of(spans.begin(), spans.end(),
                                           [](const PhaseStart& s) { return s.span.start == 0; })) {
    spans.push_back({TimelineSpan{"phase", 0, "Phase 1", 0, 0, true}, std::nullopt});
  }
  std::stable_sort(spans.begin(), spans.end(), [](const PhaseStart& a, const PhaseStart& b) {
    return a.span.start < b.span.start;
  });
  return spans;
}

// Per-phase health over the health units of each window; `stage_value` ends
// as the last window's health.
std::vector<HpSample> EncounterTracker::phase_health(const std::vector<PhaseStart>& spans,
                                                     uint32_t length, uint8_t& stage_value) const {
  std::vector<uint32_t> hp_ids;
  if (boss_npc_id_) hp_ids.push_back(*boss_npc_id_);
  std::vector<HpSample> phase_curve;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].def && !phase_defs_[*spans[i].def].hp_npc_ids.empty())
      hp_ids = phase_defs_[*spans[i].def].hp_npc_ids;
    const uint64_t win_start = spans[i].span.start;
    const uint64_t win_end = i + 1 < spans.size() ? spans[i + 1].span.start : uint64_t{length} + 1;

    struct Merged {
      uint64_t t;
      uint8_t p;
      const UnitHealth* unit;
    };
    std::vector<Merged> merged;
    for (const auto& [guid, unit] : units_) {
      if (!is_boss_unit(hp_ids, guid, unit.samples.size())) continue;
      for (const auto& [t, p] : unit.samples) merged.push_back({t, p, &unit});
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const Merged& a, const Merged& b) { return a.t < b.t; });
    std::unordered_map<const UnitHealth*, std::pair<uint64_t, uint8_t>> current;
    std::vector<HpSample> points;
    for (const auto& m : merged) {
      current[m.unit] = {m.t, m.p};
      double sum = 0, weights = 0;
      for (const auto& [unit, cur] : current) {
        if (cur.second == 0 || cur.first + 20'000 < m.t) continue;
        const double w = unit->max_hp < 2 ? 1.0 : double(unit->max_hp);
        sum += cur.second * w / 100;
        weights += w;
      }
      const uint8_t combined =
          weights > 0 ? uint8_t(std::clamp(std::round(sum * 100 / weights), 0.0, 100.0)) : 0;
      const HpSample point{rel(m.t), combined};
      if (points.empty() || !(points.back() == point)) points.push_back(point);
    }
    std::vector<HpSample> kept;
    for (const auto& p : points) {
      if (p.t >= win_start && p.t < win_end) kept.push_back(p);
    }
    if (!kept.empty()) {
      int running_max = -1;
      int value = 100;
      for (const auto& p : kept) {
        if (p.hp >= running_max) {
          running_max = p.hp;
          value = p.hp;
        } else if (p.hp < value) {
          value = p.hp;
        }
      }
      stage_value = static_cast<uint8_t>(value);
    }
    phase_curve.insert(phase_curve.end(), kept.begin(), kept.end());
  }
  return phase_curve;
}

// Health left: the shares of the phases done and of the current one.
FightPct EncounterTracker::health_left(const std::vector<PhaseStart>& spans,
                                       uint8_t stage_value) const {
  float total = 0;
  for (const auto& def : phase_defs_) total += def.share.value_or(0);
  std::set<size_t> done_defs;
  for (size_t i = 0; i + 1 < spans.size(); ++i) {
    if (spans[i].def) done_defs.insert(*spans[i].def);
  }
  const auto& last = spans.back();
  if (last.def) done_defs.erase(*last.def);
  float done = 0;
  for (size_t k : done_defs) done += phase_defs_[k].share.value_or(0);
  const float current_share = last.def ? phase_defs_[*last.def].share.value_or(0) : 0;
  uint8_t overall = stage_value;
  if (total > 0) {
    const float v = std::round(100.0f - (done + (100.0f - stage_value) * current_share / 100.0f) *
                                            100.0f / total);
    overall = static_cast<uint8_t>(std::clamp(v, 0.0f, 100.0f));
  }
  return FightPct{overall, stage_value};
}

}  // namespace dl::combatlog
