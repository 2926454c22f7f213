// The aura uptimes: the document's aura windows merged per aura, target and
// kind, with the stacks an aura had when the log began read from the table.

#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "analysis/detail/event_scan.hpp"
#include "analysis/queries.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

using detail::IfLacking;
using detail::Need;
namespace field = detail::field;

// Without one of them the stacks are not read.
constexpr Need kStackColumns[] = {{field::kEventType, IfLacking::kStop},
                                  {field::kSpellId, IfLacking::kStop},
                                  {field::kDestActorId, IfLacking::kStop},
                                  {field::kStacks, IfLacking::kStop}};

// Computes how long each aura was up on each target. query_aura_uptimes groups the document's aura
// windows by kind, spell and target, merges overlapping ones, and turns each group into a row with
// times relative to the fight start. read_start_stacks makes a separate pass over the events
// table, and its result only fills in the starting stacks of auras already up at the pull. A
// failed document read fails the query, while an unopenable table just leaves those stacks unset.
std::string short_name(const records::MetaActor& actor) {
  return std::string(split_on_dash(actor.name));
}

// Stacks an aura already had when the log began, from the first aura row of
// each (spell, target). A table that cannot be opened gives none; a batch
// that cannot be read is skipped.
std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> read_start_stacks(
    const fs::path& video) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> start_stacks;
  auto table = EventsTable::open(video, detail::column_names(kStackColumns));
  if (!table) return start_stacks;
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  const auto scanned = detail::for_each_batch(
      *table, detail::event_columns(*table, kStackColumns),
      [&](const detail::EventBatch& b) {
        const U32Column dst = b[field::kDestActorId], spell = b[field::kSpellId],
                        stacks = b[field::kStacks];
        const TextColumn type = b[field::kEventType];
        const TextClasses<bool> aura(
            type, [](std::string_view e) { return e.starts_with("SPELL_AURA_"); });
        if (!aura.any_other_than(false)) return;
        for (size_t i = 0, rows = b.num_rows(); i < rows; ++i) {
          if (!type.has(i) || !aura.at(i)) continue;
          const std::string_view t = type.at(i);
          if (!dst.has(i) || !spell.has(i)) continue;
          const auto key = std::make_pair(spell.at(i), dst.at(i));
          // The pair is marked as seen before its stacks are looked at, so only its first aura row
          // counts. If that row is a plain SPELL_AURA_APPLIED, a later dose row adds nothing.
          if (!seen.insert(key).second) continue;
          const std::optional<std::uint32_t> n = stacks.get(i);
          // A dose row carries the count after the change, so the count before it is one step
          // back: applied with 5 means 4 before, removed with 3 means 4 before. Requiring at least
          // 2 keeps the applied case from giving 0.
          if (t == "SPELL_AURA_APPLIED_DOSE" && n && *n >= 2) {
            start_stacks[key] = *n - 1;
          } else if (t == "SPELL_AURA_REMOVED_DOSE" && n) {
            start_stacks[key] = *n + 1;
          }
        }
      },
      detail::Unreadable::kSkipped);
  (void)scanned;  // cannot fail: no column fails it, no batch's failure counts
  return start_stacks;
}

}  // namespace

QueryResult<std::vector<AuraUptime>> query_aura_uptimes(const fs::path& video) {
  auto meta = read_meta_parts(video, kMetaActors | kMetaAuras | kMetaFights);
  if (!meta) return Err(std::move(meta).error());
  // Must run before the grouping below, because the aura type is part of the group key.
  complete_aura_types(*meta);
  const ActorTable actors = build_actor_table(meta->actors);
  const std::int64_t fight_start = meta->fights.empty() ? 0 : meta->fights.front().start_ms;
  // The first fight's end, when it has one.
  const bool fight_ends = !meta->fights.empty() && meta->fights.front().end_ms.has_value();
  const std::int64_t fight_end = fight_ends ? *meta->fights.front().end_ms : 0;

  const auto start_stacks = read_start_stacks(video);

  struct Group {
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    std::uint32_t max_stacks = 0;
    std::optional<std::uint32_t> source;
  };
  using GroupKey = std::tuple<std::string, std::uint32_t, std::uint32_t>;
  std::map<GroupKey, Group> groups;
  // Points at keys inside the map, which stay in place while more groups are inserted; a container
  // that moves its elements would break this.
  std::vector<const GroupKey*> order;  // groups in first-seen order
  for (const records::MetaAura& aura : meta->auras) {
    GroupKey key{aura.aura_type.value_or(""), aura.spell_id, aura.target_id};
    auto [it, fresh] = groups.try_emplace(std::move(key));
    Group& g = it->second;
    // The source comes from the group's first window only; later windows from other casters join
    // the group without changing it.
    if (fresh) {
      g.source = aura.source_id;
      order.push_back(&it->first);
    }
    // A window without an end lasts until the fight's end, or has zero length if that is unknown
    // too. The next line also makes an end before the start zero length.
    std::int64_t end = aura.end_ms ? *aura.end_ms : fight_ends ? fight_end : aura.start_ms;
    if (end < aura.start_ms) end = aura.start_ms;
    g.windows.emplace_back(aura.start_ms, end);
    g.max_stacks = std::max(g.max_stacks, aura.max_stacks);
  }

  std::vector<AuraUptime> rows;
  for (const GroupKey* key : order) {
    Group& g = groups.at(*key);
    const auto& [kind, spell, target_id] = *key;
    const records::MetaActor* target = find_actor(actors, target_id);
    if (target == nullptr) continue;
    // Only buffs are limited to players; other kinds are kept for every target found in the actor
    // table.
    if (kind == "BUFF" && !is_player(*target)) continue;
    std::sort(g.windows.begin(), g.windows.end());
    std::vector<std::pair<std::int64_t, std::int64_t>> merged;
    for (const auto& w : g.windows) {
      // Works in one pass because the windows are sorted by start. Touching windows join as well:
      // 1000-4000, 3000-6000 and 6000-7000 become 1000-7000, a total of 6000 ms. The max keeps a
      // long window from being cut by a shorter one inside it.
      if (!merged.empty() && w.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, w.second);
      } else {
        merged.push_back(w);
      }
    }
    std::int64_t total = 0;
    for (const auto& w : merged) total += w.second - w.first;
    AuraUptime row;
    row.kind = kind;
    row.spell_id = spell;
    row.target = short_name(*target);
    if (g.source) {
      if (const records::MetaActor* s = find_actor(actors, resolve_owner(actors, *g.source))) {
        row.source = short_name(*s);
      }
    }
    // Compares the raw source id, not the one resolve_owner gave for the name above. A missing
    // source counts as self-applied.
    row.self_applied = !g.source || *g.source == target_id;
    // Milliseconds to seconds with one decimal: 12345 becomes 123.45 tenths, rounds to 123 and
    // gives 12.3.
    row.uptime = std::round(double(total) / 1000.0 * 10.0) / 10.0;
    // Counts the windows before merging, so it can exceed the number of windows in the row.
    row.count = static_cast<std::uint32_t>(g.windows.size());
    row.max_stacks = g.max_stacks;
    for (const auto& w : merged) {
      // Parts before the fight start are cut to 0: with a start of 5000, the window 3000-8000
      // becomes 0 to 3 seconds.
      row.windows.push_back({double(std::max<std::int64_t>(w.first - fight_start, 0)) / 1000.0,
                             double(std::max<std::int64_t>(w.second - fight_start, 0)) / 1000.0});
    }
    // Sorting made the front window the earliest, so this asks whether the aura was already up at
    // the fight start.
    if (g.max_stacks >= 2 && !merged.empty() && merged.front().first <= fight_start) {
      auto found = start_stacks.find({spell, target_id});
      if (found != start_stacks.end()) row.start_stacks = found->second;
    }
    rows.push_back(std::move(row));
  }
  // Stable, so rows with equal uptime keep the first-seen order of their groups.
  std::stable_sort(rows.begin(), rows.end(), [](const AuraUptime& a, const AuraUptime& b) {
    return std::isless(b.uptime, a.uptime) || (std::isnan(a.uptime) && !std::isnan(b.uptime));
  });
  return rows;
}

}  // namespace dl::analysis
