// The analysis commands: the package status, the per-pull queries and views,
// the multi-pull comparison, the death detail, and the conversion commands
// (combat-log pick, failure report, bulk conversion, export). Every command
// that reads a pull awaits the package loader first and hands its one query
// to the blocking pool; a pull without a package answers its empty result.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/death_detail.hpp"
#include "analysis/defensives.hpp"
#include "analysis/jobs.hpp"
#include "analysis/multi.hpp"
#include "analysis/positions.hpp"
#include "analysis/queries.hpp"
#include "cloud/upload/upload_tracks.hpp"
#include "combatlog/defensives.hpp"
#include "commands/analysis_loader.hpp"
#include "commands/call.hpp"
#include "commands/export_dialog.hpp"
#include "json/record.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "orchestrator/phase_refresh.hpp"
#include "platform/dialog/dialog.hpp"
#include "records/command_results.hpp"
#include "records/encounter_db.hpp"
#include "runtime/thread.hpp"
#include "scripting/orchestrator_engine.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

namespace fs = std::filesystem;

namespace {

// The query's JSON answer, or its failure text.
using Encoded = Result<std::string, std::string>;

template <typename F>
runtime::Task<Result<std::invoke_result_t<F&>, runtime::JoinError>> on_blocking_pool(F job) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return job();
  co_return co_await rt->spawn_blocking(std::move(job));
}

Outcome backend(std::string text) { return encode(CommandError::backend(std::move(text))); }

template <typename T>
Encoded to_json(const analysis::QueryResult<T>& rows) {
  if (!rows) return Err(rows.error());
  auto text = json::write_text(*rows);
  if (!text) return Err(text.error().text());
  return std::move(*text);
}

Encoded meter_json(const analysis::QueryResult<std::vector<records::DamageEvent>>& rows) {
  if (!rows) return Err(rows.error());
  std::string out;
  records::encode_damage_events_result(out, *rows);
  return out;
}

// The frame of every per-pull command: loader, one blocking job, answer.
runtime::Task<Outcome> answer_pull(std::shared_ptr<state::AppState> state, std::string id,
                                   std::string task, std::string empty,
                                   std::function<Encoded(const fs::path&)> query) {
  auto base = co_await load_analysis_package(state, std::move(id));
  if (!base) co_return empty;
  auto job = [query = std::move(query), base = std::move(*base)] { return query(base); };
  auto ran = co_await on_blocking_pool(std::move(job));
  if (!ran) co_return backend(runtime::join_failure_text(task, ran.error()));
  if (!*ran) co_return backend(std::move(*ran).error());
  co_return std::move(**ran);
}

#define DL_PULL_COMMAND(name, task, empty, expr)                                           \
  runtime::Task<Outcome> name(Call call, const Row&) {                                      \
    DL_CO_ARG(id, std::string, call, "id");                                                 \
    std::function<Encoded(const fs::path&)> query = [](const fs::path& base) -> Encoded {  \
      return expr;                                                                          \
    };                                                                                      \
    co_return co_await answer_pull(call.state, std::move(id), task, empty, std::move(query)); \
  }

std::vector<fs::path> copy_log_dirs(const state::AppState& state) {
  if (!state.log_dirs) return {};
  auto guard = state.log_dirs->lock();
  return guard ? **guard : std::vector<fs::path>{};
}

records::EncounterDb copy_encounter_db(const state::AppState& state) {
  if (!state.encounter_db) return {};
  auto guard = state.encounter_db->read();
  return guard ? **guard : records::EncounterDb{};
}

// The conversion's view of the application; a rebuilt package of a recording
// in the cloud goes up from the call's executor.
analysis::WorkerContext worker_context(const std::shared_ptr<state::AppState>& state,
                                       const Call& call) {
  analysis::WorkerContext context;
  context.db = state->db;
  context.log_dirs = [state] { return copy_log_dirs(*state); };
  context.upload = cloud::rebuilt_package_upload(call.executor, runtime::system_clock());
  return context;
}

struct RowAndSpan {
  records::LibraryRecording row;
  std::optional<analysis::LogSpan> span;
};

// The library row (which must exist) and its stored span. Err: the command's
// failure ("db lock", the database's text, "Aufnahme {id} nicht gefunden").
Result<RowAndSpan, std::string> read_row_and_span(const state::AppState& state,
                                                  const std::string& id) {
  if (!state.db) return Err(std::string("db lock"));
  auto guard = state.db->lock();
  if (!guard) return Err(std::string("db lock"));
  auto row = library::get_recording_row(**guard, id);
  if (!row) return Err(row.error().message);
  if (!*row) return Err("Aufnahme " + id + " nicht gefunden");
  auto span = library::get_recording_log_span(**guard, id);
  RowAndSpan out{std::move(**row), std::nullopt};
  if (span) out.span = *span;
  return out;
}

}  // namespace

// ---- per-pull queries and views -------------------------------------------------

DL_PULL_COMMAND(analysis_spells, "spells task", "[]", to_json(analysis::query_spells(base)))
DL_PULL_COMMAND(analysis_npcs, "npcs task", "[]", to_json(analysis::query_npcs(base)))
DL_PULL_COMMAND(analysis_players, "players task", "[]", to_json(analysis::query_players(base)))
DL_PULL_COMMAND(analysis_fight_ms, "fight task", "null", to_json(analysis::query_fight_ms(base)))
DL_PULL_COMMAND(analysis_casts, "casts task", "[]", to_json(analysis::query_casts(base)))
DL_PULL_COMMAND(analysis_npc_casts, "npc casts task", "[]",
                to_json(analysis::build_cast_tracks(base)))
DL_PULL_COMMAND(analysis_melee_hits, "melee hits task", "[]",
                to_json(analysis::query_melee_hits(base)))
DL_PULL_COMMAND(analysis_resurrects, "resurrect task", "[]",
                to_json(analysis::query_resurrects(base)))
DL_PULL_COMMAND(analysis_interrupts, "interrupt task", "[]",
                meter_json(analysis::query_interrupts(base)))
DL_PULL_COMMAND(analysis_auras, "auras task", "[]", to_json(analysis::query_aura_uptimes(base)))
DL_PULL_COMMAND(analysis_positions, "positions task", "[]",
                to_json(analysis::build_position_tracks(base)))

runtime::Task<Outcome> analysis_defensives(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto base = co_await load_analysis_package(*state, std::move(id));
  if (!base) co_return std::string("[]");
  auto catalogue = combatlog::load_defensive_catalog((*state)->app_data_dir);
  auto job = [base = std::move(*base), catalogue = std::move(catalogue)]() mutable {
    return to_json(analysis::compute_defensives_view(base, std::move(catalogue)));
  };
  auto ran = co_await on_blocking_pool(std::move(job));
  if (!ran) co_return backend(runtime::join_failure_text("defensives task", ran.error()));
  if (!*ran) co_return backend(std::move(*ran).error());
  co_return std::move(**ran);
}

runtime::Task<Outcome> analysis_externals(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  DL_CO_ARG(spell_ids, std::vector<std::uint32_t>, call, "spellIds");
  // Named first: a closure built inside the co_await expression is destroyed twice.
  std::function<Encoded(const fs::path&)> query =
      [spell_ids = std::move(spell_ids)](const fs::path& base) -> Encoded {
    return to_json(analysis::query_externals(base, spell_ids));
  };
  co_return co_await answer_pull(call.state, std::move(id), "externals task", "[]", std::move(query));
}

runtime::Task<Outcome> analysis_spell_events(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  DL_CO_ARG(spell_ids, std::vector<std::uint32_t>, call, "spellIds");
  // Named first: a closure built inside the co_await expression is destroyed twice.
  std::function<Encoded(const fs::path&)> query =
      [spell_ids = std::move(spell_ids)](const fs::path& base) -> Encoded {
    return to_json(analysis::query_spell_events(base, spell_ids));
  };
  co_return co_await answer_pull(call.state, std::move(id), "spell events task", "[]", std::move(query));
}

runtime::Task<Outcome> analysis_death_detail(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  DL_CO_ARG(near_ms, std::int64_t, call, "nearMs");
  DL_CO_ARG(player, std::string, call, "player");
  DL_CO_ARG(talents, std::optional<std::vector<std::uint32_t>>, call, "talents");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto base = co_await load_analysis_package(*state, std::move(id));
  if (!base) co_return encode_null();
  auto catalogue = combatlog::load_defensive_catalog((*state)->app_data_dir);
  auto job = [base = std::move(*base), catalogue = std::move(catalogue), player, near_ms,
              talents = talents.value_or(std::vector<std::uint32_t>{})]() -> Encoded {
    auto detail = analysis::build_death_detail(base, player, near_ms, catalogue, talents);
    if (!detail) return Err(std::move(detail).error());
    std::string out;
    records::encode_death_detail_result(out, *detail);
    return out;
  };
  auto ran = co_await on_blocking_pool(std::move(job));
  if (!ran) co_return backend(runtime::join_failure_text("death detail task", ran.error()));
  if (!*ran) co_return backend(std::move(*ran).error());
  co_return std::move(**ran);
}

// ---- comparison ------------------------------------------------------------------

runtime::Task<Outcome> analysis_multi(Call call, const Row& row) {
  DL_CO_ARG(ids, std::vector<std::string>, call, "ids");
  DL_CO_ARG(window_values, std::optional<std::vector<double>>, call, "window");
  DL_CO_ARG(cutoff, std::optional<std::uint32_t>, call, "deathCutoff");
  DL_CO_ARG(cheats_arg, std::optional<bool>, call, "cheats");
  std::optional<std::pair<double, double>> window;
  if (window_values) {
    if (window_values->size() != 2) {
      co_return Err(json_string(bad_arg_text(
          row.name, "window",
          "invalid length " + std::to_string(window_values->size()) +
              ", expected a tuple of size 2")));
    }
    window = std::make_pair((*window_values)[0], (*window_values)[1]);
  }
  const bool cheats = cheats_arg.value_or(true);
  std::vector<analysis::MultiPullInput> pulls;
  for (std::string& id : ids) {
    auto base = co_await load_analysis_package(call.state, id);
    if (base) pulls.push_back({std::move(id), std::move(*base)});
  }
  auto job = [pulls = std::move(pulls), cutoff, window, cheats]() -> Encoded {
    auto view = analysis::compute_multi_pull_view(pulls, cutoff, window, cheats);
    if (!view) return Err(std::move(view).error());
    std::string out;
    records::encode_analysis_multi_result(out, *view);
    return out;
  };
  auto ran = co_await on_blocking_pool(std::move(job));
  if (!ran) co_return backend(runtime::join_failure_text("multi task", ran.error()));
  if (!*ran) co_return backend("multi task: " + std::move(*ran).error());
  co_return std::move(**ran);
}

// ---- package state and conversions --------------------------------------------------

runtime::Task<Outcome> analysis_package(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  if (co_await load_analysis_package(*state, id)) co_return std::string("\"ready\"");
  std::optional<std::string> video;
  bool failed = false;
  std::optional<analysis::LogSpan> span;
  {
    if (!(*state)->db) co_return backend("db lock");
    auto guard = (*state)->db->lock();
    if (!guard) co_return backend("db lock");
    auto row = library::get_recording_row(**guard, id);
    if (!row) co_return backend(row.error().message);
    if (*row) video = (*row)->file_path;
    auto failure = library::get_analysis_failure_row(**guard, id);
    failed = failure && *failure;
    if (auto stored = library::get_recording_log_span(**guard, id)) span = *stored;
  }
  if (!video) co_return std::string("\"missing\"");
  if (failed) co_return std::string("\"failed\"");
  auto job = [video = fs::path(*video), span] { return analysis::analysis_package_state(video, span); };
  auto ran = co_await on_blocking_pool(std::move(job));
  if (!ran) co_return std::string("\"missing\"");
  co_return json_string(*ran);
}

runtime::Task<Outcome> analysis_failure(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  if (!(*state)->db) co_return backend("db lock");
  auto guard = (*state)->db->lock();
  if (!guard) co_return backend("db lock");
  library::LibraryDb& db = **guard;
  auto failure = library::get_analysis_failure_row(db, id);
  if (!failure) co_return backend(failure.error().message);
  if (!*failure) co_return encode_null();
  auto row = library::get_recording_row(db, id);
  if (!row) co_return backend(row.error().message);
  records::AnalysisFailure out;
  out.code = (*failure)->analysis_error;
  out.detail = (*failure)->analysis_error_detail.value_or("");
  out.attempts = (*failure)->analysis_attempts;
  out.last_at = (*failure)->analysis_attempt_at;
  std::error_code ec;
  if (*row) {
    out.recorded_at = (*row)->started_at;
    out.video_exists = (*row)->file_path && fs::exists(*(*row)->file_path, ec);
  }
  auto span = library::get_recording_log_span(db, id);
  if (span && *span) {
    out.log_path = (*span)->log_path;
    out.log_exists = fs::exists((*span)->log_path, ec);
    out.span_start = std::uint64_t((*span)->log_start);
    out.span_end = std::uint64_t((*span)->log_end);
  }
  co_return encode(out);
}

runtime::Task<Outcome> analysis_legacy_count(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto job = [context = worker_context(*state, call)] {
    return analysis::analysis_legacy_count(context);
  };
  auto ran = co_await on_blocking_pool(std::move(job));
  if (!ran) co_return backend(runtime::join_failure_text("Zaehl-Task", ran.error()));
  if (!*ran) co_return backend(std::move(*ran).error());
  co_return std::to_string(**ran);
}

runtime::Task<Outcome> analysis_convert_legacy_all(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  analysis::analysis_convert_cancel_flag().store(false);
  auto job = [app = call.app, context = worker_context(*state, call),
              dirs = copy_log_dirs(**state)] {
    return analysis::convert_legacy_recordings(app.get(), context, dirs);
  };
  auto ran = co_await on_blocking_pool(std::move(job));
  if (!ran) co_return backend(runtime::join_failure_text("Umwandel-Task", ran.error()));
  if (!*ran) co_return backend(std::move(*ran).error());
  co_return encode(**ran);
}

runtime::Task<Outcome> analysis_export(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto read = read_row_and_span(**state, id);
  if (!read) co_return backend(std::move(read).error());
  auto job = [app = call.app, context = worker_context(*state, call), dirs = copy_log_dirs(**state),
              read = std::move(*read)] {
    auto done =
        analysis::export_recording_analysis(app.get(), context, read.row, read.span, dirs);
    if (done && read.row.file_path) analysis::forget_cached_analysis(*read.row.file_path);
    return done;
  };
  auto ran = co_await on_blocking_pool(std::move(job));
  if (!ran) co_return backend(runtime::join_failure_text("Analyse-Task", ran.error()));
  if (!*ran) co_return backend(std::move(*ran).error());
  co_return encode(**ran);
}

runtime::Task<Outcome> analysis_pick_log(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  DL_CO_ARG(dialog_title, std::optional<std::string>, call, "dialogTitle");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  platform::FileDialog dialog;
  dialog.kind = platform::FileDialog::Kind::OpenFile;
  dialog.title = dialog_title.value_or("WoW-Logdatei waehlen");
  dialog.filter = std::make_pair(std::string("Kampf-Log"), std::string("txt"));
  auto chosen = co_await platform::pick_on_thread(export_dialogs(), std::move(dialog));
  if (!chosen.shown()) co_return encode(no_dialog_error());
  if (!chosen) co_return std::string("false");
  auto read = read_row_and_span(**state, id);
  if (!read) co_return backend(std::move(read).error());
  analysis::WorkerContext context = worker_context(*state, call);
  context.after_success = [db = (*state)->db, encounters = copy_encounter_db(**state),
                           data_dir = (*state)->app_data_dir](const records::LibraryRecording& rec,
                                                              const fs::path& video) {
    scripting::ScriptEngine engine;
    orchestrator::refresh_phases_after_export(engine, db, encounters, data_dir, rec.id, video);
  };
  auto job = [app = call.app, context = std::move(context), read = std::move(*read),
              picked = std::move(*chosen)] {
    return analysis::convert_from_picked_log(app.get(), context, read.row, picked, read.span);
  };
  auto ran = co_await on_blocking_pool(std::move(job));
  if (!ran) co_return backend(runtime::join_failure_text("Analyse-Task", ran.error()));
  if (!*ran) co_return backend(std::move(*ran).error());
  co_return std::string("true");
}

}  // namespace dl::commands
