// The line parser's state machine (detail/context.hpp): each line by its
// route to fights, rows and side records, and the whole result at the end.
#include "wcl-parser/parser.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/processors.hpp"
#include "base/utf8.hpp"
#include "wcl-parser/decode.hpp"
#include "wcl-parser/detail/context.hpp"
#include "wcl-parser/lines.hpp"
#include "wcl-parser/trackers.hpp"
#include "wcl-parser/units.hpp"

namespace dl::wcl {

namespace detail {

namespace {

// Pre-pull casts count back to 20,000 ms before the fight's start, inclusive. Both prepull(),
// which drops old casts as new ones arrive, and replay_prepull(), which picks those to replay,
// measure with it.
constexpr int64_t kPrePullMs = 20'000;

bool is_player_guid(std::string_view g) { return g.size() >= 7 && g.substr(0, 7) == "Player-"; }

// Words compared in turn: a tuple's order in a form that compares with few
// branches (the same comparisons, so the same steps of a sort).
template <size_t N>
struct WordOrder {
  // Most significant word first; a smaller word at the front decides whatever follows.
  std::array<uint64_t, N> w;
  bool operator<(const WordOrder& o) const {
    // Stops one short of the end: the last word is compared by the return, so equal keys give
    // false, as std::sort requires of its order.
    for (size_t k = 0; k + 1 < N; ++k)
      if (w[k] != o.w[k]) return w[k] < o.w[k];
    return w[N - 1] < o.w[N - 1];
  }
};

// A signed value as a word in the same order.
uint64_t signed_order(int64_t v) { return uint64_t(v) ^ (uint64_t(1) << 63); }

// std::sort of `items` by key_of(item) (its < the order): the keys are
// sorted with the items' places and the items then moved into that order
// once, in place, instead of being moved about by the sort. The same order
// as sorting the items themselves with the keys' comparison: the sort's
// steps follow from the comparisons alone.
template <typename T, typename KeyOf>
void sort_by_key(std::vector<T>& items, KeyOf key_of) {
  using Key = decltype(key_of(items.front()));
  struct Entry {
    Key key;
    size_t at;
  };
  // Keys are taken once per item, before anything moves, so key_of never sees a moved-from item.
  std::vector<Entry> entries;
  entries.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) entries.push_back(Entry{key_of(items[i]), i});
  // Not a stable sort: items with equal keys may end up in either order.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // The item of place k is items[entries[k].at]: moved there along the
  // permutation's cycles, in place (a place done points at itself).
  for (size_t k = 0; k < entries.size(); ++k) {
    // With items a, b, c and places 2, 0, 1, step k = 0 saves a, moves c to place 0 and b to place
    // 2, then stops, since place 1 wants item 0, and puts a there. The result is c, a, b, and the
    // later steps find their places done.
    if (entries[k].at == k) continue;
    T first = std::move(items[k]);
    size_t j = k;
    while (entries[j].at != k) {
      const size_t from = entries[j].at;
      items[j] = std::move(items[from]);
      // Marked only after `from` was read, as this overwrites the link to the cycle's next place.
      entries[j].at = j;
      j = from;
    }
    items[j] = std::move(first);
    entries[j].at = j;
  }
}

}  // namespace

// A block holds at least one row even when 0 is asked for. `known` carries the absorbed amounts an
// earlier pass found too late for rows already handed over; it is null when there was no such
// pass, and row() checks for that.
Context::Context(RowSink* sink, size_t block_rows, const LateChanges* known)
    : lookup_(new_wcl_lookup_tables()),
      routes_(lookup_),
      sink_(sink),
      block_rows_(std::max<size_t>(block_rows, 1)),
      known_(known) {
  fields_.reserve(64);
}

// A line without a timestamp is taken whole as event text. One whose stamp can't be read is
// counted but still dispatched, without a call to stamp(), so its event isn't lost.
void Context::line(std::string_view text) {
  if (text.empty()) return;
  std::string_view event_text = text;
  if (auto split = split_timestamp(text)) {
    event_text = split->second;
    if (auto t = parse_stamp_ms(split->first))
      stamp(*t);
    else
      ++r_.unreadable_stamps;
  }
  split_event_fields(event_text, fields_);
  dispatch();
}

[[gnu::always_inline]] inline void Context::dispatch() {
  // A line whose first field has no route is dropped here without a trace. The lookup relies on
  // the split leaving at least one field.
  if (const LineRoute* found = routes_.find(fields_[0])) dispatch(*found);
}

void Context::dispatch(const LineRoute& route) {
  const Fields& f = fields_;
  switch (route.route) {
    case Route::health:
      return health(f);
    case Route::version:
      // The meta must be parsed first, because the advanced block's length comes from its format
      // version. Clearing swings_ keeps a landed swing after this line from pairing with a swing
      // before it.
      r_.meta = parse_log_version(f);
      lookup_.log_advanced_field_count = advanced_block_length(r_.meta.format_version);
      advanced_block_present_.reset();
      swings_.clear();
      return;
    case Route::challenge_start:
      return challenge_start(f);
    case Route::challenge_end:
      return challenge_end(f);
    case Route::party_kill:
      return decoded(decode_plain_event("PARTY_KILL", f, false));
    case Route::spell_create:
      return decoded(decode_plain_event("SPELL_CREATE", f, true));
    case Route::combatant_info:
      return decoded(wcl_decode_combatant_info(f, lookup_));
    case Route::extra_attacks:
      return decoded(decode_extra_attacks(f));
    case Route::absorbed:
      // event_ is one object reused from line to line; without the reset, values of the line
      // before could show through in this one.
      event_.reset();
      decode_absorbed(f, event_);
      return decoded(event_);
    case Route::schema:
      event_.reset();
      decode_with_schema(lookup_, *route.schema, route.event_type, advanced_block_present_, f,
                         event_);
      return decoded(event_);
  }
}

[[gnu::always_inline]] inline void Context::health(const Fields& f) {
  if (f.size() < 2 || is_no_unit(f[1])) return;
  // Done before the check for an open fight, so a unit is registered by a health line outside a
  // fight too. Ids are issued in order of appearance, so moving this below the check would change
  // them.
  const uint32_t id = named_unit(f[1], f.size() >= 3 ? f[2] : std::string_view()).first;
  if (!fight_open_ || f.size() < 6) return;
  int64_t hp;
  if (!read_i64(f[5], hp)) return;
  WclEvent& ev = new_row(r_.fights[*current_].fight_id);
  ev.fight_id = r_.fights[*current_].fight_id;
  ev.t_ms = t_ms();
  ev.event_type = "UNIT_HEALTH";
  ev.dest_actor_id = id;
  // The unit stands both as destination and as the advanced block's unit, since the health value
  // belongs to it.
  ev.adv_actor_id = id;
  ev.current_hp = hp;
  ev.dest_marker = raid_target_marker(f[1], f[4]);
  note_row_order(ev);
}

[[gnu::always_inline]] inline void Context::challenge_start(const Fields& f) {
  // Comes before the new fight is added, while current_ still points at the old one.
  close_running_fight();
  swings_.clear();
  WclFight fight;
  fight.kind = FightKind::mythic_plus;
  // The affix list is bracketed text. "[9,10]" becomes "9,10", of size 4: the first piece ends at
  // 1 and gives 9, the next starts at 2, finds no comma and runs to 4, giving 10; start is then 5
  // and the loop ends. Pieces that are not numbers are skipped.
  if (f.size() >= 6) {
    std::string_view list = f[5];
    while (!list.empty() && (list.front() == '[' || list.front() == ']')) list.remove_prefix(1);
    while (!list.empty() && (list.back() == '[' || list.back() == ']')) list.remove_suffix(1);
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string_view::npos) comma = list.size();
      if (auto v = parse_u32(trim(list.substr(start, comma - start)))) fight.affixes.push_back(*v);
      start = comma + 1;
    }
  }
  if (f.size() >= 2) fight.encounter_name = std::string(f[1]);
  if (f.size() >= 5) fight.keystone_level = parse_u32(f[4]);
  fight.fight_id = ++fight_counter_;
  fight.start_ms = now_;
  r_.fights.push_back(std::move(fight));
  // An index and not a pointer, since r_.fights may reallocate as fights are added. It is not the
  // fight id, which comes from the counter.
  current_ = r_.fights.size() - 1;
  replay_prepull(now_);
  // From here boss encounters are recorded inside this fight and don't open fights of their own,
  // until challenge_end().
  in_run_ = true;
  fight_open_ = true;
}

// Ends the run's fight, closing its open auras and casts at the same end time. Without an open
// fight only the flags are cleared.
[[gnu::always_inline]] inline void Context::challenge_end(const Fields& f) {
  if (fight_open_) {
    WclFight& fight = r_.fights[*current_];
    if (f.size() >= 3) fight.success = f[2] == "1";
    // The run's stated total time wins over the line's own time: a start of 1,000,000 and a total
    // of 1,800,000 give an end of 2,800,000, whatever now_ is. The line's time serves when the
    // total is missing or unreadable.
    int64_t end = now_;
    if (f.size() >= 5)
      if (auto total = parse_i64(f[4])) end = fight.start_ms + *total;
    fight.end_ms = end;
    flush_auras(auras_, end);
    flush_casts(casts_, end);
  }
  in_run_ = false;
  fight_open_ = false;
}

void Context::encounter_start(const WclLineEvent& e) {
  // Inside a run the fight goes on: nothing is closed or replayed, and the pairing of swings
  // continues across the encounter's start.
  if (in_run_) {
    WclEncounter enc;
    // A missing id becomes 0 here, while a raid fight leaves it unset.
    enc.encounter_id = named_u32(e, FieldId::encounter_id).value_or(0);
    enc.encounter_name = std::string(e.field(FieldId::encounter_name).value_or(""));
    enc.difficulty = named_u32(e, FieldId::difficulty_id);
    enc.group_size = named_u32(e, FieldId::group_size);
    enc.start_ms = now_;
    r_.fights[*current_].encounters.push_back(std::move(enc));
    return;
  }
  close_running_fight();
  swings_.clear();
  WclFight fight;
  fight.kind = FightKind::raid;
  fight.encounter_id = named_u32(e, FieldId::encounter_id);
  if (auto n = e.field(FieldId::encounter_name)) fight.encounter_name = std::string(*n);
  fight.difficulty = named_u32(e, FieldId::difficulty_id);
  fight.group_size = named_u32(e, FieldId::group_size);
  fight.fight_id = ++fight_counter_;
  fight.start_ms = now_;
  r_.fights.push_back(std::move(fight));
  current_ = r_.fights.size() - 1;
  // Needs the new fight's start, and also empties the pre-pull lists, so the next fight can't
  // replay the same auras and casts.
  replay_prepull(now_);
  fight_open_ = true;
}

// Ends the latest encounter of a run, or the raid fight itself. A result that is missing or
// unreadable leaves `success` unset, which differs from a wipe.
[[gnu::always_inline]] inline void Context::encounter_end(const WclLineEvent& e) {
  if (!fight_open_) return;
  auto s = event_field_i64(e, FieldId::success);
  std::optional<bool> success;
  if (s) success = *s == 1;
  if (in_run_) {
    auto& encs = r_.fights[*current_].encounters;
    // Searched from the back for the newest encounter still without an end; the ones already ended
    // keep their result. If none is open, the line changes nothing.
    for (auto it = encs.rbegin(); it != encs.rend(); ++it) {
      if (!it->end_ms) {
        it->success = success;
        it->end_ms = now_;
        break;
      }
    }
    return;
  }
  WclFight& fight = r_.fights[*current_];
  fight.success = success;
  fight.end_ms = now_;
  flush_auras(auras_, now_);
  flush_casts(casts_, now_);
  // Cleared last, and before decoded() looks at it again, so the line that ends a raid fight gets
  // no row in it.
  fight_open_ = false;
}

// Carries what was gathered before the pull into the trackers. Auras are opened at the fight's
// start, since their real time wasn't kept; casts keep their own times, which can lie before the
// start.
void Context::replay_prepull(int64_t start) {
  auras_.fight_start = start;
  for (const auto& [key, a] : prepull_auras_) open_aura(auras_, key, start, a.type, a.stacks);
  prepull_auras_.clear();
  for (const PrePullCast& c : prepull_casts_) {
    // Checked again because prepull() drops old casts only when another cast arrives. For a start
    // of 100,000, a cast at 79,999 is skipped and one at 80,000 is replayed.
    if (c.at < start - kPrePullMs) continue;
    if (c.is_start)
      cast_start(casts_, c.caster, c.spell, c.at);
    else
      cast_end(casts_, c.caster, c.spell, c.at, true);
  }
  prepull_casts_.clear();
}

// Runs for lines outside a fight, and keeps just what replay_prepull() needs: casts by players and
// auras on players. Auras have no age limit and stay until removed or replayed.
[[gnu::always_inline]] inline void Context::prepull(const WclLineEvent& e, uint32_t src,
                                                   uint32_t dst) {
  if (!e.spell_id) return;
  // Keeps the low 32 bits of the id, the same narrowing as in side_records(), so a spell has one
  // id before and during a fight.
  uint32_t spell = uint32_t(uint64_t(*e.spell_id));
  const EventKind kind = e.kind;
  if (is_player_guid(e.source_guid) &&
      (kind == EventKind::spell_cast_start || kind == EventKind::spell_cast_success) &&
      !is_ignored_cast_spell(spell)) {
    prepull_casts_.push_back({now_, src, spell, kind == EventKind::spell_cast_start});
    // Looks only at the front, which relies on casts being queued in time order.
    while (!prepull_casts_.empty() && prepull_casts_.front().at < now_ - kPrePullMs)
      prepull_casts_.pop_front();
  }
  if (!is_player_guid(e.dest_guid)) return;
  AuraKey key{src, dst, spell};
  if (kind == EventKind::aura_applied || kind == EventKind::aura_refresh) {
    // A refresh replaces the whole entry, its stacks included, and also adds an aura whose
    // application was never seen.
    prepull_auras_[key] = PrePullAura{aura_type_of(e.field(FieldId::aura_type)), named_stacks(e)};
  } else if (kind == EventKind::aura_applied_dose || kind == EventKind::aura_removed_dose) {
    auto it = prepull_auras_.find(key);
    auto stacks = named_stacks(e);
    // A dose line alone doesn't create an aura, and one without a readable count leaves the old
    // count.
    if (it != prepull_auras_.end() && stacks) it->second.stacks = stacks;
  } else if (kind == EventKind::aura_removed || kind == EventKind::aura_broken ||
             kind == EventKind::aura_broken_spell) {
    prepull_auras_.erase(key);
  }
}

// Feeds one line inside a fight to the aura, cast and cooldown trackers, and notes the actors and
// spell names it shows. It runs even for lines that row() then leaves without a row.
void Context::side_records(const WclLineEvent& e, uint32_t src, uint32_t dst) {
  const EventKind kind = e.kind;
  if (kind == EventKind::combatant_info) {
    // 0 stands for no unit, so the larger id is the one that is set when only one side is named.
    uint32_t target = std::max(src, dst);
    if (auto text = e.field(FieldId::prepull_auras)) {
      // Items are split by ';' and each into caster, spell and optional stacks. "A,100,2;B,200"
      // opens spell 100 from A with 2 stacks and spell 200 from B with none given; empty items are
      // passed over.
      std::string_view rest = *text;
      while (true) {
        size_t semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        if (!item.empty()) {
          std::string_view parts[3];
          size_t count = 0, start = 0;
          while (count < 3) {
            size_t comma = item.find(',', start);
            parts[count++] =
                item.substr(start, comma == std::string_view::npos ? item.npos : comma - start);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
          }
          // The spell is read before actor_id() is asked for the caster, so an item without a
          // usable spell issues no id.
          auto spell = count >= 2 ? parse_u32(parts[1]) : std::nullopt;
          if (spell) {
            uint32_t caster = actor_id(parts[0]);
            auto stacks = count >= 3 ? parse_u32(parts[2]) : std::nullopt;
            open_aura(auras_, {caster, target, *spell}, now_, "BUFF", stacks);
          }
        }
        if (semi == std::string_view::npos) break;
        rest = rest.substr(semi + 1);
      }
    }
  }
  if (e.spell_id) {
    uint32_t spell = uint32_t(uint64_t(*e.spell_id));
    bool ignored = is_ignored_cast_spell(spell);
    AuraKey key{src, dst, spell};
    if (kind == EventKind::spell_cast_start) {
      if (!ignored) cast_start(casts_, src, spell, now_);
    } else if (kind == EventKind::spell_cast_success) {
      // The cooldown is recorded only for a cast that succeeded; a failed one just ends the cast
      // as unsuccessful.
      if (!ignored) {
        cast_end(casts_, src, spell, now_, true);
        record_cooldown(r_.cooldowns, src, spell, now_, lookup_);
      }
    } else if (kind == EventKind::spell_cast_failed) {
      if (!ignored) cast_end(casts_, src, spell, now_, false);
    } else if (kind == EventKind::aura_applied) {
      open_aura(auras_, key, now_, e.field(FieldId::aura_type), named_stacks(e));
    } else if (kind == EventKind::aura_refresh) {
      refresh_aura(auras_, key, now_, e.field(FieldId::aura_type), named_stacks(e));
    } else if (kind == EventKind::aura_removed || kind == EventKind::aura_broken ||
               kind == EventKind::aura_broken_spell) {
      remove_aura(auras_, key, now_, e.field(FieldId::aura_type));
    } else if (kind == EventKind::aura_applied_dose || kind == EventKind::aura_removed_dose) {
      aura_dose(auras_, key, e.field(FieldId::aura_type), named_stacks(e));
    }
  }
  // finish() leaves out players with no class who were not marked here, so these marks decide who
  // appears among the actors.
  if (src) mark_seen(src);
  if (dst) mark_seen(dst);
  // An empty name or the log's "nil" must not be stored as the spell's name.
  if (e.spell_id && e.spell_name && !e.spell_name->empty() && *e.spell_name != "nil") {
    uint32_t spell = uint32_t(uint64_t(*e.spell_id));
    name_spell(spell, *e.spell_name);
  }
  // The absorbing shield is a second spell on the line, with a name of its own that may still be
  // in quotes.
  if (auto shield = named_u32(e, FieldId::shield_spell_id)) {
    if (auto sname = e.field(FieldId::shield_spell_name)) {
      std::string_view s = *sname;
      while (!s.empty() && s.front() == '"') s.remove_prefix(1);
      while (!s.empty() && s.back() == '"') s.remove_suffix(1);
      if (!s.empty() && s != "nil") name_spell(*shield, s);
    }
  }
  for (FieldId key : {FieldId::absorb_caster_guid, FieldId::support_player_guid}) {
    auto g = e.field(key);
    if (g && !is_no_unit(*g)) mark_seen(actor_id(*g));
  }
}

[[gnu::always_inline]] inline void Context::row(const WclLineEvent& e, uint32_t src,
                                               uint32_t dst, const AheadLine* ahead) {
  std::string_view type = e.event_type;
  // Gives no row, though side_records() has already taken what it needs from the line.
  if (e.kind == EventKind::swing_missed && e.field(FieldId::miss_type) == "ABSORB") return;
  bool swing = false;
  if (e.kind == EventKind::swing_damage_landed) {
    // A landed swing repeats an earlier swing line. The oldest waiting swing with the same source,
    // target and key is taken, so identical swings pair in order. A paired line adds no row and at
    // most gives its absorbed amount; an unpaired one becomes a SWING_DAMAGE row itself.
    auto it = swings_.find(SwingKey{src, dst, ahead ? ahead->swing_key : swing_key(e)});
    if (it != swings_.end() && !it->second.empty()) {
      const uint64_t entry = it->second.front();
      it->second.pop_front();
      if (it->second.empty()) spare_swings_.erase(swings_, it);
      auto absorbed = ahead ? ahead->columns.absorbed.opt() : event_field_i64(e, FieldId::absorbed);
      // The low bit says the swing's row had no absorbed amount, the rest is its row number: row
      // 21 without one is queued as 43, and 43 >> 1 is 21 again.
      if (absorbed && *absorbed >= 1 && (entry & 1) != 0) {
        const uint64_t n = entry >> 1;
        // Null when the row is no longer held here; the amount must then go through late_.
        if (WclEvent* target = row_at(n)) {
          if (!target->absorbed || *target->absorbed == 0) target->absorbed = *absorbed;
        } else if (known_ == nullptr || known_->absorbed.count(n) == 0) {
          // Handed over already: a second pass fills it in as the row is made.
          late_.absorbed.emplace(n, *absorbed);
          // Set only for an amount that known_ lacks, so a pass that was given the amount does not
          // ask for another.
          replay_needed_ = true;
        }
      }
      return;
    }
    type = "SWING_DAMAGE";
  } else if (e.kind == EventKind::swing_damage) {
    swing = true;
  }
  // Taken before new_row(), so that it is the number of the row about to be made.
  const uint64_t number = next_row_number();
  WclEvent& ev = new_row(r_.fights[*current_].fight_id, ahead ? &ahead->columns : nullptr);
  if (!ahead) line_columns(e, ev);
  ev.fight_id = r_.fights[*current_].fight_id;
  ev.t_ms = t_ms();
  ev.event_type = type;
  ev.source_actor_id = src;
  ev.dest_actor_id = dst;
  if (!e.fields.empty()) {
    pool(FieldId::miss_type, ev.miss_type);
    pool(FieldId::aura_type, ev.aura_type);
    pool(FieldId::fail_reason, ev.fail_reason);
    pool(FieldId::ability_hint, ev.ability_hint);
    pool(FieldId::environmental_type, ev.environmental_type);
    if (auto g = e.field(FieldId::support_player_guid); g && !is_no_unit(*g))
      ev.support_actor_id = actor_id(*g);
    if (auto g = e.field(FieldId::absorb_caster_guid); g && !is_no_unit(*g))
      ev.absorb_caster_id = actor_id(*g);
  }
  // The usual case reuses src and spares a lookup by guid.
  if (e.advanced && !is_no_unit(e.advanced->info_guid))
    ev.adv_actor_id =
        same_text(e.advanced->info_guid, e.source_guid) ? src : actor_id(e.advanced->info_guid);
  // Must come before the swing is queued below: with the amount filled in, the queued low bit is 0
  // and the landed line leaves the row alone.
  if (known_ != nullptr && !known_->absorbed.empty()) {
    auto late = known_->absorbed.find(number);
    if (late != known_->absorbed.end() && (!ev.absorbed || *ev.absorbed == 0))
      ev.absorbed = late->second;
  }
  if (swing) {
    const SwingKey key{src, dst, ahead ? ahead->swing_key : swing_key(e)};
    auto it = swings_.find(key);
    if (it == swings_.end()) it = spare_swings_.insert_kept(swings_, key);  // an empty list
    it->second.push_back(number << 1 | uint64_t(!ev.absorbed || *ev.absorbed == 0));
  }
  // The last two steps read the finished row, so values set after them would be missed.
  note_row_order(ev);
  count_row(ev);
}

// The common path of decoded lines: register the units, update their details, let encounter lines
// open or close fights, then send the line either to prepull() or to the side records and the
// rows.
void Context::decoded(const WclLineEvent& e, const AheadLine* ahead) {
  // Source, then destination: the order in which ids are issued and
  // records made.
  const auto [src, source] = named_unit(e.source_guid, e.source_name);
  const uint32_t dst = named_unit(e.dest_guid, e.dest_name).first;
  // The advanced block's unit is mostly the source.
  UnitInfo* advanced = nullptr;
  if (e.advanced)
    advanced = same_text(e.advanced->info_guid, e.source_guid) ? source
                                                               : cached_unit(e.advanced->info_guid);
  update_unit_details(units_, e, lookup_, advanced);
  const EventKind kind = e.kind;
  // Comes before the checks of fight_open_ below. An encounter start thus opens the fight that its
  // own row belongs to, while the end of a raid fight falls through to prepull(). In a run the
  // fight stays open, and both lines become rows.
  if (kind == EventKind::encounter_end)
    encounter_end(e);
  else if (kind == EventKind::encounter_start)
    encounter_start(e);
  if (fight_open_ && (kind == EventKind::unit_died || kind == EventKind::unit_destroyed ||
                      kind == EventKind::spell_instakill || kind == EventKind::unit_dissipates)) {
    // Recorded only in an open fight, since the record needs its id. The unit that died is the
    // destination.
    r_.deaths.push_back(
        WclDeath{r_.fights[*current_].fight_id, t_ms(), std::string(e.event_type), dst});
  }
  if (!fight_open_) return prepull(e, src, dst);
  side_records(e, src, dst);
  row(e, src, dst, ahead);
}

// Closes what is still open, builds the actors, puts the lists in order and derives the parses. It
// moves the names out of units_ and the result out of r_, so it can be called only once.
WclParser Context::finish(std::string_view report_id) {
  if (sink_ != nullptr) emit_all();
  if (fight_open_) {
    flush_auras(auras_, now_);
    flush_casts(casts_, now_);
  }
  for (auto& [guid, info] : units_) {
    WclActor a;
    a.actor_id = actor_id_for_guid(ids_, guid);
    a.unit_type = unit_type_from_guid(guid);
    // The id is looked up first because was_seen() needs it. Other unit types stay even if they
    // were never marked.
    if (a.unit_type == UnitType::player && !info.class_name && !was_seen(a.actor_id)) continue;
    a.guid = info.guid;
    a.name = std::move(info.name);
    if (info.owner_guid) a.owner_actor_id = actor_id_for_guid(ids_, *info.owner_guid);
    // Checked against the 32-bit range, as the cast would otherwise wrap a larger or negative
    // number into another valid-looking id.
    if (auto npc = npc_id_from_unit_guid(guid); npc && *npc >= 0 && *npc <= 4294967295LL)
      a.npc_id = uint32_t(*npc);
    a.class_name = std::move(info.class_name);
    a.spec = std::move(info.spec);
    a.spec_id = info.spec_id;
    a.ilvl = info.item_level;
    a.gear_count = info.gear_count;
    a.primary_stat = info.primary_stat;
    a.stamina = info.stamina;
    a.crit_rating = info.crit_rating;
    a.speed_rating = info.speed_rating;
    a.leech_rating = info.leech_rating;
    a.haste_rating = info.haste_rating;
    a.avoidance_rating = info.avoidance_rating;
    a.mastery_rating = info.mastery_rating;
    a.versatility_rating = info.versatility_rating;
    r_.actors.push_back(std::move(a));
  }
  // The order must not depend on how units_ happens to be walked.
  std::sort(r_.actors.begin(), r_.actors.end(),
            [](const WclActor& a, const WclActor& b) { return a.actor_id < b.actor_id; });
  // Rows with the same fight and time compare as equal, and the stable sort then keeps them in the
  // order of their lines.
  auto row_order = [](const WclEvent& a, const WclEvent& b) {
    return a.fight_id != b.fight_id ? a.fight_id < b.fight_id : a.t_ms < b.t_ms;
  };
  // Rows mostly arrive in order already; the stable sort then has nothing to do.
  if (!rows_sorted_) std::stable_sort(r_.events.begin(), r_.events.end(), row_order);
  r_.auras = std::move(auras_.completed);
  r_.casts = std::move(casts_.completed);
  // By start, spell, source, target, end and stacks (casts: start, spell,
  // caster and end; on a thread of their own meanwhile when there are
  // several processors and the thread starts, else after the auras); an
  // unset end sorts before any set one, as std::optional orders.
  auto sort_casts = [this] {
    sort_by_key(r_.casts, [](const WclCast& c) {
      // Two 32-bit ids share a word, spell above caster: spell 5 and caster 7 give 21474836487.
      // The has-value word is 0 for an unset end, which puts it ahead of the set ones.
      return WordOrder<4>{{signed_order(c.start_ms), uint64_t(c.spell_id) << 32 | c.caster_id,
                           uint64_t(c.end_ms.has_value()), c.end_ms ? signed_order(*c.end_ms) : 0}};
    });
  };
  // An exception leaving the thread's function would end the program, so it is kept here and
  // thrown again after the join.
  std::exception_ptr cast_failure;
  std::thread casts;
  if (usable_processors() > 1) {
    try {
      casts = std::thread([&] {
        try {
          sort_casts();
        } catch (...) {
          cast_failure = std::current_exception();
        }
      });
    } catch (const std::exception&) {
      // sorted on this thread below
    }
  }
  // If sorting the auras throws, the thread must still be joined: destroying a joinable
  // std::thread calls std::terminate. Being declared after the thread and cast_failure, this is
  // destroyed before them.
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{casts};
  sort_by_key(r_.auras, [](const WclAura& a) {
    // The end's flag sits below the target id, so an unset end sorts first only among auras of the
    // same start, spell, source and target.
    return WordOrder<5>{{signed_order(a.start_ms), uint64_t(a.spell_id) << 32 | a.source_id,
                         uint64_t(a.target_id) << 32 | uint64_t(a.end_ms.has_value()),
                         a.end_ms ? signed_order(*a.end_ms) : 0, a.max_stacks}};
  });
  // Not joinable means that no thread was started, and the casts are still unsorted.
  if (casts.joinable()) {
    casts.join();
  } else {
    sort_casts();
  }
  if (cast_failure) std::rethrow_exception(cast_failure);
  // The fight totals from the sums per source, without another pass over
  // the rows.
  RootOwners root(r_.actors);
  TotalsByFight by_fight;
  // Gives each fight an entry even if no source has sums in it.
  for (const WclFight& fight : r_.fights) by_fight[fight.fight_id];
  // The key holds the fight id above and the source id below: fight 2 and source 9 are 8589934601.
  // Several sources can share one owner, so their sums are added up. An owner gets an entry only
  // if rows were counted, even when those sum to 0.
  for (const auto& [key, sums] : sums_) {
    auto it = by_fight.find(uint32_t(key >> 32));
    if (it == by_fight.end()) continue;
    uint32_t owner = root(uint32_t(key));
    if (sums.damage_rows) it->second.damage[owner] += sums.damage;
    if (sums.healing_rows) {
      auto& h = it->second.healing[owner];
      h.first += sums.healing;
      h.second += sums.overhealing;
    }
  }
  // Last, because it reads the finished tables together with the totals.
  r_.parses = parses_of(r_, by_fight, report_id);
  return std::move(r_);
}

}  // namespace detail

// Parses a log held in memory. Newlines are counted beforehand so that the rows can be reserved in
// one go; the count is an upper bound.
WclParser wcl_event_record_writer(std::string_view bytes, std::string_view report_id) {
  detail::Context ctx;
  // At most one row per line.
  size_t lines = 1;
  for (const char *p = bytes.data(), *end = p + bytes.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)))) != nullptr; ++p)
    ++lines;
  ctx.reserve_rows(lines);
  size_t pos = 0;
  // The `<=` also takes the piece after the last newline: "a\nb" gives "a" and "b", and "a\n"
  // gives "a" and an empty line. Past the end, pos is size + 1 and the loop stops.
  while (pos <= bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) nl = bytes.size();
    ctx.raw_line(bytes.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return ctx.finish(report_id);
}

// Reads line by line without holding the whole log, and takes off the '\r' of Windows line ends.
WclParser wcl_event_record_writer(std::istream& lines, std::string_view report_id) {
  detail::Context ctx;
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first line that isn't valid UTF-8 ends the reading; the lines before it still give a
    // complete result through finish().
    if (!is_valid_utf8(line)) break;
    ctx.line(line);
  }
  return ctx.finish(report_id);
}

}  // namespace dl::wcl
