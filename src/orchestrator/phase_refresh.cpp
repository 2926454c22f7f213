#include "orchestrator/phase_refresh.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "combatlog/post_process.hpp"
#include "json/envelope.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "library/db_recordings.hpp"
#include "log/log.hpp"
#include "records/library.hpp"
#include "records/service.hpp"
#include "runtime/sleep.hpp"

namespace dl::orchestrator {

namespace {

using records::PhaseResult;
using records::TimelineSpan;

std::atomic<bool> g_refresh_running{false};

constexpr std::int64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t fnv1a32(std::string_view text) {
  std::uint32_t hash = 0x811C9DC5u;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x01000193u;
  }
  return hash;
}

bool is_phase_span(const TimelineSpan& span) { return span.kind == "phase"; }

// "UPDATE recordings SET spans_phases_hash = ?1 WHERE id = ?2"; advances the
// revision on success. REQUIRES: the library lock is held.
void write_stamp(library::LibraryDb& db, std::string_view id, std::optional<std::int64_t> stamp) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.connection.get(),
                         "UPDATE recordings SET spans_phases_hash = ?1 WHERE id = ?2", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return;
  }
  if (stamp) {
    sqlite3_bind_int64(stmt, 1, *stamp);
  } else {
    sqlite3_bind_null(stmt, 1);
  }
  sqlite3_bind_text(stmt, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_DONE) db.bump_revision();
}

library::EncounterPhases encounter_phases(const EncounterDb& db) {
  library::EncounterPhases phases;
  phases.schema_version = db.schema_version;
  phases.phases_hash = [&db](std::uint32_t encounter_id) {
    return lookup_encounter_entry(db, encounter_id);
  };
  return phases;
}

// Clears the running flag however the run ends.
struct RunningGuard {
  ~RunningGuard() { g_refresh_running.store(false, std::memory_order_release); }
};

}  // namespace

std::optional<std::int64_t> expected_phases_hash(std::int64_t encounter_id, const EncounterDb& db,
                                                 std::string_view engine_version) {
  if (encounter_id < 0 || encounter_id > kMaxU32) return std::nullopt;
  auto hash = lookup_encounter_entry(db, static_cast<std::uint32_t>(encounter_id));
  if (!hash) return std::nullopt;
  std::uint64_t high = fnv1a32(engine_version) & 0x7FFFFFFFu;
  return static_cast<std::int64_t>((high << 32) | *hash);
}

std::string load_engine_context(EnginePort& engine, const std::filesystem::path& data_dir) {
  auto version = engine.load_version(data_dir);
  if (!version) return {};
  return std::move(version).value();
}

std::optional<PhaseResult> refresh_phases_with_engine(EnginePort& engine,
                                                      const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& video_path,
                                                      const EncounterDb& db) {
  auto run = engine.run_pull(data_dir, video_path, db);
  if (run && *run) return std::move((*run)->result);
  if (!run) {
    DL_WARN(kPhaseRefreshTarget, "phase refresh: Engine scheiterte an {}: {}", video_path.string(),
            run.error().text());
  }
  std::filesystem::path slice = video_path;
  slice += ".clog.gz";
  std::error_code ec;
  auto status = std::filesystem::status(slice, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  combatlog::PhaseRefreshResult phases = combatlog::post_process_phase_refresh(slice, db);
  return PhaseResult{std::move(phases.phase_spans), std::move(phases.boss_hp), phases.hp_pct};
}

std::optional<EnginePhases> recompute_recording_phases(EnginePort& engine,
                                                       const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& video_path,
                                                       const EncounterDb& db) {
  auto result = refresh_phases_with_engine(engine, data_dir, video_path, db);
  if (!result) return std::nullopt;
  return EnginePhases{std::move(*result), load_engine_context(engine, data_dir)};
}

std::optional<StoredSpans> recompute_phase_spans(const LibraryHandle& library,
                                                 const EncounterDb& db,
                                                 std::string_view engine_version,
                                                 std::string_view id,
                                                 const std::vector<TimelineSpan>& current_spans,
                                                 const PhaseResult& result) {
  std::vector<TimelineSpan> new_phases;
  for (const TimelineSpan& span : result.spans) {
    if (is_phase_span(span)) new_phases.push_back(span);
  }
  bool had_phases_before = std::any_of(current_spans.begin(), current_spans.end(), is_phase_span);

  auto guard = library->lock();
  if (!guard) return std::nullopt;
  library::LibraryDb& ldb = **guard;

  std::optional<std::int64_t> stamp;
  auto encounter_id = library::get_recording_encounter_id(ldb, id);
  if (encounter_id && *encounter_id) {
    stamp = expected_phases_hash(**encounter_id, db, engine_version);
  }

  if (new_phases.empty() && !had_phases_before && result.curve.empty()) {
    write_stamp(ldb, id, stamp);
    return std::nullopt;
  }
  std::vector<TimelineSpan> merged;
  for (const TimelineSpan& span : current_spans) {
    if (!is_phase_span(span)) merged.push_back(span);
  }
  merged.insert(merged.end(), new_phases.begin(), new_phases.end());
  std::stable_sort(merged.begin(), merged.end(),
                   [](const TimelineSpan& a, const TimelineSpan& b) { return a.start < b.start; });
  library::store_refreshed_spans(ldb, id, merged, encounter_phases(db), stamp, result.curve,
                                 result.pct);
  return StoredSpans{std::move(merged), !new_phases.empty()};
}

void refresh_phases_after_export(EnginePort& engine, const LibraryHandle& library,
                                 const EncounterDb& db, const std::filesystem::path& data_dir,
                                 std::string_view id, const std::filesystem::path& video_path) {
  std::optional<std::int64_t> encounter_id;
  {
    auto guard = library->lock();
    if (!guard) return;
    auto read = library::get_recording_encounter_id(**guard, id);
    if (!read || !*read) return;
    encounter_id = **read;
  }
  if (*encounter_id < 0 || *encounter_id > kMaxU32) return;
  if (!db.encounters.contains(static_cast<std::uint32_t>(*encounter_id))) return;

  auto run = engine.run_pull(data_dir, video_path, db);
  if (!run) {
    DL_WARN(kPhaseRefreshTarget, "Phasen nach dem Export: Engine scheiterte an {}: {}",
            video_path.string(), run.error().text());
    return;
  }
  if (!*run) return;

  std::vector<TimelineSpan> current;
  {
    auto guard = library->lock();
    if (!guard) return;
    auto row = library::get_recording_row(**guard, id);
    // Without the row its other spans are unknown; storing now would drop them.
    if (!row || !*row) return;
    current = (**row).spans;
  }
  (void)recompute_phase_spans(library, db, (*run)->version, id, current, (*run)->result);
}

std::vector<library::PhaseRefreshRow> select_recordings_needing_phase_refresh(
    std::vector<library::PhaseRefreshRow> candidates, const EncounterDb& db,
    std::string_view engine_version) {
  std::vector<library::PhaseRefreshRow> selected;
  for (library::PhaseRefreshRow& row : candidates) {
    if (!row.encounter_id) continue;
    auto expected = expected_phases_hash(*row.encounter_id, db, engine_version);
    if (!expected) continue;
    if (row.spans_phases_hash && *row.spans_phases_hash == *expected) continue;
    selected.push_back(std::move(row));
  }
  return selected;
}

std::string span_push_body(const std::vector<TimelineSpan>& spans,
                           const std::vector<records::HpSample>& curve,
                           const std::optional<records::FightPct>& pct,
                           std::uint32_t encounter_db_version) {
  json::Object body;
  if (!curve.empty()) body.emplace("boss_hp", json::to_value(curve));
  body.emplace("encounter_db_version", json::Value(encounter_db_version));
  body.emplace("hp_pct", pct ? json::to_value(*pct) : json::Value());
  body.emplace("spans", json::to_value(spans));
  return json::to_text(json::Value(std::move(body)));
}

runtime::Task<Result<void, ServiceError>> push_recording_spans(
    ServicePort& service, ServiceSession session, std::string cloud_record_id,
    std::vector<TimelineSpan> spans, std::vector<records::HpSample> curve,
    std::optional<records::FightPct> pct, std::uint32_t encounter_db_version) {
  if (auto checked = check_service_id(cloud_record_id); !checked) co_return checked;
  std::string body = span_push_body(spans, curve, pct, encounter_db_version);
  auto answer =
      co_await service.patch_recording_spans(session, std::move(cloud_record_id), std::move(body));
  if (!answer) co_return Err(std::move(answer).error());
  auto recording = json::deserialize_envelope<records::Recording>(*answer);
  if (!recording) {
    co_return Err(ServiceError{ServiceErrorKind::Decode, 0, {}, recording.error().text(), {}});
  }
  co_return Ok();
}

bool phase_refresh_running() noexcept { return g_refresh_running.load(std::memory_order_acquire); }

runtime::Task<void> refresh_recording_phases(PhaseRefreshContext ctx,
                                             EncounterDbSnapshot snapshot) {
  if (g_refresh_running.exchange(true, std::memory_order_acq_rel)) co_return;
  RunningGuard running;

  // Every library step and engine call runs on the blocking pool, one at a time.
  LibraryHandle library = ctx.library;
  auto list_job = [library]() -> std::optional<std::vector<library::PhaseRefreshRow>> {
    auto guard = library->lock();
    if (!guard) return std::nullopt;
    auto rows = library::list_recordings_for_phase_refresh(**guard);
    if (!rows) return std::vector<library::PhaseRefreshRow>{};
    return std::move(rows).value();
  };
  auto listed = co_await ctx.runtime->spawn_blocking(std::move(list_job));
  if (!listed || !*listed) co_return;
  std::vector<library::PhaseRefreshRow> candidates = std::move(**listed);

  EnginePort* engine = ctx.engine;
  std::filesystem::path data_dir = ctx.data_dir;
  auto load_job = [engine, data_dir] { return load_engine_context(*engine, data_dir); };
  auto loaded = co_await ctx.runtime->spawn_blocking(std::move(load_job));
  const std::string engine_version = loaded ? std::move(loaded).value() : std::string();

  auto selected =
      select_recordings_needing_phase_refresh(std::move(candidates), *snapshot, engine_version);
  if (selected.empty()) co_return;

  std::optional<ServiceSession> session;
  if (auto signed_in = ctx.service->signed_in_session()) session = *signed_in;

  struct Stored {
    StoredSpans spans;
    std::optional<std::string> cloud_id;
  };
  std::uint64_t count = 0;
  for (library::PhaseRefreshRow& row : selected) {
    std::filesystem::path video = row.file_path;
    auto job = [engine, data_dir, video, snapshot] {
      return recompute_recording_phases(*engine, data_dir, video, *snapshot);
    };
    auto recomputed = co_await ctx.runtime->spawn_blocking(std::move(job));
    if (!recomputed || !*recomputed) {
      std::optional<std::int64_t> stamp;
      if (row.encounter_id) {
        stamp = expected_phases_hash(*row.encounter_id, *snapshot, engine_version);
      }
      auto stamp_job = [library, id = row.id, stamp] {
        auto guard = library->lock();
        if (guard) write_stamp(**guard, id, stamp);
      };
      (void)co_await ctx.runtime->spawn_blocking(std::move(stamp_job));
    } else {
      ++count;
      auto phases = std::make_shared<const EnginePhases>(std::move(**recomputed));
      auto store_job = [library, snapshot, phases, id = row.id,
                        spans = std::move(row.spans)]() -> std::optional<Stored> {
        auto stored =
            recompute_phase_spans(library, *snapshot, phases->version, id, spans, phases->result);
        if (!stored) return std::nullopt;
        Stored out{std::move(*stored), std::nullopt};
        auto guard = library->lock();
        if (guard) {
          auto read = library::get_recording_cloud_id(**guard, id);
          if (read) out.cloud_id = *read;
        }
        return out;
      };
      auto stored = co_await ctx.runtime->spawn_blocking(std::move(store_job));
      if (stored && *stored && (*stored)->cloud_id && session) {
        const std::string& cloud_id = *(*stored)->cloud_id;
        auto pushed = co_await push_recording_spans(*ctx.service, *session, cloud_id,
                                                    (*stored)->spans.spans, phases->result.curve,
                                                    phases->result.pct, snapshot->schema_version);
        if (!pushed) {
          DL_DEBUG(kPhaseRefreshTarget, "phase refresh: cloud span push failed for {}: {}",
                   cloud_id, pushed.error().text());
        }
      }
    }
    co_await runtime::sleep_for(*ctx.clock, std::chrono::milliseconds(150));
  }
  DL_INFO(kPhaseRefreshTarget,
          "phase refresh: {} recording(s) recomputed after an encounter DB change", count);
}

}  // namespace dl::orchestrator
