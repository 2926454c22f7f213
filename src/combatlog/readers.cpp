/*
 * Turns one log line into at most one small typed record. The line readers share a single path:
 * read_line splits the line, checks the exact event name and the time, then hands the fields to
 * the reader's callback, which checks field count and unit kind before converting. Field numbers
 * count from zero, with the source GUID at 0, the destination GUID at 4 and the spell id at 8.
 * Nothing carries over from line to line, so the readers can be called in any order.
 */
#include "combatlog/readers.hpp"

#include <algorithm>
#include <initializer_list>

#include "combatlog/line.hpp"
#include "combatlog/units.hpp"

namespace dl::combatlog {
namespace {

// Valid only during the callback: the name points into the caller's line and the fields into
// read_line's reused list. Records therefore copy the strings they keep.
struct ReadLine {
  std::string_view name;
  uint64_t ts_ms;
  const FieldList& fields;
};

// The common steps of every reader: split, name among `names`, valid time,
// fields. The callback sees the line only when all of them hold.
template <typename F>
auto read_line(std::string_view line, std::initializer_list<std::string_view> names, F&& read)
    -> decltype(read(std::declval<const ReadLine&>())) {
  const auto event = line_name_and_fields(line);
  if (!event || !event->has_comma) return std::nullopt;
  // The whole name must match, so SWING_DAMAGE does not pass for SWING_DAMAGE_LANDED. Testing it
  // before the time spares unwanted lines the parsing and the field split.
  if (std::find(names.begin(), names.end(), event->name) == names.end()) return std::nullopt;
  const auto ts_ms = parse_log_time_ms(event->time);
  if (!ts_ms) return std::nullopt;
  // Outlives the call, one list per thread and per callback type; the next line read through the
  // same reader overwrites it.
  thread_local FieldList fields;
  fields.split(event->fields);
  return read(ReadLine{event->name, *ts_ms, fields});
}

bool contains(std::string_view line, std::string_view text) {
  return line.find(text) != std::string_view::npos;
}

}  // namespace

std::optional<HealthSample> read_health_sample(std::string_view line) {
  return read_line(line,
                   {"SPELL_DAMAGE", "RANGE_DAMAGE", "SPELL_PERIODIC_DAMAGE", "SWING_DAMAGE_LANDED"},
                   [](const ReadLine& l) -> std::optional<HealthSample> {
                     // Swing lines have no spell id, name and school, so their health sits three
                     // fields earlier: 10 and 11 instead of 13 and 14.
                     const size_t h = l.name == "SWING_DAMAGE_LANDED" ? 10 : 13;
                     const FieldList& f = l.fields;
                     if (f.size() < 5 || !is_creature_guid(f[4]) || f.size() < h + 2)
                       return std::nullopt;
                     const auto current = parse_i64_trimmed(f[h]);
                     const auto max = parse_i64_trimmed(f[h + 1]);
                     // A maximum of zero or less is refused, so a caller can divide by it; the
                     // current value is passed on unchecked.
                     if (!current || !max || *max <= 0) return std::nullopt;
                     return HealthSample{std::string(f[4]), l.ts_ms, *current, *max};
                   });
}

std::optional<CreatureCast> read_creature_cast(std::string_view line) {
  // A cheap search to drop most lines before any splitting. The text may also turn up elsewhere in
  // the line, so read_line still checks the event name itself.
  if (!contains(line, "SPELL_CAST_START") && !contains(line, "SPELL_CAST_SUCCESS")) {
    return std::nullopt;
  }
  return read_line(
      line, {"SPELL_CAST_START", "SPELL_CAST_SUCCESS"},
      [](const ReadLine& l) -> std::optional<CreatureCast> {
        const FieldList& f = l.fields;
        if (f.size() < 9 || !is_creature_guid(f[0])) return std::nullopt;
        const auto spell = parse_u32_trimmed(f[8]);
        if (!spell) return std::nullopt;
        return CreatureCast{std::string(f[0]), l.ts_ms, *spell, l.name == "SPELL_CAST_START"};
      });
}

std::optional<CreaturePower> read_creature_power(std::string_view line) {
  return read_line(line, {"SPELL_CAST_SUCCESS"},
                   [](const ReadLine& l) -> std::optional<CreaturePower> {
                     const FieldList& f = l.fields;
                     if (f.size() < 10 || !is_creature_guid(f[0])) return std::nullopt;
                     const uint32_t npc_id = creature_npc_id(f[0]);
                     // Zero stands for "no NPC id" here, so such a unit gives no record.
                     if (npc_id == 0) return std::nullopt;
                     // Counted from the end, so a change in the number of fields before it does no
                     // harm: of 30 fields it takes f[22]. The minimum of 10 fields keeps the index
                     // at 2 or more.
                     const std::string_view field = f[f.size() - 8];
                     // The field can hold several values split by '|'; the first is taken, so
                     // "35|3" gives 35. Without a bar, find returns npos and substr keeps the
                     // whole field.
                     const auto power = parse_u32_trimmed(field.substr(0, field.find('|')));
                     if (!power) return std::nullopt;
                     return CreaturePower{l.ts_ms, npc_id, *power};
                   });
}

std::optional<PlayerAura> read_player_aura(std::string_view line) {
  // Looser than the two names below: a SPELL_AURA_REFRESH line passes here and is dropped by
  // read_line.
  if (!contains(line, "SPELL_AURA_")) return std::nullopt;
  return read_line(line, {"SPELL_AURA_APPLIED", "SPELL_AURA_REMOVED"},
                   [](const ReadLine& l) -> std::optional<PlayerAura> {
                     const FieldList& f = l.fields;
                     // Just the destination has to be a player; the source, whose short name is
                     // stored, may be any unit.
                     if (f.size() < 9 || !is_player_guid(f[4])) return std::nullopt;
                     const auto spell = parse_u32_trimmed(f[8]);
                     if (!spell) return std::nullopt;
                     return PlayerAura{l.ts_ms, std::string(f[4]),
                                       std::string(short_unit_name(f[1])), *spell,
                                       l.name == "SPELL_AURA_APPLIED"};
                   });
}

std::optional<AuraChange> read_aura_change(std::string_view line) {
  if (!contains(line, "SPELL_AURA_APPLIED") && !contains(line, "SPELL_AURA_REMOVED")) {
    return std::nullopt;
  }
  return read_line(line, {"SPELL_AURA_APPLIED", "SPELL_AURA_REMOVED"},
                   [](const ReadLine& l) -> std::optional<AuraChange> {
                     const FieldList& f = l.fields;
                     // No GUID is checked, so auras on creatures count too, unlike in
                     // read_player_aura.
                     if (f.size() < 9) return std::nullopt;
                     const auto spell = parse_u32_trimmed(f[8]);
                     if (!spell) return std::nullopt;
                     return AuraChange{l.ts_ms, *spell, l.name == "SPELL_AURA_APPLIED"};
                   });
}

std::optional<PlayerCast> read_player_cast(std::string_view line) {
  if (!contains(line, "SPELL_CAST_SUCCESS")) return std::nullopt;
  return read_line(line, {"SPELL_CAST_SUCCESS"},
                   [](const ReadLine& l) -> std::optional<PlayerCast> {
                     const FieldList& f = l.fields;
                     if (f.size() < 9 || !is_player_guid(f[0])) return std::nullopt;
                     const auto spell = parse_u32_trimmed(f[8]);
                     if (!spell) return std::nullopt;
                     return PlayerCast{std::string(f[0]), l.ts_ms, *spell};
                   });
}

std::optional<Summon> read_summon(std::string_view line) {
  return read_line(line, {"SPELL_SUMMON"}, [](const ReadLine& l) -> std::optional<Summon> {
    const FieldList& f = l.fields;
    if (f.size() < 5) return std::nullopt;
    // The summoned unit is the destination, field 4. The spell is not read, which is why five
    // fields are enough.
    const uint32_t npc_id = creature_npc_id(f[4]);
    if (npc_id == 0) return std::nullopt;
    return Summon{l.ts_ms, npc_id};
  });
}

std::optional<uint32_t> npc_id_from_guid(std::string_view guid) {
  const bool creature = guid.starts_with("Creature-") && guid.size() > 8;
  const bool vehicle = guid.starts_with("Vehicle-") && guid.size() >= 8;
  if (!creature && !vehicle) return std::nullopt;
  size_t start = 0;
  // Steps past five dashes to the start of the sixth piece. In "Creature-0-1-2-3-456-00AB" that is
  // "456", ended by the next dash; if no dash follows, the piece runs to the end. Fewer than five
  // dashes give nothing.
  for (int piece = 0; piece < 5; ++piece) {
    const size_t dash = guid.find('-', start);
    if (dash == std::string_view::npos) return std::nullopt;
    start = dash + 1;
  }
  const size_t end = guid.find('-', start);
  return parse_u32(guid.substr(start, end == std::string_view::npos ? end : end - start));
}

bool is_boss_unit(std::span<const uint32_t> boss_npc_ids, std::string_view unit_guid,
                  size_t sample_count) {
  // A unit without samples is never a boss, whatever its id, and its GUID is not even parsed.
  if (sample_count == 0) return false;
  const auto id = npc_id_from_guid(unit_guid);
  return id && std::find(boss_npc_ids.begin(), boss_npc_ids.end(), *id) != boss_npc_ids.end();
}

}  // namespace dl::combatlog
