#include "analysis/multi.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "analysis/defensives.hpp"
#include "analysis/queries.hpp"
#include "analysis/read.hpp"
#include "json/record.hpp"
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

}  // namespace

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
  x.meter = MeterRows((*meter)->rows());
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
    for (const auto& e : x.meter) last = std::max(last, e.t);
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
  if (std::any_of(x.meter.begin(), x.meter.end(),
                  [cut](const records::DamageEvent& e) { return event_time(e) > cut; })) {
    std::vector<records::DamageEvent> kept;
    for (const records::DamageEvent& e : x.meter) {
      if (event_time(e) <= cut) kept.push_back(e);
    }
    x.meter = MeterRows(std::move(kept));
  }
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
  std::uint32_t id_or_absent(const std::optional<std::string>& s) { return s ? id(*s) : 0; }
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

// The grouping fields of a merged meter event, its texts by number; flags:
// pet 1, crit 2, shield 4.
struct GroupKey {
  std::uint32_t source, kind, pet_name, miss, victim, target, spell_id, flags;
  bool operator==(const GroupKey&) const = default;
};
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

// Which part of the merge a group falls into. The parts are written one
// after the other, so this hash of the fields' texts fixes the order of the
// merged rows: the same for the same pulls on any run, and as it has always
// been.
size_t group_part(const GroupKey& k, const TextIds& texts, size_t parts) {
  auto h = [&texts](std::uint32_t id) { return texts.std_hash(id); };
  std::uint64_t v = h(k.source) * 0x9E3779B97F4A7C15ull ^ h(k.kind);
  v ^= (std::uint64_t(k.target) << 32 | k.spell_id) * 0xC2B2AE3D27D4EB4Full;
  v += k.flags;
  if (k.pet_name) v ^= h(k.pet_name) * 3;
  if (k.miss) v ^= h(k.miss) * 5;
  if (k.victim) v ^= h(k.victim) * 7;
  return size_t(((v ^ (v >> 29)) >> 40) % parts);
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
  // Room for `n` groups without growing.
  void reserve(size_t n) {
    groups_.reserve(n);
    size_t slots = 1024;
    while (slots < 2 * n + 2) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
  }
  // Adds `one` to the group of `key`; its row, and whether it is new.
  std::pair<std::uint32_t, bool> add(const GroupKey& key, const Sums& one) {
    if ((groups_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 1024 : slots_.size() * 2);
    const std::uint32_t h = std::uint32_t(group_hash(key)) | 1;  // 0 marks an empty slot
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

// Groups of meter events, with the first event of each.
struct PartGroups {
  GroupIndex groups;
  std::vector<const records::DamageEvent*> firsts;  // by group
};

// The number of parts the merge of meter events runs in.
size_t merge_parts() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16); }

// What one pull adds through its meter events (curve, deaths, active time,
// merged events) and its counted seconds; its interrupts, casts and auras
// are cut to the window in place. Built for each pull on a thread of its
// own, then combined in pull order on the calling thread, so the result is
// the same as one pass over all pulls in order.
struct PullShare {
  double counted = 0;
  std::vector<records::MultiPullDeath> deaths;
  // (metric, source) -> sums by bucket of the common timeline.
  std::vector<std::tuple<int, std::string_view, std::vector<double>>> curve;
  std::vector<std::tuple<std::string_view, int, std::uint64_t>> active;
  // The pull's own groups by part of the merge, each part's in order of
  // their first event, their keys by the numbers of `texts`.
  TextIds texts;
  std::vector<PartGroups> parts;
};

PullShare share_of(PullExtract& x, size_t index, double offset,
                   const std::optional<std::pair<double, double>>& window) {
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
  std::unordered_map<std::string_view, std::vector<const records::DamageEvent*>> taken_by;
  for (const PullDeath& d : listed) taken_by.try_emplace(d.player);

  // One pass over the meter events.
  struct PerSource {
    std::string_view name;
    std::array<std::vector<double>, 3> curve;
    std::array<std::vector<std::uint32_t>, 3> times;
  };
  std::vector<PerSource> per_source;
  // By text number: the source's entry of per_source (-1: none yet), and
  // the kind's metric (-1: none) and whether it is "taken".
  struct Text {
    std::int32_t source = -1;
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
  // The events' keys first, split by part: each part's groups are then
  // made apart, in a table small enough to stay in the cache.
  struct Pending {
    GroupKey key;
    Sums one;
    std::uint32_t event;
  };
  const size_t parts = merge_parts();
  std::vector<std::vector<Pending>> pending(parts);
  for (auto& list : pending) list.reserve(x.meter.size() / parts + x.meter.size() / (4 * parts) + 16);
  const records::DamageEvent* const rows = x.meter.list().data();
  for (const records::DamageEvent& e : x.meter) {
    const std::uint32_t source = texts.id(e.source);
    const std::uint32_t kind_id = texts.id(e.kind);
    Text& source_info = info(source);
    if (source_info.source < 0) {
      source_info.source = std::int32_t(per_source.size());
      per_source.push_back(PerSource{e.source, {}, {}});
    }
    PerSource& ps = per_source[size_t(source_info.source)];
    Text& kind = info(kind_id);
    if (!kind.kind_known) {
      kind.metric = std::int8_t(metric_index(e.kind));
      kind.taken = e.kind == "taken";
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
      if (auto it = taken_by.find(e.source); it != taken_by.end()) it->second.push_back(&e);
    }
    if (drop_all) continue;
    const std::uint32_t et = event_time(e);
    if (ms_range && (et < ms_range->first || et > ms_range->second)) continue;
    if (metric >= 0) ps.times[size_t(metric)].push_back(et);
    const GroupKey key{source,
                       kind_id,
                       texts.id_or_absent(e.pet_name),
                       texts.id_or_absent(e.miss),
                       texts.id_or_absent(e.victim),
                       e.target,
                       e.spell_id,
                       (e.pet ? 1u : 0u) | (e.crit ? 2u : 0u) | (e.shield ? 4u : 0u)};
    pending[group_part(key, texts, parts)].push_back(
        {key, Sums{e.amount, e.over, e.raw.value_or(0), e.raw.has_value(), 1}, std::uint32_t(&e - rows)});
  }
  share.parts.resize(parts);
  for (size_t p = 0; p < parts; ++p) {
    PartGroups& part = share.parts[p];
    part.groups.reserve(pending[p].size() / 2);
    for (const Pending& one : pending[p]) {
      if (part.groups.add(one.key, one.one).second) part.firsts.push_back(rows + one.event);
    }
    std::vector<Pending>().swap(pending[p]);
  }
  for (PerSource& ps : per_source) {
    for (int m = 0; m < 3; ++m) {
      if (!ps.curve[size_t(m)].empty()) share.curve.emplace_back(m, ps.name, std::move(ps.curve[size_t(m)]));
      auto& list = ps.times[size_t(m)];
      if (list.empty()) continue;
      std::sort(list.begin(), list.end());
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
    const records::DamageEvent* kill = nullptr;
    for (const records::DamageEvent* e : taken_by[d.player]) {
      const std::uint32_t et = event_time(*e);
      if (et > d.t_ms) continue;
      if (kill == nullptr || et >= event_time(*kill)) kill = e;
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

}  // namespace

namespace {

std::uint32_t offset_seconds(double offset) {
  const double rounded = std::round(offset);
  return !(rounded > 0) ? 0 : rounded >= 4294967295.0 ? 4294967295u : std::uint32_t(rounded);
}

// The pulls' groups merged across pulls in pull order. The groups are split
// into parts merged at the same time (a key's groups all fall into one part,
// so each keeps the fields of its first event), each on keys whose texts are
// numbered across all pulls.
void merge_events(const std::vector<PullShare>& shares, const std::vector<double>& offsets,
                  std::vector<records::CountedEvent>& out) {
  // Each pull's text numbers to the common ones (0, absent, stays 0).
  TextIds common;
  std::vector<std::vector<std::uint32_t>> to_common(shares.size());
  for (size_t pull = 0; pull < shares.size(); ++pull) {
    const TextIds& texts = shares[pull].texts;
    auto& map = to_common[pull];
    map.resize(texts.size() + 1, 0);
    for (std::uint32_t id = 1; id <= texts.size(); ++id) map[id] = common.id(texts.text(id));
  }
  const size_t parts = merge_parts();
  struct Part {
    GroupIndex index;
    std::vector<const records::DamageEvent*> first;
    std::vector<std::uint32_t> first_offset;
  };
  std::vector<Part> merged(parts);
  auto run = [&](size_t p) {
    Part& part = merged[p];
    for (size_t pull = 0; pull < shares.size(); ++pull) {
      const PullShare& share = shares[pull];
      const std::vector<std::uint32_t>& map = to_common[pull];
      const PartGroups& own = share.parts[p];
      const auto& groups = own.groups.groups();
      for (size_t g = 0; g < groups.size(); ++g) {
        GroupKey key = groups[g].key;
        key.source = map[key.source];
        key.kind = map[key.kind];
        key.pet_name = map[key.pet_name];
        key.miss = map[key.miss];
        key.victim = map[key.victim];
        if (part.index.add(key, groups[g].sums).second) {
          part.first.push_back(own.firsts[g]);
          part.first_offset.push_back(offset_seconds(offsets[pull]));
        }
      }
    }
  };
  std::vector<runtime::Thread> threads;
  std::vector<size_t> here{0};
  for (size_t p = 1; p < parts; ++p) {
    auto thread = runtime::spawn_thread({.name = "dl-multi-merge"}, [&run, p] { run(p); });
    if (thread) {
      threads.push_back(std::move(*thread));
    } else {
      here.push_back(p);
    }
  }
  for (size_t p : here) run(p);
  for (auto& t : threads) (void)t.join();
  size_t total = out.size();
  for (const Part& part : merged) total += part.first.size();
  out.reserve(total);
  for (const Part& part : merged) {
    const auto& groups = part.index.groups();
    for (size_t i = 0; i < part.first.size(); ++i) {
      const Sums& sums = groups[i].sums;
      records::CountedEvent& row = out.emplace_back(records::CountedEvent{*part.first[i], sums.n});
      row.event.t = part.first_offset[i];
      row.event.ms.reset();
      row.event.amount = sums.amount;
      row.event.over = sums.over;
      row.event.raw.reset();
      if (sums.has_raw) row.event.raw = sums.raw;
    }
  }
}

}  // namespace

MultiPullView merge_pulls(std::vector<std::pair<std::string, PullExtract>> pulls,
                          std::optional<std::pair<double, double>> window) {
  MultiPullView out;
  // Offsets first: each pull's share needs its own.
  std::vector<double> offsets;
  double offset = 0;
  for (const auto& [id, x] : pulls) {
    offsets.push_back(offset);
    offset += x.duration;
  }
  out.total = offset;

  // Each pull's share on a thread of its own; one that cannot be started is
  // made on this thread.
  std::vector<PullShare> shares(pulls.size());
  {
    std::vector<runtime::Thread> threads;
    std::vector<size_t> inline_pulls;
    for (size_t i = 0; i < pulls.size(); ++i) {
      auto thread = runtime::spawn_thread({.name = "dl-multi-merge"}, [&, i] {
        shares[i] = share_of(pulls[i].second, i, offsets[i], window);
      });
      if (thread) {
        threads.push_back(std::move(*thread));
      } else {
        inline_pulls.push_back(i);
      }
    }
    for (size_t i : inline_pulls) shares[i] = share_of(pulls[i].second, i, offsets[i], window);
    for (auto& t : threads) (void)t.join();
  }

  // The meter events merge beside the rest: it reads only the shares' groups
  // and texts and writes only `events`, which nothing below touches.
  std::optional<runtime::Thread> events_merge =
      [&]() -> std::optional<runtime::Thread> {
    auto thread = runtime::spawn_thread({.name = "dl-multi-merge"},
                                        [&] { merge_events(shares, offsets, out.events); });
    if (thread) return std::move(*thread);
    return std::nullopt;
  }();
  std::unordered_map<CastKeyM, size_t, CastKeyMHash> cast_index;
  std::unordered_map<AuraKey, size_t, AuraKeyHash> aura_index;
  std::unordered_set<std::string> player_names;
  std::unordered_map<std::uint32_t, size_t> npc_index;
  std::unordered_set<std::uint32_t> spell_ids;
  size_t interrupts = 0;
  for (const auto& [id, x] : pulls) interrupts += x.interrupts.size();
  out.interrupts.reserve(interrupts);
  // The merge keys are views into the extracts' rows, which stay in place
  // until the end.
  for (size_t index = 0; index < pulls.size(); ++index) {
    PullExtract& x = pulls[index].second;
    PullShare& share = shares[index];
    offset = offsets[index];
    records::MultiPull pull;
    pull.id = pulls[index].first;
    pull.offset = offset;
    pull.dur = x.duration;
    for (const auto& p : x.players) pull.players.push_back(p.name);
    const double rounded = std::round(offset);
    const std::uint32_t off_s = !(rounded > 0) ? 0 : rounded >= 4294967295.0 ? 4294967295u
                                                                              : std::uint32_t(rounded);
    for (auto& [metric, source, series] : share.curve) {
      auto& into = out.curve[kMetricNames[metric]][std::string(source)];
      if (into.size() < series.size()) into.resize(series.size(), 0.0);
      for (size_t b = 0; b < series.size(); ++b) into[b] += series[b];
    }
    for (auto& d : share.deaths) out.deaths.push_back(std::move(d));
    out.counted += share.counted;
    for (const auto& [source, metric, active] : share.active) {
      out.active[std::string(source)][kMetricNames[metric]] += active;
    }
    // Casts.
    for (const records::CastRow& c : x.casts) {
      auto [it, fresh] =
          cast_index.try_emplace(CastKeyM{c.source, c.spell_id, c.success, c.hostile}, out.casts.size());
      if (fresh) {
        records::CountedCast merged{c, 1};
        merged.cast.t = off_s;
        merged.cast.ms = std::int32_t(off_s * 1000u);
        merged.cast.dur = 0;
        out.casts.push_back(std::move(merged));
      } else {
        ++out.casts[it->second].n;
      }
    }
    // Auras.
    for (records::AuraUptime& row : x.auras) {
      for (auto& w : row.windows) {
        w[0] += offset;
        w[1] += offset;
      }
      AuraKey key{row.kind, row.spell_id, row.target, view(row.source), row.self_applied};
      auto found = aura_index.find(key);
      if (found == aura_index.end()) {
        aura_index.emplace(key, out.auras.size());
        out.auras.push_back(row);
      } else {
        records::AuraUptime& m = out.auras[found->second];
        m.uptime += row.uptime;
        m.count += row.count;
        m.max_stacks = std::max(m.max_stacks, row.max_stacks);
        m.windows.insert(m.windows.end(), row.windows.begin(), row.windows.end());
      }
    }
    for (const auto& p : x.players) {
      if (player_names.insert(p.name).second) out.players.push_back(p);
    }
    for (const auto& n : x.npcs) {
      auto [it, fresh] = npc_index.try_emplace(n.npc_id, out.npcs.size());
      if (fresh) {
        out.npcs.push_back(n);
        out.npcs.back().max_hp = std::max<std::int64_t>(n.max_hp, 0);
      } else {
        out.npcs[it->second].max_hp = std::max(out.npcs[it->second].max_hp, n.max_hp);
      }
    }
    for (const auto& sp : x.spells) {
      if (spell_ids.insert(sp.spell_id).second) out.spells.push_back(sp);
    }
    for (records::DamageEvent& e : x.interrupts) {
      e.t += off_s;
      if (e.ms) *e.ms += off_s * 1000u;
      out.interrupts.push_back(std::move(e));
    }
    out.cheats += x.cheat_count;
    out.pulls.push_back(std::move(pull));
  }
  if (events_merge) {
    (void)events_merge->join();
  } else {
    merge_events(shares, offsets, out.events);
  }
  for (records::AuraUptime& row : out.auras) {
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
  // The extracts are large: each is dropped on a thread of its own (the
  // ones whose thread cannot start, here on return).
  shares.clear();
  std::vector<runtime::Thread> droppers;
  for (auto& pull : pulls) {
    auto thread = runtime::spawn_thread({.name = "dl-multi-drop"}, [&pull] {
      PullExtract gone = std::move(pull.second);
    });
    if (thread) droppers.push_back(std::move(*thread));
  }
  for (auto& t : droppers) (void)t.join();
  return out;
}

QueryResult<MultiPullView> compute_multi_pull_view(
    const std::vector<MultiPullInput>& pulls, std::optional<std::uint32_t> death_cutoff,
    std::optional<std::pair<double, double>> window, bool cheats) {
  using Slot = std::optional<std::pair<std::string, PullExtract>>;
  std::vector<Slot> slots(pulls.size());
  std::vector<runtime::Thread> threads;
  std::optional<std::string> spawn_failure;
  for (size_t i = 0; i < pulls.size(); ++i) {
    auto thread = runtime::spawn_thread({.name = "dl-multi-pull"}, [&slots, &pulls, i, cheats,
                                                                     death_cutoff] {
      slots[i] = run_pull_worker(pulls[i].id, pulls[i].video, cheats, death_cutoff);
    });
    if (!thread) {
      spawn_failure = thread.error().text();
      break;
    }
    threads.push_back(std::move(*thread));
  }
  std::vector<std::pair<std::string, PullExtract>> done;
  for (size_t i = 0; i < threads.size(); ++i) {
    const bool ok = bool(threads[i].join());
    if (ok && slots[i]) done.push_back(std::move(*slots[i]));
  }
  if (spawn_failure) return Err(std::move(*spawn_failure));
  return merge_pulls(std::move(done), window);
}

}  // namespace dl::analysis
