// The death detail of one player in one pull: the death nearest a given
// moment, the recap window before it with every damage, heal and own cast
// that touched the player, the auras and defensive cooldowns on the player,
// the healers' raid cooldowns over the window and the player's own defensive
// cooldowns at the moment of death. Plain synchronous function; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/frame.hpp"
#include "combatlog/defensives.hpp"
#include "records/analysis.hpp"

namespace dl::analysis {

using records::DeathDetail;

// True for the healing specialisations 65, 105, 256, 257, 264, 270, 1468.
bool is_healer_spec(std::uint32_t spec_id);

// Ok(none): no player of that name, no event near `near_ms` or no death.
// Err: the package's failure texts, or "Paket ohne Kampf".
QueryResult<std::optional<DeathDetail>> build_death_detail(
    const std::filesystem::path& video, const std::string& player, std::int64_t near_ms,
    const std::vector<combatlog::DefensiveDef>& catalogue,
    const std::vector<std::uint32_t>& talents);

}  // namespace dl::analysis
