// The queries by name with their results as JSON, for tools.
#include <algorithm>
#include <charconv>

#include "analysis/queries.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

// Turns a query name plus its text arguments into a call of one query function and its typed
// result into JSON text. run_query_json walks a chain of name comparisons; plain record results go
// through as_json, damage-event lists through meter_json with its own encoder, and fight-ms,
// death-ms and cast-targets build their text in their own branch. A failed query or a failed write
// comes back as the Err text.
template <typename T>
Result<std::string, std::string> as_json(QueryResult<T> result) {
  if (!result) return Err(std::move(result).error());
  auto text = json::write_text(*result);
  if (!text) return Err(text.error().text());
  return std::move(*text);
}

Result<std::string, std::string> meter_json(QueryResult<std::vector<DamageEvent>> rows) {
  if (!rows) return Err(std::move(rows).error());
  std::string out;
  records::encode_damage_events_result(out, *rows);
  return out;
}

Result<std::vector<std::uint32_t>, std::string> u32_args(const std::vector<std::string>& args) {
  std::vector<std::uint32_t> out;
  for (const std::string& a : args) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // must be checked too: "12a" parses as 12 but is refused. An empty text, "-1" and 4294967296
    // fail through ec. One bad argument fails the whole list.
    if (ec != std::errc() || end != a.data() + a.size()) return Err("not a spell id: " + a);
    out.push_back(v);
  }
  // No arguments give an empty list, not an error.
  return out;
}

// Read only by query_names; run_query_json compares against its own literals, so a new query needs
// an entry here and a branch there.
constexpr const char* kNames[] = {
    "meter", "interrupts", "resurrects", "players",    "fight-ms",     "externals",    "npcs",
    "auras", "casts",      "spells",     "melee-hits", "spell-events", "cast-targets", "death-ms"};

}  // namespace

std::string query_names() {
  std::string out;
  for (const char* name : kNames) {
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

Result<std::string, std::string> run_query_json(std::string_view name, const fs::path& video,
                                                const std::vector<std::string>& args) {
  if (name == "meter") return meter_json(get_meter_events_rows(video));
  if (name == "interrupts") return meter_json(query_interrupts(video));
  if (name == "resurrects") return as_json(query_resurrects(video));
  if (name == "players") return as_json(query_players(video));
  if (name == "npcs") return as_json(query_npcs(video));
  if (name == "auras") return as_json(query_aura_uptimes(video));
  if (name == "casts") return as_json(query_casts(video));
  if (name == "spells") return as_json(query_spells(video));
  if (name == "melee-hits") return as_json(query_melee_hits(video));
  if (name == "fight-ms") {
    auto ms = query_fight_ms(video);
    if (!ms) return Err(std::move(ms).error());
    // Two layers: the outer result has been checked above, the inner optional may still be empty
    // and then prints as JSON null.
    return *ms ? std::to_string(**ms) : std::string("null");
  }
  if (name == "externals" || name == "spell-events") {
    auto ids = u32_args(args);
    if (!ids) return Err(std::move(ids).error());
    if (name == "externals") return as_json(query_externals(video, *ids));
    return as_json(query_spell_events(video, *ids));
  }
  if (name == "death-ms") {
    auto n = u32_args(args);
    // The failed parse is tested first, since n has no list to measure then; both cases share one
    // text.
    if (!n || n->size() != 1) return Err(std::string("death-ms takes one number"));
    auto ms = nth_player_death_ms(video, n->front());
    return ms ? std::to_string(*ms) : std::string("null");
  }
  if (name == "cast-targets") {
    auto targets = read_cast_targets(video);
    if (!targets) return Err(std::move(targets).error());
    // A hash map has no fixed iteration order, so the entries are copied and sorted to give equal
    // data equal output. Keys are unique, so an unstable sort is enough.
    std::vector<std::pair<CastKey, std::uint32_t>> sorted(targets->begin(), targets->end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first.caster, a.first.spell, a.first.t_ms) <
             std::tie(b.first.caster, b.first.spell, b.first.t_ms);
    });
    json::Writer w;
    w.begin_array();
    for (const auto& [key, target] : sorted) {
      w.begin_object();
      w.key("caster");
      w.u64(key.caster);
      w.key("spell");
      w.u64(key.spell);
      w.key("t_ms");
      w.u64(key.t_ms);
      w.key("target");
      w.u64(target);
      w.end_object();
    }
    w.end_array();
    auto text = std::move(w).finish();
    if (!text) return Err(text.error().text());
    return std::move(*text);
  }
  return Err("unknown query " + std::string(name));
}

}  // namespace dl::analysis
