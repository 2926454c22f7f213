#include <fmt/format.h>

#include <cmath>

#include "combatlog/event.hpp"
#include "combatlog/spec.hpp"
#include "combatlog/units.hpp"

namespace dl::combatlog {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string field_or_empty(const FieldList& fields, size_t index) {
  const auto field = fields.get(index);
  return field ? std::string(*field) : std::string();
}

uint32_t trimmed_u32_or_zero(const FieldList& fields, size_t index) {
  const auto field = fields.get(index);
  return field ? parse_u32_trimmed(*field).value_or(0) : 0;
}

std::optional<LogEvent> classify_fields(uint64_t ts_ms, std::string_view name,
                                        std::string_view field_text, FieldList& fields) {
  // Select by length first: the bulk of the lines (damage, heal, cast) have
  // names of lengths no classified kind has.
  switch (name.size()) {
    case 9:
    case 11:
    case 13:
    case 14:
    case 15:
    case 17:
    case 18:
    case 20:
      break;
    default:
      return std::nullopt;
  }
  if (name != "UNIT_DIED" && name != "ZONE_CHANGE" && name != "ENCOUNTER_END" &&
      name != "COMBATANT_INFO" && name != "ENCOUNTER_START" && name != "ARENA_MATCH_END" &&
      name != "SPELL_INTERRUPT" && name != "ARENA_MATCH_START" && name != "SPELL_AURA_APPLIED" &&
      name != "CHALLENGE_MODE_END" && name != "CHALLENGE_MODE_START") {
    return std::nullopt;
  }
  fields.split(field_text);
  const size_t n = fields.size();
  auto event = [ts_ms](auto kind) { return LogEvent{ts_ms, LogEventKind{std::move(kind)}}; };

  switch (name.size()) {
    case 9: {  // UNIT_DIED
      if (n < 6) return std::nullopt;
      return event(UnitDied{std::string(fields[4]), std::string(fields[5])});
    }
    case 11: {  // ZONE_CHANGE
      return event(ZoneChange{parse_u32_trimmed(fields[0]).value_or(0), field_or_empty(fields, 1)});
    }
    case 13: {  // ENCOUNTER_END
      if (n < 5) return std::nullopt;
      return event(EncounterEnd{parse_flag(fields[4])});
    }
    case 14: {  // COMBATANT_INFO
      return event(CombatantInfo{std::string(fields[0]), find_spec_id(fields),
                                 average_item_level(field_text).value_or(0),
                                 trimmed_u32_or_zero(fields, 1)});
    }
    case 15: {
      if (name == "ENCOUNTER_START") {
        if (n < 4) return std::nullopt;
        const auto id = parse_u32(fields[0]);
        const auto difficulty = parse_u32(fields[2]);
        const auto group_size = parse_u32(fields[3]);
        if (!id || !difficulty || !group_size) return std::nullopt;
        return event(EncounterStart{*id, std::string(fields[1]), *difficulty, *group_size});
      }
      if (name == "ARENA_MATCH_END") {
        if (n < 2) return std::nullopt;
        const auto rating = fields.get(2);
        const bool new_rating_set = rating && parse_u32_trimmed(*rating).value_or(0) != 0;
        return event(ArenaMatchEnd{parse_u32_trimmed(fields[0]).value_or(0),
                                   parse_u32_trimmed(fields[1]).value_or(0), new_rating_set});
      }
      // SPELL_INTERRUPT
      if (n < 13) return std::nullopt;
      return event(SpellInterrupt{std::string(short_unit_name(fields[1])),
                                  parse_u32_trimmed(fields[11]).value_or(0),
                                  std::string(fields[12])});
    }
    case 17: {  // ARENA_MATCH_START
      if (n < 3) return std::nullopt;
      return event(
          ArenaMatchStart{parse_u32_trimmed(fields[0]).value_or(0), std::string(fields[2])});
    }
    case 18: {
      if (name == "SPELL_AURA_APPLIED") {
        if (n < 9) return std::nullopt;
        if (!is_player_guid(fields[4]) || fields[4] == fields[0]) return std::nullopt;
        const auto aura = haste_aura_kind(parse_u32_trimmed(fields[8]).value_or(0));
        if (!aura) return std::nullopt;
        if (aura->kind == HasteAuraKind::HasteBuff) return event(HasteBuff{aura->spell_id});
        return event(Exhaustion{aura->spell_id});
      }
      // CHALLENGE_MODE_END
      if (n < 3) return std::nullopt;
      const auto level = parse_u32(fields[2]);
      if (!level) return std::nullopt;
      ChallengeModeEnd end;
      end.instance_id = parse_u32_trimmed(fields[0]).value_or(0);
      end.success = parse_flag(fields[1]);
      end.keystone_level = *level;
      if (const auto duration = fields.get(3)) end.duration_ms = parse_u64(*duration).value_or(0);
      if (const auto run = fields.get(4)) end.run_rio = parse_f64_trimmed(*run);
      if (const auto total = fields.get(5)) end.total_rio = parse_f64_trimmed(*total);
      return event(std::move(end));
    }
    case 20: {  // CHALLENGE_MODE_START
      if (n < 4) return std::nullopt;
      const auto level = parse_u32(fields[3]);
      if (!level) return std::nullopt;
      return event(ChallengeModeStart{std::string(fields[0]),
                                      parse_u32_trimmed(fields[1]).value_or(0), *level,
                                      parse_affix_ids(field_text)});
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<LogEvent> classify_log_line(std::string_view line, FieldList& fields) {
  const auto split = split_log_line(line);
  if (!split) return std::nullopt;
  const auto ts_ms = parse_log_time_ms(split->time);
  if (!ts_ms) return std::nullopt;
  const std::string_view event = trim_start(split->event);
  if (event.empty()) return std::nullopt;
  const size_t comma = event.find(',');
  const std::string_view name = event.substr(0, comma);
  const std::string_view field_text =
      comma == std::string_view::npos ? std::string_view() : event.substr(comma + 1);
  return classify_fields(*ts_ms, name, field_text, fields);
}

std::optional<LogEvent> classify_log_line(std::string_view line) {
  thread_local FieldList fields;
  return classify_log_line(line, fields);
}

std::optional<uint32_t> average_item_level(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  uint64_t sum = 0;
  uint64_t count = 0;
  size_t i = 0;
  const size_t size = text.size();
  auto digits_end = [&](size_t from) {
    while (from < size && is_digit(text[from])) ++from;
    return from;
  };
  while (i + 1 < size) {
    if (text[i] != '(') {
      ++i;
      continue;
    }
    const size_t id_begin = i + 1;
    const size_t id_end = digits_end(id_begin);
    if (id_end == id_begin || id_end >= size || text[id_end] != ',') {
      ++i;
      continue;
    }
    const size_t level_begin = id_end + 1;
    const size_t level_end = digits_end(level_begin);
    if (level_end == level_begin || level_end + 1 >= size || text[level_end] != ',' ||
        text[level_end + 1] != '(') {
      ++i;
      continue;
    }
    // Numbers too long for 64 bits read as 0.
    const uint64_t item_id = parse_u64(text.substr(id_begin, id_end - id_begin)).value_or(0);
    const uint64_t level = parse_u64(text.substr(level_begin, level_end - level_begin)).value_or(0);
    if (item_id != 0 && level >= 2) {
      sum += level;
      ++count;
    }
    i = level_end;
  }
  if (count == 0) return std::nullopt;
  return static_cast<uint32_t>(sum / count);
}

uint32_t find_spec_id(const FieldList& fields) {
  for (const size_t index : {24, 23, 25, 22, 26}) {
    const auto field = fields.get(index);
    if (!field) continue;
    const auto id = parse_u32_trimmed(*field);
    if (id && spec_role_table(*id)) return *id;
  }
  for (size_t index = 20; index <= 28; ++index) {
    const auto field = fields.get(index);
    if (!field) continue;
    const auto id = parse_u32_trimmed(*field);
    if (id && *id >= 50 && *id <= 2000) return *id;
  }
  return 0;
}

std::vector<uint32_t> parse_affix_ids(std::string_view text) {
  std::vector<uint32_t> ids;
  const size_t open = text.find('[');
  const size_t close = text.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) {
    return ids;
  }
  std::string_view inner = text.substr(open + 1, close - open - 1);
  size_t start = 0;
  while (start <= inner.size()) {
    size_t comma = inner.find(',', start);
    if (comma == std::string_view::npos) comma = inner.size();
    if (const auto id = parse_u32_trimmed(inner.substr(start, comma - start))) ids.push_back(*id);
    start = comma + 1;
  }
  return ids;
}

std::optional<HasteAura> haste_aura_kind(uint32_t spell_id) {
  switch (spell_id) {
    case 2825:
    case 32182:
    case 80353:
    case 90355:
    case 264667:
    case 309658:
    case 390386:
      return HasteAura{HasteAuraKind::HasteBuff, spell_id};
    case 57724:
      return HasteAura{HasteAuraKind::Exhaustion, 2825};
    case 80354:
      return HasteAura{HasteAuraKind::Exhaustion, 80353};
    case 160455:
    case 264689:
      return HasteAura{HasteAuraKind::Exhaustion, 264667};
    case 390435:
      return HasteAura{HasteAuraKind::Exhaustion, 390386};
    default:
      return std::nullopt;
  }
}

}  // namespace dl::combatlog
