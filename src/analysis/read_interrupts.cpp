// The interrupts by players and the resurrections of players: the rows of
// one event type, read with the document's actors.

#include <algorithm>

#include "analysis/detail/event_scan.hpp"
#include "analysis/detail/meta_ahead.hpp"
#include "analysis/detail/rows.hpp"
#include "analysis/queries.hpp"
#include "base/huge_pages.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

using detail::IfLacking;
using detail::Need;
namespace field = detail::field;

// One row of the events table as the interrupts and resurrects read it, each
// value 0 when null.
struct IdRow {
  std::uint32_t t_ms, source, dest, extra;
};

// The common frame of interrupts and resurrects: the document's actors, then
// every batch with the three id columns and event_type required, and `extra`
// read where present. The document is parsed on a helper thread while the
// table is scanned; its failure still comes first. Row groups whose
// event_type dictionary lacks `event` are not decoded (when the file has
// every required column, so that no batch could have failed a column rule).
// `row` appends the rows of one hit, given the actors' infos.
template <typename Row, typename RowFn>
QueryResult<std::vector<Row>> scan_with_actors(const fs::path& video, std::string_view event,
                                               detail::EventField<U32Column> extra_field,
                                               const RowFn& row) {
  detail::Ahead<std::vector<records::MetaActor>> meta_ahead(
      [video] { return read_meta_actors(video); });
  const Need needs[] = {{field::kTMs, IfLacking::kFail, kMissingColumnsText},
                        {field::kSourceActorId, IfLacking::kFail, kMissingColumnsText},
                        {field::kDestActorId, IfLacking::kFail, kMissingColumnsText},
                        {field::kEventType, IfLacking::kFail, kMissingEventTypeText},
                        {extra_field}};
  auto table = EventsTable::open(video, detail::column_names(needs));
  if (!table) return Err(meta_ahead.failure_before(std::move(table).error()));
  const detail::EventColumns columns = detail::event_columns(*table, needs);
  if (columns.complete()) table->skip_groups_without("event_type", {event});
  std::vector<IdRow> hits;
  auto done = detail::for_each_batch(*table, columns, [&](const detail::EventBatch& b) {
    const U32Column t = b[field::kTMs], src = b[field::kSourceActorId],
                    dst = b[field::kDestActorId], extra = b[extra_field];
    const TextColumn type = b[field::kEventType];
    const TextClasses<bool> wanted(type, [&](std::string_view e) { return e == event; });
    if (!wanted.any_other_than(false)) return;
    wanted.each_row_with(true, b.num_rows(), [&](size_t i) {
      hits.push_back(IdRow{t.get_or(i, 0), src.get_or(i, 0), dst.get_or(i, 0), extra.get_or(i, 0)});
    });
  });
  auto meta = meta_ahead.get();
  if (!meta) return Err(std::move(meta).error());
  if (!done) return Err(std::move(done).error());
  std::vector<Row> rows;
  if (meta->empty()) return rows;
  const ActorTable actors = build_actor_table(*meta);
  const detail::ActorInfos infos(actors);
  rows.reserve(hits.size());
  advise_huge_pages(rows.data(), rows.capacity() * sizeof(Row));
  for (const IdRow& hit : hits) row(infos, hit, rows);
  return rows;
}

}  // namespace

QueryResult<std::vector<DamageEvent>> query_interrupts(const fs::path& video) {
  return scan_with_actors<DamageEvent>(
      video, "SPELL_INTERRUPT", field::kExtraSpellId,
      [](const detail::ActorInfos& infos, const IdRow& hit, std::vector<DamageEvent>& out) {
        // Credited to the owner root of the interrupting unit, when that is a player.
        const detail::ActorInfo& by = infos.at(hit.source);
        if (!by.root_player) return;
        const detail::ActorInfo& victim = infos.at(hit.dest);
        const bool known = victim.actor != nullptr;
        out.emplace_back(hit.t_ms / 1000, std::optional<std::uint32_t>(hit.t_ms),
                         infos.at(by.root).short_name, known ? victim.npc : 0, hit.extra,
                         "interrupt", 1, 0, false, std::nullopt, false, 0, std::nullopt,
                         std::nullopt,
                         known ? std::optional<std::string>(victim.short_name) : std::nullopt);
      });
}

QueryResult<std::vector<ResurrectRow>> query_resurrects(const fs::path& video) {
  auto rows = scan_with_actors<ResurrectRow>(
      video, "SPELL_RESURRECT", field::kSpellId,
      [](const detail::ActorInfos& infos, const IdRow& hit, std::vector<ResurrectRow>& out) {
        const detail::ActorInfo& player = infos.at(hit.dest);
        if (player.actor == nullptr || !player.player) return;
        ResurrectRow row;
        row.player = player.short_name;
        row.ms = hit.t_ms;
        const detail::ActorInfo& by = infos.at(hit.source);
        if (by.root_actor != nullptr) row.by = infos.at(by.root).short_name;
        row.spell_id = hit.extra;
        out.push_back(std::move(row));
      });
  if (rows) {
    std::stable_sort(rows->begin(), rows->end(),
                     [](const ResurrectRow& a, const ResurrectRow& b) { return a.ms < b.ms; });
  }
  return rows;
}

}  // namespace dl::analysis
