// Queries that answer from the side-table document alone.
#include <algorithm>

#include "analysis/queries.hpp"
#include "analysis/read.hpp"
#include "json/record.hpp"
#include "records/selection.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

// An unreadable or unparsable document gives an empty result, just like a death that does not
// exist, so callers cannot tell the cases apart. `n` counts from 1 over the deaths of actors whose
// unit_type is "player": with such deaths at 500 and 900 ms, n = 2 gives 900, while 0 and 3 give
// nothing.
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
  // binary_search below needs the ids in ascending order.
  std::sort(players.begin(), players.end());
  std::vector<std::uint32_t> times;
  for (const records::MetaDeath& death : doc->deaths) {
    if (std::binary_search(players.begin(), players.end(), death.victim_id)) {
      times.push_back(death.t_ms);
    }
  }
  // Makes `n` count in order of time, whatever order the document lists the deaths in.
  std::stable_sort(times.begin(), times.end());
  if (n == 0 || n > times.size()) return std::nullopt;
  return times[n - 1];
}

QueryResult<std::vector<records::PlayerRow>> query_players(const fs::path& video) {
  auto meta = read_meta_parts(video, kMetaActors);
  if (!meta) return Err(std::move(meta).error());
  return records::analysis_players(meta->actors);
}

}  // namespace dl::analysis

namespace dl::analysis {

// Measures the first fight only. No fight, no end time and a length of zero or less all give an
// empty optional rather than an error; a start of 1000 and an end of 61000 give 60000.
QueryResult<std::optional<std::uint32_t>> query_fight_ms(const std::filesystem::path& video) {
  auto meta = read_meta_parts(video, kMetaFights);
  if (!meta) return Err(std::move(meta).error());
  if (meta->fights.empty() || !meta->fights.front().end_ms) return std::optional<std::uint32_t>();
  std::int64_t d = *meta->fights.front().end_ms - meta->fights.front().start_ms;
  // Must come before the cast to unsigned, where a negative length would wrap round to a huge one.
  if (d <= 0) d = 0;
  const auto ms = static_cast<std::uint32_t>(d);
  if (ms == 0) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(ms);
}

QueryResult<std::vector<records::ExternalRow>> query_externals(
    const std::filesystem::path& video, const std::vector<std::uint32_t>& spell_ids) {
  auto meta = read_meta_parts(video, kMetaActors | kMetaAuras | kMetaFights);
  if (!meta) return Err(std::move(meta).error());
  const ActorTable actors = build_actor_table(meta->actors);
  const std::int64_t fight_start = meta->fights.empty() ? 0 : meta->fights.front().start_ms;
  const std::optional<std::int64_t> fight_end =
      meta->fights.empty() ? std::nullopt : meta->fights.front().end_ms;
  std::vector<records::ExternalRow> rows;
  for (const records::MetaAura& aura : meta->auras) {
    if (std::find(spell_ids.begin(), spell_ids.end(), aura.spell_id) == spell_ids.end()) continue;
    const records::MetaActor* target = find_actor(actors, aura.target_id);
    if (target == nullptr) continue;
    const std::int64_t start = aura.start_ms;
    std::int64_t end = start;
    // An aura without an end runs to the end of the fight, and without that either it gets length
    // 0. The max keeps an end before the start from giving a negative duration. Started at 5000
    // with the fight ending at 12000, an open aura lasts 7.0 seconds.
    if (aura.end_ms || fight_end) end = std::max(aura.end_ms ? *aura.end_ms : *fight_end, start);
    records::ExternalRow row;
    row.spell_id = aura.spell_id;
    row.target = std::string(split_on_dash(target->name));
    // Compares the ids as recorded, before resolve_owner, so only an aura with identical source
    // and target ids counts as self-cast and leaves `source` unset.
    if (aura.source_id && *aura.source_id != aura.target_id) {
      if (const records::MetaActor* s =
              find_actor(actors, resolve_owner(actors, *aura.source_id))) {
        row.source = std::string(split_on_dash(s->name));
      }
    }
    // An aura from before the fight is placed at 0.0 but keeps its whole duration: with the fight
    // starting at 1000, an aura from 800 to 4000 gets at = 0.0 and dur = 3.2.
    const std::int64_t offset = start - fight_start;
    row.at = offset < 1 ? 0.0 : double(offset) / 1000.0;
    row.dur = double(end - start) / 1000.0;
    rows.push_back(std::move(row));
  }
  // Auras clamped to 0.0 tie here; the stable sort leaves them in document order.
  std::stable_sort(
      rows.begin(), rows.end(),
      [](const records::ExternalRow& a, const records::ExternalRow& b) { return a.at < b.at; });
  return rows;
}

}  // namespace dl::analysis
