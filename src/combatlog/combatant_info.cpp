#include "combatlog/combatant_info.hpp"

#include <algorithm>

#include "combatlog/line.hpp"
#include "combatlog/units.hpp"

namespace dl::combatlog {
namespace {

// The text without its first and last character (empty when shorter than 2).
std::string_view strip_ends(std::string_view text) {
  return text.size() < 2 ? std::string_view() : text.substr(1, text.size() - 2);
}

// The trimmed u32 pieces of a tuple such as "(1,2,3)".
std::vector<uint32_t> number_list(std::string_view tuple) {
  std::vector<uint32_t> numbers;
  const std::string_view inner = strip_ends(tuple);
  size_t start = 0;
  while (start <= inner.size()) {
    size_t comma = inner.find(',', start);
    if (comma == std::string_view::npos) comma = inner.size();
    if (const auto n = parse_u32_trimmed(inner.substr(start, comma - start))) numbers.push_back(*n);
    start = comma + 1;
  }
  return numbers;
}

bool is_gear_list(std::string_view piece) {
  if (!piece.starts_with('[')) return false;
  for (const std::string_view item : split_top_level(strip_ends(piece))) {
    if (item.empty() || item[0] != '(') return false;
    const auto parts = split_top_level(strip_ends(item));
    if (parts.size() != 5 || !parts[2].starts_with('(') || !parts[3].starts_with('(')) {
      return false;
    }
  }
  return true;
}

std::optional<LineEvent> combatant_info_event(std::string_view line) {
  if (line.find("COMBATANT_INFO") == std::string_view::npos) return std::nullopt;
  auto event = line_name_and_fields(line);
  if (!event || !event->has_comma || event->name != "COMBATANT_INFO") return std::nullopt;
  return event;
}

}  // namespace

std::vector<std::string_view> split_top_level(std::string_view text) {
  std::vector<std::string_view> pieces;
  long depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  pieces.push_back(trim(text.substr(start)));
  return pieces;
}

std::optional<CombatantDetails> decode_combatant_info(std::string_view line) {
  const auto event = combatant_info_event(line);
  if (!event) return std::nullopt;
  const auto pieces = split_top_level(event->fields);
  if (!is_player_guid(pieces[0])) return std::nullopt;
  const auto first_list = std::find_if(pieces.begin(), pieces.end(), [](std::string_view p) {
    return p.starts_with('(') || p.starts_with('[');
  });
  if (first_list == pieces.end()) return std::nullopt;
  const long t = first_list - pieces.begin();

  auto stat = [&](long index) -> uint32_t {
    if (index < 0 || static_cast<size_t>(index) >= pieces.size()) return 0;
    return parse_u32_trimmed(pieces[static_cast<size_t>(index)]).value_or(0);
  };
  auto largest = [&](long a) { return std::max({stat(a), stat(a + 1), stat(a + 2)}); };

  CombatantDetails details;
  details.guid = std::string(pieces[0]);
  CombatantStats& s = details.stats;
  s.strength = stat(2);
  s.agility = stat(3);
  s.stamina = stat(4);
  s.intellect = stat(5);
  s.crit = largest(t - 15);
  s.speed = stat(t - 12);
  s.leech = stat(t - 11);
  s.haste = largest(t - 10);
  s.avoidance = stat(t - 7);
  s.mastery = stat(t - 6);
  s.versatility = stat(t - 5);
  s.armor = stat(t - 2);

  const auto gear_piece = std::find_if(first_list, pieces.end(), is_gear_list);
  if (gear_piece == pieces.end()) return details;
  unsigned slot = 0;
  for (const std::string_view item : split_top_level(strip_ends(*gear_piece))) {
    ++slot;
    const auto parts = split_top_level(strip_ends(item));
    const uint32_t item_id = parse_u32_trimmed(parts[0]).value_or(0);
    if (item_id == 0) continue;
    GearItem gear;
    gear.slot = static_cast<uint8_t>(slot);
    gear.item_id = item_id;
    gear.ilvl = parse_u32_trimmed(parts[1]).value_or(0);
    const auto enchants = number_list(parts[2]);
    gear.enchant = enchants.empty() ? 0 : enchants[0];
    gear.bonus_ids = number_list(parts[3]);
    const auto gems = number_list(parts[4]);
    for (size_t i = 0; i < gems.size(); i += 2) {
      if (gems[i] != 0) gear.gems.push_back(gems[i]);
    }
    details.gear.push_back(std::move(gear));
  }
  return details;
}

std::optional<CombatantTalents> split_combatant_info_lists(std::string_view line) {
  const auto event = combatant_info_event(line);
  if (!event) return std::nullopt;
  thread_local FieldList fields;
  fields.split(event->fields);
  if (!is_player_guid(fields[0])) return std::nullopt;
  CombatantTalents result;
  result.guid = std::string(fields[0]);

  const std::string_view raw = event->fields;
  const size_t open = raw.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = raw.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view text = raw.substr(open + 1, close - open - 1);

  size_t p = 0;
  // Reads the digit run at p (moving past it); nothing when empty or too big.
  auto read_number = [&]() -> std::optional<uint32_t> {
    const size_t begin = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
    if (p == begin) return std::nullopt;
    return parse_u32(text.substr(begin, p - begin));
  };
  while (p < text.size()) {
    if (text[p] != '(') {
      ++p;
      continue;
    }
    ++p;
    const auto a = read_number();
    if (p < text.size() && text[p] == ',') {
      ++p;
      const auto b = read_number();
      std::optional<uint32_t> c;
      if (p < text.size() && text[p] == ',') {
        ++p;
        c = read_number();
      }
      if (b && *b != 0) result.talents.push_back(TalentEntry{a.value_or(0), *b, c.value_or(1)});
    } else {
      const size_t paren = text.find(')', p);
      p = paren == std::string_view::npos ? text.size() : paren + 1;
    }
  }
  return result;
}

}  // namespace dl::combatlog
