// Inside the line parser: the Context state machine that turns a slice's
// lines into a WclParser, the route table that picks a line's handling by its
// event name, and what the parser's files share besides (a row's columns from
// its line alone, the fight totals). Only the wcl-parser library includes it.
//
// parser.cpp holds the Context, route.cpp the routes, columns.cpp the
// columns and totals, slice.cpp the line splitting ahead of the parser and
// SliceParser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "wcl-parser/decode.hpp"
#include "wcl-parser/lines.hpp"
#include "wcl-parser/parser.hpp"
#include "wcl-parser/trackers.hpp"
#include "wcl-parser/units.hpp"

namespace dl::wcl {

// How a line is handled, found by its event name in one lookup.
enum class Route : uint8_t {
  health,
  version,
  challenge_start,
  challenge_end,
  party_kill,
  spell_create,
  combatant_info,
  extra_attacks,
  absorbed,
  schema,
};
struct LineRoute {
  Route route = Route::schema;
  const EventSchema* schema = nullptr;
  std::string_view event_type;  // the row's name (static text)
};

namespace detail {

inline constexpr int64_t kDayMs = 86'400'000;
inline constexpr int64_t kHalfDayMs = 43'200'000;

// Whether two texts are equal: eight bytes at a time for texts of eight
// bytes or more, the last eight first (where GUIDs differ).
inline bool same_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (word(a.data() + n - 8) != word(b.data() + n - 8)) return false;
  for (size_t at = 0; at + 8 < n; at += 8)
    if (word(a.data() + at) != word(b.data() + at)) return false;
  return true;
}

struct SwingKey {
  uint32_t source, dest;
  int64_t amount;
  bool operator==(const SwingKey&) const = default;
};
struct SwingKeyHash {
  size_t operator()(const SwingKey& k) const {
    uint64_t h = (uint64_t(k.source) << 32 | k.dest) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (uint64_t(k.amount) * 0xC2B2AE3D27D4EB4Full));
  }
};

struct PrePullCast {
  int64_t at;
  uint32_t caster, spell;
  bool is_start;
};
struct PrePullAura {
  std::optional<std::string_view> type;
  std::optional<uint32_t> stacks;
};

inline std::optional<uint32_t> low_u32(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  return uint32_t(uint64_t(*v));
}

// columns.cpp: a row's values from its line alone, and the fight totals.

// The key that pairs a swing with its landed line.
int64_t swing_key(const WclLineEvent& e);

// The columns of a line's row that come from the line alone: numbers read,
// texts as they stand in the line (not pooled), no actor ids.
void line_columns(const WclLineEvent& e, WclEvent& ev);

// The rows that count towards fight totals: 0 other, 1 damage, 2 healing.
// Row names mostly point at a few static texts, so the class is kept per
// text address.
class TotalKinds {
 public:
  int of(std::string_view t) {
    Named& n = named_[(reinterpret_cast<uintptr_t>(t.data()) >> 3 ^ t.size()) & 15];
    if (n.data == t.data() && n.size == t.size() && t.data() != nullptr) return n.kind;
    int kind = 0;
    if (t == "SPELL_DAMAGE" || t == "SPELL_PERIODIC_DAMAGE" || t == "RANGE_DAMAGE" ||
        t == "SWING_DAMAGE" || t == "ENVIRONMENTAL_DAMAGE")
      kind = 1;
    else if (t == "SPELL_HEAL" || t == "SPELL_PERIODIC_HEAL")
      kind = 2;
    n = Named{t.data(), t.size(), kind};
    return kind;
  }

 private:
  struct Named {
    const char* data = nullptr;
    size_t size = 0;
    int kind = 0;
  };
  std::array<Named, 16> named_{};
};

// Damage and (healing, overhealing) per root owner, of one fight.
struct FightTotals {
  std::unordered_map<uint32_t, int64_t> damage;
  std::unordered_map<uint32_t, std::pair<int64_t, int64_t>> healing;
};
using TotalsByFight = std::unordered_map<uint32_t, FightTotals>;

// Root owners computed once per actor; same answers as the linear walk.
class RootOwners {
 public:
  explicit RootOwners(const std::vector<WclActor>& actors) : actors_(actors) {}
  uint32_t operator()(uint32_t id) {
    auto [it, inserted] = roots_.try_emplace(id, 0);
    if (inserted) it->second = root_owner_actor(actors_, id);
    return it->second;
  }

 private:
  const std::vector<WclActor>& actors_;
  std::unordered_map<uint32_t, uint32_t> roots_;
};

// One record per fight and player actor with damage, healing or deaths.
std::vector<WclParse> parses_of(const WclParser& state, TotalsByFight& by_fight,
                                std::string_view report_id);

// The routes by event name: a small open-addressing table with a quick hash.
class RouteTable {
 public:
  // The routes of the parser's event names: every schema's name in
  // `lookup` (which must outlive the table), SPELL_PERIODIC_MISSED as
  // SPELL_MISSED where the tables lack it, and the lines handled on their
  // own (route.cpp).
  explicit RouteTable(const WclLookupTables& lookup);
  const LineRoute* find(std::string_view name) const {
    const Slot& slot = slots_[index_of(name)];
    return slot.used ? &slot.route : nullptr;
  }

 private:
  // Adds or replaces the route of `name` (a view of static text).
  void set(std::string_view name, const LineRoute& route) {
    Slot& slot = slots_[index_of(name)];
    slot.name = name;
    slot.used = true;
    slot.route = route;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  static constexpr size_t kSlots = 256;  // well above the number of names
  struct Slot {
    std::string_view name;
    bool used = false;
    LineRoute route;
  };
  static size_t hash(std::string_view s) {
    uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    }
    uint64_t w = 0;
    for (size_t k = 0; i + k < s.size(); ++k)
      w |= uint64_t(static_cast<unsigned char>(s[i + k])) << (8 * k);
    h = (h ^ w) * 0x94D049BB133111EBull;
    return size_t(h >> 56);
  }
  // The slot holding `name`, or the empty one where it would go.
  size_t index_of(std::string_view name) const {
    size_t at = hash(name) & (kSlots - 1);
    while (slots_[at].used && !same_text(slots_[at].name, name)) at = (at + 1) & (kSlots - 1);
    return at;
  }
  std::array<Slot, kSlots> slots_{};
};

// The parser's state over one slice: the lines in the log's order in, the
// fights, rows, side records, actors and parses out (finish). With a sink,
// rows leave in blocks once later lines can no longer change them.
class Context {
 public:
  // Rows go to `sink` in blocks of `block_rows` when there is one, else stay
  // in the result; `known`: what an earlier pass found too late.
  Context(RowSink* sink = nullptr, size_t block_rows = 0, const LateChanges* known = nullptr);
  // Room for `rows` event rows, so the list does not move while it grows.
  void reserve_rows(size_t rows) { r_.events.reserve(rows); }

  void line(std::string_view text);
  // A line split ahead (count 0: only its time stamp matters).
  void split_line(int64_t at, Fields* fields, const LineRoute* route);
  // A line decoded ahead; decoded here again when its assumption was wrong.
  void ahead_line(int64_t at, const LineRoute& route, const AheadLine& ahead);
  uint8_t block_length() const { return uint8_t(log_block_length(lookup_)); }
  const WclLookupTables& tables() const { return lookup_; }
  const LineRoute* route(std::string_view event) const { return routes_.find(event); }
  void count_unreadable_stamps(size_t n) { r_.unreadable_stamps += n; }
  // One line as read: a trailing carriage return removed, invalid UTF-8
  // replaced.
  void raw_line(std::string_view piece) {
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (is_valid_utf8(piece)) {
      line(piece);
    } else {
      fixed_ = utf8_lossy(piece);
      line(fixed_);
    }
  }
  WclParser finish(std::string_view report_id);
  const LateChanges& late() const { return late_; }
  bool replay_needed() const { return replay_needed_; }

 private:
  uint32_t t_ms() const {
    int64_t d = now_ - r_.fights[*current_].start_ms;
    return d < 1 ? 0 : uint32_t(uint64_t(d));
  }
  std::optional<uint32_t> named_u32(const WclLineEvent& e, FieldId id) const {
    auto t = e.field(id);
    return t ? parse_u32(*t) : std::nullopt;
  }
  std::optional<uint32_t> named_stacks(const WclLineEvent& e) const {
    return low_u32(event_field_i64(e, FieldId::stacks));
  }

  // The handlers declared inline have one caller each, in parser.cpp, which
  // defines them always_inline: as members of a class in a header they have
  // external linkage, and the compiler no longer inlines a large function
  // into its only caller of its own accord.
  inline void dispatch();
  // The line in fields_ by its route (the event name's).
  void dispatch(const LineRoute& route);
  void stamp(int64_t t) {
    if (stamp_seen_ && t + kHalfDayMs < last_raw_) day_offset_ += kDayMs;
    now_ = t + day_offset_;
    last_raw_ = t;
    stamp_seen_ = true;
  }
  inline void health(const Fields& f);
  inline void challenge_start(const Fields& f);
  inline void challenge_end(const Fields& f);
  void decoded(const WclLineEvent& e, const AheadLine* ahead = nullptr);
  void encounter_start(const WclLineEvent& e);
  inline void encounter_end(const WclLineEvent& e);
  void replay_prepull(int64_t start);
  inline void prepull(const WclLineEvent& e, uint32_t src, uint32_t dst);
  void side_records(const WclLineEvent& e, uint32_t src, uint32_t dst);
  inline void row(const WclLineEvent& e, uint32_t src, uint32_t dst, const AheadLine* ahead);
  // A line's text of field `id` replaced by its pooled form (in place: the
  // packed value would travel through memory a byte at a time).
  void pool(FieldId id, OptText& text) {
    if (!text) return;
    // The last pooled text of each field: rows mostly repeat it.
    std::string_view& last = last_text_[size_t(id)];
    const std::string_view t = *text;
    if (last.data() == nullptr || !same_text(last, t)) last = r_.texts->intern(t);
    text = last;
  }
  void close_running_fight() {
    if (fight_open_) close_fight(r_.fights, auras_, casts_, current_, now_);
  }

  WclLookupTables lookup_;
  RouteTable routes_;
  std::optional<bool> advanced_block_present_;
  UnitInfoMap units_;
  ActorIds ids_;
  AuraTracker auras_;
  CastTracker casts_;
  WclParser r_;
  std::optional<size_t> current_;
  bool fight_open_ = false;
  bool in_run_ = false;
  uint32_t fight_counter_ = 0;
  std::deque<PrePullCast> prepull_casts_;
  std::unordered_map<AuraKey, PrePullAura, AuraKeyHash> prepull_auras_;
  // Row number << 1, with bit 0 set while the row's absorbed amount may still
  // be filled in.
  using Swings = std::unordered_map<SwingKey, std::deque<uint64_t>, SwingKeyHash>;
  Swings swings_;  // keys with no swing waiting are taken out, kept in spare_swings_
  SpareNodes<Swings> spare_swings_;
  std::vector<uint8_t> seen_;  // by actor id: 1 once a unit of an event in a fight
  // Recently seen GUIDs with their actor ids and unit records, so repeated
  // units skip the two map lookups. Views point at GUID texts the maps own.
  struct GuidSlot {
    std::string_view guid;
    uint32_t id = 0;  // 0: not looked up yet
    UnitInfo* unit = nullptr;
  };
  std::array<GuidSlot, 256> guid_cache_{};
  // Spell ids (with bit 32 set) known to have a name already.
  std::array<uint64_t, 1024> named_spells_{};

  GuidSlot& guid_slot(std::string_view guid) {
    uint64_t w = 0;
    if (guid.size() >= 8)
      std::memcpy(&w, guid.data() + guid.size() - 8, 8);
    else
      std::memcpy(&w, guid.data(), guid.size());
    w ^= guid.size();
    GuidSlot& slot = guid_cache_[(w * 0x9E3779B97F4A7C15ull) >> 56];
    if (!same_text(slot.guid, guid)) slot = GuidSlot{};
    return slot;
  }
  // actor_id_for_guid through the cache.
  uint32_t actor_id(std::string_view guid) {
    if (is_no_unit(guid)) return 0;
    GuidSlot& slot = guid_slot(guid);
    if (slot.id != 0) return slot.id;
    uint32_t id = actor_id_for_guid(ids_, guid);
    slot.guid = ids_.ids.find(guid)->first;
    slot.id = id;
    return id;
  }
  // The unit of a GUID that names one: its actor id and its record, each
  // made when missing, in one look-up of the cache.
  GuidSlot& unit(std::string_view guid) {
    GuidSlot& slot = guid_slot(guid);
    if (slot.id == 0) {
      slot.id = actor_id_for_guid(ids_, guid);
      slot.guid = ids_.ids.find(guid)->first;
    }
    if (slot.unit == nullptr) {
      UnitInfo& u = unit_info(units_, guid);
      slot.guid = u.guid;
      slot.unit = &u;
    }
    return slot;
  }
  // The actor id (0 for none) and record of a line's unit, its first name
  // noted.
  std::pair<uint32_t, UnitInfo*> named_unit(std::string_view guid, std::string_view name) {
    if (is_no_unit(guid)) return {0, nullptr};
    GuidSlot& slot = unit(guid);
    note_unit_name(*slot.unit, name);
    return {slot.id, slot.unit};
  }
  // The record of a GUID when the cache holds it, else nullptr.
  UnitInfo* cached_unit(std::string_view guid) {
    GuidSlot& slot = guid_slot(guid);
    return slot.unit;
  }
  // Up to four calls a line, from side_records: always inlined there, which
  // the compiler's growth limit for parser.cpp would otherwise stop.
  [[gnu::always_inline]] void mark_seen(uint32_t id) {
    if (id >= seen_.size()) seen_.resize(std::max<size_t>(64, 2 * size_t(id) + 2));
    seen_[id] = 1;
  }
  bool was_seen(uint32_t id) const { return id < seen_.size() && seen_[id]; }
  // Records the first name of a spell.
  void name_spell(uint32_t spell, std::string_view name) {
    uint64_t& known = named_spells_[(spell * 0x9E3779B1u) >> 22];
    if (known == (uint64_t(1) << 32 | spell)) return;
    r_.spell_names.try_emplace(spell, name);
    known = uint64_t(1) << 32 | spell;
  }
  int64_t now_ = 0, day_offset_ = 0, last_raw_ = 0;
  bool stamp_seen_ = false;
  Fields fields_;
  WclLineEvent event_;                                       // the decoded line, reused
  std::array<std::string_view, kFieldIdCount> last_text_{};  // pooled views

  // Whether the rows so far are in (fight, time) order.
  bool rows_sorted_ = true;
  uint64_t last_row_key_ = 0;
  void note_row_order(const WclEvent& ev) {
    uint64_t key = uint64_t(ev.fight_id) << 32 | ev.t_ms;
    if (key < last_row_key_) {
      rows_sorted_ = false;
      // Fight ids only grow, so only this fight's rows need sorting: they are
      // held back until it ends, unless some were handed over already.
      if (sink_ != nullptr && !fight_unsorted_) {
        if (last_emitted_fight_ == ev.fight_id) {
          late_.unsorted_fights.insert(ev.fight_id);
          replay_needed_ = true;
        } else {
          fight_unsorted_ = true;
        }
      }
    }
    last_row_key_ = key;
  }

  // Rows handed over in blocks. r_.events holds the newest rows (numbered
  // from rows_base_), held_ the block before them (from held_base_): a swing
  // may still change a row there. A fight whose rows go back in time is held
  // whole and sorted when it ends.
  RowSink* sink_ = nullptr;
  size_t block_rows_ = 1;
  const LateChanges* known_ = nullptr;
  LateChanges late_;
  bool replay_needed_ = false;
  std::vector<WclEvent> held_;
  uint64_t held_base_ = 0, rows_base_ = 0;
  uint32_t last_row_fight_ = 0, last_emitted_fight_ = 0;
  bool fight_unsorted_ = false;
  std::string fixed_;  // a line with invalid UTF-8 replaced

  uint64_t next_row_number() const { return rows_base_ + r_.events.size(); }
  WclEvent* row_at(uint64_t n) {
    if (n >= rows_base_)
      return n - rows_base_ < r_.events.size() ? &r_.events[n - rows_base_] : nullptr;
    if (!held_.empty() && n >= held_base_) return &held_[n - held_base_];
    return nullptr;
  }
  void emit(std::vector<WclEvent>& rows) {
    if (rows.empty()) return;
    last_emitted_fight_ = rows.back().fight_id;
    sink_->rows(rows);
    rows.clear();
  }
  // Hands over every row in memory, sorted when the fight asks for it.
  void emit_all() {
    const size_t newest = r_.events.size();
    if (fight_unsorted_) {
      auto row_order = [](const WclEvent& a, const WclEvent& b) {
        return a.fight_id != b.fight_id ? a.fight_id < b.fight_id : a.t_ms < b.t_ms;
      };
      held_.insert(held_.end(), r_.events.begin(), r_.events.end());
      std::stable_sort(held_.begin(), held_.end(), row_order);
      fight_unsorted_ = false;
      r_.events.clear();
      emit(held_);
    } else {
      emit(held_);
      emit(r_.events);
    }
    rows_base_ += newest;
    held_base_ = rows_base_;
  }
  // A row of `fight_id`, a copy of `from` when given (else empty).
  WclEvent& new_row(uint32_t fight_id, const WclEvent* from = nullptr) {
    if (sink_ != nullptr) {
      if (fight_id != last_row_fight_) {
        if (fight_unsorted_) emit_all();
        last_row_fight_ = fight_id;
        fight_unsorted_ = known_ != nullptr && known_->unsorted_fights.count(fight_id) != 0;
      }
      if (r_.events.size() >= block_rows_ && !fight_unsorted_) {
        emit(held_);
        held_.swap(r_.events);
        held_base_ = rows_base_;
        rows_base_ += held_.size();
        r_.events.reserve(block_rows_);
      }
    }
    return from != nullptr ? r_.events.emplace_back(*from) : r_.events.emplace_back();
  }

  // Damage, healing and overhealing per (fight id << 32 | source actor),
  // summed as rows are made; the fight totals come from them at the end
  // (the same sums as build_parses takes over the rows).
  struct SourceSums {
    int64_t damage = 0, healing = 0, overhealing = 0;
    bool damage_rows = false, healing_rows = false;
  };
  std::unordered_map<uint64_t, SourceSums> sums_;
  // Recent keys' sums (the map's nodes stay where they are): rows take turns
  // among a few sources.
  std::array<std::pair<uint64_t, SourceSums*>, 64> sums_at_{};
  TotalKinds total_kinds_;
  void count_row(const WclEvent& ev) {
    const int kind = total_kinds_.of(ev.event_type);
    if (kind == 0) return;
    if (kind == 1 && !ev.amount) return;
    if (kind == 2 && ev.spell_id && is_cheat_death_spell(*ev.spell_id)) return;
    uint64_t key = uint64_t(ev.fight_id) << 32 | ev.source_actor_id;
    auto& [cached_key, sums] = sums_at_[(key * 0x9E3779B97F4A7C15ull) >> 58];
    if (sums == nullptr || cached_key != key) {
      sums = &sums_[key];
      cached_key = key;
    }
    if (kind == 1) {
      sums->damage += *ev.amount;
      sums->damage_rows = true;
    } else {
      int64_t amount = ev.amount.value_or(0), over = ev.overhealing.value_or(0);
      sums->healing += amount - over;
      sums->overhealing += over;
      sums->healing_rows = true;
    }
  }
};

// The two feeds of SliceParser::split (slice.cpp), one call a line: defined
// here so that they are inlined into its loop.
inline void Context::split_line(int64_t at, Fields* fields, const LineRoute* route) {
  if (at != SplitLines::kNoStamp) stamp(at);
  if (fields == nullptr) return;  // an event the parser does not use
  fields_.swap(*fields);
  dispatch(*route);
}

inline void Context::ahead_line(int64_t at, const LineRoute& route, const AheadLine& ahead) {
  if (at != SplitLines::kNoStamp) stamp(at);
  bool holds = true;
  if (ahead.needs != AheadLine::Needs::nothing) {
    holds = ahead.block == log_block_length(lookup_);
    if (holds && ahead.needs == AheadLine::Needs::block)
      advanced_block_present_ = ahead.guess;  // as decoding the line would
    else if (holds)
      holds = ahead.present == advanced_block_present_.value_or(ahead.guess);
  }
  if (!holds) {
    split_event_fields(ahead.text, fields_);
    return dispatch(route);
  }
  decoded(ahead.event, &ahead);
}

// The event names the parser uses and its tables, the same for every
// parser (route.cpp).
const Context& routing();

}  // namespace detail
}  // namespace dl::wcl
