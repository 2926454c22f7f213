// The meter events query and its memo.
#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "analysis/detail/memo.hpp"
#include "analysis/detail/rows.hpp"
#include "analysis/package.hpp"
#include "analysis/queries.hpp"
#include "log/log.hpp"
#include "records/meter_events.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

using detail::ActorInfo;
using detail::ActorInfos;

// Stands for a source that has no known actor, so that it stays distinct from a known actor whose
// npc is 0.
constexpr std::uint32_t kNoNpc = 0xFFFFFFFFu;

// Damage with these ids is never counted as taken by its victim; between player-owned units it is
// booked as negative healing instead, at the end of MeterScan::row.
bool is_split_heal_spell(std::uint32_t spell) { return spell == 98021 || spell == 469704; }
// Heals with these ids give no row at all, whatever their amount.
bool is_cheat_death_heal(std::uint32_t spell) {
  return spell == 31230 || spell == 31850 || spell == 114556 || spell == 115069;
}

bool is_damage(std::string_view t) {
  return t == "SPELL_DAMAGE" || t == "RANGE_DAMAGE" || t == "SWING_DAMAGE" ||
         t == "SPELL_PERIODIC_DAMAGE" || t == "ENVIRONMENTAL_DAMAGE";
}
bool is_heal(std::string_view t) { return t == "SPELL_HEAL" || t == "SPELL_PERIODIC_HEAL"; }
bool is_miss(std::string_view t) {
  return t == "SPELL_MISSED" || t == "RANGE_MISSED" || t == "SWING_MISSED" ||
         t == "SPELL_PERIODIC_MISSED";
}

// The per-batch column views of the meter query.
struct MeterColumns {
  // scan_meter_events fills this struct by position, so the order here must match its initialiser;
  // two swapped columns of the same type would still compile. It also insists on t_ms, source,
  // dest and event_type, while the rest are read through has, get or get_or and may be null.
  U32Column t_ms, source, dest;
  TextColumn event_type;
  U32Column spell_id, absorb_caster, shield_spell, extra_spell;
  I64Column amount, overhealing, absorbed, over_energize, raw_amount;
  I32Column overkill;
  BoolColumn critical;
  TextColumn miss_type;
};

// Absorbed, Miss, Split and CastSuccess are finished in the first switch of MeterScan::row;
// Damage, Heal, both dispels and Energize go on to the part that credits a player's source. Other
// never reaches it.
enum class Ev : std::uint8_t {
  Other,
  Absorbed,
  Miss,
  Split,
  CastSuccess,
  Damage,
  Heal,
  Dispel,
  DispelFailed,
  Energize
};

// Matches whole texts, so an event name not listed here becomes Other and its rows are skipped. No
// text fits two classes, hence the order of the tests does not affect the result. A steal counts
// as a dispel.
Ev classify(std::string_view t) {
  if (is_damage(t)) return Ev::Damage;
  if (is_heal(t)) return Ev::Heal;
  if (t == "SPELL_ABSORBED") return Ev::Absorbed;
  if (is_miss(t)) return Ev::Miss;
  if (t == "DAMAGE_SPLIT") return Ev::Split;
  if (t == "SPELL_CAST_SUCCESS") return Ev::CastSuccess;
  if (t == "SPELL_DISPEL" || t == "SPELL_STOLEN") return Ev::Dispel;
  if (t == "SPELL_DISPEL_FAILED") return Ev::DispelFailed;
  if (t == "SPELL_ENERGIZE" || t == "SPELL_PERIODIC_ENERGIZE") return Ev::Energize;
  return Ev::Other;
}

using records::MeterEvents;
using records::MeterKind;

// Texts of the miss column by their entry in the batch's dictionary, taken
// into the list's table once per batch and entry.
class MissTexts {
 public:
  // Must run for each new batch before at(), because dictionary codes mean something only within
  // their own batch. The column is kept by pointer and has to stay alive while the batch's rows
  // are read.
  void batch(const TextColumn& column) {
    column_ = &column;
    index_.assign(column.entries(), kUnset);
  }
  // Callers check first that the row has a miss text. The first row with a given code interns the
  // text and stores the index through the reference; later rows with that code reuse it without
  // touching the string.
  std::uint32_t at(size_t row, MeterEvents& out) {
    std::uint32_t& slot = index_[column_->code(row)];
    if (slot == kUnset) slot = out.intern(column_->at(row));
    return slot;
  }

 private:
  static constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
  const TextColumn* column_ = nullptr;
  std::vector<std::uint32_t> index_;
};

// Keeps references to the actor table and the infos, so both must outlive it. It holds no state
// between rows: results go to the list and the miss texts passed in.
class MeterScan {
 public:
  MeterScan(const ActorTable& actors, const ActorInfos& infos) : actors_(actors), infos_(infos) {}

  // Turns one event into zero or more meter rows. An event can be booked from both sides, as
  // damage done and as damage taken, so the cases push independently and return as soon as nothing
  // further can apply. The caller has already ruled out a null time or event type.
  void row(const MeterColumns& c, Ev ev, size_t i, MeterEvents& out, MissTexts& misses) const {
    const std::uint32_t t_ms = c.t_ms.at(i);
    const std::uint32_t src = c.source.at(i);
    const std::uint32_t dst = c.dest.at(i);
    const std::optional<std::uint32_t> spell_opt = c.spell_id.get(i);
    const std::uint32_t spell = spell_opt.value_or(0);
    const ActorInfo& si = infos_.at(src);
    const std::uint32_t src_root = si.root;
    const bool src_root_player = si.root_player;
    const std::uint32_t npc_of_source = actors_.empty() || si.actor == nullptr ? kNoNpc : si.npc;
    const bool src_named = si.actor != nullptr;
    const std::uint32_t src_name = si.name;
    const ActorInfo& di = infos_.at(dst);
    const std::uint32_t dst_root = di.root;
    const records::MetaActor* dst_actor = di.actor;
    // A target without an actor of its own has no root actor here either, which later leaves a
    // dispel's `victim` unset.
    const records::MetaActor* dst_root_actor = di.actor != nullptr ? di.root_actor : nullptr;
    const bool dst_root_player = di.root_player;
    const std::uint32_t npc_of_dest = di.npc;
    const std::uint32_t dst_name = di.name;

    // Fills what the rows share; cases then overwrite single fields, such as the spell id of a
    // shield. `target` is usually an npc, but dispels pass a spell id in it.
    auto base = [&](std::uint32_t source, std::uint32_t target, MeterKind kind,
                    std::int64_t amount) {
      MeterEvents::Fields f;
      f.t_ms = t_ms;
      f.source = source;
      f.target = target;
      f.spell_id = spell;
      f.kind = kind;
      f.amount = amount;
      return f;
    };
    constexpr std::uint32_t kEmpty = 0;  // "" in the names' table
    // The player hit (their name), when the row is damage taken by a player.
    auto victim = [&]() -> std::optional<std::uint32_t> {
      // Something owned by another unit is not a victim, even if its owner is a player.
      if (dst_root != dst || !di.player) return std::nullopt;
      // Hits from another player's side are left out, while self-inflicted ones stay: for player
      // 7, a source whose root is 7 counts, one whose root is player 8 does not.
      if (src_root != dst && src_root_player) return std::nullopt;
      if (spell_opt && is_split_heal_spell(*spell_opt)) return std::nullopt;
      return dst_name;
    };
    auto root_name = [&](std::uint32_t id) -> std::uint32_t { return infos_.at(id).name; };
    // Set only when the source is owned by another unit and has an actor, so a player's own action
    // carries no pet name.
    auto pet_name = [&]() -> std::optional<std::uint32_t> {
      if (src == src_root || actors_.empty() || !src_named) return std::nullopt;
      return src_name;
    };

    switch (ev) {
      case Ev::Absorbed: {
        const std::int64_t a = c.absorbed.get_or(i, 0);
        if (a != 0) {
          if (auto v = victim()) out.push(base(*v, npc_of_source, MeterKind::TakenAbsorb, a));
        }
        // The caster's credit does not depend on whether the target qualified as a victim. An
        // absorb of 500 can thus give two rows, 500 as TakenAbsorb and 500 as Heal for the owner
        // root of the shield's caster.
        if (auto caster = c.absorb_caster.get(i)) {
          const ActorInfo& ci = infos_.at(*caster);
          if (ci.root_player && a != 0) {
            MeterEvents::Fields e = base(root_name(ci.root), 0, MeterKind::Heal, a);
            // The row's own spell is that of the attack, so it serves only when the shield's id is
            // null.
            e.spell_id = c.shield_spell.get(i).value_or(spell);
            e.shield = true;
            out.push(e);
          }
        }
        return;
      }
      case Ev::Miss: {
        const bool has_miss = c.miss_type.has(i);
        // A fully absorbed hit is booked as taken with amount 0, keeping its raw amount, and
        // returns early so that it is never counted as a miss.
        if (has_miss && c.miss_type.at(i) == "ABSORB") {
          if (auto v = victim()) {
            MeterEvents::Fields e = base(*v, npc_of_source, MeterKind::Taken, 0);
            e.raw = c.raw_amount.get(i);
            out.push(e);
          }
          return;
        }
        if (!actors_.empty() && src_root_player && !dst_root_player) {
          MeterEvents::Fields e = base(root_name(src_root), npc_of_dest, MeterKind::Miss, 1);
          e.pet = src != src_root;
          e.pet_name = pet_name();
          if (has_miss) e.miss = misses.at(i, out);
          out.push(e);
        }
        if (auto v = victim()) {
          MeterEvents::Fields e = base(*v, npc_of_source, MeterKind::MissTaken, 1);
          if (has_miss) e.miss = misses.at(i, out);
          out.push(e);
        }
        return;
      }
      case Ev::Split: {
        // The absorbed part counts towards the split: 300 plus 200 absorbed gives 500. When both
        // sides qualify, each gets a row with the full total, not a share of it.
        const std::int64_t total = c.amount.get_or(i, 0) + c.absorbed.get_or(i, 0);
        if (total == 0) return;
        if (src_root_player) out.push(base(root_name(src_root), 0, MeterKind::TakenSplit, total));
        if (dst_root == dst && di.player) out.push(base(dst_name, 0, MeterKind::TakenSplit, total));
        return;
      }
      case Ev::CastSuccess: {
        // Only casts from outside the players' side are kept. With an empty actor table nobody can
        // be recognised as a player, so every cast passes.
        if (!actors_.empty() && src_root_player) return;
        std::uint32_t name = kEmpty;
        if (c.dest.has(i) && !actors_.empty() && dst_actor != nullptr) {
          // A known target that is not a player drops the cast; a null or unknown target keeps it,
          // with the empty name.
          if (!di.player) return;
          name = dst_name;
        }
        out.push(base(name, npc_of_source, MeterKind::EnemyCast, 1));
        return;
      }
      default:
        break;
    }

    // No return here: the same hit may also be booked as damage done further down.
    if (ev == Ev::Damage) {
      if (auto v = victim()) {
        MeterEvents::Fields e = base(*v, npc_of_source, MeterKind::Taken, c.amount.get_or(i, 0));
        e.over = c.overkill.has(i) ? c.overkill.at(i) : 0;
        e.crit = c.critical.get_or(i, 0) != 0;
        e.raw = c.raw_amount.get(i);
        out.push(e);
      }
    }
    // Everything below is credited to the source's owner root, so it needs a player there.
    if (actors_.empty() || !src_root_player) return;
    const std::uint32_t source = root_name(src_root);
    switch (ev) {
      case Ev::Dispel:
      case Ev::DispelFailed: {
        // The removed spell goes into the target field, while the row's spell id stays the one
        // that did the dispelling.
        MeterEvents::Fields e =
            base(source, c.extra_spell.get_or(i, 0),
                 ev == Ev::DispelFailed ? MeterKind::DispelFail : MeterKind::Dispel, 1);
        if (dst_root_actor != nullptr) e.victim = root_name(dst_root);
        out.push(e);
        return;
      }
      case Ev::Energize: {
        const std::int64_t amount = c.amount.get_or(i, 0);
        if (amount == 0) return;
        MeterEvents::Fields e = base(source, 0, MeterKind::Resource, amount);
        e.over = c.over_energize.get_or(i, 0);
        out.push(e);
        return;
      }
      case Ev::Heal:
      case Ev::Damage:
        break;
      default:
        return;
    }
    std::int64_t amount = 0;
    std::int64_t over = 0;
    MeterKind kind = MeterKind::Heal;
    if (ev == Ev::Heal) {
      if (is_cheat_death_heal(spell)) return;
      over = c.overhealing.get_or(i, 0);
      // Only effective healing counts: 1000 with 300 overhealing gives amount 700 and over 300. A
      // heal that is all overhealing comes to 0 and is dropped below.
      amount = c.amount.get_or(i, 0) - over;
    } else {
      amount = c.amount.get_or(i, 0);
      over = c.overkill.has(i) ? c.overkill.at(i) : 0;
      // Damage to a player's side is not damage done. The split heal spells are the exception:
      // their 400 damage becomes a Heal row of -400, which lowers the source's healing total.
      if (dst_root_player) {
        if (!is_split_heal_spell(spell)) return;
        amount = -amount;
      } else {
        kind = MeterKind::Dmg;
      }
    }
    // Tested after the subtraction and the sign change, so it covers both kinds. A hit whose
    // amount is 0 is dropped here even if part of it was absorbed.
    if (amount == 0) return;
    MeterEvents::Fields e = base(source, dst_root_player ? 0 : npc_of_dest, kind, amount);
    e.over = over;
    e.pet = src != src_root;
    e.pet_name = pet_name();
    e.crit = c.critical.get_or(i, 0) != 0;
    e.absorbed = kind == MeterKind::Dmg ? c.absorbed.get_or(i, 0) : 0;
    out.push(e);
  }

 private:
  const ActorTable& actors_;
  const ActorInfos& infos_;
};

}  // namespace

// Reads the actors first, so their failure is reported before the table's. A failure in a later
// batch discards the rows gathered so far; callers get the whole list or an error.
QueryResult<MeterEvents> scan_meter_events(const fs::path& video) {
  auto meta = read_meta_parts(video, kMetaActors);
  if (!meta) return Err(std::move(meta).error());
  const ActorTable actors = build_actor_table(meta->actors);
  // A column read through MeterColumns has to be named here as well.
  auto table = EventsTable::open(
      video, {"t_ms", "source_actor_id", "dest_actor_id", "event_type", "spell_id", "amount",
              "overhealing", "absorbed", "overkill", "critical", "miss_type", "absorb_caster_id",
              "shield_spell_id", "extra_spell_id", "over_energize", "raw_amount"});
  if (!table) return Err(std::move(table).error());
  const ActorInfos infos(actors);
  const MeterScan scan(actors, infos);
  // Starting from the names of the infos lets rows store an ActorInfo's name index directly,
  // without interning it again.
  MeterEvents rows(infos.names());
  // Most events give at most one row; room beyond the rows written costs no memory.
  rows.reserve(size_t(table->num_rows()));
  MissTexts misses;
  for (;;) {
    auto batch = table->next();
    if (!batch) return Err(std::move(batch).error());
    // A null batch marks the end of the table, as distinct from the error above.
    if (!*batch) break;
    const columnar::RecordBatch& b = **batch;
    MeterColumns c{u32_column(b, "t_ms"),
                   u32_column(b, "source_actor_id"),
                   u32_column(b, "dest_actor_id"),
                   TextColumn(b, "event_type"),
                   u32_column(b, "spell_id"),
                   u32_column(b, "absorb_caster_id"),
                   u32_column(b, "shield_spell_id"),
                   u32_column(b, "extra_spell_id"),
                   i64_column(b, "amount"),
                   i64_column(b, "overhealing"),
                   i64_column(b, "absorbed"),
                   i64_column(b, "over_energize"),
                   i64_column(b, "raw_amount"),
                   i32_column(b, "overkill"),
                   bool_column(b, "critical"),
                   TextColumn(b, "miss_type")};
    if (!c.t_ms.present() || !c.source.present() || !c.dest.present()) {
      return Err(std::string(kMissingColumnsText));
    }
    if (!c.event_type.present()) return Err(std::string(kMissingEventTypeText));
    const TextClasses<Ev> events(c.event_type, classify);
    // Has to precede the row loop, since scan.row looks up miss texts by this batch's codes.
    misses.batch(c.miss_type);
    for (size_t i = 0; i < b.num_rows; ++i) {
      // Nulls are skipped before the class lookup and before scan.row, which reads the time
      // unchecked.
      if (!c.t_ms.has(i) || !c.event_type.has(i)) continue;
      const Ev ev = events.at(i);
      if (ev == Ev::Other) continue;  // gives no row
      scan.row(c, ev, i, rows, misses);
    }
  }
  DL_INFO("dusklanterns::analysis::read", "analysis: {} meter events from {}", rows.size(),
          analysis_paths(video).events.string());
  return rows;
}

// Scans anew on each call and leaves the memo alone; get_meter_events_rows is the counterpart that
// goes through it.
QueryResult<std::vector<DamageEvent>> query_meter_events(const fs::path& video) {
  auto rows = scan_meter_events(video);
  if (!rows) return Err(std::move(rows).error());
  return rows->rows();
}

// The memo holds one video, so asking for another replaces it. The scan runs without the lock:
// other callers are not held up, but two asking at once may both scan, and the later swap stays.
// Errors are not remembered, so the next call tries again.
QueryResult<SharedMeterRows> get_meter_events_shared(const fs::path& video) {
  {
    auto guard = detail::meter_memo().lock();
    // Failing to get the lock counts as a miss; the rows are then scanned and returned without
    // being stored.
    if (guard) {
      const std::optional<detail::MeterMemoEntry>& slot = **guard;
      if (slot && detail::same_video_path(slot->video, video)) return SharedMeterRows(slot->rows);
    }
  }
  auto rows = scan_meter_events(video);
  if (!rows) return Err(std::move(rows).error());
  auto shared = std::make_shared<const MeterEvents>(std::move(*rows));
  // Shares ownership with the returned pointer, so a caller's rows stay valid after another video
  // takes the slot.
  std::optional<detail::MeterMemoEntry> entry = detail::MeterMemoEntry{video, shared};
  {
    auto guard = detail::meter_memo().lock();
    if (guard) std::swap(**guard, entry);
  }
  return shared;  // the previous entry is freed here, outside the lock
}

// Builds a separate vector from the shared list, so the caller may change it without affecting the
// memo.
QueryResult<std::vector<DamageEvent>> get_meter_events_rows(const fs::path& video) {
  auto shared = get_meter_events_shared(video);
  if (!shared) return Err(std::move(shared).error());
  return (*shared)->rows();
}

}  // namespace dl::analysis
