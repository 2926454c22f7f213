// Queries that answer from the side-table document alone.
#include <algorithm>

#include "analysis/read.hpp"
#include "json/record.hpp"
#include "records/selection.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

std::optional<std::uint32_t> nth_player_death_ms(const fs::path& video, std::uint32_t n) {
  auto text = read_meta_text(video);
  if (!text) return std::nullopt;
  auto doc = json::from_text<records::MetaDeaths>(*text);
  if (!doc) return std::nullopt;
  std::vector<std::uint32_t> players;
  for (const records::MetaActorName& actor : doc->actors) {
    if (actor.unit_type == "player") players.push_back(actor.actor_id);
  }
  if (players.empty() || doc->deaths.empty()) return std::nullopt;
  std::sort(players.begin(), players.end());
  std::vector<std::uint32_t> times;
  for (const records::MetaDeath& death : doc->deaths) {
    if (std::binary_search(players.begin(), players.end(), death.victim_id)) {
      times.push_back(death.t_ms);
    }
  }
  std::stable_sort(times.begin(), times.end());
  if (n == 0 || n > times.size()) return std::nullopt;
  return times[n - 1];
}

QueryResult<std::vector<records::PlayerRow>> query_players(const fs::path& video) {
  auto meta = read_meta_file(video);
  if (!meta) return Err(std::move(meta).error());
  return records::analysis_players(meta->actors);
}

}  // namespace dl::analysis
