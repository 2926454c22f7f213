/*
 * Pairs start and end events into finished intervals. Each tracker holds at most one open interval
 * per identity, and closing it appends a record to `completed` and hands the map node to `spare`
 * for the next opening. While the caller has fight_start set, an aura first seen through a
 * refresh, removal or dose counts as open since then. close_fight ends the fight and flushes both
 * trackers.
 */
#include "wcl-parser/trackers.hpp"

#include <algorithm>

namespace dl::wcl {

namespace {

WclAura record_of(const AuraKey& key, const OpenAura& a, int64_t end) {
  WclAura r;
  r.spell_id = key.spell;
  r.source_id = key.source;
  r.target_id = key.target;
  r.start_ms = a.start_ms;
  r.end_ms = end;
  if (a.aura_type) r.aura_type = std::string(*a.aura_type);
  r.max_stacks = a.stacks;
  return r;
}

// Widened before the shift, since shifting a 32-bit value by 32 is undefined. Caster 2 with spell
// 5 gives 8589934597, which flush_casts splits again.
uint64_t cast_key(uint32_t caster, uint32_t spell) { return uint64_t(caster) << 32 | spell; }

}  // namespace

// Returns literals, not views of the input, so an open aura can outlive the line it came from.
std::optional<std::string_view> aura_type_of(std::optional<std::string_view> text) {
  if (text == "BUFF") return std::string_view("BUFF");
  if (text == "DEBUFF") return std::string_view("DEBUFF");
  return std::nullopt;
}

void open_aura(AuraTracker& t, AuraKey key, int64_t at, std::optional<std::string_view> type,
               std::optional<uint32_t> stacks) {
  // A repeated application keeps the first start, type and stacks.
  if (t.open.count(key)) return;
  t.spare.insert(t.open, key,
                 OpenAura{aura_type_of(type), at, stacks ? std::max<uint32_t>(*stacks, 1) : 1});
}

void close_aura(AuraTracker& t, AuraKey key, int64_t at) {
  auto it = t.open.find(key);
  if (it == t.open.end()) return;
  // An end before the start drops the aura without a record; an equal time gives one of zero
  // length.
  if (it->second.start_ms <= at) t.completed.push_back(record_of(key, it->second, at));
  t.spare.erase(t.open, it);
}

// Splits the interval: opened at 1000 and refreshed at 4000, an aura yields 1000 to 4000 and is
// open again from 4000. The old stack count is not carried over.
void refresh_aura(AuraTracker& t, AuraKey key, int64_t at, std::optional<std::string_view> type,
                  std::optional<uint32_t> stacks) {
  if (t.fight_start && !t.open.count(key)) open_aura(t, key, *t.fight_start, type, stacks);
  close_aura(t, key, at);
  open_aura(t, key, at, type, stacks);
}

void remove_aura(AuraTracker& t, AuraKey key, int64_t at, std::optional<std::string_view> type) {
  if (t.fight_start && !t.open.count(key)) open_aura(t, key, *t.fight_start, type, 1);
  close_aura(t, key, at);
}

void aura_dose(AuraTracker& t, AuraKey key, std::optional<std::string_view> type,
               std::optional<uint32_t> stacks) {
  if (t.fight_start && !t.open.count(key)) open_aura(t, key, *t.fight_start, type, stacks);
  auto it = t.open.find(key);
  // Keeps the peak, so going from 3 stacks to 2 leaves 3.
  if (it != t.open.end() && stacks) it->second.stacks = std::max(it->second.stacks, *stacks);
}

void flush_auras(AuraTracker& t, int64_t at) {
  // Stops later events from being dated back to the ended fight.
  t.fight_start.reset();
  for (const auto& [key, a] : t.open)
    if (a.start_ms <= at) t.completed.push_back(record_of(key, a, at));
  t.open.clear();
}

void cast_start(CastTracker& t, uint32_t caster, uint32_t spell, int64_t at) {
  const uint64_t key = cast_key(caster, spell);
  auto it = t.open.find(key);
  if (it == t.open.end()) {
    t.spare.insert(t.open, key, at);
  } else {
    // A second start ends the earlier cast as unsuccessful; its start must be read before being
    // overwritten.
    t.completed.push_back(WclCast{spell, it->second, at, caster, false});
    it->second = at;
  }
}

void cast_end(CastTracker& t, uint32_t caster, uint32_t spell, int64_t at, bool success) {
  auto it = t.open.find(cast_key(caster, spell));
  if (it != t.open.end()) {
    t.completed.push_back(WclCast{spell, it->second, at, caster, success});
    t.spare.erase(t.open, it);
  } else if (success) {
    // A success without a start is recorded with zero length; a failure without one leaves
    // nothing.
    t.completed.push_back(WclCast{spell, at, at, caster, true});
  }
}

void flush_casts(CastTracker& t, int64_t at) {
  for (const auto& [key, start] : t.open)
    t.completed.push_back(WclCast{uint32_t(key), start, at, uint32_t(key >> 32), std::nullopt});
  t.open.clear();
}

void close_fight(std::vector<WclFight>& fights, AuraTracker& auras, CastTracker& casts,
                 std::optional<size_t> current, int64_t at) {
  // Returning here also skips the flushes, so open intervals stay open.
  if (!current || *current >= fights.size() || fights[*current].end_ms) return;
  fights[*current].end_ms = at;
  flush_auras(auras, at);
  flush_casts(casts, at);
}

void record_cooldown(std::vector<WclCooldown>& out, uint32_t caster, uint32_t spell, int64_t at,
                     const WclLookupTables& lookup) {
  auto it = lookup.cooldown_durations.find(spell);
  if (it == lookup.cooldown_durations.end()) return;
  out.push_back(WclCooldown{spell, at, at + int64_t(it->second), caster,
                            lookup.approximate_cooldowns.count(spell) > 0});
}

}  // namespace dl::wcl
