#include "base/file_read.hpp"
#include "orchestrator/encounter_db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "json/record.hpp"
#include "json/write.hpp"
#include "log/log.hpp"

namespace dl::orchestrator {

namespace {

constexpr const char* kTarget = "dusklanterns::encounter_db";

using json::Writer;
using records::PhaseDef;
using records::PhaseTrigger;

void write_u32_list(Writer& w, const std::vector<std::uint32_t>& ids) {
  w.begin_array();
  for (std::uint32_t id : ids) w.u64(id);
  w.end_array();
}

void write_optional_text(Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_offset(Writer& w, const std::optional<std::int32_t>& offset) {
  if (!offset) return;
  w.key("offset");
  w.i64(*offset);
}

void write_trigger(Writer& w, const PhaseTrigger& trigger) {
  w.begin_object();
  auto type = [&w](const char* name) {
    w.key("type");
    w.string(name);
  };
  auto u32 = [&w](const char* key, std::uint32_t v) {
    w.key(key);
    w.u64(v);
  };
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, records::HpTrigger>) {
          type("hp");
          u32("npc_id", t.npc_id);
          u32("pct", t.pct);
        } else if constexpr (std::is_same_v<T, records::EnergyTrigger>) {
          type("energy");
          u32("npc_id", t.npc_id);
          u32("threshold", t.threshold);
        } else if constexpr (std::is_same_v<T, records::TimeTrigger>) {
          type("time");
          u32("seconds", t.seconds);
        } else if constexpr (std::is_same_v<T, records::CastTrigger>) {
          type("cast");
          u32("npc_id", t.npc_id);
          u32("spell_id", t.spell_id);
          w.key("state");
          w.string(records::cast_state_name(t.state));
          write_offset(w, t.offset);
        } else if constexpr (std::is_same_v<T, records::AuraTrigger>) {
          type("aura");
          u32("spell_id", t.spell_id);
          w.key("state");
          w.string(records::aura_state_name(t.state));
          write_offset(w, t.offset);
        } else if constexpr (std::is_same_v<T, records::AddsDeadTrigger>) {
          type("adds_dead");
          w.key("npc_ids");
          write_u32_list(w, t.npc_ids);
        } else if constexpr (std::is_same_v<T, records::NpcSpawnTrigger>) {
          type("npc_spawn");
          u32("npc_id", t.npc_id);
        } else if constexpr (std::is_same_v<T, records::AfterPhaseTrigger>) {
          type("after_phase");
          u32("phase", t.phase);
          u32("seconds", t.seconds);
        } else {
          type("Unknown");
        }
      },
      trigger.kind);
  w.end_object();
}

void write_phase_def(Writer& w, const PhaseDef& def) {
  w.begin_object();
  w.key("label");
  w.string(def.label);
  w.key("triggers");
  w.begin_array();
  for (const PhaseTrigger& trigger : def.triggers) write_trigger(w, trigger);
  w.end_array();
  w.key("repeatable");
  w.boolean(def.repeatable);
  if (!def.hp_npc_ids.empty()) {
    w.key("hp_npc_ids");
    write_u32_list(w, def.hp_npc_ids);
  }
  if (def.share) {
    w.key("share");
    w.f32(*def.share);  // not finite: null
  }
  w.end_object();
}

void write_entity(Writer& w, const records::EntityDef& entity) {
  w.begin_object();
  w.key("npc_id");
  w.u64(entity.npc_id);
  w.key("label");
  w.string(entity.label);
  w.key("primary");
  w.boolean(entity.primary);
  if (entity.role) {
    w.key("role");
    w.string(*entity.role);
  }
  if (entity.icon) {
    w.key("icon");
    w.string(*entity.icon);
  }
  w.end_object();
}

void write_entry(Writer& w, const records::EncounterEntry& entry) {
  w.begin_object();
  w.key("name");
  w.string(entry.name);
  w.key("season");
  write_optional_text(w, entry.season);
  w.key("entities");
  w.begin_array();
  for (const auto& entity : entry.entities) write_entity(w, entity);
  w.end_array();
  w.key("phases");
  w.begin_object();
  for (const auto& [difficulty, defs] : entry.phases) {
    w.key(std::to_string(difficulty));
    w.begin_array();
    for (const PhaseDef& def : defs) write_phase_def(w, def);
    w.end_array();
  }
  w.end_object();
  w.key("phases_hash");
  if (entry.phases_hash) {
    w.u64(*entry.phases_hash);
  } else {
    w.null();
  }
  if (!entry.mechanics.empty()) {
    w.key("mechanics");
    w.begin_array();
    for (const json::Value& mechanic : entry.mechanics) w.value(mechanic);
    w.end_array();
  }
  w.end_object();
}

void write_text_map(Writer& w, const std::map<std::uint32_t, std::string>& map) {
  w.begin_object();
  for (const auto& [id, text] : map) {
    w.key(std::to_string(id));
    w.string(text);
  }
  w.end_object();
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Whole-process serialisation of the file writes (refresh and reload may overlap).
std::mutex& file_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Writes `text` to a temporary file beside `path`, flushes it and renames it over
// `path`. Err: the failing step's system text.
Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Err(errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Err(errno_text(error));
  }
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return Err(errno_text(error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return Err(errno_text(error));
  }
  return Ok();
}

}  // namespace

EncounterDb load_encounter_db(const std::filesystem::path& path) {
  const std::optional<std::string> text = read_whole_file(path);
  if (!text) return records::empty_encounter_db();
  auto db = json::from_text<EncounterDb>(*text);
  if (!db) {
    DL_WARN(kTarget, "encounter_db: failed to parse {}: {}", path.string(), db.error().text());
    return records::empty_encounter_db();
  }
  return std::move(db).value();
}

Result<std::string, std::string> encounter_db_file_text(const EncounterDb& db) {
  Writer w(json::Style::Pretty);
  w.begin_object();
  w.key("schema_version");
  w.u64(db.schema_version);
  w.key("generated_at");
  w.string(db.generated_at);
  w.key("current_encounter_ids");
  w.begin_array();
  for (std::uint32_t id : db.current_encounter_ids) w.u64(id);
  w.end_array();
  w.key("current_raids");
  w.begin_array();
  for (const auto& raid : db.current_raids) {
    w.begin_object();
    w.key("id");
    w.u64(raid.id);
    w.key("name");
    w.string(raid.name);
    w.key("encounter_ids");
    write_u32_list(w, raid.encounter_ids);
    w.end_object();
  }
  w.end_array();
  w.key("raids");
  w.begin_array();
  for (const auto& raid : db.raids) {
    w.begin_object();
    w.key("id");
    w.u64(raid.id);
    w.key("name");
    w.string(raid.name);
    w.key("expansion");
    w.string(raid.expansion);
    w.key("current");
    w.boolean(raid.current);
    w.key("encounter_ids");
    write_u32_list(w, raid.encounter_ids);
    w.end_object();
  }
  w.end_array();
  w.key("boss_portraits");
  write_text_map(w, db.boss_portraits);
  w.key("encounters");
  w.begin_object();
  for (const auto& [id, entry] : db.encounters) {
    w.key(std::to_string(id));
    write_entry(w, entry);
  }
  w.end_object();
  w.key("mechanics_status");
  write_text_map(w, db.mechanics_status);
  if (db.engine) {
    const records::EngineRelease& e = *db.engine;
    w.key("engine");
    w.begin_object();
    w.key("version");
    w.string(e.version);
    w.key("api");
    w.u64(e.api);
    w.key("url");
    w.string(e.url);
    w.key("sha256");
    w.string(e.sha256);
    w.key("signature");
    w.string(e.signature);
    w.end_object();
  }
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return Err(text.error().text());
  return std::move(text).value();
}

void serialize_encounter_db(const EncounterDb& db, const std::filesystem::path& path) {
  auto text = encounter_db_file_text(db);
  if (!text) {
    DL_WARN(kTarget, "encounter_db: serialize failed: {}", text.error());
    return;
  }
  std::lock_guard lock(file_write_mutex());
  auto written = replace_file(path, *text);
  if (!written) {
    DL_WARN(kTarget, "encounter_db: write failed {}: {}", path.string(), written.error());
  }
}

std::string encounters_url(std::string_view base_url) {
  return std::string(base_url) + "/encounters";
}

EncounterDb clone_encounter_db(const EncounterDb& db) { return db; }

std::set<std::uint32_t> clone_encounter_id_map(const EncounterDb& db) {
  if (db.current_raids.empty()) {
    return {db.current_encounter_ids.begin(), db.current_encounter_ids.end()};
  }
  std::set<std::uint32_t> ids;
  for (const auto& raid : db.current_raids)
    ids.insert(raid.encounter_ids.begin(), raid.encounter_ids.end());
  return ids;
}

std::optional<std::uint32_t> lookup_encounter_entry(const EncounterDb& db,
                                                    std::uint32_t encounter_id) {
  auto it = db.encounters.find(encounter_id);
  if (it == db.encounters.end() || !it->second.phases_hash) return std::nullopt;
  return *it->second.phases_hash;
}

Result<EncounterDb, std::string> copy_held_encounter_db(const HeldEncounterDb& held) {
  auto guard = held->read();
  if (!guard) return Err(std::string(kEncounterDbLockText));
  return clone_encounter_db(**guard);
}

Result<EncounterDbSnapshot, std::string> snapshot_held_encounter_db(const HeldEncounterDb& held) {
  auto copy = copy_held_encounter_db(held);
  if (!copy) return Err(std::move(copy).error());
  return EncounterDbSnapshot(std::make_shared<const EncounterDb>(std::move(copy).value()));
}

Result<void, std::string> replace_held_encounter_db(const HeldEncounterDb& held, EncounterDb db) {
  auto guard = held->write();
  if (!guard) return Err(std::string(kEncounterDbLockText));
  **guard = std::move(db);
  return Ok();
}

}  // namespace dl::orchestrator
