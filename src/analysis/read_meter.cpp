// The meter events query and its memo.
#include <cstdint>

#include "analysis/memo.hpp"
#include "analysis/package.hpp"
#include "analysis/queries.hpp"
#include "log/log.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kNoNpc = 0xFFFFFFFFu;

bool is_split_heal_spell(std::uint32_t spell) { return spell == 98021 || spell == 469704; }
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
  U32Column t_ms, source, dest;
  TextColumn event_type;
  U32Column spell_id, absorb_caster, shield_spell, extra_spell;
  I64Column amount, overhealing, absorbed, over_energize, raw_amount;
  I32Column overkill;
  BoolColumn critical;
  TextColumn miss_type;
};

class MeterScan {
 public:
  explicit MeterScan(const ActorTable& actors) : actors_(actors) {}

  void row(const MeterColumns& c, size_t i, std::vector<DamageEvent>& out) const {
    const std::string_view type = c.event_type.at(i);
    const std::uint32_t t_ms = c.t_ms.at(i);
    const std::uint32_t src = c.source.at(i);
    const std::uint32_t dst = c.dest.at(i);
    const std::optional<std::uint32_t> spell_opt = c.spell_id.get(i);
    const std::uint32_t spell = spell_opt.value_or(0);
    const std::uint32_t src_root = resolve_owner(actors_, src);
    auto base = [&](std::string source, std::uint32_t target, std::string kind,
                    std::int64_t amount) {
      DamageEvent e;
      e.t = t_ms / 1000;
      e.ms = t_ms;
      e.source = std::move(source);
      e.target = target;
      e.spell_id = spell;
      e.kind = std::move(kind);
      e.amount = amount;
      return e;
    };
    auto victim = [&]() -> const records::MetaActor* {
      if (resolve_owner(actors_, dst) != dst) return nullptr;
      const records::MetaActor* d = find_actor(actors_, dst);
      if (d == nullptr || !is_player(*d)) return nullptr;
      if (src_root != dst) {
        const records::MetaActor* s = find_actor(actors_, src_root);
        if (s != nullptr && is_player(*s)) return nullptr;
      }
      if (spell_opt && is_split_heal_spell(*spell_opt)) return nullptr;
      return d;
    };
    const std::uint32_t npc_of_source = actor_npc_id(src);
    auto npc_of_dest = [&]() -> std::uint32_t {
      const records::MetaActor* d = find_actor(actors_, dst);
      return d != nullptr && d->npc_id ? *d->npc_id : 0;
    };
    auto player_entry = [&](std::uint32_t id) -> const records::MetaActor* {
      const records::MetaActor* a = find_actor(actors_, id);
      return a != nullptr && is_player(*a) ? a : nullptr;
    };
    auto short_name = [](const records::MetaActor& a) {
      return std::string(split_on_dash(a.name));
    };

    if (type == "SPELL_ABSORBED") {
      const std::int64_t a = c.absorbed.get_or(i, 0);
      if (a != 0) {
        if (const records::MetaActor* v = victim()) {
          out.push_back(base(short_name(*v), npc_of_source, "taken_absorb", a));
        }
      }
      if (auto caster = c.absorb_caster.get(i)) {
        const records::MetaActor* owner = player_entry(resolve_owner(actors_, *caster));
        if (owner != nullptr && a != 0) {
          DamageEvent e = base(short_name(*owner), 0, "heal", a);
          e.spell_id = c.shield_spell.get(i).value_or(spell);
          e.shield = true;
          out.push_back(std::move(e));
        }
      }
      return;
    }
    if (is_miss(type)) {
      const std::optional<std::string_view> m = c.miss_type.get(i);
      if (m && *m == "ABSORB") {
        if (const records::MetaActor* v = victim()) {
          DamageEvent e = base(short_name(*v), npc_of_source, "taken", 0);
          e.raw = c.raw_amount.get(i);
          out.push_back(std::move(e));
        }
        return;
      }
      const records::MetaActor* source = actors_.empty() ? nullptr : player_entry(src_root);
      if (source != nullptr && player_entry(resolve_owner(actors_, dst)) == nullptr) {
        DamageEvent e = base(short_name(*source), npc_of_dest(), "miss", 1);
        e.pet = src != src_root;
        e.pet_name = pet_display_name(src, src_root);
        if (m) e.miss = std::string(*m);
        out.push_back(std::move(e));
      }
      if (const records::MetaActor* v = victim()) {
        DamageEvent e = base(short_name(*v), npc_of_source, "miss_taken", 1);
        if (m) e.miss = std::string(*m);
        out.push_back(std::move(e));
      }
      return;
    }
    if (type == "DAMAGE_SPLIT") {
      const std::int64_t s = c.amount.get_or(i, 0) + c.absorbed.get_or(i, 0);
      if (s == 0) return;
      if (const records::MetaActor* a = player_entry(src_root)) {
        out.push_back(base(short_name(*a), 0, "taken_split", s));
      }
      if (resolve_owner(actors_, dst) == dst) {
        if (const records::MetaActor* b = player_entry(dst)) {
          out.push_back(base(short_name(*b), 0, "taken_split", s));
        }
      }
      return;
    }
    if (type == "SPELL_CAST_SUCCESS") {
      if (!actors_.empty() && player_entry(src_root) != nullptr) return;
      std::string name;
      if (c.dest.has(i) && !actors_.empty()) {
        if (const records::MetaActor* d = find_actor(actors_, dst)) {
          if (!is_player(*d)) return;
          name = short_name(*d);
        }
      }
      out.push_back(base(std::move(name), npc_of_source, "enemy_cast", 1));
      return;
    }

    const bool damage = is_damage(type);
    if (damage) {
      if (const records::MetaActor* v = victim()) {
        DamageEvent e = base(short_name(*v), npc_of_source, "taken", c.amount.get_or(i, 0));
        e.over = c.overkill.has(i) ? c.overkill.at(i) : 0;
        e.crit = c.critical.get_or(i, 0) != 0;
        e.raw = c.raw_amount.get(i);
        out.push_back(std::move(e));
      }
    }
    if (actors_.empty()) return;
    const records::MetaActor* source = player_entry(src_root);
    if (source == nullptr) return;
    const std::uint32_t dst_root = resolve_owner(actors_, dst);
    if (type == "SPELL_DISPEL" || type == "SPELL_STOLEN" || type == "SPELL_DISPEL_FAILED") {
      DamageEvent e = base(short_name(*source), c.extra_spell.get_or(i, 0),
                           type == "SPELL_DISPEL_FAILED" ? "dispel_fail" : "dispel", 1);
      if (const records::MetaActor* d = find_actor(actors_, dst_root)) e.victim = short_name(*d);
      out.push_back(std::move(e));
      return;
    }
    if (type == "SPELL_ENERGIZE" || type == "SPELL_PERIODIC_ENERGIZE") {
      const std::int64_t amount = c.amount.get_or(i, 0);
      if (amount == 0) return;
      DamageEvent e = base(short_name(*source), 0, "resource", amount);
      e.over = c.over_energize.get_or(i, 0);
      out.push_back(std::move(e));
      return;
    }
    const bool dest_player = player_entry(dst_root) != nullptr;
    std::int64_t amount = 0;
    std::int64_t over = 0;
    const char* kind = nullptr;
    if (is_heal(type)) {
      if (is_cheat_death_heal(spell)) return;
      over = c.overhealing.get_or(i, 0);
      amount = c.amount.get_or(i, 0) - over;
      kind = "heal";
    } else if (damage) {
      amount = c.amount.get_or(i, 0);
      over = c.overkill.has(i) ? c.overkill.at(i) : 0;
      if (dest_player) {
        if (!is_split_heal_spell(spell)) return;
        amount = -amount;
        kind = "heal";
      } else {
        kind = "dmg";
      }
    } else {
      return;
    }
    if (amount == 0) return;
    DamageEvent e = base(short_name(*source), dest_player ? 0 : npc_of_dest(), kind, amount);
    e.over = over;
    e.pet = src != src_root;
    e.pet_name = pet_display_name(src, src_root);
    e.crit = c.critical.get_or(i, 0) != 0;
    e.absorbed = std::string_view(kind) == "dmg" ? c.absorbed.get_or(i, 0) : 0;
    out.push_back(std::move(e));
  }

 private:
  std::uint32_t actor_npc_id(std::uint32_t id) const {
    if (actors_.empty()) return kNoNpc;
    const records::MetaActor* a = find_actor(actors_, id);
    if (a == nullptr) return kNoNpc;
    return a->npc_id.value_or(0);
  }
  std::optional<std::string> pet_display_name(std::uint32_t src, std::uint32_t root) const {
    if (src == root || actors_.empty()) return std::nullopt;
    const records::MetaActor* a = find_actor(actors_, src);
    if (a == nullptr) return std::nullopt;
    return std::string(split_on_dash(a->name));
  }

  const ActorTable& actors_;
};

}  // namespace

QueryResult<std::vector<DamageEvent>> query_meter_events(const fs::path& video) {
  auto meta = read_meta_file(video);
  if (!meta) return Err(std::move(meta).error());
  const ActorTable actors = build_actor_table(meta->actors);
  auto table = EventsTable::open(
      video, {"t_ms", "source_actor_id", "dest_actor_id", "event_type", "spell_id", "amount",
              "overhealing", "absorbed", "overkill", "critical", "miss_type", "absorb_caster_id",
              "shield_spell_id", "extra_spell_id", "over_energize", "raw_amount"});
  if (!table) return Err(std::move(table).error());
  const MeterScan scan(actors);
  std::vector<DamageEvent> rows;
  for (;;) {
    auto batch = table->next();
    if (!batch) return Err(std::move(batch).error());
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
    for (size_t i = 0; i < b.num_rows; ++i) {
      if (!c.t_ms.has(i) || !c.event_type.has(i)) continue;
      scan.row(c, i, rows);
    }
  }
  DL_INFO("dusklanterns::analysis::read", "analysis: {} meter events from {}", rows.size(),
          analysis_paths(video).events.string());
  return rows;
}

QueryResult<std::vector<DamageEvent>> get_meter_events_rows(const fs::path& video) {
  {
    auto guard = detail::meter_memo().lock();
    if (guard) {
      const std::optional<detail::MeterMemoEntry>& slot = **guard;
      if (slot && detail::same_video_path(slot->video, video)) return slot->rows;
    }
  }
  auto rows = query_meter_events(video);
  if (!rows) return rows;
  auto guard = detail::meter_memo().lock();
  if (guard) **guard = detail::MeterMemoEntry{video, *rows};
  return rows;
}

}  // namespace dl::analysis
