// The per-pull queries: each reads a recording's analysis package (named by
// the video path, see package.hpp) through the query frame and returns its
// whole result or one failure text. Plain synchronous functions without
// shared state (except the meter memo of get_meter_events_rows); the
// commands run them on the blocking pool. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "analysis/frame.hpp"
#include "records/analysis.hpp"
#include "records/meter.hpp"

namespace dl::analysis {

// ---- side-table document only -------------------------------------------------

// The t_ms of the pull's n-th player death (deaths sorted by time, counting
// from 1); none when n is 0 or beyond the last death, or when the document
// cannot be read or parsed.
std::optional<std::uint32_t> nth_player_death_ms(const std::filesystem::path& video,
                                                 std::uint32_t n);
// The name the script host calls it by.
inline std::optional<std::uint32_t> script_pull_records(const std::filesystem::path& video,
                                                        std::uint32_t n) {
  return nth_player_death_ms(video, n);
}

// The player actors of the document, in document order, names cut before the
// first "-". Err: the document's reading failure.
QueryResult<std::vector<records::PlayerRow>> query_players(const std::filesystem::path& video);
// The same rows for the script host's pull input.
inline QueryResult<std::vector<records::PlayerRow>> read_analysis_players(
    const std::filesystem::path& video) {
  return query_players(video);
}

}  // namespace dl::analysis
