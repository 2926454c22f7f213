#include "wcl-parser/parser.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.hpp"
#include "wcl-parser/decode.hpp"
#include "wcl-parser/lines.hpp"
#include "wcl-parser/trackers.hpp"
#include "wcl-parser/units.hpp"

namespace dl::wcl {

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kHalfDayMs = 43'200'000;
constexpr int64_t kPrePullMs = 20'000;

bool is_player_guid(std::string_view g) { return g.size() >= 7 && g.substr(0, 7) == "Player-"; }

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

std::optional<uint32_t> low_u32(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  return uint32_t(uint64_t(*v));
}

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

// An optional time in std::optional's order (none first), as a plain value.
struct OptionalOrder {
  bool has;
  int64_t value;
  explicit OptionalOrder(std::optional<int64_t> v) : has(v.has_value()), value(v.value_or(0)) {}
  bool operator<(const OptionalOrder& o) const {
    return has != o.has ? !has : has && value < o.value;
  }
};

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
  std::vector<Entry> entries;
  entries.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) entries.push_back(Entry{key_of(items[i]), i});
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // The item of place k is items[entries[k].at]: moved there along the
  // permutation's cycles, in place (a place done points at itself).
  for (size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].at == k) continue;
    T first = std::move(items[k]);
    size_t j = k;
    while (entries[j].at != k) {
      const size_t from = entries[j].at;
      items[j] = std::move(items[from]);
      entries[j].at = j;
      j = from;
    }
    items[j] = std::move(first);
    entries[j].at = j;
  }
}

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

}  // namespace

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

namespace {

// The routes by event name: a small open-addressing table with a quick hash.
class RouteTable {
 public:
  // Adds or replaces the route of `name` (a view of static text).
  void set(std::string_view name, const LineRoute& route) {
    Slot& slot = slots_[index_of(name)];
    slot.name = name;
    slot.used = true;
    slot.route = route;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  const LineRoute* find(std::string_view name) const {
    const Slot& slot = slots_[index_of(name)];
    return slot.used ? &slot.route : nullptr;
  }

 private:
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

class Context {
 public:
  Context(RowSink* sink = nullptr, size_t block_rows = 0, const LateChanges* known = nullptr)
      : lookup_(new_wcl_lookup_tables()),
        sink_(sink),
        block_rows_(std::max<size_t>(block_rows, 1)),
        known_(known) {
    fields_.reserve(64);
    for (const auto& [name, schema] : lookup_.event_schemas)
      routes_.set(name, LineRoute{Route::schema, &schema, schema.name});
    if (const EventSchema* missed = lookup_.schema("SPELL_MISSED"))
      if (!routes_.contains("SPELL_PERIODIC_MISSED"))
        routes_.set("SPELL_PERIODIC_MISSED",
                    LineRoute{Route::schema, missed, "SPELL_PERIODIC_MISSED"});
    const std::pair<std::string_view, Route> special[] = {
        {"UNIT_HEALTH", Route::health},
        {"COMBAT_LOG_VERSION", Route::version},
        {"CHALLENGE_MODE_START", Route::challenge_start},
        {"CHALLENGE_MODE_END", Route::challenge_end},
        {"PARTY_KILL", Route::party_kill},
        {"SPELL_CREATE", Route::spell_create},
        {"COMBATANT_INFO", Route::combatant_info},
        {"SPELL_EXTRA_ATTACKS", Route::extra_attacks},
        {"SPELL_ABSORBED", Route::absorbed},
    };
    for (const auto& [name, route] : special) routes_.set(name, LineRoute{route, nullptr, name});
  }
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

  void dispatch();
  // The line in fields_ by its route (the event name's).
  void dispatch(const LineRoute& route);
  void stamp(int64_t t) {
    if (stamp_seen_ && t + kHalfDayMs < last_raw_) day_offset_ += kDayMs;
    now_ = t + day_offset_;
    last_raw_ = t;
    stamp_seen_ = true;
  }
  void health(const Fields& f);
  void challenge_start(const Fields& f);
  void challenge_end(const Fields& f);
  void decoded(const WclLineEvent& e, const AheadLine* ahead = nullptr);
  void encounter_start(const WclLineEvent& e);
  void encounter_end(const WclLineEvent& e);
  void replay_prepull(int64_t start);
  void prepull(const WclLineEvent& e, uint32_t src, uint32_t dst);
  void side_records(const WclLineEvent& e, uint32_t src, uint32_t dst);
  void row(const WclLineEvent& e, uint32_t src, uint32_t dst, const AheadLine* ahead);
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
  void mark_seen(uint32_t id) {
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
  WclEvent& new_row(uint32_t fight_id) {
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
    return r_.events.emplace_back();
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

void Context::split_line(int64_t at, Fields* fields, const LineRoute* route) {
  if (at != SplitLines::kNoStamp) stamp(at);
  if (fields == nullptr) return;  // an event the parser does not use
  fields_.swap(*fields);
  dispatch(*route);
}

void Context::ahead_line(int64_t at, const LineRoute& route, const AheadLine& ahead) {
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

void Context::dispatch() {
  if (const LineRoute* found = routes_.find(fields_[0])) dispatch(*found);
}

void Context::dispatch(const LineRoute& route) {
  const Fields& f = fields_;
  switch (route.route) {
    case Route::health:
      return health(f);
    case Route::version:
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

void Context::health(const Fields& f) {
  if (f.size() < 2 || is_no_unit(f[1])) return;
  const uint32_t id = named_unit(f[1], f.size() >= 3 ? f[2] : std::string_view()).first;
  if (!fight_open_ || f.size() < 6) return;
  int64_t hp;
  if (!read_i64(f[5], hp)) return;
  WclEvent& ev = new_row(r_.fights[*current_].fight_id);
  ev.fight_id = r_.fights[*current_].fight_id;
  ev.t_ms = t_ms();
  ev.event_type = "UNIT_HEALTH";
  ev.dest_actor_id = id;
  ev.adv_actor_id = id;
  ev.current_hp = hp;
  ev.dest_marker = raid_target_marker(f[1], f[4]);
  note_row_order(ev);
}

void Context::challenge_start(const Fields& f) {
  close_running_fight();
  swings_.clear();
  WclFight fight;
  fight.kind = FightKind::mythic_plus;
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
  current_ = r_.fights.size() - 1;
  replay_prepull(now_);
  in_run_ = true;
  fight_open_ = true;
}

void Context::challenge_end(const Fields& f) {
  if (fight_open_) {
    WclFight& fight = r_.fights[*current_];
    if (f.size() >= 3) fight.success = f[2] == "1";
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
  if (in_run_) {
    WclEncounter enc;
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
  replay_prepull(now_);
  fight_open_ = true;
}

void Context::encounter_end(const WclLineEvent& e) {
  if (!fight_open_) return;
  auto s = event_field_i64(e, FieldId::success);
  std::optional<bool> success;
  if (s) success = *s == 1;
  if (in_run_) {
    auto& encs = r_.fights[*current_].encounters;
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
  fight_open_ = false;
}

void Context::replay_prepull(int64_t start) {
  auras_.fight_start = start;
  for (const auto& [key, a] : prepull_auras_) open_aura(auras_, key, start, a.type, a.stacks);
  prepull_auras_.clear();
  for (const PrePullCast& c : prepull_casts_) {
    if (c.at < start - kPrePullMs) continue;
    if (c.is_start)
      cast_start(casts_, c.caster, c.spell, c.at);
    else
      cast_end(casts_, c.caster, c.spell, c.at, true);
  }
  prepull_casts_.clear();
}

void Context::prepull(const WclLineEvent& e, uint32_t src, uint32_t dst) {
  if (!e.spell_id) return;
  uint32_t spell = uint32_t(uint64_t(*e.spell_id));
  const EventKind kind = e.kind;
  if (is_player_guid(e.source_guid) &&
      (kind == EventKind::spell_cast_start || kind == EventKind::spell_cast_success) &&
      !is_ignored_cast_spell(spell)) {
    prepull_casts_.push_back({now_, src, spell, kind == EventKind::spell_cast_start});
    while (!prepull_casts_.empty() && prepull_casts_.front().at < now_ - kPrePullMs)
      prepull_casts_.pop_front();
  }
  if (!is_player_guid(e.dest_guid)) return;
  AuraKey key{src, dst, spell};
  if (kind == EventKind::aura_applied || kind == EventKind::aura_refresh) {
    prepull_auras_[key] = PrePullAura{aura_type_of(e.field(FieldId::aura_type)), named_stacks(e)};
  } else if (kind == EventKind::aura_applied_dose || kind == EventKind::aura_removed_dose) {
    auto it = prepull_auras_.find(key);
    auto stacks = named_stacks(e);
    if (it != prepull_auras_.end() && stacks) it->second.stacks = stacks;
  } else if (kind == EventKind::aura_removed || kind == EventKind::aura_broken ||
             kind == EventKind::aura_broken_spell) {
    prepull_auras_.erase(key);
  }
}

void Context::side_records(const WclLineEvent& e, uint32_t src, uint32_t dst) {
  const EventKind kind = e.kind;
  if (kind == EventKind::combatant_info) {
    uint32_t target = std::max(src, dst);
    if (auto text = e.field(FieldId::prepull_auras)) {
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
  if (src) mark_seen(src);
  if (dst) mark_seen(dst);
  if (e.spell_id && e.spell_name && !e.spell_name->empty() && *e.spell_name != "nil") {
    uint32_t spell = uint32_t(uint64_t(*e.spell_id));
    name_spell(spell, *e.spell_name);
  }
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

void Context::row(const WclLineEvent& e, uint32_t src, uint32_t dst, const AheadLine* ahead) {
  std::string_view type = e.event_type;
  if (e.kind == EventKind::swing_missed && e.field(FieldId::miss_type) == "ABSORB") return;
  bool swing = false;
  if (e.kind == EventKind::swing_damage_landed) {
    auto it = swings_.find(SwingKey{src, dst, ahead ? ahead->swing_key : swing_key(e)});
    if (it != swings_.end() && !it->second.empty()) {
      const uint64_t entry = it->second.front();
      it->second.pop_front();
      if (it->second.empty()) spare_swings_.erase(swings_, it);
      auto absorbed = ahead ? ahead->columns.absorbed.opt() : event_field_i64(e, FieldId::absorbed);
      if (absorbed && *absorbed >= 1 && (entry & 1) != 0) {
        const uint64_t n = entry >> 1;
        if (WclEvent* target = row_at(n)) {
          if (!target->absorbed || *target->absorbed == 0) target->absorbed = *absorbed;
        } else if (known_ == nullptr || known_->absorbed.count(n) == 0) {
          // Handed over already: a second pass fills it in as the row is made.
          late_.absorbed.emplace(n, *absorbed);
          replay_needed_ = true;
        }
      }
      return;
    }
    type = "SWING_DAMAGE";
  } else if (e.kind == EventKind::swing_damage) {
    swing = true;
  }
  const uint64_t number = next_row_number();
  WclEvent& ev = new_row(r_.fights[*current_].fight_id);
  if (ahead)
    ev = ahead->columns;
  else
    line_columns(e, ev);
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
  if (e.advanced && !is_no_unit(e.advanced->info_guid))
    ev.adv_actor_id =
        same_text(e.advanced->info_guid, e.source_guid) ? src : actor_id(e.advanced->info_guid);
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
  note_row_order(ev);
  count_row(ev);
}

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
  if (kind == EventKind::encounter_end)
    encounter_end(e);
  else if (kind == EventKind::encounter_start)
    encounter_start(e);
  if (fight_open_ && (kind == EventKind::unit_died || kind == EventKind::unit_destroyed ||
                      kind == EventKind::spell_instakill || kind == EventKind::unit_dissipates)) {
    r_.deaths.push_back(
        WclDeath{r_.fights[*current_].fight_id, t_ms(), std::string(e.event_type), dst});
  }
  if (!fight_open_) return prepull(e, src, dst);
  side_records(e, src, dst);
  row(e, src, dst, ahead);
}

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
    if (a.unit_type == UnitType::player && !info.class_name && !was_seen(a.actor_id)) continue;
    a.guid = info.guid;
    a.name = std::move(info.name);
    if (info.owner_guid) a.owner_actor_id = actor_id_for_guid(ids_, *info.owner_guid);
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
  std::sort(r_.actors.begin(), r_.actors.end(),
            [](const WclActor& a, const WclActor& b) { return a.actor_id < b.actor_id; });
  auto row_order = [](const WclEvent& a, const WclEvent& b) {
    return a.fight_id != b.fight_id ? a.fight_id < b.fight_id : a.t_ms < b.t_ms;
  };
  // Rows mostly arrive in order already; the stable sort then has nothing to do.
  if (!rows_sorted_) std::stable_sort(r_.events.begin(), r_.events.end(), row_order);
  r_.auras = std::move(auras_.completed);
  r_.casts = std::move(casts_.completed);
  // An unset end sorts before any set one, as std::optional orders.
  sort_by_key(r_.auras, [](const WclAura& a) {
    return std::tuple(a.start_ms, a.spell_id, a.source_id, a.target_id, OptionalOrder{a.end_ms},
                      a.max_stacks);
  });
  sort_by_key(r_.casts, [](const WclCast& c) {
    return std::tuple(c.start_ms, c.spell_id, c.caster_id, OptionalOrder{c.end_ms});
  });
  // The fight totals from the sums per source, without another pass over
  // the rows.
  RootOwners root(r_.actors);
  TotalsByFight by_fight;
  for (const WclFight& fight : r_.fights) by_fight[fight.fight_id];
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
  r_.parses = parses_of(r_, by_fight, report_id);
  return std::move(r_);
}

}  // namespace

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

WclParser wcl_event_record_writer(std::string_view bytes, std::string_view report_id) {
  Context ctx;
  // At most one row per line.
  size_t lines = 1;
  for (const char *p = bytes.data(), *end = p + bytes.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)))) != nullptr; ++p)
    ++lines;
  ctx.reserve_rows(lines);
  size_t pos = 0;
  while (pos <= bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) nl = bytes.size();
    ctx.raw_line(bytes.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return ctx.finish(report_id);
}

WclParser wcl_event_record_writer(std::istream& lines, std::string_view report_id) {
  Context ctx;
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) break;
    ctx.line(line);
  }
  return ctx.finish(report_id);
}

}  // namespace dl::wcl

namespace dl::wcl {

struct SliceParser::Impl {
  Context ctx;
  Impl(RowSink* sink, size_t block_rows, const LateChanges* known) : ctx(sink, block_rows, known) {}
};

SliceParser::SliceParser(RowSink* sink, size_t block_rows, const LateChanges* known)
    : impl_(std::make_unique<Impl>(sink, block_rows, known)) {}
SliceParser::~SliceParser() = default;

void SliceParser::split(SplitLines& lines) {
  impl_->ctx.count_unreadable_stamps(lines.unreadable_stamps);
  Context& ctx = impl_->ctx;
  const size_t count = lines.lines.size();
  for (size_t k = 0; k < count; ++k) {
    const SplitLines::Line& l = lines.lines[k];
    // A line decoded ahead was written on another processor: the parts the
    // parser reads are fetched a few lines early.
    if (k + 4 < count && lines.lines[k + 4].ahead >= 0) {
      const AheadLine& next = lines.ahead[size_t(lines.lines[k + 4].ahead)];
      const char* row = reinterpret_cast<const char*>(&next.columns);
      for (size_t at = 0; at < sizeof(WclEvent); at += 64) __builtin_prefetch(row + at);
      const char* event = reinterpret_cast<const char*>(&next.event);
      for (size_t at = 0; at < offsetof(WclLineEvent, order); at += 64)
        __builtin_prefetch(event + at);
    }
    if (l.ahead >= 0)
      ctx.ahead_line(l.stamp, *l.route, lines.ahead[size_t(l.ahead)]);
    else
      ctx.split_line(l.stamp, l.fields < 0 ? nullptr : &lines.fields[size_t(l.fields)], l.route);
  }
}

uint8_t SliceParser::block_length() const { return impl_->ctx.block_length(); }

namespace {

// The event names the parser uses (the same for every parser).
const Context& routing() {
  static const Context kContext;
  return kContext;
}

// Decodes a line as the parser does when its state holds `block` and, for
// whether blocks are present, `present_before` (-1 not known, 0 or 1;
// updated as the parser would update it), and notes what was assumed.
void decode_ahead(const LineRoute& route, const Fields& f, size_t full_block, size_t block,
                  int8_t& present_before, AheadLine& a) {
  WclLineEvent& e = a.event;
  e.reset();
  a.needs = AheadLine::Needs::nothing;
  if (route.route == Route::absorbed) {
    decode_absorbed(f, e);
  } else {
    const EventSchema& schema = *route.schema;
    bool present = false;
    if (schema.has_advanced_block && !schema.is_special) {
      a.block = uint8_t(block);
      a.guess = advanced_block_guess(schema, f.size(), full_block, block);
      if (schema.ends_in_damage) {
        present_before = int8_t(a.guess);
        a.needs = AheadLine::Needs::block;
      } else {
        a.needs = AheadLine::Needs::block_and_presence;
      }
      present = present_before < 0 ? a.guess : present_before != 0;
      a.present = present;
    }
    decode_schema_line(schema, route.event_type, full_block, block, present, f, e);
  }
  a.columns = WclEvent{};
  line_columns(e, a.columns);
  a.swing_key = e.kind == EventKind::swing_damage || e.kind == EventKind::swing_damage_landed
                    ? swing_key(e)
                    : 0;
}

}  // namespace

void split_lines(std::string_view text, bool last, SplitLines& out, DecodeAhead ahead) {
  out.lines.clear();
  out.fixed.clear();
  out.unreadable_stamps = 0;
  const Context& routes = routing();
  // The parser's state as this text's lines would leave it, from the
  // assumed block length on: what the lines are decoded with.
  const size_t full_block = routes.tables().advanced_field_count;
  size_t block = std::min<size_t>(ahead.block, full_block);
  int8_t present_before = -1;
  out.block_after = uint8_t(block);
  size_t used = 0;     // field lists filled
  size_t decoded = 0;  // lines decoded ahead
  size_t pos = 0;
  // Text without a byte above 0x7F needs no check line by line.
  const bool ascii = is_ascii(text);
  for (;;) {
    std::string_view raw;
    if (last) {
      if (pos != 0) return;
      raw = text;
      pos = 1;
    } else {
      const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
      if (nl == nullptr) return;
      const size_t end = size_t(static_cast<const char*>(nl) - text.data());
      raw = text.substr(pos, end - pos);
      pos = end + 1;
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const bool fixed = !ascii && !is_valid_utf8(raw);
    if (fixed) raw = out.fixed.emplace_back(utf8_lossy(raw));
    if (raw.empty()) continue;
    SplitLines::Line line{SplitLines::kNoStamp, -1, -1, nullptr};
    std::string_view event_text = raw;
    if (auto split = split_timestamp(raw)) {
      event_text = split->second;
      if (auto t = parse_stamp_ms(split->first))
        line.stamp = *t;
      else
        ++out.unreadable_stamps;
    }
    if (used == out.fields.size()) out.fields.emplace_back().reserve(64);
    Fields& fields = out.fields[used];
    // The rest of the text after the line may be read (not after a repaired one).
    split_event_fields(event_text, fields,
                       fixed ? 0 : size_t(text.data() + text.size() - event_text.data()));
    const LineRoute* route = routes.route(fields[0]);
    if (route != nullptr) {
      line.route = route;
      if (ahead.on && (route->route == Route::schema || route->route == Route::absorbed)) {
        // Decoded from fields that the next line's split overwrites: the
        // parser splits the text again in the rare case it decodes again.
        if (decoded == out.ahead.size()) out.ahead.emplace_back();
        AheadLine& a = out.ahead[decoded];
        line.ahead = int32_t(decoded++);
        decode_ahead(*route, fields, full_block, block, present_before, a);
        a.text = event_text;
      } else {
        line.fields = int32_t(used++);
        if (ahead.on && route->route == Route::version) {
          block = std::min<size_t>(
              advanced_block_length(parse_log_version(fields).format_version), full_block);
          present_before = -1;
          out.block_after = uint8_t(block);
        }
      }
    } else if (line.stamp == SplitLines::kNoStamp) {
      continue;
    }
    out.lines.push_back(line);
  }
}

bool SliceParser::replay_needed() const { return impl_->ctx.replay_needed(); }
const LateChanges& SliceParser::late() const { return impl_->ctx.late(); }

WclParser SliceParser::finish(std::string_view report_id) { return impl_->ctx.finish(report_id); }

}  // namespace dl::wcl
