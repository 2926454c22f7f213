#include "commands/encounter_info.hpp"

#include "cloud/endpoint.hpp"

namespace dl::commands {

std::string encounter_db_url() { return cloud::api_base_url() + "/encounters"; }

namespace {

// The first icon of a primary entity, else of an entity of role "boss", else
// any icon; none when no entity has one.
const std::string* derived_icon(const records::EncounterEntry& entry) {
  for (const auto& entity : entry.entities) {
    if (entity.primary && entity.icon) return &*entity.icon;
  }
  for (const auto& entity : entry.entities) {
    if (entity.role && *entity.role == "boss" && entity.icon) return &*entity.icon;
  }
  for (const auto& entity : entry.entities) {
    if (entity.icon) return &*entity.icon;
  }
  return nullptr;
}

}  // namespace

records::EncounterDbInfo build_encounter_db_info(const records::EncounterDb& db,
                                                 const std::string& url) {
  records::EncounterDbInfo info;
  info.schema_version = db.schema_version;
  info.generated_at = db.generated_at;
  info.encounter_count = db.encounters.size();
  info.url = url;
  if (!db.current_raids.empty()) {
    info.current_raids = db.current_raids;
  } else if (!db.current_encounter_ids.empty()) {
    // The id set is ordered, so the ids come out ascending.
    records::CurrentRaid synthetic;
    synthetic.encounter_ids.assign(db.current_encounter_ids.begin(),
                                   db.current_encounter_ids.end());
    info.current_raids.push_back(std::move(synthetic));
  }
  info.raids = db.raids;
  info.boss_icons.insert(db.boss_portraits.begin(), db.boss_portraits.end());
  for (const auto& [id, entry] : db.encounters) {
    if (const std::string* icon = derived_icon(entry)) info.boss_icons.emplace(id, *icon);
  }
  return info;
}

}  // namespace dl::commands
