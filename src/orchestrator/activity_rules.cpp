#include "orchestrator/activity_rules.hpp"

#include <string>
#include <utility>

#include "base/ascii.hpp"

namespace dl::orchestrator {
namespace {

// The switch a difficulty id needs: a pointer to it, `kNoSwitch` when none is
// needed, or null when the id is never recorded.
const bool kNoSwitch = true;

const bool* difficulty_switch(const ResolvedActivityRules& r, std::uint32_t id) {
  switch (r.family) {
    case FlavourFamily::Retail:
      switch (id) {
        case 14:
          return &r.raid_normal;
        case 15:
          return &r.raid_heroic;
        case 16:
          return &r.raid_mythic;
        case 17:
          return &r.raid_lfr;
        case 233:
          return &r.raid_mythic;
        default:
          return nullptr;
      }
    case FlavourFamily::ClassicEra:
      switch (id) {
        case 9:
        case 186:
          return &r.raid_40;
        case 148:
        case 185:
        case 226:
          return &r.raid_20;
        case 197:
          return &r.raid_10;
        default:
          return nullptr;
      }
    case FlavourFamily::Classic:
      switch (id) {
        case 3:
        case 175:
          return &r.raid_10;
        case 4:
        case 176:
          return &r.raid_25;
        case 5:
        case 193:
          return &r.raid_10h;
        case 6:
        case 194:
          return &r.raid_25h;
        case 7:
          return &r.raid_lfr;
        case 14:
          return &r.raid_flex;
        case 9:
        case 148:
          return &kNoSwitch;
        default:
          return nullptr;
      }
    case FlavourFamily::Other:
      switch (id) {
        case 0:
        case 1:
        case 2:
        case 8:
        case 23:
        case 24:
          return nullptr;
        default:
          return &kNoSwitch;
      }
  }
  return nullptr;
}

}  // namespace

FlavourFamily flavour_family(std::string_view flavour) {
  if (flavour == "retail" || flavour == "ptr" || flavour == "beta") return FlavourFamily::Retail;
  if (flavour == "classic_era") return FlavourFamily::ClassicEra;
  if (flavour == "classic") return FlavourFamily::Classic;
  return FlavourFamily::Other;
}

ResolvedActivityRules resolve_activity_rules(const config::RecorderConfig& recorder,
                                             std::string_view flavour,
                                             std::set<std::uint32_t> current_encounter_ids) {
  ResolvedActivityRules r;
  config::ActivityFilter& filter = r;
  const bool retail = flavour == "retail";
  const auto entry = retail ? recorder.activity_overrides.end()
                            : recorder.activity_overrides.find(std::string(flavour));
  if (entry != recorder.activity_overrides.end()) {
    filter = entry->second;
  } else if (flavour == "classic" || flavour == "classic_era" || flavour == "forever") {
    filter = config::ActivityFilter{};
  } else {
    // The top level has no size switches: every size is on.
    static_cast<config::ActivitySwitches&>(filter) = recorder;
  }
  r.family = flavour_family(flavour);
  r.raid_legacy = retail ? recorder.raid_legacy : true;
  r.lead_in_secs = recorder.lead_in_secs;
  r.current_encounter_ids = std::move(current_encounter_ids);
  return r;
}

std::set<std::uint32_t> current_encounter_set(const records::EncounterDb& db) {
  if (db.current_raids.empty()) {
    return {db.current_encounter_ids.begin(), db.current_encounter_ids.end()};
  }
  std::set<std::uint32_t> ids;
  for (const records::CurrentRaid& raid : db.current_raids) {
    ids.insert(raid.encounter_ids.begin(), raid.encounter_ids.end());
  }
  return ids;
}

ResolvedActivityRules build_activity_rules(
    const config::AppConfig& settings, const runtime::PoisonableRwLock<records::EncounterDb>& db,
    std::string_view flavour) {
  std::set<std::uint32_t> ids;
  {
    auto guard = db.read();
    if (guard) ids = current_encounter_set(**guard);
  }
  return resolve_activity_rules(settings.recorder, flavour, std::move(ids));
}

bool raid_pull_admitted(const ResolvedActivityRules& rules, std::uint32_t encounter_id,
                        std::uint32_t difficulty_id) {
  if (!rules.record_raid) return false;
  const bool* on = difficulty_switch(rules, difficulty_id);
  if (on == nullptr || !*on) return false;
  return rules.raid_legacy || rules.current_encounter_ids.empty() ||
         rules.current_encounter_ids.count(encounter_id) != 0;
}

bool keystone_admitted(const ResolvedActivityRules& rules, std::uint32_t keystone_level) {
  return rules.record_mplus && keystone_level >= rules.mplus_min_level;
}

bool arena_kind_enabled(const ResolvedActivityRules& rules, std::string_view match_type) {
  if (!rules.record_pvp) return false;
  switch (classify_arena_match_type(match_type)) {
    case ArenaMatchKind::SoloShuffle:
      return rules.pvp_solo_shuffle;
    case ArenaMatchKind::Skirmish:
      return rules.pvp_skirmish;
    case ArenaMatchKind::Other:
      return rules.pvp_arena;
  }
  return false;
}

bool battleground_admitted(const ResolvedActivityRules& rules) {
  return rules.record_pvp && rules.pvp_battleground;
}

ArenaMatchKind classify_arena_match_type(std::string_view match_type) {
  const std::string lower = ascii_lower(match_type);
  if (lower.find("solo shuffle") != std::string::npos) return ArenaMatchKind::SoloShuffle;
  if (lower.find("skirmish") != std::string::npos) return ArenaMatchKind::Skirmish;
  return ArenaMatchKind::Other;
}

}  // namespace dl::orchestrator
