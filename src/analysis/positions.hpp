// The replay views of one pull: the cast bars of the non-player actors and
// the per-actor tracks of the replay map (position, facing, health, power,
// raid markers, absorb shields and the cheat-death auras of players). Plain
// synchronous functions of the package path (see package.hpp); no state
// between calls. Any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "analysis/frame.hpp"
#include "records/analysis.hpp"

namespace dl::analysis {

using records::CastBar;
using ActorTrack = records::ReplayActorTrack;

inline constexpr const char* kPositionColumnsText = "Parquet mit unerwarteten Positionsspalten";

// One bar per observed cast of every actor that is neither a player, nor a
// pet, nor owned by a player; stably sorted by start.
QueryResult<std::vector<CastBar>> build_cast_tracks(const std::filesystem::path& video);

// One track per player and non-player actor with at least one position
// sample, by ascending actor id. A table without the position columns gives
// an empty list; position columns of other types fail with
// kPositionColumnsText.
QueryResult<std::vector<ActorTrack>> build_position_tracks(const std::filesystem::path& video);

}  // namespace dl::analysis
