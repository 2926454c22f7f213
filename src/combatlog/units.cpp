#include "combatlog/units.hpp"

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "combatlog/line.hpp"

namespace dl::combatlog {
namespace {

bool is_region_suffix(std::string_view text) {
  for (std::string_view region : {"cn", "eu", "kr", "tw", "us"}) {
    if (ascii_iequals(text, region)) return true;
  }
  return false;
}

}  // namespace

bool is_player_guid(std::string_view guid) { return guid.starts_with("Player-"); }

bool is_creature_guid(std::string_view guid) {
  return guid.starts_with("Creature-") || guid.starts_with("Vehicle-");
}

uint32_t creature_npc_id(std::string_view guid) {
  if (!is_creature_guid(guid)) return 0;
  size_t start = 0;
  for (int piece = 0; piece < 5; ++piece) {
    const size_t dash = guid.find('-', start);
    if (dash == std::string_view::npos) return 0;
    start = dash + 1;
  }
  const size_t end = guid.find('-', start);
  const std::string_view sixth =
      guid.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return parse_u32(sixth).value_or(0);
}

bool is_local_player_flags(std::string_view flags_field) {
  std::string_view text = trim(flags_field);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  const auto flags = parse_hex<uint32_t>(text);
  return flags && (*flags & 0x40Fu) == 0x401u;
}

UnitName split_unit_name(std::string_view name) {
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) {
    return UnitName{std::string(name), std::nullopt};
  }
  const std::string_view rest = name.substr(dash + 1);
  const size_t last = rest.rfind('-');
  if (last != std::string_view::npos && last > 0 && is_region_suffix(rest.substr(last + 1))) {
    return UnitName{std::string(name.substr(0, dash)), std::string(rest.substr(0, last))};
  }
  return UnitName{std::string(name.substr(0, dash)), std::string(rest)};
}

std::string_view short_unit_name(std::string_view name) { return name.substr(0, name.find('-')); }

std::optional<Identity> detect_local_player(std::string_view line) {
  const auto event = line_name_and_fields(line);
  if (!event || !event->has_comma || event->name == "COMBATANT_INFO") return std::nullopt;
  thread_local FieldList fields;
  fields.split(event->fields);

  auto identity_from = [&](size_t guid_index) {
    UnitName unit = split_unit_name(fields[guid_index + 1]);
    Identity identity;
    identity.name = std::move(unit.name);
    identity.guid = std::string(fields[guid_index]);
    identity.realm = std::move(unit.realm);
    return identity;
  };
  if (fields.size() >= 3 && is_player_guid(fields[0]) && is_local_player_flags(fields[2])) {
    return identity_from(0);
  }
  if (fields.size() >= 7 && is_player_guid(fields[4]) && is_local_player_flags(fields[6])) {
    return identity_from(4);
  }
  return std::nullopt;
}

std::vector<UnitPair> collect_line_units(std::string_view line) {
  std::vector<UnitPair> units;
  const auto event = line_name_and_fields(line);
  if (!event || !event->has_comma || event->name == "COMBATANT_INFO") return units;
  thread_local FieldList fields;
  fields.split(event->fields);
  for (const size_t guid_index : {size_t{0}, size_t{4}}) {
    if (guid_index + 1 >= fields.size()) break;
    const std::string_view guid = fields[guid_index];
    const std::string_view name = fields[guid_index + 1];
    if (is_player_guid(guid) && !name.empty() && name != "nil") {
      units.push_back(UnitPair{std::string(guid), std::string(name)});
    }
  }
  return units;
}

}  // namespace dl::combatlog
