// The non-player characters: their list with each one's highest health, and
// their swings at players.

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "analysis/detail/event_scan.hpp"
#include "analysis/detail/meta_ahead.hpp"
#include "analysis/queries.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

using detail::IfLacking;
using detail::Need;
namespace field = detail::field;

// A set of actor ids: a byte per id for the small ids the parser hands out,
// a hash set for larger ones.
class IdSet {
 public:
  void insert(std::uint32_t id) {
    empty_ = false;
    if (id < kDenseIds) {
      if (id >= dense_.size()) dense_.resize(size_t(id) + 1, 0);
      dense_[id] = 1;
    } else {
      sparse_.insert(id);
    }
  }
  bool empty() const { return empty_; }
  size_t count(std::uint32_t id) const {
    if (id < dense_.size()) return dense_[id];
    return id >= kDenseIds && !sparse_.empty() ? sparse_.count(id) : 0;
  }

 private:
  static constexpr std::uint32_t kDenseIds = 1u << 20;
  std::vector<std::uint8_t> dense_;
  std::unordered_set<std::uint32_t> sparse_;
  bool empty_ = true;
};

// The highest value seen per actor id, starting from 0: a slot per id for
// the small ids the parser hands out (kUnseen until raised), a hash map for
// larger ones.
class IdMax {
 public:
  void raise(std::uint32_t id, std::int64_t value) {
    if (id < kDenseIds) {
      if (id >= dense_.size()) dense_.resize(size_t(id) + 1, kUnseen);
      std::int64_t& best = dense_[id];
      if (value > best) best = value;
      if (best < 0) best = 0;
    } else {
      std::int64_t& best = sparse_.try_emplace(id, 0).first->second;
      best = std::max(best, value);
    }
  }
  // raise(ids row, values row) for each row below `rows` that has an id (a
  // null value counting as 0).
  void raise_rows(const U32Column& ids, const I64Column& values, size_t rows) {
    for (size_t i = 0; i < rows; ++i) {
      if (ids.has(i)) raise(ids.at(i), values.get_or(i, 0));
    }
  }
  std::optional<std::int64_t> get(std::uint32_t id) const {
    if (id < dense_.size()) {
      return dense_[id] != kUnseen ? std::optional<std::int64_t>(dense_[id]) : std::nullopt;
    }
    auto found = sparse_.find(id);
    return found == sparse_.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
  }

 private:
  static constexpr std::uint32_t kDenseIds = 1u << 20;
  static constexpr std::int64_t kUnseen = -1;  // a raised slot holds at least 0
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

// A table without one of them gives no health (its batches are still read).
constexpr Need kHealthColumns[] = {{field::kDestActorId, IfLacking::kNoRows},
                                   {field::kMaxHp, IfLacking::kNoRows}};

}  // namespace

QueryResult<std::vector<NpcRow>> query_npcs(const fs::path& video) {
  auto meta_ahead = detail::meta_ahead_of(video, kMetaActors);
  // The highest max_hp (at least 0) of each dest actor, read while the
  // document is parsed; a table that cannot be opened adds none, a batch
  // that cannot be read is skipped.
  IdMax highest;
  if (auto table = EventsTable::open(video, detail::column_names(kHealthColumns))) {
    const auto scanned = detail::for_each_batch(
        *table, detail::event_columns(*table, kHealthColumns),
        [&highest](const detail::EventBatch& b) {
          highest.raise_rows(b[field::kDestActorId], b[field::kMaxHp], b.num_rows());
        },
        detail::Unreadable::kSkipped);
    (void)scanned;  // cannot fail: no column fails it, no batch's failure counts
  }
  auto meta = meta_ahead.get();
  if (!meta) return Err(std::move(meta).error());
  std::unordered_map<std::uint32_t, std::uint32_t> npc_of_actor;
  std::map<std::uint32_t, std::string> names;
  for (const records::MetaActor& a : meta->actors) {
    if (a.unit_type == "pet" || a.unit_type == "player" || !a.npc_id || *a.npc_id == 0) continue;
    npc_of_actor[a.actor_id] = *a.npc_id;
    names.emplace(*a.npc_id, a.name);
  }
  std::unordered_map<std::uint32_t, std::int64_t> health;
  for (const auto& [actor, npc] : npc_of_actor) {
    if (const std::optional<std::int64_t> hp = highest.get(actor)) {
      std::int64_t& best = health.try_emplace(npc, 0).first->second;
      best = std::max(best, *hp);
    }
  }
  std::vector<NpcRow> rows;
  rows.reserve(names.size());
  for (auto& [npc, name] : names) {
    auto hp = health.find(npc);
    rows.push_back(NpcRow{npc, name, hp == health.end() ? 0 : hp->second});
  }
  return rows;
}

namespace {

constexpr Need kSwingColumns[] = {{field::kTMs, IfLacking::kFail, kMissingColumnsText},
                                  {field::kEventType, IfLacking::kFail, kMissingColumnsText},
                                  {field::kSourceActorId, IfLacking::kFail, kMissingColumnsText},
                                  {field::kDestActorId, IfLacking::kFail, kMissingColumnsText}};

}  // namespace

QueryResult<std::vector<MeleeHitRow>> query_melee_hits(const fs::path& video) {
  auto meta_ahead = detail::meta_ahead_of(video, kMetaActors);
  auto table = EventsTable::open(video, detail::column_names(kSwingColumns));
  if (!table) return Err(meta_ahead.failure_before(std::move(table).error()));
  // Swings at anyone, while the document is parsed; the players are picked after.
  std::vector<MeleeHitRow> swings;
  auto done = detail::for_each_wanted_batch(
      *table, detail::event_columns(*table, kSwingColumns), {"event_type"},
      detail::has_event_type({"SWING_DAMAGE", "SWING_MISSED", "SWING_DAMAGE_LANDED"}),
      [&](const detail::EventBatch& b) {
        const U32Column t = b[field::kTMs], src = b[field::kSourceActorId],
                        dst = b[field::kDestActorId];
        const TextColumn type = b[field::kEventType];
        const TextClasses<bool> swing(type, [](std::string_view ty) {
          return ty == "SWING_DAMAGE" || ty == "SWING_MISSED" || ty == "SWING_DAMAGE_LANDED";
        });
        if (!swing.any_other_than(false)) return;
        for (size_t i = 0, n = b.num_rows(); i < n; ++i) {
          if (!type.has(i) || !src.has(i) || !dst.has(i)) continue;
          if (!swing.at(i)) continue;
          swings.push_back(MeleeHitRow{t.get_or(i, 0), src.at(i), dst.at(i)});
        }
      });
  auto meta = meta_ahead.get();
  if (!meta) return Err(std::move(meta).error());
  if (!done) return Err(std::move(done).error());
  PlayerSet players(meta->actors);
  std::vector<MeleeHitRow> rows;
  if (!players.empty()) {
    for (const MeleeHitRow& hit : swings) {
      if (players.count(hit.dst) && !players.count(hit.src)) rows.push_back(hit);
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MeleeHitRow& a, const MeleeHitRow& b) { return a.t < b.t; });
  return rows;
}

}  // namespace dl::analysis
