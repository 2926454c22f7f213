// The per-pull queries that read the events table (all but the meter
// events, read_meter.cpp).

#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <set>
#include <system_error>
#include <unordered_set>

#include "analysis/detail/rows.hpp"
#include "analysis/package.hpp"
#include "analysis/queries.hpp"
#include "base/huge_pages.hpp"
#include "base/utf8.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

// Reads every batch of `table`; `each` returns an error text to stop, or none.
template <typename Each>
QueryResult<void> for_each_batch(EventsTable& table, Each&& each) {
  // next() answers on two levels: a failed outer result is a read error, and a good result holding
  // nothing is the end of the table. Testing them in this order keeps an error from being taken
  // for the end.
  for (;;) {
    auto batch = table.next();
    if (!batch) return Err(std::move(batch).error());
    if (!*batch) return Ok();
    if (auto stop = each(**batch); stop) return Err(std::move(*stop));
  }
}

// has_column is asked for name and type together, so a column that is there under another type
// does not meet the requirement.
struct Required {
  const char* name;
  columnar::Type type;
};

// As for_each_batch, but when the file has every required column, batches
// whose `probe` columns fail `wanted` are skipped before their other columns
// are decoded (they could add no row and fail no rule).
template <typename Each>
QueryResult<void> for_each_wanted_batch(
    EventsTable& table, std::initializer_list<Required> required,
    const std::vector<std::string>& probe,
    const std::function<bool(const columnar::RecordBatch&)>& wanted, Each&& each) {
  // With a required column lacking, the probe is given up and each batch is handed over whole. The
  // callback then meets the gap itself and applies its own rule: read_cast_targets passes over the
  // batch, query_melee_hits stops with an error.
  for (const Required& r : required) {
    if (!table.has_column(r.name, r.type)) return for_each_batch(table, std::forward<Each>(each));
  }
  // Same loop as for_each_batch, but next_where tests `wanted` on the probe columns. `each` must
  // still filter row by row, since one matching row lets its whole batch through.
  for (;;) {
    auto batch = table.next_where(probe, wanted);
    if (!batch) return Err(std::move(batch).error());
    if (!*batch) return Ok();
    if (auto stop = each(**batch); stop) return Err(std::move(*stop));
  }
}

// A probe that accepts batches holding a row of one of `types`.
std::function<bool(const columnar::RecordBatch&)> has_event_type(
    std::initializer_list<std::string_view> types) {
  // Copied into a vector the lambda then owns: the probe outlives this call, and the initializer
  // list does not. The copied views still point at the caller's text, which must live as long as
  // the probe; string literals do.
  std::vector<std::string_view> wanted(types);
  return [wanted](const columnar::RecordBatch& b) {
    const TextColumn type(b, "event_type");
    const TextClasses<bool> match(type, [&](std::string_view t) {
      return std::find(wanted.begin(), wanted.end(), t) != wanted.end();
    });
    // A quick way out when no text falls in the wanted class. The row loop below then asks for a
    // non-null row that has such a type.
    if (!match.any_other_than(false)) return false;
    for (size_t i = 0; i < b.num_rows; ++i) {
      if (type.has(i) && match.at(i)) return true;
    }
    return false;
  };
}

// A read of the side-table document run on a helper thread (on the caller's,
// in get(), when no thread can be started).
template <typename T>
class Ahead {
 public:
  // The first attempt passes `read` by copy, so that it is still whole for the deferred attempt if
  // starting the thread throws. A failure inside `read` comes back as the QueryResult from get(),
  // not here.
  explicit Ahead(std::function<QueryResult<T>()> read) {
    try {
      result_ = std::async(std::launch::async, read);
    } catch (const std::system_error&) {
      result_ = std::async(std::launch::deferred, std::move(read));
    }
  }
  // To be called once: std::future::get hands the result over and leaves the future without one.
  // It waits for the helper thread, or runs the read right here when it was deferred.
  QueryResult<T> get() { return result_.get(); }

 private:
  // A future from std::async waits in its destructor for a launched task, so a query that leaves
  // early still does not return before its document read has ended.
  std::future<QueryResult<T>> result_;
};

// The document's members in `parts` (a mask of MetaPart), the whole
// document checked as read_meta_file checks it.
Ahead<records::MetaFile> meta_ahead_of(const fs::path& video, unsigned parts) {
  // The path is captured by value, so the helper thread does not depend on the caller's reference.
  return Ahead<records::MetaFile>([video, parts] { return read_meta_parts(video, parts); });
}

// A set of actor ids: a byte per id for the small ids the parser hands out,
// a hash set for larger ones.
class IdSet {
 public:
  void insert(std::uint32_t id) {
    empty_ = false;
    if (id < kDenseIds) {
      // Grown just far enough for the id: inserting 5 into an empty set makes six bytes, 0 to 5.
      // Ids in the gaps read as absent.
      if (id >= dense_.size()) dense_.resize(size_t(id) + 1, 0);
      dense_[id] = 1;
    } else {
      sparse_.insert(id);
    }
  }
  bool empty() const { return empty_; }
  size_t count(std::uint32_t id) const {
    if (id < dense_.size()) return dense_[id];
    // An id below kDenseIds but past the end of dense_ was not inserted, and the hash set holds no
    // such id, so the lookup is skipped for it.
    return id >= kDenseIds && !sparse_.empty() ? sparse_.count(id) : 0;
  }

 private:
  // 1,048,576. It bounds the byte array at one MiB however large the ids are; insert and count
  // must split at the same value.
  static constexpr std::uint32_t kDenseIds = 1u << 20;
  std::vector<std::uint8_t> dense_;
  std::unordered_set<std::uint32_t> sparse_;
  bool empty_ = true;
};

// The highest value seen per actor id, starting from 0.
class IdMax {
 public:
  // The stored maximum starts at 0, so a negative value marks the actor as seen but leaves 0 as
  // its highest.
  void raise(std::uint32_t id, std::int64_t value) {
    if (id < kDenseIds) {
      if (id >= seen_.size()) {
        seen_.resize(size_t(id) + 1, 0);
        dense_.resize(size_t(id) + 1, 0);
      }
      seen_[id] = 1;
      dense_[id] = std::max(dense_[id], value);
    } else {
      std::int64_t& best = sparse_.try_emplace(id, 0).first->second;
      best = std::max(best, value);
    }
  }
  // Tells an actor seen with a highest value of 0 from one not seen at all, which gives none. A
  // small id beyond seen_ falls through to the hash map, where raise puts no small ids, and so
  // gives none too.
  std::optional<std::int64_t> get(std::uint32_t id) const {
    if (id < seen_.size()) return seen_[id] ? std::optional<std::int64_t>(dense_[id]) : std::nullopt;
    auto found = sparse_.find(id);
    return found == sparse_.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
  }

 private:
  static constexpr std::uint32_t kDenseIds = 1u << 20;
  // Runs parallel to dense_ and is resized together with it; get checks the size of seen_ alone
  // before it indexes both.
  std::vector<std::uint8_t> seen_;
  std::vector<std::int64_t> dense_;
  std::unordered_map<std::uint32_t, std::int64_t> sparse_;
};

// The ids of every player actor of the list.
struct PlayerSet : IdSet {
  explicit PlayerSet(const std::vector<records::MetaActor>& actors) {
    for (const records::MetaActor& a : actors) {
      if (is_player(a)) insert(a.actor_id);
    }
  }
};

constexpr columnar::Type kU32 = columnar::Type::UInt32;
constexpr columnar::Type kText = columnar::Type::Utf8;

std::string short_name(const records::MetaActor& actor) {
  return std::string(split_on_dash(actor.name));
}

}  // namespace

// Indexes successful casts by caster, spell and time, with the cast's target as the value.
// query_casts looks up the end of a document cast in it to learn whom the cast hit.
QueryResult<CastTargets> read_cast_targets(const fs::path& video) {
  auto table = EventsTable::open(
      video, {"event_type", "t_ms", "source_actor_id", "dest_actor_id", "spell_id"});
  if (!table) return Err(std::move(table).error());
  // The casts in table order, then the index at its final size (a later cast
  // of the same key replaces an earlier one).
  std::vector<std::pair<CastKey, std::uint32_t>> casts;
  auto done = for_each_wanted_batch(
      *table,
      {{"event_type", kText},
       {"t_ms", kU32},
       {"source_actor_id", kU32},
       {"dest_actor_id", kU32},
       {"spell_id", kU32}},
      {"event_type"}, has_event_type({"SPELL_CAST_SUCCESS"}),
      [&](const columnar::RecordBatch& b) -> std::optional<std::string> {
        const U32Column t = u32_column(b, "t_ms"), src = u32_column(b, "source_actor_id"),
                        dst = u32_column(b, "dest_actor_id"), spell = u32_column(b, "spell_id");
        const TextColumn type(b, "event_type");
        // A lacking column means no targets, not a failure: the casts can still be listed without
        // them.
        if (!t.present() || !src.present() || !dst.present() || !spell.present() ||
            !type.present()) {
          return std::nullopt;
        }
        const TextClasses<bool> cast(type, [](std::string_view e) { return e == "SPELL_CAST_SUCCESS"; });
        if (!cast.any_other_than(false)) return std::nullopt;
        for (size_t i = 0; i < b.num_rows; ++i) {
          if (!type.has(i) || !cast.at(i)) continue;
          // Without a spell there is no key to look up, and without a destination nothing to
          // store. A null source or time is kept as 0 instead.
          if (!spell.has(i) || !dst.has(i)) continue;
          casts.emplace_back(CastKey{src.get_or(i, 0), spell.at(i), t.get_or(i, 0)}, dst.at(i));
        }
        return std::nullopt;
      });
  if (!done) return Err(std::move(done).error());
  CastTargets out;
  out.reserve(casts.size());
  // Table order matters here: assignment through operator[] lets the last cast of a key win, where
  // emplace would keep the first.
  for (const auto& [key, target] : casts) out[key] = target;
  return out;
}

namespace {

// One row of the events table as the interrupts and resurrects read it, each
// value 0 when null.
struct IdRow {
  // `extra` comes from the caller's optional column: extra_spell_id for interrupts, spell_id for
  // resurrects.
  std::uint32_t t_ms, source, dest, extra;
};

// The common frame of interrupts and resurrects: the document's actors, then
// every batch with the three id columns and event_type required. The
// document is parsed on a helper thread while the table is scanned; its
// failure still comes first. Row groups whose event_type dictionary lacks
// `event` are not decoded (when the file has every required column, so that
// no batch could have failed a column rule). `row` appends the rows of one
// hit, given the actors' infos.
template <typename Row, typename RowFn>
QueryResult<std::vector<Row>> scan_with_actors(const fs::path& video, std::string_view event,
                                               const char* optional_column, const RowFn& row) {
  Ahead<std::vector<records::MetaActor>> meta_ahead([video] { return read_meta_actors(video); });
  auto table = EventsTable::open(
      video, {"event_type", "t_ms", "source_actor_id", "dest_actor_id", optional_column});
  // Even when the table cannot be opened, the document's result is awaited first, so that a call
  // where both fail reports the document's error.
  if (!table) {
    auto meta = meta_ahead.get();
    if (!meta) return Err(std::move(meta).error());
    return Err(std::move(table).error());
  }
  // The skip is allowed just when the column rules below cannot fail. Otherwise a skipped row
  // group could hide the missing-column error that reading it would have raised.
  if (table->has_column("t_ms", kU32) && table->has_column("source_actor_id", kU32) &&
      table->has_column("dest_actor_id", kU32) && table->has_column("event_type", kText)) {
    table->skip_groups_without("event_type", {event});
  }
  std::vector<IdRow> hits;
  auto done =
      for_each_batch(*table, [&](const columnar::RecordBatch& b) -> std::optional<std::string> {
        const U32Column t = u32_column(b, "t_ms"), src = u32_column(b, "source_actor_id"),
                        dst = u32_column(b, "dest_actor_id");
        // The id columns are tested before event_type, which decides the error text when both are
        // lacking. The optional column is not tested at all, so its absence stops nothing.
        if (!t.present() || !src.present() || !dst.present())
          return std::string(kMissingColumnsText);
        const TextColumn type(b, "event_type");
        if (!type.present()) return std::string(kMissingEventTypeText);
        const U32Column extra = u32_column(b, optional_column);
        const TextClasses<bool> wanted(type, [&](std::string_view e) { return e == event; });
        if (!wanted.any_other_than(false)) return std::nullopt;
        wanted.each_row_with(true, b.num_rows, [&](size_t i) {
          // Raw ids are stored because the actors may still be being parsed; names and owners are
          // resolved after the scan.
          hits.push_back(IdRow{t.get_or(i, 0), src.get_or(i, 0), dst.get_or(i, 0),
                               extra.get_or(i, 0)});
        });
        return std::nullopt;
      });
  // The document's error is returned before the scan's, as on the path where the table did not
  // open. This order is what keeps the reported error the same whichever read finishes first.
  auto meta = meta_ahead.get();
  if (!meta) return Err(std::move(meta).error());
  if (!done) return Err(std::move(done).error());
  std::vector<Row> rows;
  // With no actors no id could be resolved, so the hits are dropped and an empty list is returned
  // as a success.
  if (meta->empty()) return rows;
  const ActorTable actors = build_actor_table(*meta);
  const detail::ActorInfos infos(actors);
  // `row` appends at most one row per hit in both callers, so this capacity is enough and the
  // buffer advised on the next line is not replaced while it fills.
  rows.reserve(hits.size());
  advise_huge_pages(rows.data(), rows.capacity() * sizeof(Row));
  for (const IdRow& hit : hits) row(infos, hit, rows);
  return rows;
}

}  // namespace

// Hands scan_with_actors a function that turns one hit into at most one DamageEvent. Rows stay in
// table order; they are not sorted here.
QueryResult<std::vector<DamageEvent>> query_interrupts(const fs::path& video) {
  return scan_with_actors<DamageEvent>(
      video, "SPELL_INTERRUPT", "extra_spell_id",
      [](const detail::ActorInfos& infos, const IdRow& hit, std::vector<DamageEvent>& out) {
        // Credited to the owner root of the interrupting unit, when that is a player.
        const detail::ActorInfo& by = infos.at(hit.source);
        if (!by.root_player) return;
        const detail::ActorInfo& victim = infos.at(hit.dest);
        const bool known = victim.actor != nullptr;
        // The time goes in twice, as whole seconds and in full: 12345 ms gives 12 and 12345. A
        // victim missing from the actor list gets npc 0 and no name, but the interrupt still
        // counts.
        out.emplace_back(hit.t_ms / 1000, std::optional<std::uint32_t>(hit.t_ms),
                         infos.at(by.root).short_name, known ? victim.npc : 0, hit.extra,
                         "interrupt", 1, 0, false, std::nullopt, false, 0, std::nullopt,
                         std::nullopt,
                         known ? std::optional<std::string>(victim.short_name) : std::nullopt);
      });
}

// Shares its scan with query_interrupts, but filters on the unit acted upon: the resurrected unit
// must itself be a player, while whoever did it may be unknown.
QueryResult<std::vector<ResurrectRow>> query_resurrects(const fs::path& video) {
  auto rows = scan_with_actors<ResurrectRow>(
      video, "SPELL_RESURRECT", "spell_id",
      [](const detail::ActorInfos& infos, const IdRow& hit, std::vector<ResurrectRow>& out) {
        // Looked up directly and not through its owner root, so a resurrected pet is dropped and
        // not credited to its player.
        const detail::ActorInfo& player = infos.at(hit.dest);
        if (player.actor == nullptr || !player.player) return;
        ResurrectRow row;
        row.player = player.short_name;
        row.ms = hit.t_ms;
        const detail::ActorInfo& by = infos.at(hit.source);
        // `by` keeps its default when the source's owner root is not among the actors; the row is
        // kept all the same.
        if (by.root_actor != nullptr) row.by = infos.at(by.root).short_name;
        row.spell_id = hit.extra;
        out.push_back(std::move(row));
      });
  if (rows) {
    // Stable, so resurrects of the same millisecond stay in table order. A failed result skips the
    // sort and is returned as it came.
    std::stable_sort(rows->begin(), rows->end(),
                     [](const ResurrectRow& a, const ResurrectRow& b) { return a.ms < b.ms; });
  }
  return rows;
}

// Joins two reads: the highest health per actor from the table, and each actor's npc id from the
// document. Health is then folded from actors to npcs, since many actors can share one npc id.
QueryResult<std::vector<NpcRow>> query_npcs(const fs::path& video) {
  auto meta_ahead = meta_ahead_of(video, kMetaActors);
  // The highest max_hp (at least 0) of each dest actor, read while the
  // document is parsed.
  IdMax highest;
  // The table is optional here. If it cannot be opened, the npcs are still listed, with a health
  // of 0; only a failed document fails the query.
  if (auto table = EventsTable::open(video, {"dest_actor_id", "max_hp"})) {
    for (;;) {
      auto batch = table->next();
      if (!batch) continue;  // a batch that cannot be read is skipped
      if (!*batch) break;
      const columnar::RecordBatch& b = **batch;
      const U32Column dst = u32_column(b, "dest_actor_id");
      const I64Column hp = i64_column(b, "max_hp");
      if (!dst.present() || !hp.present()) continue;
      for (size_t i = 0; i < b.num_rows; ++i) {
        // A null max_hp counts as 0, which marks the actor as seen without raising its maximum.
        if (dst.has(i)) highest.raise(dst.at(i), hp.get_or(i, 0));
      }
    }
  }
  auto meta = meta_ahead.get();
  if (!meta) return Err(std::move(meta).error());
  std::unordered_map<std::uint32_t, std::uint32_t> npc_of_actor;
  std::map<std::uint32_t, std::string> names;
  for (const records::MetaActor& a : meta->actors) {
    // Pets and players are left out, as are actors whose npc id is absent or 0, so 0 does not
    // become a key of its own.
    if (a.unit_type == "pet" || a.unit_type == "player" || !a.npc_id || *a.npc_id == 0) continue;
    npc_of_actor[a.actor_id] = *a.npc_id;
    // emplace leaves an existing entry alone: when actors of one npc id have different names, the
    // first in the document is used.
    names.emplace(*a.npc_id, a.name);
  }
  std::unordered_map<std::uint32_t, std::int64_t> health;
  for (const auto& [actor, npc] : npc_of_actor) {
    if (const std::optional<std::int64_t> hp = highest.get(actor)) {
      // The best over the actors of one npc: if actors 7 and 9 are both npc 100 with 5000 and
      // 8000, npc 100 gets 8000.
      std::int64_t& best = health.try_emplace(npc, 0).first->second;
      best = std::max(best, *hp);
    }
  }
  std::vector<NpcRow> rows;
  rows.reserve(names.size());
  // `names` is an ordered map, so the rows come out by ascending npc id. An npc whose actors had
  // no table rows gets 0.
  for (auto& [npc, name] : names) {
    auto hp = health.find(npc);
    rows.push_back(NpcRow{npc, name, hp == health.end() ? 0 : hp->second});
  }
  return rows;
}

// Groups the document's auras by type, spell and target, merges their time windows, and adds the
// stacks an aura had at the start from the events table. Without the table the rows are still
// built, just without start stacks.
QueryResult<std::vector<AuraUptime>> query_aura_uptimes(const fs::path& video) {
  auto meta = read_meta_parts(video, kMetaActors | kMetaAuras | kMetaFights);
  if (!meta) return Err(std::move(meta).error());
  // Must come before the grouping, because aura_type is part of the group key and decides below
  // which targets are kept.
  complete_aura_types(*meta);
  const ActorTable actors = build_actor_table(meta->actors);
  const std::int64_t fight_start = meta->fights.empty() ? 0 : meta->fights.front().start_ms;
  // The first fight's end, when it has one.
  const bool fight_ends = !meta->fights.empty() && meta->fights.front().end_ms.has_value();
  // The 0 is a filler for a fight without an end; test fight_ends before using it.
  const std::int64_t fight_end = fight_ends ? *meta->fights.front().end_ms : 0;

  // Stacks an aura already had when the log began: from the first aura row of
  // each (spell, target).
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> start_stacks;
  if (auto table =
          EventsTable::open(video, {"event_type", "spell_id", "dest_actor_id", "stacks"})) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    bool reading = true;
    while (reading) {
      auto batch = table->next();
      if (!batch) continue;
      if (!*batch) break;
      const columnar::RecordBatch& b = **batch;
      const U32Column dst = u32_column(b, "dest_actor_id"), spell = u32_column(b, "spell_id"),
                      stacks = u32_column(b, "stacks");
      const TextColumn type(b, "event_type");
      // Ends the scan but not the query: stacks found in earlier batches are kept.
      if (!dst.present() || !spell.present() || !stacks.present() || !type.present()) break;
      const TextClasses<bool> aura(type, [](std::string_view e) { return e.starts_with("SPELL_AURA_"); });
      if (!aura.any_other_than(false)) continue;
      for (size_t i = 0; i < b.num_rows; ++i) {
        if (!type.has(i) || !aura.at(i)) continue;
        const std::string_view t = type.at(i);
        if (!dst.has(i) || !spell.has(i)) continue;
        const auto key = std::make_pair(spell.at(i), dst.at(i));
        // The key is used up by its first aura row, whatever that row's type. If an aura is first
        // seen being applied, later dose rows say nothing about the log's start and are ignored.
        if (!seen.insert(key).second) continue;
        const std::optional<std::uint32_t> n = stacks.get(i);
        // The row carries the count after the change. A first row raising the stacks to 3 means 2
        // were there before. A count below 2 is ignored, as it would give 0 earlier stacks.
        if (t == "SPELL_AURA_APPLIED_DOSE" && n && *n >= 2) {
          start_stacks[key] = *n - 1;
        } else if (t == "SPELL_AURA_REMOVED_DOSE" && n) {
          // The reverse case: a first row dropping the stacks to 2 means there were 3.
          start_stacks[key] = *n + 1;
        }
      }
    }
  }

  struct Group {
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    std::uint32_t max_stacks = 0;
    std::optional<std::uint32_t> source;
  };
  using GroupKey = std::tuple<std::string, std::uint32_t, std::uint32_t>;
  std::map<GroupKey, Group> groups;
  // Pointers to the map's own keys. std::map does not move its nodes on insertion, so they stay
  // valid while groups are added; nothing may be erased from `groups` before the loop below has
  // used them.
  std::vector<const GroupKey*> order;  // groups in first-seen order
  for (const records::MetaAura& aura : meta->auras) {
    GroupKey key{aura.aura_type.value_or(""), aura.spell_id, aura.target_id};
    auto [it, fresh] = groups.try_emplace(std::move(key));
    Group& g = it->second;
    if (fresh) {
      // The source is that of the group's first aura. Later auras of the same key from other
      // sources add windows but do not change it.
      g.source = aura.source_id;
      order.push_back(&it->first);
    }
    // An aura without an end runs to the end of the fight, or has no length when the fight has no
    // end either. The next line lifts an end before the start: start 95000 with a fight end of
    // 90000 gives an empty window at 95000.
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
    // Buffs are reported on players alone; groups of other types are kept for any known target.
    if (kind == "BUFF" && !is_player(*target)) continue;
    // The merge compares a window with the last merged one only, which works because they are
    // sorted by start.
    std::sort(g.windows.begin(), g.windows.end());
    std::vector<std::pair<std::int64_t, std::int64_t>> merged;
    for (const auto& w : g.windows) {
      // Overlapping or touching windows become one, so shared time counts once: 0-5000, 4000-9000
      // and 9000-10000 merge to 0-10000, a total of 10000 and not 11000. The max keeps a short
      // window inside a longer one from cutting it off.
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
    // An aura with no recorded source counts as self-applied.
    row.self_applied = !g.source || *g.source == target_id;
    // Milliseconds to seconds, rounded to one decimal: 12345 ms becomes 12.3.
    row.uptime = std::round(double(total) / 1000.0 * 10.0) / 10.0;
    // Counts the windows before merging, so overlapping applications count separately though they
    // show as one window.
    row.count = static_cast<std::uint32_t>(g.windows.size());
    row.max_stacks = g.max_stacks;
    for (const auto& w : merged) {
      // Seconds from the start of the fight, with earlier times raised to 0: an aura from 2 s
      // before the pull to 5 s after it gives 0 to 5.
      row.windows.push_back({double(std::max<std::int64_t>(w.first - fight_start, 0)) / 1000.0,
                             double(std::max<std::int64_t>(w.second - fight_start, 0)) / 1000.0});
    }
    // Start stacks make sense just for an aura that stacks and was already up at the start. The
    // first merged window is the earliest, so testing it is enough.
    if (g.max_stacks >= 2 && !merged.empty() && merged.front().first <= fight_start) {
      auto found = start_stacks.find({spell, target_id});
      if (found != start_stacks.end()) row.start_stacks = found->second;
    }
    rows.push_back(std::move(row));
  }
  // Longest uptime first, and equal ones in first-seen order. The second clause gives a NaN a
  // fixed place, before the numbers; comparing with isless alone would make it equal to all of
  // them and break the ordering the sort relies on.
  std::stable_sort(rows.begin(), rows.end(), [](const AuraUptime& a, const AuraUptime& b) {
    return std::isless(b.uptime, a.uptime) || (std::isnan(a.uptime) && !std::isnan(b.uptime));
  });
  return rows;
}

namespace {

// These spells do not enter `counts` in query_casts, so they are neither kept nor able to stand
// for another spell of the same name.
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

// Works in passes over the document's casts: count per player and spell, choose one spell id per
// name, mark triggered casts, then build rows in document order. The events table is read last and
// serves only to tell whether a target was hostile.
QueryResult<std::vector<CastRow>> query_casts(const fs::path& video) {
  auto meta = read_meta_parts(video, kMetaActors | kMetaSpellNames | kMetaCasts | kMetaFights);
  if (!meta) return Err(std::move(meta).error());
  const std::int64_t fight_start = meta->fights.empty() ? 0 : meta->fights.front().start_ms;
  const ActorTable actors = build_actor_table(meta->actors);
  // Points into meta->actors, so `meta` must outlive the map and its actor list must not change.
  std::unordered_map<std::uint32_t, const std::string*> names;
  for (const records::MetaActor& a : meta->actors) {
    if (a.unit_type == "player" || a.unit_type == "pet") names[a.actor_id] = &a.name;
  }
  // Keyed by owner and spell: a pet's casts are counted with those of its player.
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
    // If spells 10 and 20 share a name, with 3 and 5 casts, 20 stands for it; with 5 casts each,
    // 10 does.
    if (!fresh && (count > it->second.second ||
                   (count == it->second.second && key.second < it->second.first))) {
      it->second = {key.second, count};
    }
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> kept;
  for (const auto& [key, count] : counts) {
    auto name = meta->spell_names.find(key.second);
    // A spell without a name has nothing to be merged with and is kept. For a named one, at()
    // finds an entry, since the loop above made one for each named key of `counts`.
    if (name == meta->spell_names.end() || best.at({key.first, name->second}).first == key.second) {
      kept.insert(key);
    }
  }
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::int64_t>> triggered;
  for (const TriggeredCast& rule : kTriggeredCasts) {
    std::vector<std::pair<std::uint32_t, std::int64_t>> trigger_casts;
    for (const records::MetaCast& cast : meta->casts) {
      // A cast whose success is unknown does not count as a trigger.
      if (cast.success.value_or(false) &&
          (cast.spell_id == rule.triggers[0] || cast.spell_id == rule.triggers[1])) {
        trigger_casts.emplace_back(cast.caster_id, cast.start_ms);
      }
    }
    for (const records::MetaCast& cast : meta->casts) {
      if (cast.spell_id != rule.triggered) continue;
      for (const auto& [caster, start] : trigger_casts) {
        // Near in either direction, limits included: a trigger at 1000 marks a cast at 1020 but
        // not one at 1021. The caster ids are compared as they are, not by owner, so a pet's cast
        // is not tied to its player's trigger.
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
    // `kept` is looked up by owner, while `triggered` on the next line takes the caster's own id,
    // matching how each was filled.
    if (!kept.count({owner, cast.spell_id})) continue;
    if (triggered.count({cast.caster_id, cast.spell_id, cast.start_ms})) continue;
    auto name = names.find(owner);
    if (name == names.end()) name = names.find(cast.caster_id);
    if (name == names.end()) continue;
    const bool success = cast.success.value_or(false);
    CastRow row;
    row.source = std::string(split_on_dash(*name->second));
    row.spell_id = cast.spell_id;
    // Limited to 0 to 30000 ms: a cast lasting 45000 gives 30000. One that failed, or has no end,
    // gives 0.
    row.dur = success && cast.end_ms
                  ? static_cast<std::uint32_t>(std::min<std::int64_t>(
                        std::max<std::int64_t>(*cast.end_ms - cast.start_ms, 0), 30000))
                  : 0;
    row.t =
        static_cast<std::uint32_t>(std::max<std::int64_t>(cast.start_ms - fight_start, 0) / 1000);
    // Signed and not raised to 0, unlike `t`: a cast 1500 ms before the fight has t 0 and ms
    // -1500.
    row.ms = static_cast<std::int32_t>(cast.start_ms - fight_start);
    if (success && cast.end_ms) {
      // Rebuilds the key of read_cast_targets, whose times are compared with the cast's end
      // relative to the fight. With a fight start of 10000, a cast ending at 12500 is looked up at
      // 2500. The match is exact; without one, `hostile` keeps its default.
      const auto at =
          static_cast<std::uint32_t>(std::max<std::int64_t>(*cast.end_ms - fight_start, 0));
      auto target = targets->find(CastKey{cast.caster_id, cast.spell_id, at});
      if (target != targets->end()) {
        if (const records::MetaActor* t =
                find_actor(actors, resolve_owner(actors, target->second))) {
          // Decided by the target's owner, so a player's pet is not hostile.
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

namespace {

// Spell id -> index, open addressing over a power-of-two table (ids are
// never 0 here: the caller skips them).
class SpellIndex {
 public:
  // The size must be a power of two, because `size - 1` serves as the mask for the slot. A key of
  // 0 marks a free slot, which is why id 0 cannot be stored.
  SpellIndex() : keys_(1024, 0), values_(1024, 0) {}
  // The index of `id`, adding it with `fresh_index` when new.
  std::pair<std::uint32_t, bool> find_or_add(std::uint32_t id, std::uint32_t fresh_index) {
    size_t mask = keys_.size() - 1;
    // Walks on from the hashed slot, wrapping at the end, until it meets the id or a free slot. It
    // ends because the table is kept at most half full.
    for (size_t at = hash(id) & mask;; at = (at + 1) & mask) {
      if (keys_[at] == id) return {values_[at], false};
      if (keys_[at] == 0) {
        keys_[at] = id;
        values_[at] = fresh_index;
        // The 513th id in 1024 slots makes 1026 > 1024 and doubles the table. Growing moves
        // entries, so `at` is stale afterwards and the return uses fresh_index.
        if (++used_ * 2 > keys_.size()) grow();
        return {fresh_index, true};
      }
    }
  }

 private:
  // Multiplies in 64 bits and takes the upper half, so that neighbouring ids spread over the table
  // instead of forming runs.
  static size_t hash(std::uint32_t id) { return size_t((std::uint64_t(id) * 0x9E3779B97F4A7C15ull) >> 32); }
  void grow() {
    std::vector<std::uint32_t> keys(keys_.size() * 2, 0), values(keys_.size() * 2, 0);
    const size_t mask = keys.size() - 1;
    for (size_t k = 0; k < keys_.size(); ++k) {
      if (keys_[k] == 0) continue;
      // The mask has changed, so each slot is worked out anew. Keys are distinct, so finding a
      // free slot is enough.
      size_t at = hash(keys_[k]) & mask;
      while (keys[at] != 0) at = (at + 1) & mask;
      keys[at] = keys_[k];
      values[at] = values_[k];
    }
    keys_.swap(keys);
    values_.swap(values);
  }
  std::vector<std::uint32_t> keys_, values_;
  size_t used_ = 0;
};

}  // namespace

// Counts rows per spell and school while the document's names are parsed, then gives each spell
// its most frequent school and sorts by lower-cased name.
QueryResult<std::vector<SpellRow>> query_spells(const fs::path& video) {
  auto meta_ahead = meta_ahead_of(video, kMetaSpellNames);
  auto table = EventsTable::open(video, {"spell_id", "school"}, kLowerCaseFrameTexts);
  if (!table) {
    auto meta = meta_ahead.get();
    if (!meta) return Err(std::move(meta).error());
    return Err(std::move(table).error());
  }
  // Counts per (spell, school): a row of 256 counters per spell, found
  // through a direct table for the usual ids and the index for larger ones.
  SpellIndex index_of;
  constexpr std::uint32_t kDirectIds = 1u << 20;
  // Spell id -> its row + 1 (0: not seen); calloc'd, so that only the pages
  // of the ids seen are ever touched.
  std::unique_ptr<std::uint32_t, decltype(&std::free)> direct(
      static_cast<std::uint32_t*>(std::calloc(kDirectIds, sizeof(std::uint32_t))), &std::free);
  if (direct == nullptr) return Err(std::string("out of memory"));
  // Position k here owns counters k * 256 to k * 256 + 255 in `counts`; the two vectors must grow
  // together.
  std::vector<std::uint32_t> spell_ids;
  std::vector<std::uint32_t> counts;
  auto done =
      for_each_batch(*table, [&](const columnar::RecordBatch& b) -> std::optional<std::string> {
        const columnar::Array* spell = b.column("spell_id", columnar::Type::UInt32);
        // A batch without the spell column adds nothing and is no error. Without a school column
        // its rows count under school 0.
        if (spell == nullptr) return std::nullopt;
        const columnar::Array* school = b.column("school", columnar::Type::UInt8);
        // Null rows hold 0 in both: no spell, school 0.
        const std::uint32_t* ids = spell->values<std::uint32_t>();
        const std::uint8_t* schools = school != nullptr ? school->values<std::uint8_t>() : nullptr;
        const size_t school_rows = school != nullptr ? school->length() : 0;
        const size_t rows = std::min(b.num_rows, spell->length());
        std::uint32_t* slots = direct.get();
        for (size_t i = 0; i < rows; ++i) {
          const std::uint32_t id = ids[i];
          if (id == 0) continue;
          std::uint32_t index;
          if (id < kDirectIds && slots[id] != 0) {
            index = slots[id] - 1;
          } else {
            bool fresh = false;
            // The proposed index is the next free row, taken only if the id is new. Small ids pass
            // here once and are then found through `slots`; larger ones come this way for each
            // row.
            std::tie(index, fresh) = index_of.find_or_add(id, std::uint32_t(spell_ids.size()));
            if (fresh) {
              spell_ids.push_back(id);
              counts.resize(counts.size() + 256, 0);
            }
            if (id < kDirectIds) slots[id] = index + 1;
          }
          // A school is one byte, so it stays within its spell's 256 counters: index 2 and school
          // 4 use counter 516.
          ++counts[size_t(index) * 256 + (i < school_rows ? schools[i] : 0)];
        }
        return std::nullopt;
      });
  auto meta = meta_ahead.get();
  if (!meta) return Err(std::move(meta).error());
  if (!done) return Err(std::move(done).error());
  std::vector<std::pair<std::string, SpellRow>> keyed;
  keyed.reserve(spell_ids.size());
  for (size_t k = 0; k < spell_ids.size(); ++k) {
    const std::uint32_t id = spell_ids[k];
    SpellRow row;
    row.spell_id = id;
    auto name = meta->spell_names.find(id);
    row.name = name != meta->spell_names.end() ? name->second : "#" + std::to_string(id);
    std::uint32_t most = 0;
    for (int school = 0; school < 256; ++school) {
      // Strictly greater, so the lowest school wins a tie: 5 rows each for schools 1 and 4 give 1.
      if (counts[k * 256 + size_t(school)] > most) {
        most = counts[k * 256 + size_t(school)];
        row.school = std::uint8_t(school);
      }
    }
    // std::move is just a cast here: the row is moved inside emplace_back, after utf8_lower has
    // read its name.
    keyed.emplace_back(utf8_lower(row.name), std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SpellRow> rows;
  rows.reserve(keyed.size());
  for (auto& [key, row] : keyed) rows.push_back(std::move(row));
  return rows;
}

// Collects swings between any two units first, because the players are known only once the
// document is parsed, and filters them afterwards.
QueryResult<std::vector<MeleeHitRow>> query_melee_hits(const fs::path& video) {
  auto meta_ahead = meta_ahead_of(video, kMetaActors);
  auto table = EventsTable::open(video, {"t_ms", "event_type", "source_actor_id", "dest_actor_id"});
  if (!table) {
    auto meta = meta_ahead.get();
    if (!meta) return Err(std::move(meta).error());
    return Err(std::move(table).error());
  }
  // Swings at anyone, while the document is parsed; the players are picked after.
  std::vector<MeleeHitRow> swings;
  auto done = for_each_wanted_batch(
      *table,
      {{"t_ms", kU32}, {"event_type", kText}, {"source_actor_id", kU32}, {"dest_actor_id", kU32}},
      {"event_type"}, has_event_type({"SWING_DAMAGE", "SWING_MISSED", "SWING_DAMAGE_LANDED"}),
      [&](const columnar::RecordBatch& b) -> std::optional<std::string> {
        const U32Column t = u32_column(b, "t_ms"), src = u32_column(b, "source_actor_id"),
                        dst = u32_column(b, "dest_actor_id");
        const TextColumn type(b, "event_type");
        if (!t.present() || !src.present() || !dst.present() || !type.present()) {
          return std::string(kMissingColumnsText);
        }
        const TextClasses<bool> swing(type, [](std::string_view ty) {
          return ty == "SWING_DAMAGE" || ty == "SWING_MISSED" || ty == "SWING_DAMAGE_LANDED";
        });
        if (!swing.any_other_than(false)) return std::nullopt;
        for (size_t i = 0; i < b.num_rows; ++i) {
          // A swing lacking either unit cannot be judged by the player test below and is dropped;
          // a lacking time becomes 0.
          if (!type.has(i) || !src.has(i) || !dst.has(i)) continue;
          if (!swing.at(i)) continue;
          swings.push_back(MeleeHitRow{t.get_or(i, 0), src.at(i), dst.at(i)});
        }
        return std::nullopt;
      });
  auto meta = meta_ahead.get();
  if (!meta) return Err(std::move(meta).error());
  if (!done) return Err(std::move(done).error());
  PlayerSet players(meta->actors);
  std::vector<MeleeHitRow> rows;
  if (!players.empty()) {
    for (const MeleeHitRow& hit : swings) {
      // Keeps swings at a player from a non-player. A source missing from the actor list counts as
      // a non-player.
      if (players.count(hit.dst) && !players.count(hit.src)) rows.push_back(hit);
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MeleeHitRow& a, const MeleeHitRow& b) { return a.t < b.t; });
  return rows;
}

QueryResult<std::vector<SpellEventRow>> query_spell_events(
    const fs::path& video, const std::vector<std::uint32_t>& spell_ids) {
  // Returns before the file is opened, so an empty list succeeds whatever the state of the file.
  if (spell_ids.empty()) return std::vector<SpellEventRow>{};
  static constexpr std::string_view kAccepted[] = {
      "SPELL_DAMAGE",           "SPELL_MISSED",       "SPELL_ABSORBED",
      "SPELL_CAST_START",       "SPELL_CAST_SUCCESS", "SPELL_AURA_APPLIED",
      "SPELL_AURA_REFRESH",     "SPELL_AURA_REMOVED", "SPELL_AURA_APPLIED_DOSE",
      "SPELL_AURA_REMOVED_DOSE"};
  auto table = EventsTable::open(video, {"t_ms", "event_type", "source_actor_id", "dest_actor_id",
                                         "spell_id", "amount", "raw_amount", "absorbed", "stacks"});
  if (!table) return Err(std::move(table).error());
  std::vector<SpellEventRow> rows;
  const auto accepts = [](std::string_view ty) {
    return std::find(std::begin(kAccepted), std::end(kAccepted), ty) != std::end(kAccepted);
  };
  const auto wanted_spell = [&](std::uint32_t id) {
    return std::find(spell_ids.begin(), spell_ids.end(), id) != spell_ids.end();
  };
  // A batch some row of which has a wanted spell and an accepted type.
  const auto wanted = [&](const columnar::RecordBatch& b) {
    const TextColumn type(b, "event_type");
    const U32Column spell = u32_column(b, "spell_id");
    const TextClasses<bool> accepted(type, accepts);
    if (!accepted.any_other_than(false)) return false;
    for (size_t i = 0; i < b.num_rows; ++i) {
      // Both conditions must hold in the same row; a wanted spell in one row and an accepted type
      // in another do not make the batch worth decoding.
      if (spell.has(i) && type.has(i) && accepted.at(i) && wanted_spell(spell.at(i))) return true;
    }
    return false;
  };
  auto done = for_each_wanted_batch(
      *table,
      {{"t_ms", kU32},
       {"event_type", kText},
       {"source_actor_id", kU32},
       {"dest_actor_id", kU32},
       {"spell_id", kU32}},
      {"event_type", "spell_id"}, wanted,
      [&](const columnar::RecordBatch& b) -> std::optional<std::string> {
        const U32Column t = u32_column(b, "t_ms"), src = u32_column(b, "source_actor_id"),
                        dst = u32_column(b, "dest_actor_id"), spell = u32_column(b, "spell_id");
        const TextColumn type(b, "event_type");
        if (!t.present() || !src.present() || !dst.present() || !spell.present() ||
            !type.present()) {
          return std::string(kMissingColumnsText);
        }
        // These columns and `stacks` are not among the required ones; values they lack leave the
        // row's fields unset.
        const I64Column amount = i64_column(b, "amount"), raw = i64_column(b, "raw_amount"),
                        absorbed = i64_column(b, "absorbed");
        const U32Column stacks = u32_column(b, "stacks");
        const TextClasses<bool> accepted(type, accepts);
        if (!accepted.any_other_than(false)) return std::nullopt;
        for (size_t i = 0; i < b.num_rows; ++i) {
          if (!spell.has(i)) continue;
          const std::uint32_t id = spell.at(i);
          if (!wanted_spell(id)) continue;
          if (!type.has(i) || !accepted.at(i)) continue;
          const std::string_view ty = type.at(i);
          SpellEventRow row;
          row.t = t.get_or(i, 0);
          row.type = std::string(ty);
          row.src = src.get_or(i, 0);
          row.dst = dst.get_or(i, 0);
          row.spell = id;
          // Damage rows alone get an amount. The raw amount is preferred; without it, the dealt
          // and absorbed parts are added, so 700 dealt and 300 absorbed give 1000.
          if (ty == "SPELL_DAMAGE") {
            if (raw.has(i)) {
              row.amount = raw.at(i);
            } else if (amount.has(i)) {
              row.amount = amount.at(i) + absorbed.get_or(i, 0);
            }
          }
          row.stacks = stacks.get(i);
          rows.push_back(std::move(row));
        }
        return std::nullopt;
      });
  if (!done) return Err(std::move(done).error());
  // Orders by time, with rows of the same millisecond left in table order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SpellEventRow& a, const SpellEventRow& b) { return a.t < b.t; });
  return rows;
}

}  // namespace dl::analysis
