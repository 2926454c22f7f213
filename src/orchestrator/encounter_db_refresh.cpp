#include "orchestrator/encounter_db_refresh.hpp"

#include <memory>
#include <utility>

#include "config/config_store.hpp"
#include "json/envelope.hpp"
#include "log/log.hpp"

namespace dl::orchestrator {

namespace {

constexpr const char* kTarget = "dusklanterns::encounter_db";

// Writes the file on the blocking pool and waits for it.
runtime::Task<void> write_file(const EncounterDbContext& ctx, const EncounterDb& db) {
  auto copy = std::make_shared<const EncounterDb>(db);
  std::filesystem::path path = ctx.refresh.data_dir / kEncounterDbFileName;
  auto job = [copy, path] { serialize_encounter_db(*copy, path); };
  auto done = co_await ctx.refresh.runtime->spawn_blocking(std::move(job));
  if (!done)
    DL_WARN(kTarget, "encounter_db: write failed {}: {}", path.string(), done.error().text());
}

// The engine update (when the snapshot names a release), then the phase refresh.
runtime::Task<void> run_follow_ups(EncounterDbContext ctx, EncounterDbSnapshot snapshot) {
  if (snapshot->engine) {
    EnginePort* engine = ctx.refresh.engine;
    records::EngineRelease release = *snapshot->engine;
    std::filesystem::path data_dir = ctx.refresh.data_dir;
    auto job = [engine, release, data_dir] { engine->update_engine(release, data_dir); };
    (void)co_await ctx.refresh.runtime->spawn_blocking(std::move(job));
  }
  co_await refresh_recording_phases(ctx.refresh, std::move(snapshot));
}

void log_updating(const EncounterDb& current, const EncounterDb& fetched) {
  DL_INFO(kTarget, "encounter_db: updating schema_version {} \u2192 {} ({})",
          current.schema_version, fetched.schema_version,
          static_cast<const std::string&>(fetched.generated_at));
}

void log_up_to_date(const EncounterDb& current) {
  DL_INFO(kTarget, "encounter_db: already up to date (schema_version={})", current.schema_version);
}

}  // namespace

EncounterDbInfo build_encounter_db_info(const EncounterDb& db, std::string url) {
  EncounterDbInfo info;
  info.schema_version = db.schema_version;
  info.generated_at = db.generated_at;
  info.encounter_count = db.encounters.size();
  info.url = std::move(url);
  info.current_raids = db.current_raids;
  info.raids = db.raids;
  info.boss_icons = {db.boss_portraits.begin(), db.boss_portraits.end()};
  return info;
}

runtime::Task<Result<EncounterDb, ServiceError>> fetch_encounter_db_for_command(
    ServicePort& service) {
  auto body = co_await service.get_encounters();
  if (!body) {
    DL_WARN(kTarget, "encounter_db: fetch failed: {}", body.error().text());
    co_return Err(std::move(body).error());
  }
  // A full database is megabytes of JSON: read it on the blocking pool.
  auto decode = [text = std::move(body).value()] {
    return json::deserialize_envelope<EncounterDb>(text);
  };
  runtime::Runtime* rt = runtime::Runtime::current();
  Result<Result<EncounterDb, json::Error>, runtime::JoinError> decoded = Err(runtime::JoinError{});
  if (rt) {
    decoded = co_await rt->spawn_blocking(std::move(decode));
  } else {
    decoded = decode();
  }
  if (!decoded) {
    ServiceError error{ServiceErrorKind::Local, 0, {}, decoded.error().text(), {}};
    DL_WARN(kTarget, "encounter_db: fetch failed: {}", error.text());
    co_return Err(std::move(error));
  }
  auto db = std::move(decoded).value();
  if (!db) {
    ServiceError error{ServiceErrorKind::Decode, 0, {}, db.error().text(), {}};
    DL_WARN(kTarget, "encounter_db: fetch failed: {}", error.text());
    co_return Err(std::move(error));
  }
  co_return std::move(db).value();
}

runtime::Task<void> refresh_encounter_db(EncounterDbContext ctx) {
  auto current = copy_held_encounter_db(ctx.held);
  if (!current) {
    DL_WARN(kTarget, "encounter_db: refresh skipped: {}", current.error());
    co_return;
  }
  auto fetched = co_await fetch_encounter_db_for_command(*ctx.refresh.service);
  if (fetched) {
    if (fetched->schema_version <= current->schema_version) {
      log_up_to_date(*current);
    } else {
      log_updating(*current, *fetched);
      co_await write_file(ctx, *fetched);
      auto replaced = replace_held_encounter_db(ctx.held, std::move(fetched).value());
      if (replaced) {
        config::bump_config_revision();
        DL_INFO(kTarget, "encounter DB refreshed from the API");
      } else {
        DL_WARN(kTarget, "encounter_db: install failed: {}", replaced.error());
      }
    }
  }
  auto snapshot = snapshot_held_encounter_db(ctx.held);
  if (!snapshot) {
    DL_WARN(kTarget, "encounter_db: follow-ups skipped: {}", snapshot.error());
    co_return;
  }
  co_await run_follow_ups(ctx, std::move(snapshot).value());
}

runtime::Task<Result<EncounterDbInfo, std::string>> reload_encounter_db(
    EncounterDbContext ctx, bool force, DescribeEncounterDb describe) {
  std::string url = encounters_url(ctx.refresh.service->base_url());
  auto current = copy_held_encounter_db(ctx.held);
  if (!current) co_return Err(std::move(current).error());

  auto fetched = co_await fetch_encounter_db_for_command(*ctx.refresh.service);
  const bool answered = static_cast<bool>(fetched);
  auto held_info = [&ctx, &url, &describe, answered]() -> Result<EncounterDbInfo, std::string> {
    auto guard = ctx.held->read();
    if (!guard) return Err(std::string(kEncounterDbLockText));
    if (describe) describe(**guard, url, answered);
    return build_encounter_db_info(**guard, url);
  };
  if (!fetched) {
    if (force) co_return Err(std::string(kReloadFetchFailedText));
    co_return held_info();
  }
  if (!force) {
    if (fetched->schema_version <= current->schema_version) {
      log_up_to_date(*current);
      co_return held_info();
    }
    log_updating(*current, *fetched);
  }

  co_await write_file(ctx, *fetched);
  EncounterDbInfo info = build_encounter_db_info(*fetched, url);
  if (describe) describe(*fetched, url, true);
  auto snapshot = std::make_shared<const EncounterDb>(*fetched);
  auto replaced = replace_held_encounter_db(ctx.held, std::move(fetched).value());
  if (!replaced) co_return Err(std::move(replaced).error());
  config::bump_config_revision();
  ctx.refresh.runtime->spawn(run_follow_ups(ctx, std::move(snapshot)));
  co_return info;
}

}  // namespace dl::orchestrator
