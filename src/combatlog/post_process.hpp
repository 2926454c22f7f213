// Post-processing of a saved pull slice: one blocking pass over its lines
// gives the pull's records (deaths with recaps and defensive states, roster,
// interrupts, keystone boss kills, boss health, spans, arena round outcomes,
// the recording player). Also the reduced pass of the phase refresh and the
// per-player hit rings of the death recaps.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "combatlog/defensives.hpp"
#include "combatlog/encounter.hpp"
#include "records/pull.hpp"

namespace dl::combatlog {

struct PostProcessResult {
  std::vector<records::DeathRecord> deaths;
  std::vector<records::RosterMember> roster;
  std::vector<records::InterruptRecord> interrupts;
  std::vector<records::BossKill> bosses;
  std::vector<HpSample> boss_hp;
  std::vector<TimelineSpan> spans;
  std::vector<uint8_t> round_outcomes;  // 0 lost, 1 won, 2 unknown
  std::optional<std::string> recorder;
  std::optional<std::string> recorder_guid;
  std::optional<uint32_t> recorder_faction;
  std::optional<FightPct> hp_pct;
  std::optional<bool> advanced_logging;
};

// Never fails: a slice that cannot be opened gives the empty result (and a
// warning "post_process_clog: cannot open {path}: {reason}"); a damaged one
// gives what was read before the damage. The defensive catalogue comes from
// `data_folder` (load_defensive_catalog). Blocking; touches no shared state.
PostProcessResult post_process_clog(const std::filesystem::path& slice_path,
                                    const std::filesystem::path& data_folder,
                                    const EncounterDb& encounter_db);

// The result as one compact object, members in field order, lists in the
// records' compact forms, absent values as null.
std::string write_post_process_result_json(const PostProcessResult& r);

struct PhaseRefreshResult {
  std::vector<TimelineSpan> phase_spans;
  std::vector<HpSample> boss_hp;
  std::optional<FightPct> hp_pct;
};

// The encounter-tracker part of post_process_clog only; an encounter still
// open at the end is finished as a fallback. Never fails, logs nothing.
PhaseRefreshResult post_process_phase_refresh(const std::filesystem::path& slice_path,
                                              const EncounterDb& encounter_db);

// A damage or heal line on a player, as the death recaps keep it.
struct Hit {
  uint64_t time_ms = 0;
  std::string dest_guid;
  std::string spell;
  std::string source;
  int64_t amount = 0;
  int64_t hp = 0;
  int64_t max_hp = 0;
  uint32_t spell_id = 0;
  uint32_t source_id = 0;
  bool is_heal = false;
  bool overkill = false;
  bool periodic = false;
};

// The last 60 hits of every player, oldest first.
class HitRings {
 public:
  // Records the line when it is one of the seven damage and heal kinds on a
  // player with readable health; a version line sets the layout of the lines
  // after it; every other line is ignored.
  void record_hit(std::string_view line);
  // Recap (at most 20 entries, from the last time at full health) and cause
  // of a death at `ts_ms`; name, time and defensives are the caller's.
  void fill_recap(std::string_view guid, uint64_t ts_ms, records::DeathRecord& record) const;
  const std::deque<Hit>* ring(std::string_view guid) const;

 private:
  std::unordered_map<std::string, std::deque<Hit>> rings_;
  std::vector<std::string> fields_;
  // Fields the log's advanced block lacks against the current layout; set by
  // its version line.
  size_t missing_ = 0;
};

}  // namespace dl::combatlog
