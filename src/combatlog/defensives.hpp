// The defensive-cooldown catalogue (game data: the built-in defensives.json,
// or "defensives_cache.json" in the application data folder) and the
// per-pass tracker that gives the state of a player's defensive cooldowns at
// the moment of a death.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/pull.hpp"

namespace dl::combatlog {

using records::DefensiveState;

struct TalentModifier {
  std::string effect;  // "cooldown_flat", "duration_flat" or "charges_add"
  uint32_t talent_id = 0;
  int32_t amount = 0;  // seconds, or charges for "charges_add"
  bool operator==(const TalentModifier&) const = default;
};

// One catalogue entry in its normalised form.
struct DefensiveDef {
  std::string name;
  std::string kind;                // "self", "potion" or "external"
  std::vector<uint32_t> spec_ids;  // empty: every specialisation
  std::vector<uint32_t> cast_ids;
  std::vector<uint32_t> aura_ids;
  std::vector<uint32_t> all_ids;  // canonical, cast, aura ids, each once
  std::vector<TalentModifier> modifiers;
  uint32_t canonical_id = 0;
  uint32_t cooldown_secs = 0;
  uint32_t duration_secs = 0;
  bool requires_warlock = false;
  uint8_t charges = 1;  // at least 1
  bool operator==(const DefensiveDef&) const = default;
};

using DefensiveCatalog = std::vector<DefensiveDef>;

// The catalogue of a JSON text (a top-level array of definitions, each an
// object or an array of its values in field order). Nothing when the text is
// not a valid catalogue or holds no definition; one bad definition spoils the
// whole text. Logs nothing.
std::optional<DefensiveCatalog> parse_defensive_catalog_json(std::string_view text);

// The exact text of the built-in defensives.json.
std::string_view builtin_defensives_json();

// "defensives_cache.json" in `folder` when it reads and parses into at least
// one definition, else the built-in catalogue. Reads the folder at every call.
// Panics ("invalid embedded defensives.json") only for a broken build.
DefensiveCatalog load_defensive_catalog(const std::filesystem::path& folder);

// What one pass over a pull learned about defensive cooldowns. Single-threaded;
// times are log times in milliseconds, only compared and subtracted.
class DefensiveTracker {
 public:
  explicit DefensiveTracker(DefensiveCatalog catalogue);

  // Registers (or re-registers) a player's specialisation and talents.
  void track_player_defensives(std::string_view guid, uint32_t spec_id,
                               const std::vector<uint32_t>& talent_ids);
  // A SPELL_CAST_SUCCESS; kept only for player sources and catalogue cast ids.
  void record_defensive_cast(uint64_t time_ms, std::string_view source_guid, uint32_t spell_id);
  // An aura applied to a player; kept only for external aura ids.
  void record_external_aura_applied(uint64_t time_ms, std::string_view target_guid,
                                    uint32_t aura_id, std::string_view caster_name);
  void record_external_aura_removed(uint64_t time_ms, std::string_view target_guid,
                                    uint32_t aura_id);
  // Pull start: forgets casts and externals, keeps registrations.
  void reset_defensive_history();
  // The states of every entry that applies to the player at `time_ms`.
  std::vector<DefensiveState> defensive_tracker_update(uint64_t time_ms, std::string_view guid,
                                                       uint32_t spec_id) const;

  // The specialisation last registered for `guid`, 0 when none.
  uint32_t registered_spec(std::string_view guid) const;

 private:
  struct ExternalAuraRecord {
    std::string caster;
    uint64_t applied_ms = 0;
    std::optional<uint64_t> removed_ms;
  };
  using CastTimes = std::unordered_map<uint32_t, std::deque<uint64_t>>;

  DefensiveCatalog catalogue_;
  std::unordered_set<uint32_t> self_cast_ids_;
  std::unordered_set<uint32_t> external_aura_ids_;
  std::unordered_map<std::string, std::unordered_set<uint32_t>> talents_;
  std::unordered_map<std::string, uint32_t> specs_;
  std::unordered_map<std::string, CastTimes> casts_;
  std::unordered_map<std::string, std::unordered_map<uint32_t, ExternalAuraRecord>> externals_;
};

inline DefensiveTracker new_defensive_tracker(DefensiveCatalog catalogue) {
  return DefensiveTracker(std::move(catalogue));
}

// One player death found when re-reading a saved slice.
struct DeathDefensives {
  std::string name;                    // without realm
  std::vector<DefensiveState> states;  // never empty
  uint32_t secs = 0;                   // from the slice's first pull start
  bool operator==(const DeathDefensives&) const = default;
};

// Recomputes the defensive states at every player death of a gzip slice. A
// slice that cannot be opened gives an empty list (debug log); a damaged one
// gives what was found before the damage.
std::vector<DeathDefensives> scan_log_for_defensives(const std::filesystem::path& slice_path,
                                                     DefensiveCatalog catalogue);

// Replaces each record's defensives with those of the first found entry of
// the same name whose secs lies within 1 s of the record's time.
void attach_defensives_to_deaths(std::vector<records::DeathRecord>& deaths,
                                 const std::vector<DeathDefensives>& found);

}  // namespace dl::combatlog
