#include "commands/talent_reread.hpp"

#include <unordered_map>

#include "base/utf8.hpp"
#include "combatlog/combatant_info.hpp"
#include "combatlog/event.hpp"
#include "combatlog/slice_reader.hpp"
#include "combatlog/units.hpp"

namespace dl::commands {
namespace {

struct TalentEntry {
  std::uint32_t spec_id = 0;
  std::vector<records::TalentEntry> talents;
};
struct GearEntry {
  records::CombatantStats stats;
  std::vector<records::GearItem> gear;
};

template <typename T>
const T* lookup(const std::unordered_map<std::string, T>& by_guid,
                const std::unordered_map<std::string, T>& by_name,
                const records::RosterMember& member) {
  if (auto it = by_guid.find(member.guid); it != by_guid.end()) return &it->second;
  if (auto it = by_name.find(member.name); it != by_name.end()) return &it->second;
  return nullptr;
}

}  // namespace

bool reparse_talents_from_logs(const std::string& video_path,
                               std::vector<records::RosterMember>& roster) {
  if (roster.empty()) return false;
  auto reader = combatlog::SliceLineReader::open(video_path + ".clog.gz");
  if (!reader) return false;

  std::unordered_map<std::string, std::string> unit_names;
  std::unordered_map<std::string, TalentEntry> talents_by_guid;
  std::unordered_map<std::string, GearEntry> gear_by_guid;
  while (auto line = (*reader)->next()) {
    if (!is_valid_utf8(*line)) break;
    for (combatlog::UnitPair& unit : combatlog::collect_line_units(*line)) {
      unit_names[unit.guid] = std::move(unit.name);
    }
    if (line->find("COMBATANT_INFO") == std::string_view::npos) continue;
    auto event = combatlog::classify_log_line(*line);
    if (!event) continue;
    const auto* info = std::get_if<combatlog::CombatantInfo>(&event->kind);
    if (!info || !info->guid.starts_with("Player-")) continue;
    auto lists = combatlog::split_combatant_info_lists(*line);
    if (!lists) continue;
    if (auto details = combatlog::decode_combatant_info(*line)) {
      gear_by_guid[info->guid] = GearEntry{std::move(details->stats), std::move(details->gear)};
    }
    talents_by_guid[info->guid] = TalentEntry{info->spec_id, std::move(lists->talents)};
  }
  if (talents_by_guid.empty() && gear_by_guid.empty()) return false;

  std::unordered_map<std::string, TalentEntry> talents_by_name;
  std::unordered_map<std::string, GearEntry> gear_by_name;
  for (const auto& [guid, entry] : talents_by_guid) {
    if (auto name = unit_names.find(guid); name != unit_names.end()) {
      talents_by_name[std::string(combatlog::short_unit_name(name->second))] = entry;
    }
  }
  for (const auto& [guid, entry] : gear_by_guid) {
    if (auto name = unit_names.find(guid); name != unit_names.end()) {
      gear_by_name[std::string(combatlog::short_unit_name(name->second))] = entry;
    }
  }

  bool changed = false;
  for (records::RosterMember& member : roster) {
    if (const TalentEntry* entry = lookup(talents_by_guid, talents_by_name, member)) {
      if (member.spec_id != entry->spec_id || member.talents != entry->talents) changed = true;
      member.spec_id = entry->spec_id;
      member.talents = entry->talents;
    }
    if (const GearEntry* entry = lookup(gear_by_guid, gear_by_name, member)) {
      if (!member.stats || *member.stats != entry->stats || member.gear != entry->gear) {
        changed = true;
      }
      member.stats = entry->stats;
      member.gear = entry->gear;
    }
  }
  return changed;
}

}  // namespace dl::commands
