#include "analysis/multi.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/defensives.hpp"
#include "analysis/detail/processors.hpp"
#include "analysis/queries.hpp"
#include "analysis/read.hpp"
#include "base/huge_pages.hpp"
#include "columnar/uninitialized.hpp"
#include "json/record.hpp"
#include "log/panic.hpp"
#include "records/meta_file.hpp"
#include "runtime/thread.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

// Game spell ids of the cheat-death auras, and whether the player lives on.
std::optional<bool> cheat_survives(std::uint32_t spell) {
  switch (spell) {
    case 27827: return false;
    case 45181: case 87024: case 123981: return true;
    default: return std::nullopt;
  }
}

std::uint32_t to_u32_ms(double seconds) {
  const double ms = std::round(seconds * 1000);  // halves away from zero
  if (!(ms > 0)) return 0;
  if (ms >= 4294967295.0) return 4294967295u;
  return std::uint32_t(ms);
}

std::uint32_t event_time(const records::DamageEvent& e) {
  return e.ms ? *e.ms : std::uint32_t(std::uint64_t(e.t) * 1000);
}

// Calls each(t, ms) with the seconds and the milliseconds (event_time) of
// the pull's rows in order.
template <typename Each>
void each_time(const MeterRows& rows, Each&& each) {
  if (const MeterRows::List* list = rows.list()) {
    for (const records::DamageEvent& e : *list) each(e.t, event_time(e));
    return;
  }
  const records::MeterEvents& columns = *rows.columns();
  records::MeterEvents::Reader in = columns.reader();
  auto one = [&] {
    const std::uint32_t ms = in.next_fields().t_ms;
    each(ms / 1000, ms);
  };
  if (const std::vector<std::uint32_t>* kept = rows.kept()) {
    size_t next = 0;
    for (const std::uint32_t row : *kept) {
      for (; next < row; ++next) (void)in.next_fields();
      one();
      ++next;
    }
    return;
  }
  for (size_t row = 0; row < columns.size(); ++row) one();
}

}  // namespace

MeterRows::MeterRows(std::shared_ptr<const Columns> rows, std::vector<std::uint32_t> kept)
    : columns_(std::move(rows)),
      kept_(std::make_shared<const std::vector<std::uint32_t>>(std::move(kept))) {}

size_t MeterRows::size() const {
  if (list_) return list_->size();
  return kept_ ? kept_->size() : columns_->size();
}

MeterRows::Iterator::Iterator(const MeterRows& rows, size_t at) : rows_(&rows), at_(at) {
  if (rows.columns_ && at_ < rows.size()) {
    reader_.emplace(*rows.columns_, 0);
    read();
  }
}

void MeterRows::Iterator::read() {
  const size_t row = rows_->kept_ ? (*rows_->kept_)[at_] : at_;
  for (; next_ < row; ++next_) (void)reader_->next();
  current_ = reader_->next();
  ++next_;
}

records::DamageEvent MeterRows::Iterator::operator*() const {
  if (rows_->list_) return (*rows_->list_)[at_];
  return current_.event();
}

MeterRows::Iterator& MeterRows::Iterator::operator++() {
  ++at_;
  if (rows_->columns_ && at_ < rows_->size()) read();
  return *this;
}

MeterRows MeterRows::up_to(std::uint32_t cut_ms) const {
  if (list_) {
    if (std::none_of(list_->begin(), list_->end(),
                     [cut_ms](const records::DamageEvent& e) { return event_time(e) > cut_ms; })) {
      return *this;
    }
    List kept;
    for (const records::DamageEvent& e : *list_) {
      if (event_time(e) <= cut_ms) kept.push_back(e);
    }
    return MeterRows(std::move(kept));
  }
  std::vector<std::uint32_t> kept;
  size_t at = 0;
  each_time(*this, [&](std::uint32_t, std::uint32_t ms) {
    const std::uint32_t row = kept_ ? (*kept_)[at] : std::uint32_t(at);
    ++at;
    if (ms <= cut_ms) kept.push_back(row);
  });
  if (kept.size() == size()) return *this;
  return MeterRows(columns_, std::move(kept));
}

void apply_cheat_windows(PullExtract& x, bool cheats) {
  struct Window {
    std::string player;
    std::uint32_t start, end, spell;
    bool survived;
  };
  std::vector<Window> windows;
  for (const records::AuraUptime& row : x.auras) {
    auto survived = cheat_survives(row.spell_id);
    if (!survived) continue;
    for (const auto& w : row.windows) {
      const std::uint32_t end = to_u32_ms(w[1]);
      windows.push_back({row.target, to_u32_ms(w[0]),
                         end > 4294967295u - 5000 ? 4294967295u : end + 5000, row.spell_id,
                         *survived});
    }
  }
  x.cheat_count = windows.size();
  if (!cheats) return;
  bool replaced = false;
  for (const Window& w : windows) {
    if (w.survived) continue;
    std::erase_if(x.deaths, [&](const PullDeath& d) {
      return d.player == w.player && d.t_ms >= w.start && d.t_ms <= w.end;
    });
  }
  for (const Window& w : windows) {
    if (w.survived) continue;
    x.deaths.push_back({w.start, w.player});
    replaced = true;
  }
  if (replaced) {
    std::stable_sort(x.deaths.begin(), x.deaths.end(),
                     [](const PullDeath& a, const PullDeath& b) { return a.t_ms < b.t_ms; });
  }
  for (const Window& w : windows) x.cheat_rows.push_back({w.player, w.start, w.spell, w.survived});
}

QueryResult<PullExtract> run_all_analysis_queries(const fs::path& video, bool cheats) {
  PullExtract x;
  auto meter = get_meter_events_shared(video);
  if (!meter) return Err(std::move(meter).error());
  x.meter = MeterRows(std::move(*meter));
  auto text = read_meta_text(video);
  if (!text) return Err(std::move(text).error());
  auto doc = json::from_text<records::MetaDeaths>(*text);
  if (!doc) return Err(doc.error().text());
  std::unordered_map<std::uint32_t, std::pair<std::string_view, bool>> names;
  for (const records::MetaActorName& a : doc->actors) {
    names[a.actor_id] = {a.name, a.unit_type == "player"};
  }
  for (const records::MetaDeath& d : doc->deaths) {
    auto it = names.find(d.victim_id);
    if (it == names.end() || !it->second.second) continue;
    x.deaths.push_back({d.t_ms, std::string(split_on_dash(it->second.first))});
  }
  auto fight = query_fight_ms(video);
  if (!fight) return Err(std::move(fight).error());
  if (*fight) {
    x.duration = double(**fight) / 1000.0;
  } else {
    std::uint32_t last = 0;
    each_time(x.meter, [&last](std::uint32_t t, std::uint32_t) { last = std::max(last, t); });
    x.duration = double(last);
  }
  auto auras = query_aura_uptimes(video);
  if (!auras) return Err(std::move(auras).error());
  x.auras = std::move(*auras);
  apply_cheat_windows(x, cheats);
  auto casts = query_casts(video);
  if (!casts) return Err(std::move(casts).error());
  x.casts = std::move(*casts);
  auto players = query_players(video);
  if (!players) return Err(std::move(players).error());
  x.players = std::move(*players);
  auto npcs = query_npcs(video);
  if (!npcs) return Err(std::move(npcs).error());
  x.npcs = std::move(*npcs);
  auto spells = query_spells(video);
  if (!spells) return Err(std::move(spells).error());
  x.spells = std::move(*spells);
  auto interrupts = query_interrupts(video);
  if (!interrupts) return Err(std::move(interrupts).error());
  x.interrupts = std::move(*interrupts);
  return x;
}

void apply_death_cutoff(PullExtract& x, std::uint32_t n) {
  if (n == 0) return;
  std::vector<std::uint32_t> times;
  for (const PullDeath& d : x.deaths) times.push_back(d.t_ms);
  std::sort(times.begin(), times.end());
  if (times.size() < n) return;
  const std::uint32_t cut = times[n - 1];
  x.meter = x.meter.up_to(cut);
  std::erase_if(x.interrupts, [cut](const records::DamageEvent& e) { return event_time(e) > cut; });
  std::erase_if(x.casts, [cut](const records::CastRow& c) { return std::int64_t(c.ms) > std::int64_t(cut); });
  std::erase_if(x.deaths, [cut](const PullDeath& d) { return d.t_ms > cut; });
  const double f = double(cut) / 1000.0;
  for (records::AuraUptime& row : x.auras) {
    std::erase_if(row.windows, [f](const std::array<double, 2>& w) { return !(w[0] <= f); });
    double up = 0;
    for (auto& w : row.windows) {
      if (w[1] > f || std::isnan(w[1])) w[1] = f;
      up += w[1] - w[0];
    }
    row.uptime = up;
  }
  std::erase_if(x.auras, [](const records::AuraUptime& r) { return r.windows.empty(); });
  if (x.duration > f || std::isnan(x.duration)) x.duration = f;
}

std::optional<std::pair<std::string, PullExtract>> run_pull_worker(
    const std::string& id, const fs::path& video, bool cheats,
    std::optional<std::uint32_t> death_cutoff) {
  auto x = run_all_analysis_queries(video, cheats);
  if (!x) return std::nullopt;
  if (death_cutoff && *death_cutoff != 0) apply_death_cutoff(*x, *death_cutoff);
  return std::make_pair(id, std::move(*x));
}

namespace {

// Texts by number within one merge step: every distinct text of the
// grouping fields once, numbered from 1 (0 stands for an absent text), with
// its std::hash.
class TextIds {
 public:
  std::uint32_t id(std::string_view s) {
    if ((texts_.size() + 1) * 2 > slots_.size()) grow();
    for (size_t i = quick_hash(s) & mask_;; i = (i + 1) & mask_) {
      std::uint32_t& slot = slots_[i];
      if (slot == 0) {
        texts_.push_back(s);
        std_hashes_.push_back(std::hash<std::string_view>()(s));
        slot = std::uint32_t(texts_.size());
        return slot;
      }
      if (texts_[slot - 1] == s) return slot;
    }
  }
  // REQUIRES: 1 <= id <= size().
  std::string_view text(std::uint32_t id) const { return texts_[id - 1]; }
  std::uint64_t std_hash(std::uint32_t id) const { return std_hashes_[id - 1]; }
  size_t size() const { return texts_.size(); }

 private:
  static std::uint64_t quick_hash(std::string_view s) {
    std::uint64_t v = s.size() * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      v = (v ^ w) * 0xC2B2AE3D27D4EB4Full;
      v ^= v >> 29;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    v = (v ^ w) * 0xC2B2AE3D27D4EB4Full;
    return v ^ (v >> 32);
  }
  void grow() {
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, 0);
    mask_ = slots_.size() - 1;
    for (size_t row = 0; row < texts_.size(); ++row) {
      size_t i = quick_hash(texts_[row]) & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = std::uint32_t(row + 1);
    }
  }
  std::vector<std::string_view> texts_;  // views into the extracts' rows
  std::vector<std::uint64_t> std_hashes_;
  std::vector<std::uint32_t> slots_;
  size_t mask_ = 0;
};

// A meter row as the merge reads it: its texts by the numbers of a
// TextIds (0: absent), its flags as a group key's.
struct MeterRow {
  std::uint32_t index = 0;      // its place among the pull's rows
  std::uint32_t t = 0, ms = 0;  // whole seconds, and milliseconds as event_time gives them
  std::uint32_t source = 0, kind = 0, pet_name = 0, miss = 0, victim = 0;
  std::uint32_t target = 0, spell_id = 0, flags = 0;
  std::int64_t amount = 0, over = 0, raw = 0, absorbed = 0;
  bool has_raw = false;
};

// Calls each(row) for the pull's rows in order, their texts numbered by
// `texts`: in the column form each entry of the rows' table is numbered
// once, not each row's text.
template <typename Each>
void each_numbered_row(const MeterRows& rows, TextIds& texts, Each&& each) {
  MeterRow row;
  auto flags = [](bool pet, bool crit, bool shield) {
    return (pet ? 1u : 0u) | (crit ? 2u : 0u) | (shield ? 4u : 0u);
  };
  if (const MeterRows::List* list = rows.list()) {
    for (const records::DamageEvent& e : *list) {
      row.t = e.t;
      row.ms = event_time(e);
      row.source = texts.id(e.source);
      row.kind = texts.id(e.kind);
      row.pet_name = e.pet_name ? texts.id(*e.pet_name) : 0;
      row.miss = e.miss ? texts.id(*e.miss) : 0;
      row.victim = e.victim ? texts.id(*e.victim) : 0;
      row.target = e.target;
      row.spell_id = e.spell_id;
      row.flags = flags(e.pet, e.crit, e.shield);
      row.amount = e.amount;
      row.over = e.over;
      row.raw = e.raw.value_or(0);
      row.has_raw = e.raw.has_value();
      row.absorbed = e.absorbed;
      each(std::as_const(row));
      ++row.index;
    }
    return;
  }
  const records::MeterEvents& columns = *rows.columns();
  std::vector<std::uint32_t> numbers;  // by index in the rows' table; 0: not numbered yet
  std::array<std::uint32_t, records::kMeterKinds.size()> kinds{};
  auto number = [&](std::uint32_t index) {
    if (index >= numbers.size()) numbers.resize(size_t(index) + 1, 0);
    std::uint32_t& n = numbers[index];
    if (n == 0) n = texts.id(columns.text(index));
    return n;
  };
  auto one = [&](const records::MeterEvents::Fields& f) {
    row.t = f.t_ms / 1000;
    row.ms = f.t_ms;
    row.source = number(f.source);
    std::uint32_t& kind = kinds[size_t(f.kind)];
    if (kind == 0) kind = texts.id(records::kMeterKinds[size_t(f.kind)]);
    row.kind = kind;
    row.pet_name = f.pet_name ? number(*f.pet_name) : 0;
    row.miss = f.miss ? number(*f.miss) : 0;
    row.victim = f.victim ? number(*f.victim) : 0;
    row.target = f.target;
    row.spell_id = f.spell_id;
    row.flags = flags(f.pet, f.crit, f.shield);
    row.amount = f.amount;
    row.over = f.over;
    row.raw = f.raw.value_or(0);
    row.has_raw = f.raw.has_value();
    row.absorbed = f.absorbed;
    each(std::as_const(row));
    ++row.index;
  };
  records::MeterEvents::Reader in = columns.reader();
  if (const std::vector<std::uint32_t>* kept = rows.kept()) {
    size_t next = 0;
    for (const std::uint32_t index : *kept) {
      for (; next < index; ++next) (void)in.next_fields();
      one(in.next_fields());
      ++next;
    }
    return;
  }
  for (size_t index = 0; index < columns.size(); ++index) one(in.next_fields());
}

// The grouping fields of a merged meter event, its texts by number; flags:
// pet 1, crit 2, shield 4.
struct GroupKey {
  std::uint32_t source, kind, pet_name, miss, victim, target, spell_id, flags;
  bool operator==(const GroupKey&) const = default;
};
// A flag bit of a pending event beside the key's: it has a raw amount.
constexpr std::uint32_t kHasRaw = 8;

std::uint64_t group_hash(const GroupKey& k) {
  auto mix = [](std::uint64_t v) {  // every input bit reaches every output bit
    v ^= v >> 33;
    v *= 0xFF51AFD7ED558CCDull;
    v ^= v >> 33;
    v *= 0xC4CEB9FE1A85EC53ull;
    return v ^ (v >> 33);
  };
  std::uint64_t v = mix(std::uint64_t(k.source) << 32 | k.kind);
  v = mix(v ^ (std::uint64_t(k.target) << 32 | k.spell_id));
  v = mix(v ^ (std::uint64_t(k.pet_name) << 40 ^ std::uint64_t(k.miss) << 20 ^ k.victim));
  return mix(v ^ k.flags);
}

// Each part of the merge is grouped in this many tables, each small enough
// to stay in a processor's cache.
constexpr size_t kSubParts = 8;

// The parts of the merge of meter events, whatever the machine: the parts
// are written one after the other, so their number is part of the order of
// the merged rows. The threads take the parts, however many threads there are.
constexpr size_t kMergeParts = 16;

// Which part of the merge a group falls into, and which of the part's
// tables. This hash of the fields' texts and the fixed number of parts fix
// the order of the merged rows: the same for the same pulls on any machine
// and any run.
struct Place {
  size_t part, table;
};
Place group_place(const GroupKey& k, const TextIds& texts, size_t parts) {
  auto h = [&texts](std::uint32_t id) { return texts.std_hash(id); };
  std::uint64_t v = h(k.source) * 0x9E3779B97F4A7C15ull ^ h(k.kind);
  v ^= (std::uint64_t(k.target) << 32 | k.spell_id) * 0xC2B2AE3D27D4EB4Full;
  v += k.flags;
  if (k.pet_name) v ^= h(k.pet_name) * 3;
  if (k.miss) v ^= h(k.miss) * 5;
  if (k.victim) v ^= h(k.victim) * 7;
  const std::uint64_t mixed = v ^ (v >> 29);
  return {size_t((mixed >> 40) % parts), size_t(mixed % kSubParts)};
}

struct Sums {
  std::int64_t amount = 0, over = 0, raw = 0;
  bool has_raw = false;
  std::uint32_t n = 0;
  void add(const Sums& o) {
    amount += o.amount;
    over += o.over;
    raw += o.raw;
    has_raw = has_raw || o.has_raw;
    n += o.n;
  }
};

// Groups by key: open addressing over (hash, row) slots, so a lookup
// touches one small slot and, only when the hashes agree, the row, which
// holds the key beside the sums (one cache line).
class GroupIndex {
 public:
  struct alignas(64) Group {
    GroupKey key;
    Sums sums;
  };
  // The hash under which add() files `key` (never 0, which marks an empty slot).
  static std::uint32_t hash_of(const GroupKey& key) { return std::uint32_t(group_hash(key)) | 1; }
  // Brings the slot of hash `h` toward the cache, for an add() soon after.
  void prefetch(std::uint32_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
  }
  // Adds `one` to the group of `key` (of hash_of(key) `h`); its row, and whether it is new.
  std::pair<std::uint32_t, bool> add(const GroupKey& key, std::uint32_t h, const Sums& one) {
    if ((groups_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 1024 : slots_.size() * 2);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.hash == 0) {
        slot = {h, std::uint32_t(groups_.size())};
        groups_.push_back({key, one});
        return {slot.row, true};
      }
      if (slot.hash == h) {
        Group& g = groups_[slot.row];
        if (g.key == key) {
          g.sums.add(one);
          return {slot.row, false};
        }
      }
    }
  }
  const std::vector<Group>& groups() const { return groups_; }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t row = 0;
  };
  void rehash(size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.hash == 0) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].hash != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::vector<Group> groups_;  // by row
  size_t mask_ = 0;
};

constexpr const char* kMetricNames[] = {"dmg", "heal", "taken"};

int metric_index(std::string_view kind) {
  if (kind == "dmg") return 0;
  if (kind == "heal") return 1;
  if (kind == "taken" || kind == "taken_split" || kind == "taken_absorb") return 2;
  return -1;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::uint32_t offset_seconds(double offset) {
  const double rounded = std::round(offset);
  return !(rounded > 0) ? 0 : rounded >= 4294967295.0 ? 4294967295u : std::uint32_t(rounded);
}

// One meter event on its way to its part of the merge: its key by the
// pull's text numbers (kHasRaw among the flags), its sums and its row. A
// cache line of its own.
struct alignas(64) Pending {
  GroupKey key;
  std::int64_t amount, over, raw;
  std::uint32_t row;
};
static_assert(sizeof(Pending) == 64);

// A part's pending events of one pull. They are read by the merge only
// after many more are written, so they are stored past the caches
// (store_pending), into elements left unwritten when added.
using PendingList = std::vector<Pending, columnar::UninitializedAllocator<Pending>>;

void store_pending(PendingList& list, const Pending& one) {
  list.emplace_back();
#if defined(__SSE2__)
  const auto* from = reinterpret_cast<const __m128i*>(&one);
  auto* to = reinterpret_cast<__m128i*>(&list.back());
  for (int k = 0; k < 4; ++k) _mm_stream_si128(to + k, _mm_load_si128(from + k));
#else
  list.back() = one;
#endif
}

// Makes the stores of store_pending visible to other threads (before the
// lists are handed on).
void stored_pending() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// What one pull adds through its meter events (curve, deaths, active time,
// its events by part of the merge) and its counted seconds; its
// interrupts, casts and auras are cut to the window in place.
struct PullShare {
  double counted = 0;
  std::vector<records::MultiPullDeath> deaths;
  // (metric, source) -> sums by bucket of the common timeline.
  std::vector<std::tuple<int, std::string_view, std::vector<double>>> curve;
  std::vector<std::tuple<std::string_view, int, std::uint64_t>> active;
  // The pull's events by part, in row order; their texts by the numbers of
  // `texts`, which `to_common` turns into the night's.
  TextIds texts;
  std::vector<std::uint32_t> to_common;  // by the pull's number; 0 stays 0
  std::vector<PendingList> pending;  // by part * kSubParts + table
  // The rows with an absorbed amount, ascending, for the groups they begin.
  std::vector<std::pair<std::uint32_t, std::int64_t>> absorbed;

  std::int64_t absorbed_of(std::uint32_t row) const {
    auto it = std::lower_bound(absorbed.begin(), absorbed.end(), row,
                               [](const auto& a, std::uint32_t r) { return a.first < r; });
    return it != absorbed.end() && it->first == row ? it->second : 0;
  }
};

// Makes the share of pull `index` at `offset` for a merge of `parts` parts.
// `pending` (one empty list per table of each part, perhaps with room from
// an earlier pull) becomes the share's.
PullShare share_of(PullExtract& x, size_t index, double offset,
                   const std::optional<std::pair<double, double>>& window, size_t parts,
                   std::vector<PendingList> pending) {
  PullShare share;
  const double duration = x.duration;
  const double floor5 = std::floor(offset / 5);
  const std::uint64_t base = floor5 > 0 ? std::uint64_t(floor5) : 0;

  // Window: the smaller lists are cut here, the meter events in the pass below.
  bool drop_all = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ms_range;
  share.counted = duration;
  if (window) {
    const double lo_rel = std::max(window->first - offset, 0.0);
    double hi_rel = window->second - offset;
    if (std::isnan(hi_rel)) hi_rel = duration;
    hi_rel = std::min(duration, hi_rel);
    if (std::isnan(hi_rel)) hi_rel = duration;
    if (!(lo_rel < hi_rel)) {
      drop_all = true;
      x.interrupts.clear();
      x.casts.clear();
      x.auras.clear();
      share.counted = 0;
    } else {
      auto clamp_ms = [](double s) -> std::uint32_t {
        const double ms = s * 1000;
        if (!(ms > 0)) return 0;
        if (ms >= 4294967295.0) return 4294967295u;
        return std::uint32_t(ms);
      };
      const std::uint32_t lo_ms = clamp_ms(lo_rel), hi_ms = clamp_ms(hi_rel);
      ms_range = std::make_pair(lo_ms, hi_ms);
      std::erase_if(x.interrupts, [lo_ms, hi_ms](const records::DamageEvent& e) {
        const std::uint32_t et = event_time(e);
        return et < lo_ms || et > hi_ms;
      });
      std::erase_if(x.casts, [&](const records::CastRow& c) {
        return std::int64_t(c.ms) < std::int64_t(std::int32_t(lo_ms)) ||
               std::int64_t(c.ms) > std::int64_t(std::int32_t(hi_ms));
      });
      for (records::AuraUptime& row : x.auras) {
        std::vector<std::array<double, 2>> kept;
        double up = 0;
        for (auto w : row.windows) {
          if (!(w[1] >= lo_rel && w[0] <= hi_rel)) continue;
          w[0] = std::isnan(w[0]) ? lo_rel : std::max(w[0], lo_rel);
          w[1] = std::isnan(w[1]) ? hi_rel : std::min(w[1], hi_rel);
          up += w[1] - w[0];
          kept.push_back(w);
        }
        row.windows = std::move(kept);
        row.uptime = up;
      }
      std::erase_if(x.auras, [](const records::AuraUptime& r) { return r.windows.empty(); });
      share.counted = hi_rel - lo_rel;
    }
  }

  // The deaths to list, and for each dead player the "taken" events that may
  // be its killing hit.
  std::vector<PullDeath> listed = x.deaths;
  for (const CheatRow& c : x.cheat_rows) {
    if (c.survived) listed.push_back({c.t_ms, c.player});
  }
  struct Taken {
    std::uint32_t ms, spell_id;
    std::int64_t amount;
  };
  std::unordered_map<std::string_view, std::vector<Taken>> taken_by;
  for (const PullDeath& d : listed) taken_by.try_emplace(d.player);

  // One pass over the meter events.
  struct PerSource {
    std::string_view name;
    std::array<std::vector<double>, 3> curve;
    std::array<std::vector<std::uint32_t>, 3> times;
  };
  std::vector<PerSource> per_source;
  // By text number: the source's entry of per_source (-1: none yet), its
  // list of taken events (-1: none, -2: not looked up yet), and the kind's
  // metric (-1: none) and whether it is "taken".
  struct Text {
    std::int32_t source = -1;
    std::vector<Taken>* taken_list = nullptr;
    bool taken_known = false;
    std::int8_t metric = -1;
    bool taken = false;
    bool kind_known = false;
  };
  std::vector<Text> text_info(1);
  auto info = [&text_info](std::uint32_t id) -> Text& {
    if (id >= text_info.size()) text_info.resize(id + 1);
    return text_info[id];
  };
  TextIds& texts = share.texts;
  const size_t lists = pending.size();
  const size_t expect = x.meter.size() / lists + x.meter.size() / (4 * lists) + 16;
  for (auto& list : pending) {
    if (list.capacity() < expect) {
      list.reserve(expect);
      advise_huge_pages(list.data(), list.capacity() * sizeof(Pending));
    }
  }
  each_numbered_row(x.meter, texts, [&](const MeterRow& e) {
    Text& source_info = info(e.source);
    if (source_info.source < 0) {
      source_info.source = std::int32_t(per_source.size());
      per_source.push_back(PerSource{texts.text(e.source), {}, {}});
    }
    PerSource& ps = per_source[size_t(source_info.source)];
    Text& kind = info(e.kind);
    if (!kind.kind_known) {
      const std::string_view name = texts.text(e.kind);
      kind.metric = std::int8_t(metric_index(name));
      kind.taken = name == "taken";
      kind.kind_known = true;
    }
    const int metric = kind.metric;
    if (metric >= 0) {
      auto& series = ps.curve[size_t(metric)];
      const std::uint64_t b = base + e.t / 5;
      if (series.size() < b + 1) series.resize(b + 1, 0.0);
      series[b] += double(e.amount);
    }
    if (kind.taken && !taken_by.empty()) {
      Text& who = info(e.source);  // `source_info` may have moved with `kind`
      if (!who.taken_known) {
        auto it = taken_by.find(texts.text(e.source));
        who.taken_list = it != taken_by.end() ? &it->second : nullptr;
        who.taken_known = true;
      }
      if (who.taken_list != nullptr) who.taken_list->push_back({e.ms, e.spell_id, e.amount});
    }
    if (drop_all) return;
    if (ms_range && (e.ms < ms_range->first || e.ms > ms_range->second)) return;
    if (metric >= 0) ps.times[size_t(metric)].push_back(e.ms);
    const GroupKey key{e.source, e.kind,   e.pet_name, e.miss,
                       e.victim, e.target, e.spell_id, e.flags};
    Pending one{key, e.amount, e.over, e.raw, e.index};
    if (e.has_raw) one.key.flags |= kHasRaw;
    const Place place = group_place(key, texts, parts);
    store_pending(pending[place.part * kSubParts + place.table], one);
    if (e.absorbed != 0) share.absorbed.emplace_back(e.index, e.absorbed);
  });
  stored_pending();
  share.pending = std::move(pending);
  for (PerSource& ps : per_source) {
    for (int m = 0; m < 3; ++m) {
      if (!ps.curve[size_t(m)].empty()) share.curve.emplace_back(m, ps.name, std::move(ps.curve[size_t(m)]));
      auto& list = ps.times[size_t(m)];
      if (list.empty()) continue;
      if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
      std::uint64_t active = 0;
      for (size_t i = 1; i < list.size(); ++i) {
        const std::uint32_t gap = list[i] - list[i - 1];
        if (gap <= 5000) active += gap;
      }
      share.active.emplace_back(ps.name, m, active);
    }
  }

  for (const PullDeath& d : listed) {
    const double t = double(d.t_ms) / 1000.0;
    if (window && !(window->first <= offset + t && offset + t <= window->second)) continue;
    const Taken* kill = nullptr;
    for (const Taken& e : taken_by[d.player]) {
      if (e.ms > d.t_ms) continue;
      if (kill == nullptr || e.ms >= kill->ms) kill = &e;
    }
    records::MultiPullDeath row;
    row.pull = index;
    row.t = t;
    row.player = d.player;
    for (const auto& p : x.players) {
      if (p.name == d.player) {
        row.class_name = p.class_name;
        break;
      }
    }
    if (kill != nullptr) {
      row.spell_id = kill->spell_id;
      row.amount = kill->amount;
    }
    for (const CheatRow& c : x.cheat_rows) {
      if (c.t_ms == d.t_ms && c.player == d.player) {
        row.cheat = records::CheatDeathUse{c.spell_id, c.survived};
        break;
      }
    }
    share.deaths.push_back(std::move(row));
  }
  return share;
}

struct CastKeyM {
  std::string_view source;
  std::uint32_t spell_id;
  std::optional<bool> success, hostile;
  bool operator==(const CastKeyM&) const = default;
};
struct CastKeyMHash {
  size_t operator()(const CastKeyM& k) const noexcept {
    size_t v = std::hash<std::string_view>()(k.source) * 31 + k.spell_id;
    v = v * 7 + (k.success ? 1 + *k.success : 0);
    return v * 7 + (k.hostile ? 1 + *k.hostile : 0);
  }
};

struct AuraKey {
  std::string_view kind;
  std::uint32_t spell_id;
  std::string_view target;
  std::optional<std::string_view> source;
  bool self_applied;
  bool operator==(const AuraKey&) const = default;
};
struct AuraKeyHash {
  size_t operator()(const AuraKey& k) const noexcept {
    std::hash<std::string_view> h;
    size_t v = h(k.kind) * 31 + k.spell_id;
    v = v * 31 + h(k.target);
    v = v * 31 + (k.source ? h(*k.source) + 1 : 0);
    return v * 2 + k.self_applied;
  }
};

// The merge of a night, fed its pulls in pull order while the pulls after
// them may still be in the making. Each pull's share is made on one of the
// merge's threads, as many as the processors (the calling thread among
// them, in finish()); then lanes take the shares in pull order: one lane per
// part of the meter events' groups, and four for the rest: the pulls'
// timeline (entries, curve, deaths, active time), casts, auras, and the
// lists of players, npcs, spells and interrupts.
// A lane takes one pull after the other while the lanes run side by side,
// so the result is that of one pass over the pulls in order. The events'
// lists go back to a pool as their lane is done with them, for the shares
// made after. Once every pull is merged, the threads write the parts' rows
// side by side. A thread that fails stops them all, and finish() gives its
// failure.
class NightMerge {
 public:
  // `expected_pulls`: how many pulls the night will have at most, and
  // `interrupts` their interrupts when known (0: not known).
  NightMerge(std::optional<std::pair<double, double>> window, size_t expected_pulls,
             size_t interrupts, detail::MergeRun run = {})
      : window_(window),
        parts_(kMergeParts),
        expected_pulls_(expected_pulls),
        interrupts_(interrupts),
        before_step_(std::move(run.before_step)),
        lanes_(parts_ + kRestLanes),
        pools_(parts_ * kSubParts),
        merged_(parts_) {
    const unsigned processors = run.processors != 0 ? run.processors : detail::usable_processors();
    ahead_ = size_t(processors) + 1;
    for (unsigned t = 1; t < processors; ++t) {
      auto thread = runtime::spawn_thread({.name = "dl-multi-merge"}, [this] { work(); });
      if (!thread) break;  // their work falls to the others and to finish()
      threads_.push_back(std::move(*thread));
    }
  }
  NightMerge(const NightMerge&) = delete;
  NightMerge& operator=(const NightMerge&) = delete;
  // Without finish(), the threads stop after the work they are at.
  ~NightMerge() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      abandoned_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) (void)t.join();
  }

  // The next pull in pull order.
  void add(std::string id, PullExtract x) {
    {
      std::lock_guard lock(mutex_);
      Pull& pull = pulls_.emplace_back();
      pull.index = pulls_.size() - 1;
      pull.id = std::move(id);
      pull.x = std::move(x);
      pull.offset = offset_;
      offset_ += pull.x.duration;
      pull_seconds_.push_back(offset_seconds(pull.offset));
    }
    changed_.notify_all();
  }

  // After the last add(): the view, once every pull is merged; Err when a
  // thread of the merge failed.
  QueryResult<MultiPullView> finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    work();
    std::optional<std::string> failure;
    for (auto& t : threads_) {
      auto joined = t.join();
      if (!joined && !failure) {
        failure = runtime::join_failure_text("multi-pull merge", joined.error());
      }
    }
    threads_.clear();
    if (failure) return Err(std::move(*failure));
    out_.total = offset_;
    for (records::AuraUptime& row : out_.auras) {
      for (auto& w : row.windows) {
        w[0] = std::floor(w[0] / 5) * 5;
        w[1] = std::ceil(w[1] / 5) * 5;
      }
      std::stable_sort(row.windows.begin(), row.windows.end(),
                       [](const auto& a, const auto& b) { return total_less(a[0], b[0]); });
      std::vector<std::array<double, 2>> merged;
      for (const auto& w : row.windows) {
        if (!merged.empty() && w[0] <= merged.back()[1]) {
          double& end = merged.back()[1];
          end = std::isnan(end) ? w[1] : std::max(end, w[1]);
        } else {
          merged.push_back(w);
        }
      }
      row.windows = std::move(merged);
    }
    return std::move(out_);
  }

 private:
  struct Pull {
    size_t index = 0;
    std::string id;
    PullExtract x;  // kept to the end: the merge's keys and texts view it
    double offset = 0;
    PullShare share;
    bool ready = false;  // the share is made
  };
  // The groups of one part, with what each takes from its first event.
  // One table of a part: its groups with where each began (pull << 32 |
  // row, rising) and what it takes from its first event.
  struct Table {
    GroupIndex index;
    std::vector<std::uint64_t> first;          // by group
    std::vector<std::int64_t> first_absorbed;  // by group
  };
  struct MergedPart {
    std::array<Table, kSubParts> tables;
  };
  struct Lane {
    size_t next = 0;  // the pull it takes next
    bool busy = false;
  };

  // Takes work until every pull is merged (and closed_) or abandoned_. A
  // throw ends the work of every thread (the work it was at stays undone)
  // and goes on.
  void work() {
    try {
      take_work();
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
      }
      changed_.notify_all();
      throw;
    }
  }

  void take_work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (abandoned_) return;
      if (take_lane(lock)) continue;
      size_t slowest = pulls_.size();
      for (const Lane& lane : lanes_) slowest = std::min(slowest, lane.next);
      // The next share, unless too far ahead of the slowest lane.
      if (next_share_ < pulls_.size() && next_share_ < slowest + ahead_) {
        Pull& pull = pulls_[next_share_++];
        std::vector<PendingList> lists(pools_.size());
        for (size_t k = 0; k < pools_.size(); ++k) {
          if (pools_[k].empty()) continue;
          lists[k] = std::move(pools_[k].back());
          pools_[k].pop_back();
        }
        lock.unlock();
        if (before_step_) before_step_(detail::MergeStep::kShare);
        pull.share = share_of(pull.x, pull.index, pull.offset, window_, parts_, std::move(lists));
        number_texts(pull.share);
        lock.lock();
        pull.ready = true;
        changed_.notify_all();
        continue;
      }
      if (closed_ && slowest == pulls_.size()) {
        // Every pull merged: the parts' rows are written side by side.
        if (!writing_) start_writing();
        if (next_write_ < parts_) {
          const size_t part = next_write_++;
          lock.unlock();
          if (before_step_) before_step_(detail::MergeStep::kWrite);
          write_part(part);
          lock.lock();
          ++parts_written_;
          changed_.notify_all();
          continue;
        }
        if (parts_written_ == parts_) return;
      }
      changed_.wait(lock);
    }
  }

  // Runs a lane over its next pulls whose shares are ready, when one is
  // free and has such pulls; whether it did.
  bool take_lane(std::unique_lock<std::mutex>& lock) {
    for (size_t l = 0; l < lanes_.size(); ++l) {
      Lane& lane = lanes_[l];
      if (lane.busy || lane.next >= pulls_.size() || !pulls_[lane.next].ready) continue;
      std::vector<Pull*> batch;
      for (size_t i = lane.next; i < pulls_.size() && pulls_[i].ready; ++i) batch.push_back(&pulls_[i]);
      lane.busy = true;
      lock.unlock();
      if (before_step_) before_step_(detail::MergeStep::kLane);
      for (Pull* pull : batch) {
        if (l < parts_) {
          merge_part(merged_[l], *pull, l);
        } else {
          merge_rest(RestLane(l - parts_), *pull);
        }
      }
      lock.lock();
      lane.next += batch.size();
      lane.busy = false;
      if (l < parts_) {
        for (Pull* pull : batch) {
          for (size_t k = l * kSubParts; k < (l + 1) * kSubParts; ++k) {
            PendingList& list = pull->share.pending[k];
            list.clear();
            pools_[k].push_back(std::move(list));
          }
        }
      }
      changed_.notify_all();
      return true;
    }
    return false;
  }

  // The share's texts by the night's numbers.
  void number_texts(PullShare& share) {
    share.to_common.assign(share.texts.size() + 1, 0);
    std::lock_guard lock(common_mutex_);
    for (std::uint32_t id = 1; id <= share.texts.size(); ++id) {
      share.to_common[id] = common_.id(share.texts.text(id));
    }
  }

  // Part `p` of the pull's events into the part's tables, one table after
  // the other.
  static void merge_part(MergedPart& part, const Pull& pull, size_t p) {
    const PullShare& share = pull.share;
    const std::vector<std::uint32_t>& map = share.to_common;
    // Each event's key and hash are worked out a few events ahead, its slot
    // fetched meanwhile.
    constexpr size_t kAhead = 8;
    struct Keyed {
      GroupKey key;
      std::uint32_t hash;
    };
    std::array<Keyed, kAhead> ahead;
    for (size_t t = 0; t < kSubParts; ++t) {
      Table& table = part.tables[t];
      const PendingList& events = share.pending[p * kSubParts + t];
      auto keyed = [&](const Pending& one) {
        Keyed k{one.key, 0};
        k.key.flags &= ~kHasRaw;
        k.key.source = map[k.key.source];
        k.key.kind = map[k.key.kind];
        k.key.pet_name = map[k.key.pet_name];
        k.key.miss = map[k.key.miss];
        k.key.victim = map[k.key.victim];
        k.hash = GroupIndex::hash_of(k.key);
        table.index.prefetch(k.hash);
        return k;
      };
      const size_t n = events.size();
      for (size_t i = 0; i < std::min(n, kAhead); ++i) ahead[i] = keyed(events[i]);
      for (size_t i = 0; i < n; ++i) {
        const Keyed k = ahead[i % kAhead];
        if (i + kAhead < n) ahead[i % kAhead] = keyed(events[i + kAhead]);
        const Pending& one = events[i];
        const bool has_raw = (one.key.flags & kHasRaw) != 0;
        if (table.index.add(k.key, k.hash, Sums{one.amount, one.over, one.raw, has_raw, 1}).second) {
          table.first.push_back(std::uint64_t(pull.index) << 32 | one.row);
          table.first_absorbed.push_back(share.absorbed_of(one.row));
        }
      }
    }
  }

  // The lanes beside the meter events' parts, each writing members of out_
  // no other lane writes. The merge keys are views into the extracts' rows,
  // which stay in place until the end.
  enum RestLane : size_t { kTimeline, kCasts, kAuras, kLists, kRestLanes };

  void merge_rest(RestLane lane, Pull& p) {
    switch (lane) {
      case kTimeline: merge_timeline(p); break;
      case kCasts: merge_casts(p); break;
      case kAuras: merge_auras(p); break;
      case kLists: merge_lists(p); break;
      case kRestLanes: break;
    }
  }

  // The pull's entry, curve, deaths, counted and active time and cheats.
  void merge_timeline(Pull& p) {
    const PullExtract& x = p.x;
    PullShare& share = p.share;
    records::MultiPull pull;
    pull.id = p.id;
    pull.offset = p.offset;
    pull.dur = x.duration;
    for (const auto& player : x.players) pull.players.push_back(player.name);
    for (auto& [metric, source, series] : share.curve) {
      auto& into = out_.curve[kMetricNames[metric]][std::string(source)];
      if (into.size() < series.size()) into.resize(series.size(), 0.0);
      for (size_t b = 0; b < series.size(); ++b) into[b] += series[b];
    }
    share.curve.clear();
    for (auto& d : share.deaths) out_.deaths.push_back(std::move(d));
    out_.counted += share.counted;
    for (const auto& [source, metric, active] : share.active) {
      out_.active[std::string(source)][kMetricNames[metric]] += active;
    }
    out_.cheats += x.cheat_count;
    out_.pulls.push_back(std::move(pull));
  }

  void merge_casts(Pull& p) {
    const std::uint32_t off_s = offset_seconds(p.offset);
    for (const records::CastRow& c : p.x.casts) {
      auto [it, fresh] = cast_index_.try_emplace(CastKeyM{c.source, c.spell_id, c.success, c.hostile},
                                                 out_.casts.size());
      if (fresh) {
        records::CountedCast merged{c, 1};
        merged.cast.t = off_s;
        merged.cast.ms = std::int32_t(off_s * 1000u);
        merged.cast.dur = 0;
        out_.casts.push_back(std::move(merged));
      } else {
        ++out_.casts[it->second].n;
      }
    }
  }

  void merge_auras(Pull& p) {
    for (records::AuraUptime& row : p.x.auras) {
      for (auto& w : row.windows) {
        w[0] += p.offset;
        w[1] += p.offset;
      }
      AuraKey key{row.kind, row.spell_id, row.target, view(row.source), row.self_applied};
      auto found = aura_index_.find(key);
      if (found == aura_index_.end()) {
        aura_index_.emplace(key, out_.auras.size());
        out_.auras.push_back(row);
      } else {
        records::AuraUptime& m = out_.auras[found->second];
        m.uptime += row.uptime;
        m.count += row.count;
        m.max_stacks = std::max(m.max_stacks, row.max_stacks);
        m.windows.insert(m.windows.end(), row.windows.begin(), row.windows.end());
      }
    }
  }

  // Players, npcs, spells and interrupts.
  void merge_lists(Pull& p) {
    PullExtract& x = p.x;
    for (const auto& player : x.players) {
      if (player_names_.insert(player.name).second) out_.players.push_back(player);
    }
    for (const auto& n : x.npcs) {
      auto [it, fresh] = npc_index_.try_emplace(n.npc_id, out_.npcs.size());
      if (fresh) {
        out_.npcs.push_back(n);
        out_.npcs.back().max_hp = std::max<std::int64_t>(n.max_hp, 0);
      } else {
        out_.npcs[it->second].max_hp = std::max(out_.npcs[it->second].max_hp, n.max_hp);
      }
    }
    for (const auto& sp : x.spells) {
      if (spell_ids_.insert(sp.spell_id).second) out_.spells.push_back(sp);
    }
    // The interrupts' list is written once: room for the night at the
    // first pull (as many again as this one's for each pull to come), on
    // large pages.
    std::vector<records::DamageEvent>& into = out_.interrupts;
    if (p.index == 0 && into.capacity() == 0) {
      into.reserve(interrupts_ != 0 ? interrupts_
                                    : x.interrupts.size() * expected_pulls_ * 5 / 4 + 16);
      advise_huge_pages(into.data(), into.capacity() * sizeof(records::DamageEvent));
    }
    const std::uint32_t off_s = offset_seconds(p.offset);
    for (records::DamageEvent& e : x.interrupts) {
      e.t += off_s;
      if (e.ms) *e.ms += off_s * 1000u;
      into.push_back(std::move(e));
    }
  }

  // The merged meter events, part after part, each part's in the order of
  // its groups' first events: room for every row, then each part's rows
  // written into their place by write_part(). REQUIRES: mutex_ held.
  void start_writing() {
    writing_ = true;
    part_rows_.assign(parts_ + 1, 0);
    for (size_t p = 0; p < parts_; ++p) {
      size_t rows = 0;
      for (const Table& table : merged_[p].tables) rows += table.first.size();
      part_rows_[p + 1] = part_rows_[p] + rows;
    }
    std::vector<records::CountedEvent>& out = out_.events;
    out.reserve(part_rows_[parts_]);
    advise_huge_pages(out.data(), out.capacity() * sizeof(records::CountedEvent));
    out.resize(part_rows_[parts_]);
  }

  void write_part(size_t p) {
    const MergedPart& part = merged_[p];
    auto text = [this](std::uint32_t id) { return std::string(common_.text(id)); };
    records::CountedEvent* row = out_.events.data() + part_rows_[p];
    // The part's tables read together in the order their groups began.
    std::array<size_t, kSubParts> at{};
    for (;; ++row) {
      size_t t = kSubParts;
      for (size_t k = 0; k < kSubParts; ++k) {
        if (at[k] < part.tables[k].first.size() &&
            (t == kSubParts || part.tables[k].first[at[k]] < part.tables[t].first[at[t]])) {
          t = k;
        }
      }
      if (t == kSubParts) break;
      const Table& table = part.tables[t];
      const size_t g = at[t]++;
      const GroupKey& key = table.index.groups()[g].key;
      const Sums& sums = table.index.groups()[g].sums;
      row->n = sums.n;
      records::DamageEvent& e = row->event;
      e.t = pull_seconds_[size_t(table.first[g] >> 32)];
      e.source = text(key.source);
      e.target = key.target;
      e.spell_id = key.spell_id;
      e.kind = text(key.kind);
      e.amount = sums.amount;
      e.over = sums.over;
      e.pet = (key.flags & 1) != 0;
      if (key.pet_name) e.pet_name = text(key.pet_name);
      e.crit = (key.flags & 2) != 0;
      e.absorbed = table.first_absorbed[g];
      if (key.miss) e.miss = text(key.miss);
      if (sums.has_raw) e.raw = sums.raw;
      if (key.victim) e.victim = text(key.victim);
      e.shield = (key.flags & 4) != 0;
    }
  }

  const std::optional<std::pair<double, double>> window_;
  const size_t parts_;
  const size_t expected_pulls_;
  const size_t interrupts_;
  const std::function<void(detail::MergeStep)> before_step_;  // for tests
  size_t ahead_ = 1;  // shares made at most this far ahead of the slowest lane

  std::mutex mutex_;  // guards what follows, up to common_mutex_
  std::condition_variable changed_;
  std::deque<Pull> pulls_;  // in pull order; a Pull stays in place
  double offset_ = 0;       // the next pull's
  std::vector<std::uint32_t> pull_seconds_;  // by pull: offset_seconds of its offset
  size_t next_share_ = 0;
  std::vector<Lane> lanes_;
  std::vector<std::vector<PendingList>> pools_;  // emptied lists by part * kSubParts + table
  bool closed_ = false;
  bool abandoned_ = false;
  bool writing_ = false;          // the merged rows are being written
  std::vector<size_t> part_rows_;  // by part: where its rows begin, and the total last
  size_t next_write_ = 0;         // the part to write next
  size_t parts_written_ = 0;

  std::mutex common_mutex_;  // guards common_ until finish()
  TextIds common_;           // the night's text numbers

  // Each written by its lane alone.
  std::vector<MergedPart> merged_;
  MultiPullView out_;
  std::unordered_map<CastKeyM, size_t, CastKeyMHash> cast_index_;
  std::unordered_map<AuraKey, size_t, AuraKeyHash> aura_index_;
  std::unordered_set<std::string> player_names_;
  std::unordered_map<std::uint32_t, size_t> npc_index_;
  std::unordered_set<std::uint32_t> spell_ids_;

  std::vector<runtime::Thread> threads_;  // last: they stop before the rest goes
};

}  // namespace

QueryResult<MultiPullView> merge_pulls(std::vector<std::pair<std::string, PullExtract>> pulls,
                                       std::optional<std::pair<double, double>> window,
                                       const detail::MergeRun& run) {
  size_t interrupts = 0;
  for (const auto& [id, x] : pulls) interrupts += x.interrupts.size();
  NightMerge merge(window, pulls.size(), interrupts, run);
  for (auto& [id, x] : pulls) merge.add(std::move(id), std::move(x));
  return merge.finish();
}

MultiPullView merge_pulls(std::vector<std::pair<std::string, PullExtract>> pulls,
                          std::optional<std::pair<double, double>> window) {
  auto view = merge_pulls(std::move(pulls), window, detail::MergeRun{});
  if (!view) dl::panic(view.error());
  return std::move(*view);
}

namespace {

// The pulls' workers take turns: at most `at_once` run their queries at a
// time, beginning in pull order, so that the first pulls are done (and
// merged) while the last are still read, and the pulls running share the
// caches and the memory bandwidth among few.
class Turns {
 public:
  explicit Turns(size_t at_once) : at_once_(std::max<size_t>(1, at_once)) {}

  // Holds a turn of pull `index` while it lives; begins once every pull
  // before it has begun and fewer than at_once are running.
  class Turn {
   public:
    Turn(Turns& turns, size_t index) : turns_(turns) {
      std::unique_lock lock(turns_.mutex_);
      turns_.changed_.wait(lock, [&] {
        return turns_.next_ == index && turns_.running_ < turns_.at_once_;
      });
      ++turns_.next_;
      ++turns_.running_;
      turns_.changed_.notify_all();
    }
    ~Turn() {
      {
        std::lock_guard lock(turns_.mutex_);
        --turns_.running_;
      }
      turns_.changed_.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Turns& turns_;
  };

 private:
  const size_t at_once_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;     // the pull whose turn begins next
  size_t running_ = 0;  // turns begun and not yet over
};

}  // namespace

QueryResult<MultiPullView> compute_multi_pull_view(
    const std::vector<MultiPullInput>& pulls, std::optional<std::uint32_t> death_cutoff,
    std::optional<std::pair<double, double>> window, bool cheats) {
  using Slot = std::optional<std::pair<std::string, PullExtract>>;
  std::vector<Slot> slots(pulls.size());
  std::vector<runtime::Thread> threads;
  std::optional<std::string> spawn_failure;
  // As many pulls at a time as there are processors, each of whose tables
  // reads ahead with its share of them alone.
  const unsigned processors = detail::usable_processors();
  const size_t at_once = std::min<size_t>(processors, std::max<size_t>(pulls.size(), 1));
  const unsigned share = std::max<unsigned>(1, processors / unsigned(at_once));
  Turns turns(at_once);
  for (size_t i = 0; i < pulls.size(); ++i) {
    auto thread = runtime::spawn_thread(
        {.name = "dl-multi-pull"}, [&slots, &pulls, &turns, i, cheats, death_cutoff, share] {
          const Turns::Turn turn(turns, i);
          const detail::ProcessorShare given(share);
          slots[i] = run_pull_worker(pulls[i].id, pulls[i].video, cheats, death_cutoff);
        });
    if (!thread) {
      spawn_failure = thread.error().text();
      break;
    }
    threads.push_back(std::move(*thread));
  }
  // Each pull is merged as soon as it and the pulls before it are done.
  NightMerge merge(window, pulls.size(), 0);
  for (size_t i = 0; i < threads.size(); ++i) {
    const bool ok = bool(threads[i].join());
    if (ok && slots[i]) merge.add(std::move(slots[i]->first), std::move(slots[i]->second));
  }
  if (spawn_failure) return Err(std::move(*spawn_failure));
  return merge.finish();
}

}  // namespace dl::analysis
