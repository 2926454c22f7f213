// Defensive cooldowns in one pull: the uses of catalogued defensives found in
// the side-table document (windows), and the usage view that measures each
// use against the events table (healing and absorbs of the defensive itself,
// damage prevented, immune hits, the typical reduction). Plain synchronous
// functions; no state. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/frame.hpp"
#include "analysis/queries.hpp"
#include "combatlog/defensives.hpp"
#include "records/analysis.hpp"

namespace dl::analysis {

using combatlog::DefensiveDef;
using records::DefensiveUse;

inline constexpr const char* kNoFightText = "Paket ohne Kampf";

struct DefensiveWindow {
  std::uint64_t entry = 0;    // index into the catalogue passed in
  std::int64_t start_ms = 0;  // side-table time minus origin_ms
  std::int64_t end_ms = 0;    // == start_ms for a use found from a cast alone
  std::uint32_t spell_id = 0;
  std::uint32_t target = 0;
  std::uint32_t caster = 0;
  bool operator==(const DefensiveWindow&) const = default;
};

// Every use of a catalogued defensive: aura windows first, then successful
// casts that no earlier window covers, stably sorted by start. Never fails.
std::vector<DefensiveWindow> build_defensive_windows(const std::vector<DefensiveDef>& catalogue,
                                                     const ActorTable& actors,
                                                     const std::vector<records::MetaAura>& auras,
                                                     const std::vector<records::MetaCast>& casts,
                                                     const CastTargets& cast_targets,
                                                     std::int64_t origin_ms,
                                                     std::int64_t fallback_end_ms);

// One row per window, in window order. Err: the document's or the events
// table's failure, or kNoFightText.
QueryResult<std::vector<DefensiveUse>> compute_defensives_view(const std::filesystem::path& video,
                                                               std::vector<DefensiveDef> catalogue);

// IEEE total order of doubles (NaNs and signed zeros in a fixed place).
bool total_less(double a, double b);

// The element at index n/2 after an ascending sort (total order); none for an
// empty list.
std::optional<double> median_of(std::vector<double> values);

}  // namespace dl::analysis
