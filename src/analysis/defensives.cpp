/*
 * Works out when the catalogue's defensives ran in a pull, on whom and by whom, and estimates what
 * each use healed, absorbed and prevented. build_defensive_windows turns auras and casts into
 * windows counted from the pull's start; the death detail uses it as well. compute_defensives_view
 * then scans the events table and goes over the rows twice: measure learns each entry's damage
 * reduction and hit counts, and window_totals needs these to credit single windows. Windows and
 * catalogue entries are referred to by position throughout, so neither list may be reordered in
 * between.
 */
#include "analysis/defensives.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "analysis/detail/event_scan.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

// False for an id missing from the table as well as for a known actor that isn't a player.
bool known_player(const ActorTable& actors, std::uint32_t id) {
  const records::MetaActor* a = find_actor(actors, id);
  return a != nullptr && is_player(*a);
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Orders doubles by their bits, which gives NaN a fixed place; with plain < a NaN would break the
// strict ordering std::sort demands.
bool total_less(double a, double b) {
  auto key = [](double v) {
    std::int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Negative doubles grow in bit value as they fall, so their lower 63 bits are flipped while
    // the sign stays. This also puts -0.0 before 0.0.
    return bits < 0 ? std::int64_t(bits ^ std::numeric_limits<std::int64_t>::max()) : bits;
  };
  return key(a) < key(b);
}

// Takes the upper middle value without averaging: 10, 20, 30, 40 gives 30. The list is passed by
// value because it gets sorted.
std::optional<double> median_of(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end(), total_less);
  return values[values.size() / 2];
}

// Auras give windows with a real length. Casts are added afterwards, as windows without length,
// where no aura window already covers them. The result is sorted by start, with times relative to
// origin_ms, so they can be negative.
std::vector<DefensiveWindow> build_defensive_windows(const std::vector<DefensiveDef>& catalogue,
                                                     const ActorTable& actors,
                                                     const std::vector<records::MetaAura>& auras,
                                                     const std::vector<records::MetaCast>& casts,
                                                     const CastTargets& cast_targets,
                                                     std::int64_t origin_ms,
                                                     std::int64_t fallback_end_ms) {
  // From spell id to position in the catalogue; if two entries share an id, the later one wins.
  std::unordered_map<std::uint32_t, std::uint64_t> aura_ids, cast_ids;
  for (size_t e = 0; e < catalogue.size(); ++e) {
    for (std::uint32_t id : catalogue[e].aura_ids) aura_ids[id] = e;
    for (std::uint32_t id : catalogue[e].cast_ids) cast_ids[id] = e;
  }
  std::vector<DefensiveWindow> out;
  if (actors.empty()) return out;
  for (const records::MetaAura& aura : auras) {
    auto entry = aura_ids.find(aura.spell_id);
    if (entry == aura_ids.end() || !known_player(actors, aura.target_id)) continue;
    const DefensiveDef& def = catalogue[entry->second];
    std::optional<std::uint32_t> caster;
    if (aura.source_id) {
      const std::uint32_t r = resolve_owner(actors, *aura.source_id);
      if (known_player(actors, r)) caster = r;
    }
    // The aura names no player as its source, so the latest successful cast of the same entry is
    // taken: for an aura at 100 000, casts from 85 000 to 100 500 qualify.
    if (!caster) {
      const records::MetaCast* match = nullptr;
      for (const records::MetaCast& c : casts) {
        if (!c.success.value_or(false) || !contains(def.cast_ids, c.spell_id)) continue;
        if (c.start_ms < aura.start_ms - 15000 || c.start_ms > aura.start_ms + 500) continue;
        if (match == nullptr || c.start_ms >= match->start_ms) match = &c;
      }
      if (match != nullptr) {
        caster = resolve_owner(actors, match->caster_id);
      } else if (!aura.source_id) {
        // No source and no cast: the aura is counted as the target's own.
        caster = aura.target_id;
      } else {
        // A source was logged but leads to no player, and no cast explains it, so the aura is
        // dropped.
        continue;
      }
    }
    out.push_back(DefensiveWindow{entry->second, aura.start_ms - origin_ms,
                                  aura.end_ms.value_or(fallback_end_ms) - origin_ms, aura.spell_id,
                                  aura.target_id, *caster});
  }
  // Has to follow the aura loop, because the duplicate check looks at the windows made there.
  for (const records::MetaCast& cast : casts) {
    if (!cast.success.value_or(false)) continue;
    auto entry = cast_ids.find(cast.spell_id);
    if (entry == cast_ids.end()) continue;
    const std::uint32_t caster = resolve_owner(actors, cast.caster_id);
    if (!known_player(actors, caster)) continue;
    const std::int64_t t = cast.start_ms - origin_ms;
    bool duplicate = false;
    for (const DefensiveWindow& w : out) {
      // Only windows with a length suppress a cast. For a cast at 10 000, an aura window of the
      // same entry and caster starting between 8 500 and 11 500 does so; two casts without auras
      // both stay.
      if (w.entry == entry->second && w.caster == caster && w.end_ms > w.start_ms &&
          std::llabs(w.start_ms - t) <= 1500) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    // Targets are looked up by the time the cast ended, or began if no end is known, and never
    // below 0.
    const std::int64_t k = std::max<std::int64_t>(0, cast.end_ms.value_or(cast.start_ms) - origin_ms);
    std::uint32_t target = caster;
    // The key uses the caster id as logged, not the owner. A k beyond 32 bits would be cut short
    // in the key, so the range check discards whatever that lookup found.
    auto found = cast_targets.find(CastKey{cast.caster_id, cast.spell_id, std::uint32_t(k)});
    if (k <= std::int64_t(UINT32_MAX) && found != cast_targets.end() &&
        known_player(actors, found->second)) {
      target = found->second;
    }
    // Start equals end marks a use whose duration is unknown: active_at skips it, but heals and
    // absorbs can still be credited to it.
    out.push_back(DefensiveWindow{entry->second, t, t, cast.spell_id, target, caster});
  }
  std::stable_sort(out.begin(), out.end(), [](const DefensiveWindow& a, const DefensiveWindow& b) {
    return a.start_ms < b.start_ms;
  });
  return out;
}

namespace {

enum class Scan : std::uint8_t { Heal, Absorb, Taken, Immune };

// A row reduced to what the two later steps need. player is the target of the event, and for
// absorbs spell is the shield's id.
struct ScannedEvent {
  Scan kind;
  std::uint32_t player;
  std::uint32_t spell;
  std::uint32_t t;
  std::int64_t a = 0;  // heal: amount; absorb: absorbed; taken: landed
  std::int64_t b = 0;  // heal: overhealing; taken: raw
};

struct PairHash {
  size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& k) const noexcept {
    return size_t(((std::uint64_t(k.first) << 32) | k.second) * 0x9E3779B97F4A7C15ull);
  }
};

// Converting a double outside the 64-bit range to an integer is undefined in C++, so such values
// are pinned to the limits and NaN becomes 0.
std::int64_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(r);
}

using detail::IfLacking;
using detail::Need;
namespace field = detail::field;

// The kFail columns are required; nulls in the rest are either skipped or read as 0 in the loop
// below, depending on the event.
constexpr Need kWeighedColumns[] = {{field::kTMs, IfLacking::kFail, kMissingColumnsText},
                                    {field::kSourceActorId, IfLacking::kFail, kMissingColumnsText},
                                    {field::kDestActorId, IfLacking::kFail, kMissingColumnsText},
                                    {field::kEventType, IfLacking::kFail, kMissingEventTypeText},
                                    {field::kMissType},
                                    {field::kSpellId},
                                    {field::kShieldSpellId},
                                    {field::kAmount},
                                    {field::kOverhealing},
                                    {field::kAbsorbed},
                                    {field::kRawAmount}};

// The event-table rows the view weighs: heals and absorbs of catalogue
// spells, hits and immunities players take from others.
QueryResult<std::vector<ScannedEvent>> scan_events(
    const fs::path& video, const ActorTable& actors,
    const std::unordered_set<std::uint32_t>& spell_set) {
  auto table = EventsTable::open(video, detail::column_names(kWeighedColumns));
  if (!table) return Err(std::move(table).error());
  std::vector<ScannedEvent> events;
  // Resolves the owner first, so hits by a player's pet count as coming from a player.
  auto from_player = [&](std::uint32_t source) {
    return known_player(actors, resolve_owner(actors, source));
  };
  auto scanned = detail::for_each_batch(
      *table, detail::event_columns(*table, kWeighedColumns), [&](const detail::EventBatch& b) {
        const U32Column t = b[field::kTMs], src = b[field::kSourceActorId],
                        dst = b[field::kDestActorId];
        const TextColumn type = b[field::kEventType];
        const TextColumn miss = b[field::kMissType];
        const U32Column spell = b[field::kSpellId], shield = b[field::kShieldSpellId];
        const I64Column amount = b[field::kAmount], over = b[field::kOverhealing],
                        absorbed = b[field::kAbsorbed], raw = b[field::kRawAmount];
        for (size_t i = 0, n = b.num_rows(); i < n; ++i) {
          if (!type.has(i)) continue;
          const std::string_view ev = type.at(i);
          const std::uint32_t now = t.get_or(i, 0), to = dst.get_or(i, 0), from = src.get_or(i, 0);
          if (ev == "SPELL_HEAL" || ev == "SPELL_PERIODIC_HEAL") {
            // The target is not checked here; a heal on someone without windows simply finds none
            // later.
            if (!spell.has(i) || !spell_set.count(spell.at(i))) continue;
            events.push_back(
                {Scan::Heal, to, spell.at(i), now, amount.get_or(i, 0), over.get_or(i, 0)});
          } else if (ev == "SPELL_DAMAGE" || ev == "RANGE_DAMAGE" || ev == "SWING_DAMAGE" ||
                     ev == "SPELL_PERIODIC_DAMAGE") {
            // A positive raw amount is required because measure divides by it.
            if (!raw.has(i) || raw.at(i) <= 0 || !known_player(actors, to) || from_player(from))
              continue;
            // Landed includes the absorbed part, so that a shield is not mistaken for damage
            // reduction.
            events.push_back({Scan::Taken, to, spell.get_or(i, 0), now,
                              amount.get_or(i, 0) + absorbed.get_or(i, 0), raw.at(i)});
          } else if (ev == "SPELL_ABSORBED") {
            // The shield's spell id identifies the defensive.
            if (!shield.has(i) || !spell_set.count(shield.at(i)) || !known_player(actors, to))
              continue;
            events.push_back({Scan::Absorb, to, shield.at(i), now, absorbed.get_or(i, 0), 0});
          } else if (ev.size() >= 7 && ev.ends_with("_MISSED")) {
            // Other kinds of miss, such as a dodge, say nothing about an immunity.
            if (!miss.has(i) || miss.at(i) != "IMMUNE" || !known_player(actors, to) ||
                from_player(from)) {
              continue;
            }
            events.push_back({Scan::Immune, to, spell.get_or(i, 0), now, 0, 0});
          }
        }
      });
  if (!scanned) return Err(std::move(scanned).error());
  return events;
}

// Windows by target, for the active-window lookups.
class WindowIndex {
 public:
  // Keeps a reference, so the list must outlive the index and stay unchanged. Positions are stored
  // in list order, which here is by start time.
  explicit WindowIndex(const std::vector<DefensiveWindow>& windows) : windows_(windows) {
    for (size_t w = 0; w < windows.size(); ++w) by_target_[windows[w].target].push_back(w);
  }
  const std::vector<size_t>& of_player(std::uint32_t player) const {
    static const std::vector<size_t> kNone;
    auto it = by_target_.find(player);
    return it == by_target_.end() ? kNone : it->second;
  }
  // The player's windows open at `t`; valid until the next call.
  const std::vector<size_t>& active_at(std::uint32_t player, std::uint32_t t) {
    active_.clear();
    for (size_t w : of_player(player)) {
      const DefensiveWindow& win = windows_[w];
      // Both ends count as inside. Windows without length never count as active.
      if (win.start_ms < win.end_ms && win.start_ms <= t && t <= win.end_ms) active_.push_back(w);
    }
    return active_;
  }

 private:
  const std::vector<DefensiveWindow>& windows_;
  std::unordered_map<std::uint32_t, std::vector<size_t>> by_target_;
  std::vector<size_t> active_;
};

using Key = std::pair<std::uint32_t, std::uint32_t>;

// What the hits outside and inside the windows say: the landed share of a
// hit without a window (per player and spell), each entry's damage
// reduction, and how often its windows saw hits and immunities.
struct Measures {
  // Landed damage of all hits by that spell, on any player and also inside windows; the last
  // resort for valuing an immune hit.
  std::unordered_map<std::uint32_t, std::vector<double>> landed_by_spell;
  // Landed damage of hits taken while no window was open, by player and spell.
  std::unordered_map<Key, std::vector<double>, PairHash> baseline_landed;
  // By catalogue entry, summed over all its windows.
  std::unordered_map<std::uint64_t, std::uint64_t> hits, immunes;
  // By catalogue entry, as a share between 0.01 and 0.95; entries without enough evidence are
  // missing.
  std::unordered_map<std::uint64_t, double> reduction;
};

// The first pass collects how much of a hit lands without any window, the second compares hits
// inside windows with that baseline. Two passes are needed because a baseline hit may come after
// the window it serves.
Measures measure(const std::vector<ScannedEvent>& events,
                 const std::vector<DefensiveWindow>& windows, WindowIndex& index) {
  Measures out;
  std::unordered_map<Key, std::vector<double>, PairHash> ratios;
  for (const ScannedEvent& e : events) {
    if (e.kind != Scan::Taken) continue;
    out.landed_by_spell[e.spell].push_back(double(e.a));
    if (index.active_at(e.player, e.t).empty()) {
      // A hit of raw 1000 that lands for 800 gives 0.8.
      ratios[{e.player, e.spell}].push_back(double(e.a) / double(e.b));
      out.baseline_landed[{e.player, e.spell}].push_back(double(e.a));
    }
  }
  std::unordered_map<Key, double, PairHash> baseline_ratio;
  for (auto& [key, list] : ratios) {
    // Fewer than three hits are not taken as a baseline.
    if (list.size() >= 3) baseline_ratio[key] = *median_of(list);
  }
  std::unordered_map<std::uint64_t, std::vector<double>> samples;
  for (const ScannedEvent& e : events) {
    if (e.kind != Scan::Taken && e.kind != Scan::Immune) continue;
    const auto& act = index.active_at(e.player, e.t);
    for (size_t w : act) ++(e.kind == Scan::Taken ? out.hits : out.immunes)[windows[w].entry];
    // With two windows open the effect can't be assigned to either, so such hits are counted but
    // give no sample.
    if (e.kind == Scan::Taken && act.size() == 1) {
      auto base = baseline_ratio.find({e.player, e.spell});
      if (base != baseline_ratio.end() && base->second > 0) {
        // The reduction relative to the baseline: 600 landed of 1000 against a baseline of 0.8
        // gives 1 - 0.6 / 0.8 = 0.25.
        samples[windows[act[0]].entry].push_back(1.0 - (double(e.a) / double(e.b)) / base->second);
      }
    }
  }
  for (auto& [entry, list] : samples) {
    if (list.size() < 5) continue;
    const double m = *median_of(list);
    // Leaves out entries with next to no effect or a negative one. The upper bound also keeps the
    // divisor 1 - reduction in window_totals well away from 0.
    if (m > 0.01 && m < 0.95) out.reduction[entry] = m;
  }
  return out;
}

struct Totals {
  std::int64_t healed = 0, overhealed = 0, absorbed = 0;
  double prevented = 0;
  std::uint32_t immune_hits = 0;
};

// Each window's heals, absorbs, prevented damage and immune hits.
std::vector<Totals> window_totals(const std::vector<DefensiveDef>& catalogue,
                                  const std::vector<ScannedEvent>& events,
                                  const std::vector<DefensiveWindow>& windows, WindowIndex& index,
                                  Measures& m) {
  std::vector<Totals> totals(windows.size());
  // Finds the window on the player whose entry owns the spell and whose span, widened by 250 ms
  // before and tail after, contains t. If several fit, the one starting last wins. For 10 000 to
  // 18 000 and a tail of 15 000, times from 9 750 to 33 000 fit.
  auto latest_fitting = [&](std::uint32_t player, std::uint32_t spell, std::uint32_t t,
                            std::int64_t tail) -> std::optional<size_t> {
    std::optional<size_t> best;
    for (size_t w : index.of_player(player)) {
      const DefensiveWindow& win = windows[w];
      if (!contains(catalogue[win.entry].all_ids, spell)) continue;
      if (std::int64_t(t) < win.start_ms - 250 ||
          std::int64_t(t) > std::max(win.start_ms, win.end_ms) + tail) {
        continue;
      }
      if (!best || win.start_ms >= windows[*best].start_ms) best = w;
    }
    return best;
  };
  for (const ScannedEvent& e : events) {
    switch (e.kind) {
      case Scan::Heal:
        if (auto w = latest_fitting(e.player, e.spell, e.t, 15000)) {
          // Effective healing is the amount without the overhealing.
          totals[*w].healed += e.a - e.b;
          totals[*w].overhealed += e.b;
        }
        break;
      case Scan::Absorb:
        // Absorbs get a shorter tail than heals, 1 second instead of 15.
        if (auto w = latest_fitting(e.player, e.spell, e.t, 1000)) totals[*w].absorbed += e.a;
        break;
      case Scan::Taken: {
        const auto& act = index.active_at(e.player, e.t);
        if (act.size() != 1) break;
        // Works back from what landed to what was missing: 600 landed at a reduction of 0.25 means
        // 600 * 0.25 / 0.75 = 200 prevented. Entries without a measured reduction add nothing.
        auto r = m.reduction.find(windows[act[0]].entry);
        if (r != m.reduction.end())
          totals[act[0]].prevented += double(e.a) * r->second / (1 - r->second);
        break;
      }
      case Scan::Immune: {
        const auto& act = index.active_at(e.player, e.t);
        if (act.size() != 1) break;
        const std::uint64_t entry = windows[act[0]].entry;
        const std::uint64_t n_imm = m.immunes[entry];
        auto h = m.hits.find(entry);
        // An entry passes as an immunity only with at least three immune events and no more hits
        // than those: 4 immune and 4 hits pass, 4 and 5 don't.
        if (n_imm < 3 || (h != m.hits.end() && h->second > n_imm)) break;
        ++totals[act[0]].immune_hits;
        auto base = m.baseline_landed.find({e.player, e.spell});
        // Values the immune hit at the median this player took from the spell outside windows,
        // given three such hits, otherwise at the median over all players. If the spell never
        // landed, the hit is counted without a value.
        if (base != m.baseline_landed.end() && base->second.size() >= 3) {
          totals[act[0]].prevented += *median_of(base->second);
        } else if (auto all = m.landed_by_spell.find(e.spell); all != m.landed_by_spell.end()) {
          totals[act[0]].prevented += *median_of(all->second);
        }
        break;
      }
    }
  }
  return totals;
}

}  // namespace

// Returns one row per window, in start order, including windows that were credited with nothing. A
// package without a fight is an error, as there is no start to count from.
QueryResult<std::vector<DefensiveUse>> compute_defensives_view(
    const fs::path& video, std::vector<DefensiveDef> catalogue) {
  auto meta = read_analysis_meta(video);
  if (!meta) return Err(std::move(meta).error());
  if (meta->fights.empty()) return Err(std::string(kNoFightText));
  const std::int64_t origin = meta->fights[0].start_ms;
  const std::int64_t fallback_end = meta->fights[0].end_ms.value_or(origin);
  const ActorTable actors = build_actor_table(meta->actors);
  std::unordered_set<std::uint32_t> spell_set;
  for (const DefensiveDef& d : catalogue) spell_set.insert(d.all_ids.begin(), d.all_ids.end());
  auto targets = read_cast_targets(video);
  if (!targets) return Err(std::move(targets).error());
  const std::vector<DefensiveWindow> windows = build_defensive_windows(
      catalogue, actors, meta->auras, meta->casts, *targets, origin, fallback_end);

  auto events = scan_events(video, actors, spell_set);
  if (!events) return Err(std::move(events).error());
  // Refers to windows, which is why that list is const and declared before it.
  WindowIndex index(windows);
  Measures measures = measure(*events, windows, index);
  const std::vector<Totals> totals = window_totals(catalogue, *events, windows, index, measures);

  auto name_of = [&](std::uint32_t id) {
    const records::MetaActor* a = find_actor(actors, id);
    return a == nullptr ? std::string() : std::string(split_on_dash(a->name));
  };
  std::vector<DefensiveUse> rows;
  rows.reserve(windows.size());
  for (size_t w = 0; w < windows.size(); ++w) {
    const DefensiveWindow& win = windows[w];
    const DefensiveDef& def = catalogue[win.entry];
    DefensiveUse row;
    // An aura from before the pull has a negative start and is shown at 0; its duration below
    // still counts the full span.
    row.ms = std::uint32_t(std::max<std::int64_t>(0, win.start_ms));
    row.player = name_of(win.target);
    // Stays unset when players use the defensive on themselves.
    if (win.caster != win.target) row.caster = name_of(win.caster);
    // The entry's canonical id, which may differ from the aura or cast id that opened the window.
    row.spell_id = def.canonical_id;
    row.name = def.name;
    row.category = def.kind;
    row.duration_ms = std::uint32_t(std::max<std::int64_t>(0, win.end_ms - win.start_ms));
    row.healed = totals[w].healed;
    row.overhealed = totals[w].overhealed;
    row.absorbed = totals[w].absorbed;
    row.prevented = round_saturating(totals[w].prevented);
    if (auto r = measures.reduction.find(win.entry); r != measures.reduction.end()) {
      // Percent with one decimal: 0.2537 becomes 254 / 10 = 25.4. Without a measured reduction the
      // field stays unset, which is different from 0.
      row.reduction_pct = float(std::round(r->second * 1000) / 10);
    }
    row.immune_hits = totals[w].immune_hits;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace dl::analysis
