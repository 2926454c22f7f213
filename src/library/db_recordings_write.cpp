// The library's writes of recording rows: new rows, finished pulls, their
// details and single columns. Reads are in db_recordings.cpp.
#include <sqlite3.h>

#include "library/db_recordings.hpp"
#include "library/detail/db_sql.hpp"
#include "library/roster_text.hpp"
#include "log/log.hpp"

namespace dl::library {

using records::LibraryRecording;
using sql::flag;
using sql::list_text;
using sql::prepare;
using sql::run_counted;
using sql::size_on_disk;
using sql::Stmt;

namespace {

constexpr const char* kLog = "dusklanterns::library::db";

}  // namespace

Result<void, DbError> insert_recording(LibraryDb& db, const ActiveRecording& rec) {
  DL_DB_GET(stmt, prepare(db,
                          "INSERT INTO recordings (id, content_type, title, encounter_id, "
                          "difficulty, pull_number, started_at, game_version, fight_started_at, "
                          "mplus_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  std::optional<std::string> mplus;
  if (rec.content_type == "mythic_plus" && rec.keystone_map_id) {
    records::KeystoneInfo info;
    info.keystone_level = rec.difficulty.value_or(0);
    info.affixes = rec.keystone_affixes;
    info.map_id = *rec.keystone_map_id;
    mplus.emplace();
    records::write_keystone_info_json(*mplus, info);
  }
  auto opt64 = [](const std::optional<std::uint32_t>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  };
  stmt.bind(1, std::string_view(rec.id));
  stmt.bind(2, std::string_view(rec.content_type));
  stmt.bind(3, std::string_view(rec.title));
  stmt.bind(4, opt64(rec.encounter_id));
  stmt.bind(5, opt64(rec.difficulty));
  stmt.bind(6, static_cast<std::int64_t>(rec.pull_number));
  stmt.bind(7, rec.started_at);
  stmt.bind(8, rec.game_version);
  stmt.bind(9, rec.fight_started_at);
  stmt.bind(10, mplus);
  return run_counted(db, stmt);
}

Result<void, DbError> finish_recording(LibraryDb& db, const FinishArgs& a) {
  DL_DB_GET(stmt, prepare(db,
                          "UPDATE recordings SET success = ?1, file_path = ?2, ended_at = ?3, "
                          "mplus_json = COALESCE(?4, mplus_json), boss_hp_json = ?5, "
                          "lowest_hp_pct = ?6, interrupts_json = ?7, bosses_json = ?8, "
                          "recorder = ?9, file_size = ?10, lead_in_ms = ?11 WHERE id = ?12"));
  std::optional<std::int64_t> success;
  if (a.success) success = *a.success ? 1 : 0;
  std::optional<std::string> keystone;
  if (a.keystone) {
    keystone.emplace();
    records::write_keystone_info_json(*keystone, *a.keystone);
  }
  std::optional<std::int64_t> lowest;
  if (!a.boss_hp.empty()) {
    lowest = std::min_element(a.boss_hp.begin(), a.boss_hp.end(), [](const auto& x, const auto& y) {
               return x.hp < y.hp;
             })->hp;
  }
  std::optional<std::int64_t> size;
  if (a.file_path) size = size_on_disk(*a.file_path);
  stmt.bind(1, success);
  stmt.bind(2, a.file_path);
  stmt.bind(3, a.ended_at);
  stmt.bind(4, keystone);
  stmt.bind(5, list_text(a.boss_hp, records::write_hp_sample_list_json));
  stmt.bind(6, lowest);
  stmt.bind(7, list_text(a.interrupts, records::write_interrupt_record_list_json));
  stmt.bind(8, list_text(a.bosses, records::write_boss_kill_list_json));
  stmt.bind(9, a.recorder);
  stmt.bind(10, size);
  stmt.bind(11, a.lead_in_ms);
  stmt.bind(12, std::string_view(a.id));
  return run_counted(db, stmt);
}

namespace {

// One "UPDATE ... SET <col> = ?1 WHERE id = ?2" with an optional text value.
Result<void, DbError> set_text_column(LibraryDb& db, const char* text, std::string_view id,
                                      const std::optional<std::string>& value) {
  DL_DB_GET(stmt, prepare(db, text));
  stmt.bind(1, value);
  stmt.bind(2, id);
  return run_counted(db, stmt);
}

Result<void, DbError> set_integer_column(LibraryDb& db, const char* text, std::string_view id,
                                         const std::optional<std::int64_t>& value) {
  DL_DB_GET(stmt, prepare(db, text));
  stmt.bind(1, value);
  stmt.bind(2, id);
  return run_counted(db, stmt);
}

}  // namespace

Result<void, DbError> set_recording_deaths(LibraryDb& db, std::string_view id,
                                           const std::vector<records::DeathRecord>& deaths) {
  DL_DB_GET(stmt, prepare(db, "UPDATE recordings SET deaths = ?1, deaths_json = ?2 WHERE id = ?3"));
  std::string text;
  records::write_death_record_list_json(text, deaths);  // "[]" for none
  stmt.bind(1, static_cast<std::int64_t>(deaths.size()));
  stmt.bind(2, std::string_view(text));
  stmt.bind(3, id);
  return run_counted(db, stmt);
}

Result<void, DbError> set_recording_roster(LibraryDb& db, std::string_view id,
                                           const std::vector<records::RosterMember>& roster) {
  const auto text = list_text(roster, records::write_roster_member_list_json);
  // The roster and its light form change in one statement, so they never disagree.
  DL_DB_GET(stmt, prepare(db,
                          "UPDATE recordings SET roster_json = ?1, roster_index_json = ?3 "
                          "WHERE id = ?2"));
  std::optional<std::string> light;
  if (text) light = roster_index_text(*text);
  stmt.bind(1, text);
  stmt.bind(2, id);
  stmt.bind(3, light);
  return run_counted(db, stmt);
}

Result<void, DbError> set_recording_roster_index(LibraryDb& db, std::string_view id,
                                                 const std::optional<std::string>& roster_json) {
  DL_DB_GET(stmt, prepare(db, "UPDATE recordings SET roster_index_json = ?1 WHERE id = ?2"));
  std::optional<std::string> light;
  if (roster_json) light = roster_index_text(*roster_json);
  stmt.bind(1, light);
  stmt.bind(2, id);
  auto r = stmt.run();
  if (!r) return Err{r.error()};
  return Ok{};
}

Result<void, DbError> set_recording_spans(LibraryDb& db, std::string_view id,
                                          const std::vector<records::TimelineSpan>& spans) {
  return set_text_column(db, "UPDATE recordings SET spans_json = ?1 WHERE id = ?2", id,
                         list_text(spans, records::write_timeline_span_list_json));
}

Result<void, DbError> set_recording_boss_hp(LibraryDb& db, std::string_view id,
                                            const std::vector<records::HpSample>& samples) {
  DL_DB_GET(
      stmt,
      prepare(db, "UPDATE recordings SET boss_hp_json = ?1, lowest_hp_pct = ?2 WHERE id = ?3"));
  std::optional<std::int64_t> lowest;
  if (!samples.empty()) {
    lowest = std::min_element(samples.begin(), samples.end(), [](const auto& x, const auto& y) {
               return x.hp < y.hp;
             })->hp;
  }
  stmt.bind(1, list_text(samples, records::write_hp_sample_list_json));
  stmt.bind(2, lowest);
  stmt.bind(3, id);
  return run_counted(db, stmt);
}

Result<void, DbError> set_recording_tech(LibraryDb& db, std::string_view id,
                                         const records::RecordingTech& tech) {
  std::string text;
  records::write_recording_tech_json(text, tech);
  return set_text_column(db, "UPDATE recordings SET recorder_tech_json = ?1 WHERE id = ?2", id,
                         text);
}

Result<void, DbError> set_recording_pvp(LibraryDb& db, std::string_view id,
                                        const records::PvpInfo& pvp) {
  std::string text;
  records::write_pvp_info_json(text, pvp);
  return set_text_column(db, "UPDATE recordings SET pvp_json = ?1 WHERE id = ?2", id, text);
}

Result<void, DbError> set_recording_wcl_url(LibraryDb& db, std::string_view id,
                                            std::string_view url) {
  return set_text_column(db, "UPDATE recordings SET wcl_url = ?1 WHERE id = ?2", id,
                         std::string(url));
}

Result<void, DbError> set_recording_file_size(LibraryDb& db, std::string_view id,
                                              std::uint64_t size) {
  DL_DB_GET(stmt, prepare(db, "UPDATE recordings SET file_size = ?1 WHERE id = ?2"));
  stmt.bind(1, static_cast<std::int64_t>(size));
  stmt.bind(2, id);
  auto r = stmt.run();
  if (!r) return Err{r.error()};
  return Ok{};
}

Result<void, DbError> clear_recording_cloud_id(LibraryDb& db, std::string_view id) {
  DL_DB_GET(stmt, prepare(db, "UPDATE recordings SET cloud_record_id = NULL WHERE id = ?1"));
  stmt.bind(1, id);
  return run_counted(db, stmt);
}

// ---- pull transactions ------------------------------------------------------------

namespace {

// How a pull transaction treats what keeps it out.
enum class Landing {
  AnyWay,  // BEGIN; a failed BEGIN still runs the statements, each error is dropped
  Whole,   // BEGIN IMMEDIATE; a failed BEGIN runs nothing, and a statement that
           // fails for a passing cause (a lock, a full drive) rolls it all back
};

// The statements' errors that make a whole landing fail.
struct Statements {
  std::optional<DbError> failed;
  void note(const Result<void, DbError>& result) {
    if (!result && !failed && is_transient(result.error())) failed = result.error();
  }
};

Result<void, DbError> run_pull_transaction(LibraryDb& db, Landing landing,
                                           const std::function<void(Statements&)>& statements) {
  Statements ran;
  if (landing == Landing::Whole) {
    if (auto begun = sql::exec(db.connection.get(), "BEGIN IMMEDIATE"); !begun) {
      return Err(begun.error());
    }
    statements(ran);
    if (ran.failed) {
      sql::exec(db.connection.get(), "ROLLBACK").ignore();
      return Err(*ran.failed);
    }
  } else {
    const bool begun = sql::exec(db.connection.get(), "BEGIN").ok();
    statements(ran);
    if (!begun) return Ok{};  // the statements ran outside a transaction
  }
  auto commit = sql::exec(db.connection.get(), "COMMIT");
  if (!commit) {
    DL_WARN(kLog, "post-processing commit failed ({}) — rolling back", commit.error().message);
    sql::exec(db.connection.get(), "ROLLBACK").ignore();
    return Err(commit.error());
  }
  return Ok{};
}

std::optional<std::int64_t> phases_hash_of_row(LibraryDb& db, std::string_view id,
                                               const EncounterPhases& encounters) {
  auto encounter = get_recording_encounter_id(db, id);
  if (!encounter || !*encounter) return std::nullopt;
  const std::int64_t value = **encounter;
  if (value < 0 || value >= (std::int64_t{1} << 32) || !encounters.phases_hash) return std::nullopt;
  const auto hash = encounters.phases_hash(static_cast<std::uint32_t>(value));
  if (!hash) return std::nullopt;
  return static_cast<std::int64_t>(*hash);
}

void store_guid_spans_and_flags(LibraryDb& db, const PullDetails& d, const EncounterPhases& enc,
                                bool with_spans) {
  if (d.recorder_guid) {
    set_text_column(db, "UPDATE recordings SET recorder_guid = ?1 WHERE id = ?2", d.id,
                    d.recorder_guid)
        .ignore();
  }
  if (with_spans) set_recording_spans(db, d.id, d.spans).ignore();
  set_integer_column(db, "UPDATE recordings SET spans_schema_version = ?1 WHERE id = ?2", d.id,
                     enc.schema_version)
      .ignore();
  set_integer_column(db, "UPDATE recordings SET spans_phases_hash = ?1 WHERE id = ?2", d.id,
                     phases_hash_of_row(db, d.id, enc))
      .ignore();
  // Touches the row only when the stored flag differs (NULL included).
  auto stmt = prepare(db,
                      "UPDATE recordings SET advanced_logging = ?1 "
                      "WHERE id = ?2 AND advanced_logging IS NOT ?1");
  if (stmt) {
    std::optional<std::int64_t> v;
    if (d.advanced_logging) v = *d.advanced_logging ? 1 : 0;
    stmt->bind(1, v);
    stmt->bind(2, std::string_view(d.id));
    auto changed = stmt->run();
    if (changed && *changed > 0) db.bump_revision();
  }
}

void apply_boss_health_rule(LibraryDb& db, std::string_view id,
                            const std::optional<records::FightPct>& pct) {
  if (pct) {
    auto stmt =
        prepare(db, "UPDATE recordings SET lowest_hp_pct = ?1, stage_hp_pct = ?2 WHERE id = ?3");
    if (!stmt) return;
    stmt->bind(1, static_cast<std::int64_t>(pct->overall));
    stmt->bind(2, static_cast<std::int64_t>(pct->stage));
    stmt->bind(3, id);
    run_counted(db, *stmt).ignore();
  } else {
    auto stmt = prepare(db, "UPDATE recordings SET stage_hp_pct = NULL WHERE id = ?1");
    if (!stmt) return;
    stmt->bind(1, id);
    run_counted(db, *stmt).ignore();
  }
}

Result<void, DbError> finish_pull(LibraryDb& db, Landing landing, const FinishArgs& finish,
                                  const PullDetails& d, const EncounterPhases& encounters,
                                  const std::function<void(LibraryDb&)>& storage_cleanup) {
  return run_pull_transaction(db, landing, [&](Statements& ran) {
    ran.note(set_recording_deaths(db, d.id, d.deaths));
    ran.note(set_recording_roster(db, d.id, d.roster));
    if (d.recorder_guid) {
      ran.note(set_text_column(db, "UPDATE recordings SET recorder_guid = ?1 WHERE id = ?2", d.id,
                               d.recorder_guid));
    }
    ran.note(set_recording_spans(db, d.id, d.spans));
    PullDetails no_guid;
    no_guid.id = d.id;
    no_guid.advanced_logging = d.advanced_logging;
    store_guid_spans_and_flags(db, no_guid, encounters, false);
    FinishArgs args = finish;
    args.boss_hp = d.boss_hp;
    args.interrupts = d.interrupts;
    args.bosses = d.bosses;
    if (auto r = finish_recording(db, args); !r) {
      DL_WARN("dusklanterns::orchestrator", "DB finish failed: {}", r.error().message);
      ran.note(r);
    }
    apply_boss_health_rule(db, d.id, d.fight_pct);
    if (storage_cleanup) storage_cleanup(db);
  });
}

Result<void, DbError> store_details(LibraryDb& db, Landing landing, const PullDetails& d,
                                    const EncounterPhases& encounters) {
  return run_pull_transaction(db, landing, [&](Statements& ran) {
    ran.note(set_recording_deaths(db, d.id, d.deaths));
    ran.note(set_recording_roster(db, d.id, d.roster));
    ran.note(set_text_column(db, "UPDATE recordings SET interrupts_json = ?1 WHERE id = ?2", d.id,
                             list_text(d.interrupts, records::write_interrupt_record_list_json)));
    ran.note(set_text_column(db, "UPDATE recordings SET bosses_json = ?1 WHERE id = ?2", d.id,
                             list_text(d.bosses, records::write_boss_kill_list_json)));
    ran.note(set_recording_boss_hp(db, d.id, d.boss_hp));
    apply_boss_health_rule(db, d.id, d.fight_pct);
    store_guid_spans_and_flags(db, d, encounters, true);
  });
}

}  // namespace

void finish_pull_with_details(LibraryDb& db, const FinishArgs& finish, const PullDetails& d,
                              const EncounterPhases& encounters,
                              const std::function<void(LibraryDb&)>& storage_cleanup) {
  finish_pull(db, Landing::AnyWay, finish, d, encounters, storage_cleanup).ignore();
}

void store_pull_details(LibraryDb& db, const PullDetails& d, const EncounterPhases& encounters) {
  store_details(db, Landing::AnyWay, d, encounters).ignore();
}

Result<void, DbError> land_pull_with_details(
    LibraryDb& db, const FinishArgs& finish, const PullDetails& details,
    const EncounterPhases& encounters, const std::function<void(LibraryDb&)>& storage_cleanup) {
  return finish_pull(db, Landing::Whole, finish, details, encounters, storage_cleanup);
}

Result<void, DbError> land_pull_details(LibraryDb& db, const PullDetails& details,
                                        const EncounterPhases& encounters) {
  return store_details(db, Landing::Whole, details, encounters);
}

void store_refreshed_spans(LibraryDb& db, std::string_view id,
                           const std::vector<records::TimelineSpan>& spans,
                           const EncounterPhases& encounters,
                           std::optional<std::int64_t> phases_hash,
                           const std::vector<records::HpSample>& samples,
                           const std::optional<records::FightPct>& fight_pct) {
  run_pull_transaction(db, Landing::AnyWay, [&](Statements&) {
    set_recording_spans(db, id, spans).ignore();
    set_integer_column(db, "UPDATE recordings SET spans_schema_version = ?1 WHERE id = ?2", id,
                       encounters.schema_version)
        .ignore();
    set_integer_column(db, "UPDATE recordings SET spans_phases_hash = ?1 WHERE id = ?2", id,
                       phases_hash)
        .ignore();
    if (!samples.empty()) {
      set_recording_boss_hp(db, id, samples).ignore();
      apply_boss_health_rule(db, id, fight_pct);
    }
  }).ignore();
}

}  // namespace dl::library
