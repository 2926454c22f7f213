// The casts: the targets of the table's successful casts, and the players'
// (and their pets') casts of the side-table document.

#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "analysis/detail/event_scan.hpp"
#include "analysis/queries.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

using detail::IfLacking;
using detail::Need;
namespace field = detail::field;

// A table without one of them gives no targets (its batches are still read).
constexpr Need kCastTargetColumns[] = {{field::kEventType, IfLacking::kNoRows},
                                       {field::kTMs, IfLacking::kNoRows},
                                       {field::kSourceActorId, IfLacking::kNoRows},
                                       {field::kDestActorId, IfLacking::kNoRows},
                                       {field::kSpellId, IfLacking::kNoRows}};

}  // namespace

QueryResult<CastTargets> read_cast_targets(const fs::path& video) {
  auto table = EventsTable::open(video, detail::column_names(kCastTargetColumns));
  if (!table) return Err(std::move(table).error());
  // The casts in table order, then the index at its final size (a later cast
  // of the same key replaces an earlier one).
  std::vector<std::pair<CastKey, std::uint32_t>> casts;
  auto done = detail::for_each_wanted_batch(
      *table, detail::event_columns(*table, kCastTargetColumns), {"event_type"},
      detail::has_event_type({"SPELL_CAST_SUCCESS"}), [&](const detail::EventBatch& b) {
        const U32Column t = b[field::kTMs], src = b[field::kSourceActorId],
                        dst = b[field::kDestActorId], spell = b[field::kSpellId];
        const TextColumn type = b[field::kEventType];
        const TextClasses<bool> cast(type,
                                     [](std::string_view e) { return e == "SPELL_CAST_SUCCESS"; });
        if (!cast.any_other_than(false)) return;
        cast.each_row_with(true, b.num_rows(), [&](size_t i) {
          if (!spell.has(i) || !dst.has(i)) return;
          casts.emplace_back(CastKey{src.get_or(i, 0), spell.at(i), t.get_or(i, 0)}, dst.at(i));
        });
      });
  if (!done) return Err(std::move(done).error());
  // Inserted in bucket order, each insertion finds the buckets and nodes it
  // touches where the one before left them, not at random in a table larger
  // than the caches. Counted into place stably, so that a later cast of a key
  // still comes after an earlier one and replaces it.
  CastTargets out;
  out.reserve(casts.size());  // no rehash below: the buckets stay those counted
  std::vector<size_t> bucket(casts.size());
  std::vector<size_t> next(out.bucket_count() + 1, 0);
  for (size_t i = 0; i < casts.size(); ++i) {
    bucket[i] = out.bucket(casts[i].first);
    ++next[bucket[i] + 1];
  }
  for (size_t b = 1; b < next.size(); ++b) next[b] += next[b - 1];
  std::vector<std::pair<CastKey, std::uint32_t>> ordered(casts.size());
  for (size_t i = 0; i < casts.size(); ++i) ordered[next[bucket[i]]++] = casts[i];
  for (const auto& [key, target] : ordered) out[key] = target;
  return out;
}

namespace {

constexpr std::uint32_t kSkippedCastSpells[] = {219199, 228537, 337819, 341263, 393035,
                                                393056, 415388, 434144, 1265991};
// A cast of the triggered spell within 20 ms of a successful trigger cast by
// the same caster is the trigger's side effect.
struct TriggeredCast {
  std::uint32_t triggers[2];
  std::uint32_t triggered;
};
constexpr TriggeredCast kTriggeredCasts[] = {{{188499, 210152}, 185123}};

bool skipped_cast(std::uint32_t spell) {
  for (std::uint32_t s : kSkippedCastSpells) {
    if (s == spell) return true;
  }
  return false;
}

}  // namespace

QueryResult<std::vector<CastRow>> query_casts(const fs::path& video) {
  auto meta = read_meta_parts(video, kMetaActors | kMetaSpellNames | kMetaCasts | kMetaFights);
  if (!meta) return Err(std::move(meta).error());
  const std::int64_t fight_start = meta->fights.empty() ? 0 : meta->fights.front().start_ms;
  const ActorTable actors = build_actor_table(meta->actors);
  std::unordered_map<std::uint32_t, const std::string*> names;
  for (const records::MetaActor& a : meta->actors) {
    if (a.unit_type == "player" || a.unit_type == "pet") names[a.actor_id] = &a.name;
  }
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> counts;
  for (const records::MetaCast& cast : meta->casts) {
    const std::uint32_t owner = resolve_owner(actors, cast.caster_id);
    const records::MetaActor* o = find_actor(actors, owner);
    if (o == nullptr || !is_player(*o) || skipped_cast(cast.spell_id)) continue;
    ++counts[{owner, cast.spell_id}];
  }
  // Representative spell per (player, name): highest count, then lowest id.
  std::map<std::pair<std::uint32_t, std::string_view>, std::pair<std::uint32_t, std::uint32_t>>
      best;
  for (const auto& [key, count] : counts) {
    auto name = meta->spell_names.find(key.second);
    if (name == meta->spell_names.end()) continue;
    auto [it, fresh] = best.try_emplace({key.first, name->second}, key.second, count);
    if (!fresh && (count > it->second.second ||
                   (count == it->second.second && key.second < it->second.first))) {
      it->second = {key.second, count};
    }
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> kept;
  for (const auto& [key, count] : counts) {
    auto name = meta->spell_names.find(key.second);
    if (name == meta->spell_names.end() || best.at({key.first, name->second}).first == key.second) {
      kept.insert(key);
    }
  }
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::int64_t>> triggered;
  for (const TriggeredCast& rule : kTriggeredCasts) {
    std::vector<std::pair<std::uint32_t, std::int64_t>> trigger_casts;
    for (const records::MetaCast& cast : meta->casts) {
      if (cast.success.value_or(false) &&
          (cast.spell_id == rule.triggers[0] || cast.spell_id == rule.triggers[1])) {
        trigger_casts.emplace_back(cast.caster_id, cast.start_ms);
      }
    }
    for (const records::MetaCast& cast : meta->casts) {
      if (cast.spell_id != rule.triggered) continue;
      for (const auto& [caster, start] : trigger_casts) {
        if (caster == cast.caster_id && std::llabs(start - cast.start_ms) <= 20) {
          triggered.emplace(cast.caster_id, cast.spell_id, cast.start_ms);
          break;
        }
      }
    }
  }
  auto targets = read_cast_targets(video);
  if (!targets) return Err(std::move(targets).error());

  std::vector<CastRow> rows;
  for (const records::MetaCast& cast : meta->casts) {
    const std::uint32_t owner = resolve_owner(actors, cast.caster_id);
    if (!kept.count({owner, cast.spell_id})) continue;
    if (triggered.count({cast.caster_id, cast.spell_id, cast.start_ms})) continue;
    auto name = names.find(owner);
    if (name == names.end()) name = names.find(cast.caster_id);
    if (name == names.end()) continue;
    const bool success = cast.success.value_or(false);
    CastRow row;
    row.source = std::string(split_on_dash(*name->second));
    row.spell_id = cast.spell_id;
    row.dur = success && cast.end_ms
                  ? static_cast<std::uint32_t>(std::min<std::int64_t>(
                        std::max<std::int64_t>(*cast.end_ms - cast.start_ms, 0), 30000))
                  : 0;
    row.t =
        static_cast<std::uint32_t>(std::max<std::int64_t>(cast.start_ms - fight_start, 0) / 1000);
    row.ms = static_cast<std::int32_t>(cast.start_ms - fight_start);
    if (success && cast.end_ms) {
      const auto at =
          static_cast<std::uint32_t>(std::max<std::int64_t>(*cast.end_ms - fight_start, 0));
      auto target = targets->find(CastKey{cast.caster_id, cast.spell_id, at});
      if (target != targets->end()) {
        if (const records::MetaActor* t =
                find_actor(actors, resolve_owner(actors, target->second))) {
          row.hostile = !is_player(*t);
        }
      }
    }
    row.pet = owner != cast.caster_id;
    row.success = cast.success;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace dl::analysis
