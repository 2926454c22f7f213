// A row's values that come from its line alone, the key that pairs a swing
// with its landed line, and the fight totals and parses.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wcl-parser/detail/context.hpp"

namespace dl::wcl {

namespace detail {

// The key that pairs a swing with its landed line.
int64_t swing_key(const WclLineEvent& e) {
  if (auto raw = event_field_i64(e, FieldId::raw_amount)) return *raw;
  if (auto b = event_field_i64(e, FieldId::base_amount)) return *b;
  return event_field_i64(e, FieldId::amount).value_or(0);
}

// The columns of a line's row that come from the line alone: numbers read,
// texts as they stand in the line (not pooled), no actor ids.
void line_columns(const WclLineEvent& e, WclEvent& ev) {
  ev.spell_id = low_u32(e.spell_id);
  // The named fields in the order they were added, each number's first only
  // (the one field(id) finds); `ev` holds no value of them yet.
  Opt<int64_t> base, amount, interrupted, dispelled;
  int64_t n;
  const size_t named = std::min<size_t>(e.fields.size(), e.order.size());
  for (size_t k = 0; k < named; ++k) {
    const FieldId id = e.order[k];
    if (e.slots[size_t(id)] != k + 1) continue;
    const std::string_view v = e.fields[k].second;
    switch (id) {
      case FieldId::base_amount:
        if (text_i64(v, n)) base = n;
        break;
      case FieldId::amount:
        if (text_i64(v, n)) amount = n;
        break;
      case FieldId::overheal:
        if (text_i64(v, n)) ev.overhealing = n;
        break;
      case FieldId::overkill:
        if (text_i64(v, n)) ev.overkill = int32_t(uint32_t(uint64_t(n)));
        break;
      case FieldId::absorbed:
        if (text_i64(v, n)) ev.absorbed = n;
        break;
      case FieldId::resisted:
        if (text_i64(v, n)) ev.resisted = n;
        break;
      case FieldId::blocked:
        if (text_i64(v, n)) ev.blocked = n;
        break;
      case FieldId::critical:
        if (v == "1")
          ev.critical = true;
        else if (v == "0")
          ev.critical = false;
        break;
      case FieldId::miss_type:
        ev.miss_type = v;
        break;
      case FieldId::school:
        // The first "0x" of a short field, found by a plain loop.
        for (size_t x = 0; x + 1 < v.size(); ++x) {
          if (v[x] == '0' && v[x + 1] == 'x') {
            uint32_t h;
            if (read_hex_u32(v.substr(x + 2), h) && h <= 255) ev.school = uint8_t(h);
            break;
          }
        }
        break;
      case FieldId::aura_type:
        ev.aura_type = v;
        break;
      case FieldId::stacks:
        if (text_i64(v, n)) ev.stacks = uint32_t(uint64_t(n));
        break;
      case FieldId::power_type:
        if (text_i64(v, n)) ev.power_type = int32_t(uint32_t(uint64_t(n)));
        break;
      case FieldId::over_energize:
        if (text_i64(v, n)) ev.over_energize = n;
        break;
      case FieldId::interrupted_spell_id:
        if (text_i64(v, n)) interrupted = n;
        break;
      case FieldId::dispelled_spell_id:
        if (text_i64(v, n)) dispelled = n;
        break;
      case FieldId::fail_reason:
        ev.fail_reason = v;
        break;
      case FieldId::ability_hint:
        ev.ability_hint = v;
        break;
      case FieldId::environmental_type:
        ev.environmental_type = v;
        break;
      case FieldId::is_off_hand:
        ev.is_off_hand = v.size() == 1 && v == "1";
        break;
      case FieldId::shield_spell_id:
        ev.shield_spell_id = parse_u32(v);
        break;
      case FieldId::raw_amount:
        if (text_i64(v, n)) ev.raw_amount = n;
        break;
      default:
        break;
    }
  }
  ev.amount = base ? base : amount;
  const Opt<int64_t> extra = interrupted ? interrupted : dispelled;
  if (extra) ev.extra_spell_id = uint32_t(uint64_t(*extra));
  if (e.advanced) {
    const AdvancedParams& a = *e.advanced;
    ev.adv_power_type = int32_t(uint32_t(uint64_t(a.power_type)));
    ev.adv_power_current = a.current_power;
    if (a.ui_map_id >= 1) ev.ui_map_id = uint32_t(uint64_t(a.ui_map_id));
    ev.pos_x = float(a.pos_x);
    ev.pos_y = float(a.pos_y);
    ev.facing = float(a.facing);
    ev.current_hp = a.current_hp;
    ev.max_hp = a.max_hp;
  }
  ev.source_marker = e.source_marker;
  ev.dest_marker = e.dest_marker;
}

// One record per fight and player actor with damage, healing or deaths.
std::vector<WclParse> parses_of(const WclParser& state, TotalsByFight& by_fight,
                                std::string_view report_id) {
  std::vector<WclParse> out;
  for (const WclFight& fight : state.fights) {
    const auto& damage = by_fight[fight.fight_id].damage;
    const auto& healing = by_fight[fight.fight_id].healing;
    for (const WclActor& actor : state.actors) {
      if (actor.unit_type != UnitType::player) continue;
      auto d = damage.find(actor.actor_id);
      auto h = healing.find(actor.actor_id);
      int64_t dmg = d == damage.end() ? 0 : d->second;
      int64_t heal = h == healing.end() ? 0 : h->second.first;
      uint32_t deaths = 0;
      for (const WclDeath& death : state.deaths)
        if (death.fight_id == fight.fight_id && death.victim_id == actor.actor_id) ++deaths;
      if (dmg == 0 && heal == 0 && deaths == 0) continue;
      WclParse p;
      p.report_id = std::string(report_id);
      p.fight_id = fight.fight_id;
      p.player_guid = actor.guid;
      p.spec_id = actor.spec_id;
      p.encounter_id = fight.encounter_id;
      p.difficulty = fight.difficulty;
      if (fight.end_ms) p.duration_ms = *fight.end_ms - fight.start_ms;
      p.damage_done = dmg;
      p.healing_done = heal;
      p.deaths = deaths;
      p.ilvl = actor.ilvl;
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace detail

using detail::FightTotals;
using detail::parses_of;
using detail::RootOwners;
using detail::TotalKinds;
using detail::TotalsByFight;

uint32_t root_owner_actor(const std::vector<WclActor>& actors, uint32_t actor_id) {
  if (actor_id == 0) return 0;
  uint32_t current = actor_id;
  for (int step = 0; step < 8; ++step) {
    auto it = std::find_if(actors.begin(), actors.end(),
                           [&](const WclActor& a) { return a.actor_id == current; });
    if (it == actors.end() || !it->owner_actor_id || *it->owner_actor_id == 0 ||
        *it->owner_actor_id == current)
      return current;
    current = *it->owner_actor_id;
  }
  return current;
}

std::vector<WclParse> build_parses(const WclParser& state, std::string_view report_id) {
  RootOwners root(state.actors);
  // Totals of every fight in one pass over the rows (the same sums as one
  // pass per fight).
  TotalsByFight by_fight;
  for (const WclFight& fight : state.fights) by_fight[fight.fight_id];
  FightTotals* totals = nullptr;
  uint32_t totals_fight = 0;
  TotalKinds kinds;
  for (const WclEvent& ev : state.events) {
    if (!totals || ev.fight_id != totals_fight) {
      auto it = by_fight.find(ev.fight_id);
      if (it == by_fight.end()) {
        totals = nullptr;
        continue;
      }
      totals = &it->second;
      totals_fight = ev.fight_id;
    }
    const int kind = kinds.of(ev.event_type);
    if (kind == 1) {
      if (ev.amount) totals->damage[root(ev.source_actor_id)] += *ev.amount;
    } else if (kind == 2) {
      if (ev.spell_id && is_cheat_death_spell(*ev.spell_id)) continue;
      int64_t amount = ev.amount.value_or(0), over = ev.overhealing.value_or(0);
      auto& h = totals->healing[root(ev.source_actor_id)];
      h.first += amount - over;
      h.second += over;
    }
  }
  return parses_of(state, by_fight, report_id);
}

}  // namespace dl::wcl
