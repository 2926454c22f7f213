/*
 * Builds the recap of one player's death from a recording's package: the meta part names actors,
 * auras and casts, the events table supplies hits, heals and aura changes. build_death_detail
 * loads the rows around the wanted moment, sorts them, picks the death and derives the recap
 * window from it. The helpers then read all this through one Context, which refers to the loaded
 * meta and points into the sorted events, so neither may change until they are done. Event times
 * count from the start of the pull; casts and auras of the meta part are on the fight's own clock,
 * so the first fight's start is subtracted or added before the two are compared.
 */
#include "analysis/death_detail.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "analysis/defensives.hpp"
#include "analysis/detail/event_scan.hpp"
#include "analysis/queries.hpp"
#include "base/utf8.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

using detail::IfLacking;
using detail::Need;
namespace field = detail::field;

// Columns marked kFail end the query with the given text when the package lacks them. The others
// are read with a default or as an optional, so a null in them never drops a row.
constexpr Need kRecapColumns[] = {{field::kTMs, IfLacking::kFail, kMissingColumnsText},
                                  {field::kSourceActorId, IfLacking::kFail, kMissingColumnsText},
                                  {field::kDestActorId, IfLacking::kFail, kMissingColumnsText},
                                  {field::kEventType, IfLacking::kFail, kMissingEventTypeText},
                                  {field::kSpellId},
                                  {field::kAmount},
                                  {field::kOverhealing},
                                  {field::kAbsorbed},
                                  {field::kCritical},
                                  {field::kCurrentHp},
                                  {field::kMaxHp},
                                  {field::kAuraType}};

// One row copied out of a batch; the strings are copies too, so it does not depend on the batch.
// The optional health fields keep "not logged" apart from a real 0.
struct RecapEvent {
  std::int64_t t = 0;
  std::string event_type;
  std::uint32_t source = 0;
  std::uint32_t dest = 0;
  std::uint32_t spell_id = 0;
  std::int64_t amount = 0;
  std::int64_t overhealing = 0;
  std::int64_t absorbed = 0;
  bool critical = false;
  std::optional<std::int64_t> current_hp;
  std::optional<std::int64_t> max_hp;
  std::optional<std::string> aura_type;
};

// Decides which rows become damage rows, which may be the killing blow and which may show full
// health. The match is exact, so missed and absorbed events are not damage here.
bool is_damage(std::string_view type) {
  return type == "SPELL_DAMAGE" || type == "SWING_DAMAGE" || type == "RANGE_DAMAGE" ||
         type == "ENVIRONMENTAL_DAMAGE" || type == "SPELL_PERIODIC_DAMAGE";
}
bool is_heal(std::string_view type) {
  return type == "SPELL_HEAL" || type == "SPELL_PERIODIC_HEAL";
}
// Gaining one of these auras counts as a death in the search below, just like UNIT_DIED.
bool is_cheat_aura(std::uint32_t spell) {
  return spell == 27827 || spell == 45181 || spell == 87024 || spell == 123981;
}

// A cooldown is recognised by its cast; the auras tell how long it really ran, and duration_s
// steps in when no matching aura is found.
struct HealerCooldownDef {
  std::uint32_t cast_id;
  // Looked for on the caster, after target_aura has given nothing.
  std::optional<std::uint32_t> caster_aura;
  // Looked for on the dead player, and tried first.
  std::optional<std::uint32_t> target_aura;
  // Heals with these ids get the "cd" tag in the event rows.
  std::vector<std::uint32_t> heal_ids;
  // Fallback length in seconds from the cast; 0 gives a window that starts and ends at the cast.
  std::uint64_t duration_s;
};

// Built on the first call and kept, so the def pointers taken in heal_cooldowns stay valid.
const std::vector<HealerCooldownDef>& healer_cooldowns() {
  static const std::vector<HealerCooldownDef> table = {
      {740, 740, std::nullopt, {157982}, 6},
      {64843, 64843, std::nullopt, {64844}, 5},
      {108280, 108280, std::nullopt, {114942}, 10},
      {98008, std::nullopt, 325174, {98021}, 6},
      {108281, 108281, std::nullopt, {114911}, 10},
      {115310, std::nullopt, std::nullopt, {115310}, 0},
      {388615, std::nullopt, std::nullopt, {388615}, 0},
      {443028, 443028, std::nullopt, {443028}, 4},
      {399491, std::nullopt, std::nullopt, {399491}, 0},
      {363534, std::nullopt, 363534, {363534}, 4},
      {359816, std::nullopt, std::nullopt, {363502}, 6},
      {370960, 370960, std::nullopt, {370984}, 5},
      {265202, std::nullopt, std::nullopt, {265202}, 0},
      {421453, 421453, std::nullopt, {421544}, 7},
      {633, std::nullopt, std::nullopt, {633}, 0},
  };
  return table;
}

struct Label {
  std::string name;
  std::optional<std::string> class_name;
};

// An unknown id gives an empty name. The class is filled for players alone, so creatures carry
// none.
Label actor_label(const ActorTable& actors, std::uint32_t id) {
  const records::MetaActor* a = find_actor(actors, id);
  if (a == nullptr) return {};
  Label out{std::string(split_on_dash(a->name)), std::nullopt};
  if (is_player(*a)) out.class_name = a->class_name;
  return out;
}

std::string spell_name(const records::MetaFile& meta, std::uint32_t spell) {
  auto it = meta.spell_names.find(spell);
  return it == meta.spell_names.end() ? std::string() : it->second;
}

// Packs both ids into one 64-bit number before mixing, so (1, 2) and (2, 1) start from different
// values.
struct PairHash {
  size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& k) const noexcept {
    return size_t(((std::uint64_t(k.first) << 32) | k.second) * 0x9E3779B97F4A7C15ull);
  }
};

struct Context {
  const records::MetaFile& meta;
  const ActorTable& actors;
  // All loaded rows in time order, including those before the recap window and after the death.
  const std::vector<RecapEvent>& sorted;
  // Pointers into sorted, limited to start_ms through death_ms, both ends included.
  std::vector<const RecapEvent*> recap;
  std::uint32_t dead = 0;
  std::int64_t start_ms = 0;
  std::int64_t death_ms = 0;
};

// Pairs aura gains and losses on the dead player into rows. Debuffs are all kept; a buff is kept
// only if the same spell from the same owner also healed the player periodically within the recap.
std::vector<records::DeathDetailAura> event_auras(const Context& c) {
  std::unordered_set<std::pair<std::uint32_t, std::uint32_t>, PairHash> periodic;
  for (const RecapEvent* e : c.recap) {
    if (e->dest == c.dead && e->event_type == "SPELL_PERIODIC_HEAL") {
      periodic.insert({e->spell_id, resolve_owner(c.actors, e->source)});
    }
  }
  struct Window {
    // Empty when the loss was seen but not the gain; the row then begins at the window's start.
    std::optional<std::int64_t> from;
    std::uint32_t spell;
    std::uint32_t source;
    bool debuff;
    std::int64_t to;
  };
  std::vector<Window> windows;
  std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::int64_t, bool>,
                     PairHash>
      open;
  // Walks all loaded rows rather than the recap, so that an aura gained before the window still
  // gets its gain time. Losses after the death are ignored, which leaves those auras open until
  // the death.
  for (const RecapEvent& e : c.sorted) {
    if (e.dest != c.dead || e.t > c.death_ms) continue;
    const bool debuff = e.aura_type && *e.aura_type == "DEBUFF";
    const std::pair<std::uint32_t, std::uint32_t> key{e.spell_id, e.source};
    if (e.event_type == "SPELL_AURA_APPLIED") {
      // A second gain without a loss in between replaces the first start.
      open[key] = {e.t, debuff};
    } else if (e.event_type == "SPELL_AURA_REMOVED") {
      auto it = open.find(key);
      std::optional<std::pair<std::int64_t, bool>> entry;
      if (it != open.end()) {
        entry = it->second;
        open.erase(it);
      }
      // The entry has already been removed from open at this point; otherwise an aura that ended
      // before the window would be reported as lasting until the death.
      if (e.t < c.start_ms) continue;
      windows.push_back({entry ? std::optional<std::int64_t>(entry->first) : std::nullopt,
                         e.spell_id, e.source, entry ? entry->second : debuff, e.t});
    }
  }
  // Whatever is still open ran until the death. The map's order is arbitrary; build_death_detail
  // sorts the rows by start later.
  for (const auto& [key, entry] : open) {
    windows.push_back({entry.first, key.first, key.second, entry.second, c.death_ms});
  }
  std::vector<records::DeathDetailAura> rows;
  for (const Window& w : windows) {
    const bool keep = w.debuff || periodic.count({w.spell, resolve_owner(c.actors, w.source)});
    if (!keep) continue;
    // A debuff names its direct source, while a periodic heal is credited to the owner, matching
    // the key used in periodic.
    const std::uint32_t shown = w.debuff ? w.source : resolve_owner(c.actors, w.source);
    Label label = actor_label(c.actors, shown);
    records::DeathDetailAura row;
    row.spell_id = w.spell;
    row.spell = spell_name(c.meta, w.spell);
    row.source = std::move(label.name);
    row.source_class = std::move(label.class_name);
    row.debuff = w.debuff;
    row.from_ms = w.from ? std::max(*w.from, c.start_ms) : c.start_ms;
    row.to_ms = std::min(w.to, c.death_ms);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Turns the shared defensive windows into aura rows for the dead player. Fails when the package
// has no fight, since there would be no start to count from, or when the cast targets can't be
// read.
QueryResult<std::vector<records::DeathDetailAura>> defensive_auras(
    const Context& c, const fs::path& video, const std::vector<combatlog::DefensiveDef>& catalogue) {
  if (c.meta.fights.empty()) return Err(std::string(kNoFightText));
  auto targets = read_cast_targets(video);
  if (!targets) return Err(std::move(targets).error());
  const std::int64_t origin = c.meta.fights[0].start_ms;
  const std::int64_t fallback_end = c.meta.fights[0].end_ms.value_or(origin);
  const auto windows = build_defensive_windows(catalogue, c.actors, c.meta.auras, c.meta.casts,
                                               *targets, origin, fallback_end);
  std::vector<records::DeathDetailAura> rows;
  for (DefensiveWindow w : windows) {
    // A window without length comes from a cast with no aura of its own. For this one spell it is
    // given 8 seconds and counts whoever its target is; all other windows must be on the dead
    // player.
    const bool zone_rule = w.start_ms == w.end_ms && w.spell_id == 196718;
    if (zone_rule) {
      w.end_ms = w.start_ms + 8000;
    } else if (w.target != c.dead) {
      continue;
    }
    // The max keeps a window whose end lies before its start from being judged by that end.
    if (w.start_ms > c.death_ms || std::max(w.start_ms, w.end_ms) < c.start_ms) continue;
    Label label = actor_label(c.actors, w.caster);
    records::DeathDetailAura row;
    row.spell_id = w.spell_id;
    row.spell = spell_name(c.meta, w.spell_id);
    row.source = std::move(label.name);
    row.source_class = std::move(label.class_name);
    row.defensive = true;
    // Marks the area as someone else's; the player's own cast is a plain defensive.
    row.zone = zone_rule && w.caster != c.dead;
    row.from_ms = std::max(w.start_ms, c.start_ms);
    // Cut to the recap but never shorter than zero: a cast at 10 000 would end at 18 000, and with
    // a death at 15 000 the row ends at 15 000.
    row.to_ms = std::max(std::min(w.end_ms, c.death_ms), row.from_ms);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Lists the raid cooldowns that overlap the recap, by whichever player cast them. Each window
// comes from a matching aura if there is one, otherwise from the cast time plus the table's
// duration.
std::vector<records::HealCooldownWindow> heal_cooldowns(const Context& c) {
  const std::int64_t base = c.meta.fights.empty() ? 0 : c.meta.fights[0].start_ms;
  struct Taken {
    std::int64_t from, to;
    const HealerCooldownDef* def;
    std::uint32_t caster;
  };
  std::vector<Taken> taken;
  for (const records::MetaCast& cast : c.meta.casts) {
    // A cast whose success is unknown is treated as failed.
    if (!cast.success.value_or(false)) continue;
    const HealerCooldownDef* def = nullptr;
    for (const auto& d : healer_cooldowns()) {
      if (d.cast_id == cast.spell_id) def = &d;
    }
    if (def == nullptr) continue;
    const std::uint32_t caster = resolve_owner(c.actors, cast.caster_id);
    const records::MetaActor* who = find_actor(c.actors, caster);
    if (who == nullptr || !is_player(*who)) continue;
    const std::int64_t u = cast.start_ms - base;
    // Returns the first aura in meta order that has the right spell, target and owner and starts
    // close to the cast: for a cast at 20 000, from 19 500 to 21 500. An aura without an end is
    // taken to run until the death.
    auto find_aura = [&](std::uint32_t aura, std::uint32_t target)
        -> std::optional<std::pair<std::int64_t, std::int64_t>> {
      for (const records::MetaAura& a : c.meta.auras) {
        if (a.spell_id != aura || a.target_id != target || !a.source_id) continue;
        if (resolve_owner(c.actors, *a.source_id) != caster) continue;
        const std::int64_t s = a.start_ms - base;
        if (s < u - 500 || s > u + 1500) continue;
        return std::make_pair(s, a.end_ms ? *a.end_ms - base : c.death_ms);
      }
      return std::nullopt;
    };
    std::optional<std::pair<std::int64_t, std::int64_t>> window;
    if (def->target_aura) window = find_aura(*def->target_aura, c.dead);
    if (!window && def->caster_aura) window = find_aura(*def->caster_aura, caster);
    // No aura found: a 6 second cooldown cast at 20 000 gets 20 000 to 26 000.
    if (!window) window = std::make_pair(u, u + std::int64_t(def->duration_s) * 1000);
    // Windows that merely touch an edge of the recap stay in.
    if (window->second < c.start_ms || window->first > c.death_ms) continue;
    const std::int64_t from = std::max(window->first, c.start_ms);
    taken.push_back({from, std::max(std::min(window->second, c.death_ms), from), def, caster});
  }
  std::stable_sort(taken.begin(), taken.end(),
                   [](const Taken& a, const Taken& b) { return a.from < b.from; });
  std::vector<records::HealCooldownWindow> rows;
  for (const Taken& t : taken) {
    Label label = actor_label(c.actors, t.caster);
    rows.push_back({t.def->cast_id, spell_name(c.meta, t.def->cast_id), std::move(label.name),
                    std::move(label.class_name), t.from, t.to, t.def->heal_ids});
  }
  return rows;
}

// Replays the dead player's successful casts up to the death into a fresh tracker and asks it for
// the state at that moment. Without a fight or a known actor the list is empty.
std::vector<records::DefensiveState> available_at_death(
    const Context& c, const std::vector<combatlog::DefensiveDef>& catalogue,
    const std::vector<std::uint32_t>& talents) {
  if (c.meta.fights.empty()) return {};
  const records::MetaActor* dead = find_actor(c.actors, c.dead);
  if (dead == nullptr) return {};
  // The tracker is keyed by text; registering, recording and querying must all use this same
  // string.
  const std::string guid = "Player-" + std::to_string(c.dead);
  // Casts carry the fight's clock, so the death time is moved onto it; values below 1 become 0
  // before the unsigned conversion.
  const std::int64_t sum = c.meta.fights[0].start_ms + c.death_ms;
  const std::uint64_t at = sum < 1 ? 0 : std::uint64_t(sum);
  const std::uint32_t spec = dead->spec_id.value_or(0);
  auto tracker = combatlog::new_defensive_tracker(catalogue);
  tracker.track_player_defensives(guid, spec, talents);
  for (const records::MetaCast& cast : c.meta.casts) {
    if (!cast.success.value_or(false) || resolve_owner(c.actors, cast.caster_id) != c.dead) continue;
    if (cast.start_ms > std::int64_t(at)) continue;
    tracker.record_defensive_cast(cast.start_ms < 1 ? 0 : std::uint64_t(cast.start_ms), guid,
                                  cast.spell_id);
  }
  std::vector<records::DefensiveState> out;
  for (auto& s : tracker.defensive_tracker_update(at, guid, spec)) {
    // Entries of kind "external" are left out of the player's list.
    if (s.kind != "external") out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool is_healer_spec(std::uint32_t spec_id) {
  switch (spec_id) {
    case 65: case 105: case 256: case 257: case 264: case 270: case 1468:
      return true;
    default:
      return false;
  }
}

// Stages: find the actors of that name, load the rows around near_ms, choose the death, find the
// window's start, then fill rows and helper lists. Finding nothing is a success without a value;
// only failed reads and a package without a fight are errors.
QueryResult<std::optional<DeathDetail>> build_death_detail(
    const fs::path& video, const std::string& player, std::int64_t near_ms,
    const std::vector<combatlog::DefensiveDef>& catalogue,
    const std::vector<std::uint32_t>& talents) {
  auto meta = read_analysis_meta(video);
  if (!meta) return Err(std::move(meta).error());
  const ActorTable actors = build_actor_table(meta->actors);
  const std::string wanted = utf8_lower(player);
  // Several actors can share the name once the part after the dash is gone; the chosen death
  // decides which one is meant.
  std::unordered_set<std::uint32_t> ids;
  for (const records::MetaActor& a : meta->actors) {
    if (is_player(a) && utf8_lower(split_on_dash(a.name)) == wanted) ids.insert(a.actor_id);
  }
  if (ids.empty()) return std::optional<DeathDetail>{};

  auto table = EventsTable::open(video, detail::column_names(kRecapColumns));
  if (!table) return Err(std::move(table).error());
  std::vector<RecapEvent> events;
  auto scanned = detail::for_each_batch(
      *table, detail::event_columns(*table, kRecapColumns), [&](const detail::EventBatch& b) {
        const U32Column t = b[field::kTMs], src = b[field::kSourceActorId],
                        dst = b[field::kDestActorId], spell = b[field::kSpellId];
        const TextColumn type = b[field::kEventType];
        const I64Column amount = b[field::kAmount], over = b[field::kOverhealing],
                        absorbed = b[field::kAbsorbed], cur = b[field::kCurrentHp],
                        max = b[field::kMaxHp];
        const BoolColumn crit = b[field::kCritical];
        const TextColumn aura = b[field::kAuraType];
        // A recap can reach 60 800 ms before its death (full health up to 60 s earlier, plus 800
        // ms), which 65 s covers for a death at near_ms.
        const std::int64_t from = near_ms - 65000, to = near_ms + 5000;
        for (size_t i = 0, n = b.num_rows(); i < n; ++i) {
          if (!t.has(i) || !src.has(i) || !dst.has(i) || !type.has(i)) continue;
          const std::int64_t when = t.at(i);
          if (when < from || when > to) continue;
          // Either side may be the player: hits and heals arrive as target, own casts leave as
          // source.
          if (!ids.count(dst.at(i)) && !ids.count(src.at(i))) continue;
          RecapEvent e;
          e.t = when;
          e.event_type = std::string(type.at(i));
          e.source = src.at(i);
          e.dest = dst.at(i);
          e.spell_id = spell.get_or(i, 0);
          e.amount = amount.get_or(i, 0);
          e.overhealing = over.get_or(i, 0);
          e.absorbed = absorbed.get_or(i, 0);
          e.critical = crit.get_or(i, 0) != 0;
          e.current_hp = cur.get(i);
          e.max_hp = max.get(i);
          if (auto a = aura.get(i)) e.aura_type = std::string(*a);
          events.push_back(std::move(e));
        }
      });
  if (!scanned) return Err(std::move(scanned).error());
  // Stable, so rows of the same millisecond keep their order in the table; the choice of the
  // killing blow relies on it.
  std::stable_sort(events.begin(), events.end(),
                   [](const RecapEvent& a, const RecapEvent& b) { return a.t < b.t; });
  if (events.empty()) return std::optional<DeathDetail>{};

  const RecapEvent* death = nullptr;
  for (const RecapEvent& e : events) {
    if (!ids.count(e.dest)) continue;
    const bool candidate = e.event_type == "UNIT_DIED" ||
                           (e.event_type == "SPELL_AURA_APPLIED" && is_cheat_aura(e.spell_id));
    if (!candidate) continue;
    // The strict comparison lets the earlier death win a tie: with near_ms 100 000, a death at 98
    // 000 beats one at 102 000.
    if (death == nullptr || std::llabs(e.t - near_ms) < std::llabs(death->t - near_ms)) death = &e;
  }
  if (death == nullptr) return std::optional<DeathDetail>{};
  const std::uint32_t dead = death->dest;
  const std::int64_t death_ms = death->t;

  DeathDetail out;
  out.death_ms = death_ms;
  const RecapEvent* full = nullptr;
  // Goes backwards to the last hit or heal that shows the player at full health. Rows without
  // health values, or with a maximum below 1, say nothing and are passed over.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const RecapEvent& e = *it;
    if (e.dest != dead || e.t > death_ms) continue;
    if (!is_heal(e.event_type) && !is_damage(e.event_type)) continue;
    if (!e.current_hp || !e.max_hp || *e.max_hp < 1 || *e.current_hp < *e.max_hp) continue;
    full = &e;
    break;
  }
  if (full != nullptr && death_ms - full->t <= 60000) {
    out.full_ms = full->t;
    // Starts 800 ms before full health, but at least 2 s before the death. With a death at 100
    // 000, full health at 90 000 gives 89 200, and at 99 500 gives 98 000.
    out.start_ms = std::min(death_ms - 2000, full->t - 800);
  } else {
    out.start_ms = death_ms - 60000;
  }
  // The latest known maximum up to the death, taken from a row of any type.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->dest == dead && it->t <= death_ms && it->max_hp && *it->max_hp > 0) {
      out.max_hp = *it->max_hp;
      break;
    }
  }
  Context c{*meta, actors, events, {}, dead, out.start_ms, death_ms};
  for (const RecapEvent& e : events) {
    if (e.t >= out.start_ms && e.t <= death_ms) c.recap.push_back(&e);
  }
  // Ends up as the last damage row on the player up to the death, or null if there was none.
  const RecapEvent* killing = nullptr;
  for (const RecapEvent* e : c.recap) {
    if (e->dest == dead && is_damage(e->event_type)) killing = e;
  }

  std::unordered_set<std::uint32_t> defensive_casts, potion_casts, cd_heals;
  for (const auto& d : catalogue) {
    defensive_casts.insert(d.cast_ids.begin(), d.cast_ids.end());
    if (d.kind == "potion") potion_casts.insert(d.cast_ids.begin(), d.cast_ids.end());
  }
  for (const auto& d : healer_cooldowns()) cd_heals.insert(d.heal_ids.begin(), d.heal_ids.end());

  for (const RecapEvent* e : c.recap) {
    records::DeathDetailEvent row;
    std::uint32_t source;
    // The order of the tests matters: damage and healing on the player come before own casts.
    // Damage keeps its direct source, while heals are credited to the owner.
    if (e->dest == dead && is_damage(e->event_type)) {
      row.kind = "dmg";
      source = e->source;
    } else if (e->dest == dead && is_heal(e->event_type)) {
      row.kind = "heal";
      source = resolve_owner(actors, e->source);
    } else if (e->source == dead && e->event_type == "SPELL_CAST_SUCCESS") {
      row.kind = "cast";
      source = dead;
    } else {
      // The rest, such as aura changes or damage the player dealt, gets no row.
      continue;
    }
    Label label = actor_label(actors, source);
    row.ms = e->t;
    row.spell_id = e->spell_id;
    row.spell = spell_name(*meta, e->spell_id);
    row.source = std::move(label.name);
    row.source_class = std::move(label.class_name);
    row.amount = e->amount;
    row.over = row.kind == "heal" ? e->overhealing : 0;
    row.absorbed = e->absorbed;
    row.crit = e->critical;
    row.periodic = e->event_type.find("PERIODIC") != std::string::npos;
    if (row.kind != "cast") row.hp = e->current_hp;
    row.killing = e == killing;
    row.defensive = row.kind == "cast" && defensive_casts.count(e->spell_id) > 0;
    if (row.kind == "heal") {
      // The first fitting tag wins: potion, then raid cooldown, then a direct heal from another
      // player in a healing specialisation. Self-heals and periodic heals outside the first two
      // stay untagged.
      if (potion_casts.count(e->spell_id)) {
        row.heal_tag = "consumable";
      } else if (cd_heals.count(e->spell_id)) {
        row.heal_tag = "cd";
      } else if (source != dead && !row.periodic) {
        const records::MetaActor* healer = find_actor(actors, source);
        if (healer != nullptr && healer->spec_id && is_healer_spec(*healer->spec_id)) {
          row.heal_tag = "healer";
        }
      }
    }
    out.events.push_back(std::move(row));
  }

  if (const records::MetaActor* who = find_actor(actors, dead)) {
    out.player = std::string(split_on_dash(who->name));
    out.class_name = who->class_name;
    out.spec = who->spec;
  }
  out.auras = event_auras(c);
  auto defensive = defensive_auras(c, video, catalogue);
  if (!defensive) return Err(std::move(defensive).error());
  out.auras.insert(out.auras.end(), defensive->begin(), defensive->end());
  // Stable, so at equal start the event auras stay ahead of the defensives appended after them.
  std::stable_sort(out.auras.begin(), out.auras.end(),
                   [](const records::DeathDetailAura& a, const records::DeathDetailAura& b) {
                     return a.from_ms < b.from_ms;
                   });
  out.heal_cds = heal_cooldowns(c);
  out.available = available_at_death(c, catalogue, talents);
  return std::optional<DeathDetail>(std::move(out));
}

}  // namespace dl::analysis
