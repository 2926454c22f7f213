#include "commands/talent_reparse.hpp"

#include <map>
#include <string>

#include "base/utf8.hpp"
#include "combatlog/combatant_info.hpp"
#include "combatlog/event.hpp"
#include "combatlog/slice_reader.hpp"
#include "combatlog/units.hpp"

namespace dl::commands {
namespace {

struct TalentFacts {
  std::uint32_t spec_id = 0;
  std::vector<records::TalentEntry> talents;
};
struct GearFacts {
  records::CombatantStats stats;
  std::vector<records::GearItem> gear;
};

template <typename V>
const V* look_up(const std::map<std::string, V, std::less<>>& by_guid,
                 const std::map<std::string, V, std::less<>>& by_name,
                 const records::RosterMember& member) {
  if (auto it = by_guid.find(member.guid); it != by_guid.end()) return &it->second;
  if (auto it = by_name.find(member.name); it != by_name.end()) return &it->second;
  return nullptr;
}

}  // namespace

bool reparse_talents_from_logs(const std::filesystem::path& video,
                               std::vector<records::RosterMember>& roster) {
  if (roster.empty()) return false;
  auto reader = combatlog::SliceLineReader::open(video.string() + ".clog.gz");
  if (!reader) return false;

  std::map<std::string, std::string, std::less<>> names;
  std::map<std::string, TalentFacts, std::less<>> talents;
  std::map<std::string, GearFacts, std::less<>> gear;
  combatlog::FieldList fields;
  while (auto line = (*reader)->next()) {
    // A line that is not text ends the reading; the lines before it count.
    if (!is_valid_utf8(*line)) break;
    for (auto& unit : combatlog::collect_line_units(*line)) names[unit.guid] = unit.name;
    if (line->find("COMBATANT_INFO") == std::string_view::npos) continue;
    auto event = combatlog::classify_log_line(*line, fields);
    if (!event) continue;
    const auto* info = std::get_if<combatlog::CombatantInfo>(&event->kind);
    if (!info) continue;
    auto listed = combatlog::split_combatant_info_lists(*line);
    if (!listed) continue;
    talents[info->guid] = {info->spec_id, std::move(listed->talents)};
    if (auto details = combatlog::decode_combatant_info(*line)) {
      gear[info->guid] = {details->stats, std::move(details->gear)};
    }
  }

  std::map<std::string, TalentFacts, std::less<>> talents_by_name;
  std::map<std::string, GearFacts, std::less<>> gear_by_name;
  for (const auto& [guid, name] : names) {
    const std::string short_name(combatlog::short_unit_name(name));
    if (auto it = talents.find(guid); it != talents.end()) talents_by_name[short_name] = it->second;
    if (auto it = gear.find(guid); it != gear.end()) gear_by_name[short_name] = it->second;
  }
  if (gear.empty() && talents.empty()) return false;

  bool changed = false;
  for (records::RosterMember& member : roster) {
    if (const TalentFacts* t = look_up(talents, talents_by_name, member)) {
      if (member.spec_id != t->spec_id || member.talents != t->talents) changed = true;
      member.spec_id = t->spec_id;
      member.talents = t->talents;
    }
    if (const GearFacts* g = look_up(gear, gear_by_name, member)) {
      if (!(member.stats && *member.stats == g->stats && member.gear == g->gear)) changed = true;
      member.stats = g->stats;
      member.gear = g->gear;
    }
  }
  return changed;
}

}  // namespace dl::commands
