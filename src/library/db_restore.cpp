#include "library/db_restore.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "library/db_recordings.hpp"
#include "library/detail/db_sql.hpp"
#include "log/log.hpp"
#include "records/restore.hpp"

namespace dl::library {

using sql::Stmt;

namespace {

constexpr const char* kLog = "dusklanterns::library::db::restore";

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> size_of(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

template <typename T, typename W>
std::optional<std::string> list_text(const std::vector<T>& list, W writer) {
  if (list.empty()) return std::nullopt;
  std::string out;
  writer(out, list);
  return out;
}

template <typename T, typename W>
std::optional<std::string> record_text(const std::optional<T>& rec, W writer) {
  if (!rec) return std::nullopt;
  std::string out;
  writer(out, *rec);
  return out;
}

std::optional<std::int64_t> opt_flag(const std::optional<bool>& v) {
  if (!v) return std::nullopt;
  return *v ? 1 : 0;
}

Result<void, DbError> restore_existing(LibraryDb& db, const RestoreRequest& req) {
  DL_DB_GET(update, Stmt::prepare(db.connection.get(),
                                  "UPDATE recordings SET file_path = ?1, file_size = ?2, "
                                  "aborted = 0, restored_at = ?3 WHERE id = ?4"));
  update.bind(1, std::string_view(req.target_path));
  update.bind(2, size_of(req.target_path));
  update.bind(3, now_ms());
  update.bind(4, std::string_view(req.local_id));
  DL_DB_TRY(update.run());
  db.bump_revision();

  DL_DB_GET(link, Stmt::prepare(db.connection.get(),
                                "UPDATE recordings SET cloud_record_id = ?1 "
                                "WHERE id = ?2 AND cloud_record_id IS NULL"));
  link.bind(1, std::string_view(req.cloud_id));
  link.bind(2, std::string_view(req.local_id));
  DL_DB_GET(changed, link.run());
  if (changed > 0) db.bump_revision();
  return Ok{};
}

Result<void, DbError> restore_new(LibraryDb& db, const RestoreRequest& req) {
  DL_DB_GET(source, read_source_recording_ids(db, req.recording));
  const records::RestoredRecording r = records::build_restored_recording(
      req.recording, req.local_id, req.target_path, source, now_ms());

  std::optional<std::int64_t> lowest, stage;
  if (r.hp_pct) {
    lowest = r.hp_pct->overall;
    stage = r.hp_pct->stage;
  } else if (!r.boss_hp.empty()) {
    lowest = std::min_element(r.boss_hp.begin(), r.boss_hp.end(), [](const auto& a, const auto& b) {
               return a.hp < b.hp;
             })->hp;
  }

  DL_DB_GET(stmt,
            Stmt::prepare(db.connection.get(),
                          "INSERT INTO recordings (id, content_type, title, encounter_id, "
                          "difficulty, pull_number, started_at, ended_at, success, file_path, "
                          "deaths, deaths_json, mplus_json, roster_json, boss_hp_json, "
                          "lowest_hp_pct, interrupts_json, recorder, bosses_json, wcl_url, "
                          "spans_json, cloud_record_id, recorder_tech_json, source_recording_id, "
                          "file_size, pvp_json, recorder_guid, spans_schema_version, lead_in_ms, "
                          "game_version, fight_started_at, fight_ended_at, restored_at, "
                          "stage_hp_pct) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                          "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, "
                          "?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34)"));
  stmt.bind(1, std::string_view(r.id));
  stmt.bind(2, std::string_view(r.content_type));
  stmt.bind(3, std::string_view(r.title));
  stmt.bind(4, r.encounter_id);
  stmt.bind(5, r.difficulty);
  stmt.bind(6, r.pull_number);
  stmt.bind(7, r.started_at);
  stmt.bind(8, r.ended_at);
  stmt.bind(9, opt_flag(r.success));
  stmt.bind(10, std::string_view(r.file_path));
  stmt.bind(11, static_cast<std::int64_t>(r.deaths.size()));
  stmt.bind(12, list_text(r.deaths, records::write_death_record_list_json));
  stmt.bind(13, record_text(r.keystone, records::write_keystone_info_json));
  const auto roster = list_text(r.roster, records::write_roster_member_list_json);
  stmt.bind(14, roster);
  stmt.bind(15, list_text(r.boss_hp, records::write_hp_sample_list_json));
  stmt.bind(16, lowest);
  stmt.bind(17, list_text(r.interrupts, records::write_interrupt_record_list_json));
  stmt.bind(18, r.recorder);
  stmt.bind(19, list_text(r.bosses, records::write_boss_kill_list_json));
  stmt.bind(20, r.wcl_url);
  stmt.bind(21, list_text(r.spans, records::write_timeline_span_list_json));
  stmt.bind(22, std::string_view(r.cloud_record_id));
  stmt.bind(23, record_text(r.recorder_tech, records::write_recording_tech_json));
  stmt.bind(24, r.source_recording_id);
  stmt.bind(25, size_of(r.file_path));
  stmt.bind(26, record_text(r.pvp, records::write_pvp_info_json));
  stmt.bind(27, r.recorder_guid);
  stmt.bind(28, r.spans_schema_version);
  stmt.bind(29, r.lead_in_ms);
  stmt.bind(30, r.game_version);
  stmt.bind(31, r.fight_started_at);
  stmt.bind(32, r.fight_ended_at);
  stmt.bind(33, now_ms());
  stmt.bind(34, stage);
  DL_DB_TRY(stmt.run());
  db.bump_revision();
  // Without its light form the row is read from the roster text itself.
  set_recording_roster_index(db, r.id, roster).ignore();
  return Ok{};
}

}  // namespace

Result<std::optional<std::string>, DbError> read_source_recording_ids(
    LibraryDb& db, const records::Recording& recording) {
  if (recording.content_type != "clip") return std::optional<std::string>{};
  const json::Value* meta =
      recording.meta && recording.meta->is_object() ? &*recording.meta : nullptr;
  if (meta != nullptr) {
    const json::Value* client = meta->find("source_client_recording_id");
    if (client != nullptr && client->is_string() && !client->as_string().empty()) {
      return std::optional<std::string>(client->as_string());
    }
  }
  std::optional<std::string> cloud_source = recording.source_recording_id;
  if (!cloud_source && meta != nullptr) {
    const json::Value* v = meta->find("source_recording_id");
    if (v != nullptr && v->is_string()) cloud_source = v->as_string();
  }
  if (!cloud_source) return std::optional<std::string>{};
  DL_DB_GET(stmt, Stmt::prepare(db.connection.get(),
                                "SELECT id FROM recordings WHERE cloud_record_id = ?1 LIMIT 1"));
  stmt.bind(1, std::string_view(*cloud_source));
  DL_DB_GET(row, stmt.step());
  if (!row) return std::optional<std::string>{};
  DL_DB_GET(id, stmt.text(0));
  return std::optional<std::string>(std::move(id));
}

Result<void, DbError> restore_recording_from_cloud(LibraryDb& db, const RestoreRequest& request) {
  sqlite3* c = db.connection.get();
  const bool begun = sql::exec(c, "BEGIN").ok();
  Result<void, DbError> result =
      request.existing_row ? restore_existing(db, request) : restore_new(db, request);
  if (result) {
    auto del = Stmt::prepare(c, "DELETE FROM download_parts WHERE cloud_id = ?1");
    if (!del) {
      result = Err{del.error()};
    } else {
      del->bind(1, std::string_view(request.cloud_id));
      if (auto r = del->run(); !r) result = Err{r.error()};
    }
  }
  if (begun) {
    // What ran before a failure stays; only a failed COMMIT rolls back.
    if (auto commit = sql::exec(c, "COMMIT"); !commit) {
      DL_WARN(kLog, "post-processing commit failed ({}) — rolling back", commit.error().message);
      sql::exec(c, "ROLLBACK").ignore();
    }
  }
  return result;
}

Result<void, DbError> insert_clip_recording(LibraryDb& db, const ClipRow& clip) {
  DL_DB_GET(stmt, Stmt::prepare(db.connection.get(),
                                "INSERT INTO recordings (id, content_type, title, started_at, "
                                "ended_at, file_path, pull_number, deaths, deaths_json, "
                                "interrupts_json, bosses_json, roster_json, source_recording_id, "
                                "file_size, recorder, recorder_guid) VALUES (?1, 'clip', ?2, ?3, "
                                "?4, ?5, 1, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
  stmt.bind(1, std::string_view(clip.id));
  stmt.bind(2, std::string_view(clip.title));
  stmt.bind(3, clip.started_at);
  stmt.bind(4, clip.ended_at);
  stmt.bind(5, std::string_view(clip.file_path));
  stmt.bind(6, static_cast<std::int64_t>(clip.deaths.size()));
  stmt.bind(7, list_text(clip.deaths, records::write_death_record_list_json));
  stmt.bind(8, list_text(clip.interrupts, records::write_interrupt_record_list_json));
  stmt.bind(9, list_text(clip.bosses, records::write_boss_kill_list_json));
  const auto roster = list_text(clip.roster, records::write_roster_member_list_json);
  stmt.bind(10, roster);
  stmt.bind(11, std::string_view(clip.source_recording_id));
  stmt.bind(12, size_of(clip.file_path));
  stmt.bind(13, clip.recorder);
  stmt.bind(14, clip.recorder_guid);
  DL_DB_TRY(stmt.run());
  db.bump_revision();
  set_recording_roster_index(db, clip.id, roster).ignore();
  return Ok{};
}

}  // namespace dl::library
