// The activity rules: which raid pulls, keystone runs, arena matches and
// battlegrounds of one game flavour are recorded, with their overruns and the
// lead-in. Resolved from the settings' recorder keys, the per-flavour
// overrides, built-in classic defaults and the encounter database's current
// encounters. Resolving never fails and never touches the disk.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

#include "config/records.hpp"
#include "records/encounter_db.hpp"
#include "runtime/sync.hpp"

namespace dl::orchestrator {

// How raid difficulty ids are read.
enum class FlavourFamily : std::uint8_t { Retail = 0, ClassicEra = 1, Classic = 2, Other = 3 };

enum class ArenaMatchKind : std::uint8_t { Other = 0, SoloShuffle = 1, Skirmish = 2 };

// The switches of the flavour's override (or of the top level, with every
// raid size on), with what else the resolution decided.
struct ResolvedActivityRules : config::ActivityFilter {
  std::set<std::uint32_t> current_encounter_ids;  // empty: every encounter is current
  std::uint32_t lead_in_secs = 0;
  FlavourFamily family = FlavourFamily::Retail;

  ResolvedActivityRules() { raid_legacy = true; }
  bool operator==(const ResolvedActivityRules&) const = default;
};

// The family of a flavour text (exact, case-sensitive): "retail", "ptr",
// "beta" -> Retail; "classic_era" -> ClassicEra; "classic" -> Classic; else Other.
FlavourFamily flavour_family(std::string_view flavour);

// The pure resolution for `flavour` with the given current-encounter set.
ResolvedActivityRules resolve_activity_rules(const config::RecorderConfig& recorder,
                                             std::string_view flavour,
                                             std::set<std::uint32_t> current_encounter_ids);

// The current-encounter set of the database: the union of its current raids'
// ids, else its current_encounter_ids.
std::set<std::uint32_t> current_encounter_set(const records::EncounterDb& db);

// Reads the current set under the database's read lock (a poisoned lock gives
// the empty set), releases it, then resolves.
ResolvedActivityRules build_activity_rules(
    const config::AppConfig& settings, const runtime::PoisonableRwLock<records::EncounterDb>& db,
    std::string_view flavour);

// Whether an ENCOUNTER_START with these ids starts a raid recording.
bool raid_pull_admitted(const ResolvedActivityRules& rules, std::uint32_t encounter_id,
                        std::uint32_t difficulty_id);
// record_mplus and the level is at least mplus_min_level.
bool keystone_admitted(const ResolvedActivityRules& rules, std::uint32_t keystone_level);
// Whether an arena match of this match-type text is recorded.
bool arena_kind_enabled(const ResolvedActivityRules& rules, std::string_view match_type);
// record_pvp and pvp_battleground.
bool battleground_admitted(const ResolvedActivityRules& rules);
// "solo shuffle" (any case) -> SoloShuffle, else "skirmish" -> Skirmish, else Other.
ArenaMatchKind classify_arena_match_type(std::string_view match_type);

}  // namespace dl::orchestrator
