// The encounter database reloaded on demand, and the phases of stored
// recordings derived again from the database in force: reload_encounter_db,
// reparse_phases and recording_phases_stale. Where both locks are taken the
// "encounter_db lock" comes first and is released last; no lock is held
// across a wait.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "commands/call.hpp"
#include "commands/encounter_info.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "library/db_scans.hpp"
#include "log/log.hpp"
#include "orchestrator/encounter_db_refresh.hpp"
#include "orchestrator/engine_port.hpp"
#include "orchestrator/phase_refresh.hpp"
#include "orchestrator/service_port.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::commands";
constexpr std::int64_t kMaxU32 = 0xFFFF'FFFFll;

Outcome backend(std::string text) { return encode(CommandError::backend(std::move(text))); }

// The state with the two ports the commands here need.
Result<std::shared_ptr<state::AppState>, Outcome> ported_state(const Call& call) {
  auto state = state_param(call);
  if (!state) return Err(Outcome(Err(std::move(state).error())));
  if (!(*state)->encounter_db) return Err(backend("encounter_db lock"));
  if (!(*state)->service) return Err(backend("service not available"));
  if (!(*state)->engine) return Err(backend("analysis engine not available"));
  return std::move(*state);
}

// The file stem when the path has a file name and the stem is UTF-8, else the id.
std::string recording_label(const std::string& video, const std::string& id) {
  const fs::path path(video);
  if (!path.has_filename()) return id;
  std::string stem = path.stem().native();
  if (stem.empty() || !is_valid_utf8(stem)) return id;
  return stem;
}

struct Progress {
  std::uint32_t current = 0;
  std::string label;
  std::uint32_t no_clog = 0;
  std::string status;
  std::uint32_t total = 0;
  std::uint32_t updated = 0;
};

// "reparse-phases" with the members in key order; a failed emit is ignored.
void emit_progress(AppHandle* app, const Progress& p) {
  if (app == nullptr) return;
  json::Object payload;
  payload.emplace("current", json::Value(p.current));
  payload.emplace("label", json::Value(p.label));
  payload.emplace("no_clog", json::Value(p.no_clog));
  payload.emplace("status", json::Value(p.status));
  payload.emplace("total", json::Value(p.total));
  payload.emplace("updated", json::Value(p.updated));
  (void)app->emit("reparse-phases", json::to_text(json::Value(std::move(payload))));
}

}  // namespace

runtime::Task<Outcome> reload_encounter_db(Call call, const Row&) {
  DL_CO_ARG(force, bool, call, "force");
  auto state = ported_state(call);
  if (!state) co_return std::move(state).error();
  const std::shared_ptr<state::AppState>& s = *state;
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return backend("no runtime");
  orchestrator::EncounterDbContext ctx{
      s->encounter_db,
      orchestrator::PhaseRefreshContext{rt, &runtime::system_clock(), s->db, s->service.get(),
                                        s->engine.get(), s->app_data_dir}};
  // The interface's summary, made from the same database as the reload's own,
  // and whether the service answered: an unforced reload that could not fetch
  // answers with the held database, which must not read as "up to date".
  std::optional<records::EncounterDbInfo> info;
  bool fetched = false;
  auto describe = [&info, &fetched](const records::EncounterDb& db, const std::string& url,
                                    bool answered) {
    info = build_encounter_db_info(db, url);
    fetched = answered;
  };
  auto reloaded = co_await orchestrator::reload_encounter_db(std::move(ctx), force, describe);
  if (!reloaded) co_return backend(std::move(reloaded).error());
  if (!info) co_return backend("encounter_db lock");  // every Ok path describes
  auto text = encode(*info);
  if (!text || text->text.empty() || text->text.back() != '}') co_return text;
  text->text.pop_back();
  text->text += fetched ? R"(,"fetched":true})" : R"(,"fetched":false})";
  co_return text;
}

runtime::Task<Outcome> reparse_phases(Call call, const Row&) {
  auto state = ported_state(call);
  if (!state) co_return std::move(state).error();
  const std::shared_ptr<state::AppState> s = *state;
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return backend("no runtime");

  // 1. The run's snapshot of the encounter database.
  auto snapshot = orchestrator::snapshot_held_encounter_db(s->encounter_db);
  if (!snapshot) co_return backend("encounter_db lock");
  const orchestrator::EncounterDbSnapshot db = std::move(*snapshot);

  // 2. The sign-in the spans are pushed under; none: nothing is pushed.
  std::optional<orchestrator::ServiceSession> session;
  if (auto signed_in = s->service->signed_in_session()) session = *signed_in;

  // 3. The recordings with a video.
  if (!s->db) co_return backend("db lock");
  std::vector<library::RecordingSpans> rows;
  {
    auto guard = s->db->lock();
    if (!guard) co_return backend("db lock");
    auto listed = library::list_recordings_with_spans(**guard);
    if (!listed) co_return backend(listed.error().message);
    rows = std::move(*listed);
  }

  // 4. and 5.
  Progress progress;
  progress.total = static_cast<std::uint32_t>(rows.size());
  progress.status = "start";
  emit_progress(call.app.get(), progress);
  std::shared_ptr<orchestrator::EnginePort> engine = s->engine;
  const fs::path data_dir = s->app_data_dir;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    library::RecordingSpans& row = rows[i];
    progress.current = static_cast<std::uint32_t>(i + 1);
    progress.label = recording_label(row.file_path, row.id);

    auto job = [engine, data_dir, video = fs::path(row.file_path), db] {
      return orchestrator::recompute_recording_phases(*engine, data_dir, video, *db);
    };
    auto computed = co_await rt->spawn_blocking(std::move(job));
    if (!computed || !*computed) {
      progress.status = "noclog";
      ++progress.no_clog;
      emit_progress(call.app.get(), progress);
      continue;
    }
    const orchestrator::EnginePhases& phases = **computed;
    auto stored = orchestrator::recompute_phase_spans(s->db, *db, phases.version, row.id,
                                                      row.spans, phases.result);
    progress.status = "nochange";
    if (stored) {
      if (stored->had_phase_spans) {
        progress.status = "phases";
        ++progress.updated;
      }
      std::optional<std::string> cloud_id;
      if (auto guard = s->db->lock()) {
        auto read = library::get_recording_cloud_id(**guard, row.id);
        if (read) cloud_id = std::move(*read);
      }
      if (cloud_id && session) {
        auto pushed = co_await orchestrator::push_recording_spans(
            *s->service, *session, *cloud_id, stored->spans, phases.result.curve,
            phases.result.pct, db->schema_version);
        if (!pushed) {
          DL_DEBUG(orchestrator::kPhaseRefreshTarget,
                   "phase refresh: cloud span push failed for {}: {}", *cloud_id,
                   pushed.error().text());
        }
      }
    }
    emit_progress(call.app.get(), progress);
  }
  DL_INFO(kTarget, "reparse_phases: {} recording(s) gained phase markers, {} without a clog",
          progress.updated, progress.no_clog);
  co_return encode(progress.updated);
}

runtime::Task<Outcome> recording_phases_stale(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const std::shared_ptr<state::AppState>& s = *state;
  if (!s->encounter_db) co_return backend("encounter_db lock");
  auto encounters = s->encounter_db->read();
  if (!encounters) co_return backend("encounter_db lock");
  if (!s->db) co_return backend("db lock");
  auto guard = s->db->lock();
  if (!guard) co_return backend("db lock");
  auto encounter_id = library::get_recording_encounter_id(**guard, id);
  if (!encounter_id || !*encounter_id || **encounter_id < 0 || **encounter_id > kMaxU32) {
    co_return encode(false);
  }
  auto stored = library::get_recording_phases_hash(**guard, id);
  if (!stored || !*stored) co_return encode(false);
  auto expected = orchestrator::lookup_encounter_entry(
      **encounters, static_cast<std::uint32_t>(**encounter_id));
  if (!expected) co_return encode(false);
  // The low half is the entry's phases_hash the spans were made with (the high
  // half names the engine, which does not make phase definitions newer).
  const auto made_with = static_cast<std::uint32_t>(static_cast<std::uint64_t>(**stored) & kMaxU32);
  co_return encode(made_with != *expected);
}

}  // namespace dl::commands
