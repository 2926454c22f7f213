#include "analysis/positions.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "analysis/detail/event_scan.hpp"

namespace dl::analysis {

namespace fs = std::filesystem;

namespace {

using detail::IfLacking;
using detail::Need;
namespace field = detail::field;

struct PairKey {
  std::uint32_t actor = 0;
  std::uint32_t spell = 0;
  bool operator==(const PairKey&) const = default;
};
struct PairHash {
  size_t operator()(const PairKey& k) const noexcept {
    return size_t(((std::uint64_t(k.actor) << 32) | k.spell) * 0x9E3779B97F4A7C15ull);
  }
};

enum class CastKind : std::uint8_t { Start, Success, Failed, AuraApplied, AuraRemoved, Interrupt };

std::optional<CastKind> cast_kind(std::string_view type) {
  if (type == "SPELL_CAST_START") return CastKind::Start;
  if (type == "SPELL_CAST_SUCCESS") return CastKind::Success;
  if (type == "SPELL_CAST_FAILED") return CastKind::Failed;
  if (type == "SPELL_AURA_APPLIED") return CastKind::AuraApplied;
  if (type == "SPELL_AURA_REMOVED") return CastKind::AuraRemoved;
  if (type == "SPELL_INTERRUPT") return CastKind::Interrupt;
  return std::nullopt;
}

bool is_cast_type(CastKind k) {
  return k == CastKind::Start || k == CastKind::Success || k == CastKind::Failed;
}

struct CastEvent {
  CastKind kind;
  std::uint32_t t;
  std::uint32_t actor;
  std::uint32_t spell;
};

constexpr Need kCastColumns[] = {{field::kTMs, IfLacking::kFail, kMissingColumnsText},
                                 {field::kEventType, IfLacking::kFail, kMissingColumnsText},
                                 {field::kSourceActorId, IfLacking::kFail, kMissingColumnsText},
                                 {field::kDestActorId, IfLacking::kFail, kMissingColumnsText},
                                 {field::kSpellId, IfLacking::kFail, kMissingColumnsText},
                                 {field::kExtraSpellId}};

}  // namespace

// ---- cast bars ----------------------------------------------------------------

QueryResult<std::vector<CastBar>> build_cast_tracks(const fs::path& video) {
  auto meta = read_analysis_meta(video);
  if (!meta) return Err(std::move(meta).error());
  std::unordered_set<std::uint32_t> players;
  for (const auto& a : meta->actors) {
    if (a.unit_type == "player") players.insert(a.actor_id);
  }
  std::unordered_set<std::uint32_t> npcs;
  for (const auto& a : meta->actors) {
    if (a.unit_type == "pet" || a.unit_type == "player") continue;
    if (a.owner_actor_id && players.count(*a.owner_actor_id)) continue;
    npcs.insert(a.actor_id);
  }

  auto table = EventsTable::open(video, detail::column_names(kCastColumns));
  if (!table) return Err(std::move(table).error());
  std::vector<CastEvent> events;
  auto scanned = detail::for_each_batch(
      *table, detail::event_columns(*table, kCastColumns), [&](const detail::EventBatch& b) {
        if (npcs.empty()) return;
        const TextColumn type = b[field::kEventType];
        const U32Column t = b[field::kTMs], src = b[field::kSourceActorId],
                        dst = b[field::kDestActorId], spell = b[field::kSpellId],
                        extra = b[field::kExtraSpellId];
        for (size_t i = 0, n = b.num_rows(); i < n; ++i) {
          if (!type.has(i)) continue;
          auto kind = cast_kind(type.at(i));
          if (!kind) continue;
          std::uint32_t actor, sp;
          if (*kind == CastKind::Interrupt) {
            actor = dst.get_or(i, 0);
            sp = extra.get_or(i, 0);
          } else {
            actor = src.get_or(i, 0);
            sp = spell.get_or(i, 0);
          }
          if (!npcs.count(actor)) continue;
          events.push_back({*kind, t.get_or(i, 0), actor, sp});
        }
      });
  if (!scanned) return Err(std::move(scanned).error());

  std::stable_sort(events.begin(), events.end(), [](const CastEvent& a, const CastEvent& b) {
    if (a.t != b.t) return a.t < b.t;
    return is_cast_type(a.kind) && !is_cast_type(b.kind);
  });

  std::vector<CastBar> bars;
  std::unordered_map<PairKey, std::uint32_t, PairHash> pending;
  std::unordered_map<PairKey, size_t, PairHash> instants;
  struct Channel {
    size_t bar;
    std::uint32_t open;
  };
  std::unordered_map<PairKey, Channel, PairHash> channels;
  auto closed = [](std::uint32_t start, std::uint32_t t) {
    return std::min<std::uint64_t>(std::uint64_t(start) + 15000, t);
  };
  auto add_bar = [&](const CastEvent& e, std::uint32_t start, std::uint32_t end, const char* out) {
    bars.push_back(CastBar{e.actor, e.spell, {}, start, end, out});
  };
  for (const CastEvent& e : events) {
    const PairKey key{e.actor, e.spell};
    switch (e.kind) {
      case CastKind::Start: {
        auto [it, fresh] = pending.try_emplace(key, e.t);
        if (!fresh) {
          add_bar(e, it->second, std::uint32_t(closed(it->second, e.t)), "unknown");
          it->second = e.t;
        }
        break;
      }
      case CastKind::AuraApplied: {
        if (auto ch = channels.find(key); ch != channels.end()) {
          ++ch->second.open;
          break;
        }
        if (auto in = instants.find(key); in != instants.end()) {
          CastBar& bar = bars[in->second];
          const std::int64_t dt = std::max<std::int64_t>(0, std::int64_t(e.t) - bar.start);
          if (dt <= 500) {
            bar.outcome = "channel";
            channels[key] = Channel{in->second, 1};
          }
        }
        break;
      }
      case CastKind::AuraRemoved: {
        auto ch = channels.find(key);
        if (ch == channels.end()) break;
        const std::uint32_t before = ch->second.open;
        if (ch->second.open > 0) --ch->second.open;
        if (before <= 1) {
          CastBar& bar = bars[ch->second.bar];
          bar.end = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(bar.start) + 60000, e.t));
          channels.erase(ch);
        }
        break;
      }
      default: {
        auto it = pending.find(key);
        if (it != pending.end()) {
          const std::uint32_t start = it->second;
          pending.erase(it);
          const char* out = e.kind == CastKind::Interrupt ? "interrupted"
                            : e.kind == CastKind::Success ? "success"
                                                          : "failed";
          add_bar(e, start, std::uint32_t(closed(start, e.t)), out);
        } else if (e.kind == CastKind::Success) {
          add_bar(e, e.t, e.t, "instant");
          instants[key] = bars.size() - 1;
        }
        break;
      }
    }
  }
  for (const auto& [key, start] : pending) {
    const auto end = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(start) + 15000, UINT32_MAX));
    bars.push_back(CastBar{key.actor, key.spell, {}, start, end, "unknown"});
  }
  for (const auto& [key, ch] : channels) {
    CastBar& bar = bars[ch.bar];
    bar.end = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(bar.start) + 60000, UINT32_MAX));
  }
  std::stable_sort(bars.begin(), bars.end(),
                   [](const CastBar& a, const CastBar& b) { return a.start < b.start; });
  for (CastBar& bar : bars) {
    auto it = meta->spell_names.find(bar.spell);
    if (it != meta->spell_names.end()) bar.name = it->second;
  }
  return bars;
}

// ---- position tracks -------------------------------------------------------------

namespace {

// Without one of the first four there are no tracks; one of them of another
// type fails the view.
constexpr Need kTrackColumns[] = {
    {field::kTMs, IfLacking::kStop, IfLacking::kFail, kPositionColumnsText},
    {field::kAdvActorId, IfLacking::kStop, IfLacking::kFail, kPositionColumnsText},
    {field::kPosX, IfLacking::kStop, IfLacking::kFail, kPositionColumnsText},
    {field::kPosY, IfLacking::kStop, IfLacking::kFail, kPositionColumnsText},
    {field::kFacing},
    {field::kUiMapId},
    {field::kCurrentHp},
    {field::kMaxHp},
    {field::kSourceActorId},
    {field::kDestActorId},
    {field::kSourceMarker},
    {field::kDestMarker},
    {field::kEventType},
    {field::kSpellId},
    {field::kAmount},
    {field::kShieldSpellId},
    {field::kAdvPowerType},
    {field::kAdvPowerCurrent}};

struct Shield {
  std::int64_t remaining = 0;
  std::int64_t capacity = 0;
};

struct Building {
  ActorTrack track;
  std::vector<std::optional<std::pair<std::int32_t, std::int64_t>>> raw_power;
  std::unordered_map<std::uint32_t, Shield> shields;
};

bool ignored_power(std::int32_t type) {
  switch (type) {
    case 4: case 5: case 7: case 9: case 12: case 16: case 19:
      return true;
    default:
      return false;
  }
}

void finish_power(Building& b) {
  std::map<std::int32_t, std::pair<std::uint64_t, std::int64_t>> counts;  // type -> (n, max)
  for (const auto& s : b.raw_power) {
    if (!s || ignored_power(s->first)) continue;
    auto [it, fresh] = counts.try_emplace(s->first, 0, s->second);
    ++it->second.first;
    it->second.second = std::max(it->second.second, s->second);
  }
  if (counts.empty()) return;
  auto chosen = counts.begin();  // ascending type: the smaller wins ties
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it->second.first > chosen->second.first) chosen = it;
  }
  const std::int64_t top = chosen->second.second;
  if (top < 1) return;
  std::optional<std::int64_t> carried;
  ActorTrack& t = b.track;
  for (const auto& s : b.raw_power) {
    if (s && s->first == chosen->first) carried = std::clamp<std::int64_t>(s->second, 0, top);
    t.power_abs.push_back(carried);
    t.power.push_back(carried ? std::optional<std::uint8_t>(std::uint8_t((*carried * 100) / top))
                              : std::nullopt);
  }
  t.power_type = chosen->first;
}

}  // namespace

QueryResult<std::vector<ActorTrack>> build_position_tracks(const fs::path& video) {
  auto meta = read_analysis_meta(video);
  if (!meta) return Err(std::move(meta).error());
  std::unordered_set<std::uint32_t> players;
  for (const auto& a : meta->actors) {
    if (a.unit_type == "player") players.insert(a.actor_id);
  }
  std::unordered_map<std::uint32_t, Building> tracks;
  for (const auto& a : meta->actors) {
    if (a.unit_type == "pet") continue;
    if (a.owner_actor_id && players.count(*a.owner_actor_id)) continue;
    Building b;
    b.track.actor = a.actor_id;
    b.track.name = a.name;
    b.track.kind = a.unit_type == "player" ? "player" : "npc";
    b.track.class_name = a.class_name;
    b.track.spec_id = a.spec_id;
    b.track.npc_id = a.npc_id;
    tracks[a.actor_id] = std::move(b);
  }

  auto table = EventsTable::open(video, detail::column_names(kTrackColumns));
  if (!table) return Err(std::move(table).error());
  const detail::EventColumns columns = detail::event_columns(*table, kTrackColumns);
  auto scanned = detail::for_each_batch(*table, columns, [&](const detail::EventBatch& b) {
    const U32Column t = b[field::kTMs], adv = b[field::kAdvActorId];
    const Column<float> px = b[field::kPosX], py = b[field::kPosY];
    const Column<float> facing = b[field::kFacing];
    const U32Column map = b[field::kUiMapId], src = b[field::kSourceActorId],
                    dst = b[field::kDestActorId], spell = b[field::kSpellId],
                    shield_spell = b[field::kShieldSpellId];
    const I64Column cur_hp = b[field::kCurrentHp], max_hp = b[field::kMaxHp],
                    amount = b[field::kAmount], power_cur = b[field::kAdvPowerCurrent];
    const U8Column src_marker = b[field::kSourceMarker], dst_marker = b[field::kDestMarker];
    const I32Column power_type = b[field::kAdvPowerType];
    const TextColumn type = b[field::kEventType];
    auto track_of = [&](std::uint32_t id) -> Building* {
      auto it = tracks.find(id);
      return it == tracks.end() ? nullptr : &it->second;
    };
    for (size_t i = 0, n = b.num_rows(); i < n; ++i) {
      const std::uint32_t now = t.get_or(i, 0);
      const std::optional<std::string_view> ev = type.get(i);
      // Shields on non-players.
      if (ev && dst.has(i)) {
        Building* target = track_of(dst.at(i));
        if (target != nullptr && target->track.kind == "npc") {
          bool changed = false;
          if ((*ev == "SPELL_AURA_APPLIED" || *ev == "SPELL_AURA_REFRESH") && spell.has(i) &&
              amount.has(i) && amount.at(i) > 0) {
            target->shields[spell.at(i)] = Shield{amount.at(i), amount.at(i)};
            changed = true;
          } else if (*ev == "SPELL_AURA_REMOVED" && spell.has(i)) {
            changed = target->shields.erase(spell.at(i)) > 0;
          } else if (*ev == "SPELL_ABSORBED" && shield_spell.has(i) && amount.has(i) &&
                     amount.at(i) > 0) {
            auto it = target->shields.find(shield_spell.at(i));
            if (it != target->shields.end()) {
              const std::int64_t left = it->second.remaining - amount.at(i);
              it->second.remaining = left > 0 ? left : 0;
              changed = true;
            }
          }
          if (changed) {
            std::int64_t v = 0, cap = 0;
            for (const auto& [id, s] : target->shields) {
              v += s.remaining;
              cap += s.capacity;
            }
            auto& samples = target->track.shield;
            if (!samples.empty() && samples.back().t == now) {
              samples.back().v = v;
              samples.back().cap = cap;
            } else {
              samples.push_back({now, v, cap});
            }
          }
        }
      }
      // Cheat-death auras on players.
      if (dst.has(i) && spell.has(i) && ev) {
        const std::uint32_t sp = spell.at(i);
        if (sp == 27827 || sp == 45181 || sp == 87024 || sp == 123981) {
          Building* target = track_of(dst.at(i));
          if (target != nullptr && target->track.kind == "player") {
            auto& angel = target->track.angel;
            if (sp == 27827 && *ev == "SPELL_AURA_APPLIED") {
              angel.emplace_back(now, 4294967295u);
            } else if (sp == 27827 && *ev == "SPELL_AURA_REMOVED") {
              if (!angel.empty() && angel.back().second == 4294967295u) angel.back().second = now;
            } else if (sp != 27827 && *ev == "SPELL_AURA_APPLIED") {
              target->track.saves.emplace_back(now, sp);
            }
          }
        }
      }
      // Raid markers.
      auto marker = [&](const U32Column& actor, const U8Column& m) {
        if (!actor.has(i) || !m.has(i)) return;
        Building* who = track_of(actor.at(i));
        if (who == nullptr) return;
        auto& changes = who->track.markers;
        const std::uint8_t last = changes.empty() ? 0 : changes.back().m;
        if (m.at(i) != last) changes.push_back({now, m.at(i)});
      };
      marker(src, src_marker);
      marker(dst, dst_marker);
      // Position sample.
      if (!adv.has(i) || !px.has(i) || !py.has(i)) continue;
      Building* who = track_of(adv.at(i));
      if (who == nullptr) continue;
      ActorTrack& tr = who->track;
      const std::int64_t max = max_hp.get_or(i, 0);
      tr.max_hp = std::max(tr.max_hp, max);
      std::optional<std::uint8_t> hp;
      if (cur_hp.has(i) && max > 0) {
        const std::int64_t c = std::min(std::max<std::int64_t>(cur_hp.at(i), 0), max);
        hp = std::uint8_t((c * 100) / max);
      }
      if (!tr.t.empty()) {
        const std::int64_t dt = std::max<std::int64_t>(0, std::int64_t(now) - tr.t.back());
        const bool drop_to_zero = hp == std::uint8_t(0) && tr.hp.back() != std::uint8_t(0);
        if (dt < 100 && !drop_to_zero) continue;
      }
      tr.t.push_back(now);
      tr.x.push_back(px.at(i));
      tr.y.push_back(py.at(i));
      tr.facing.push_back(facing.get(i));
      tr.hp.push_back(hp);
      tr.map.push_back(map.get_or(i, 0));
      if (tr.kind == "player") {
        if (power_type.has(i) && power_cur.has(i) && power_type.at(i) >= 0) {
          who->raw_power.emplace_back(std::make_pair(power_type.at(i), power_cur.at(i)));
        } else {
          who->raw_power.emplace_back(std::nullopt);
        }
      }
    }
  });
  if (!scanned) return Err(std::move(scanned).error());
  if (columns.verdict() == IfLacking::kStop) return std::vector<ActorTrack>{};
  std::vector<ActorTrack> out;
  for (auto& [id, b] : tracks) {
    if (b.track.t.empty()) continue;
    finish_power(b);
    out.push_back(std::move(b.track));
  }
  std::sort(out.begin(), out.end(),
            [](const ActorTrack& a, const ActorTrack& b) { return a.actor < b.actor; });
  return out;
}

}  // namespace dl::analysis
