// The replay window's commands: opening the window, the map definitions, an
// encounter's entities and mechanics (with the developer's override file),
// the engine's evaluation of the mechanics over a pull, and the pull's
// export for the encounter tool.
#include <cstdlib>
#include <fstream>

#include "analysis/frame.hpp"
#include "analysis/package.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "commands/analysis_loader.hpp"
#include "commands/call.hpp"
#include "commands/export_dialog.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "library/db_recordings.hpp"
#include "log/log.hpp"
#include "records/encounter_db.hpp"
#include "scripting/engine.hpp"
#include "scripting/export.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::commands";

Outcome backend(std::string text) { return encode(CommandError::backend(std::move(text))); }

bool local_overrides() {
  const char* v = std::getenv("DL_LOCAL_OVERRIDES");
  return v != nullptr && std::string_view(v) == "1";
}

template <typename F>
runtime::Task<Result<std::invoke_result_t<F&>, runtime::JoinError>> on_blocking_pool(F job) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return job();
  co_return co_await rt->spawn_blocking(std::move(job));
}

struct EncounterReplay {
  std::vector<json::Value> entities;
  std::vector<json::Value> mechanics;
  std::optional<std::string> mechanics_status;
};

std::string write_encounter_replay(const EncounterReplay& r) {
  json::Value entities = json::Value::array();
  for (const auto& e : r.entities) entities.push_back(e);
  json::Value mechanics = json::Value::array();
  for (const auto& m : r.mechanics) mechanics.push_back(m);
  return "{\"entities\":" + json::to_text(entities) + ",\"mechanics\":" + json::to_text(mechanics) +
         ",\"mechanics_status\":" + (r.mechanics_status ? json::to_text(json::Value(*r.mechanics_status)) : "null") +
         "}";
}

json::Value entity_value(const records::EntityDef& e) {
  json::Value v = json::Value::object();
  v["npc_id"] = e.npc_id;
  v["label"] = e.label;
  v["primary"] = e.primary;
  if (e.role) v["role"] = *e.role;
  if (e.icon) v["icon"] = *e.icon;
  return v;
}

// Dropped only when it lists difficulties and none is this one (written as a
// non-negative integer; 16.0 does not count).
bool keep_for_difficulty(const json::Value& mechanic, std::uint32_t difficulty) {
  if (!mechanic.is_object()) return true;
  const json::Value* list = mechanic.find("difficulties");
  if (list == nullptr || !list->is_array() || list->as_array().empty()) return true;
  for (const json::Value& d : list->as_array()) {
    if (d.is_number() && d.number_kind() == json::NumberKind::U64 && d.as_u64() == difficulty) return true;
  }
  return false;
}

// Err: the backend text.
runtime::Task<Result<EncounterReplay, std::string>> load_mechanics_overrides(std::optional<std::string> id,
                                                                             std::shared_ptr<state::AppState> state,
                                                                             std::uint32_t encounter_id) {
  EncounterReplay out;
  if (state->encounter_db) {
    auto guard = state->encounter_db->read();
    if (!guard) co_return Err(std::string("encounter_db lock"));
    const records::EncounterDb& db = **guard;
    if (auto entry = db.encounters.find(encounter_id); entry != db.encounters.end()) {
      for (const auto& e : entry->second.entities) out.entities.push_back(entity_value(e));
      out.mechanics = entry->second.mechanics;
    }
    if (auto status = db.mechanics_status.find(encounter_id); status != db.mechanics_status.end()) {
      out.mechanics_status = status->second;
    }
  }
  if (local_overrides()) {
    auto text = read_whole_file(state->app_data_dir / "mechanics.local.json");
    auto file = text ? json::parse(*text) : Result<json::Value, json::Error>(Err(json::Error{}));
    if (file && file->is_object()) {
      if (const json::Value* entry = file->find(std::to_string(encounter_id))) {
        if (entry->is_array()) {
          out.mechanics = entry->as_array();
        } else if (entry->is_object()) {
          if (const json::Value* m = entry->find("mechanics"); m && m->is_array()) out.mechanics = m->as_array();
          if (const json::Value* e = entry->find("entities"); e && e->is_array()) out.entities = e->as_array();
        }
      }
    }
  }
  if (id) {
    if (auto video = co_await load_analysis_package(state, *id)) {
      auto meta = analysis::read_analysis_meta(*video);
      if (meta && !meta->fights.empty() && meta->fights.front().difficulty) {
        const std::uint32_t d = *meta->fights.front().difficulty;
        std::vector<json::Value> kept;
        for (auto& m : out.mechanics) {
          if (keep_for_difficulty(m, d)) kept.push_back(std::move(m));
        }
        out.mechanics = std::move(kept);
      }
    }
  }
  co_return out;
}

// The blocking part of replay_evaluate.
Result<std::string, scripting::BackendError> evaluate_replay(const fs::path& data_dir,
                                                             const std::vector<json::Value>& mechanics,
                                                             const std::vector<double>& phase_starts,
                                                             const std::optional<fs::path>& video) {
  auto engine = scripting::engine_load(data_dir);
  if (!engine) return Err(std::move(engine).error());
  json::Value list = json::Value::array();
  for (const auto& m : mechanics) list.push_back(m);
  const std::string mechanics_text = json::to_text(list);
  std::optional<scripting::PullEventStore> store;
  std::string tracks = "[]";
  if (video) {
    auto columns = scripting::engine_pull_columns(*video, std::nullopt);
    if (!columns) return Err(scripting::BackendError{std::move(columns).error()});
    store = std::move(*columns);
    auto meta = analysis::read_analysis_meta(*video);
    auto built = scripting::pull_tracks_json(*store, meta ? &*meta : nullptr);
    if (!built) return Err(std::move(built).error());
    tracks = std::move(*built);
  } else {
    store = scripting::PullEventStore::build({}, std::nullopt);
  }
  auto text = scripting::engine_evaluate_requests(*engine, *store, mechanics_text, tracks, phase_starts);
  if (!text) return Err(std::move(text).error());
  for (const std::string& line : engine->logs()) DL_INFO(kTarget, "[engine {}] {}", engine->version(), line);
  return text;
}

}  // namespace

runtime::Task<Outcome> encounter_replay(Call call, const Row&) {
  DL_CO_ARG(encounter_id, std::uint32_t, call, "encounterId");
  DL_CO_ARG(id, std::optional<std::string>, call, "id");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto loaded = co_await load_mechanics_overrides(std::move(id), *state, encounter_id);
  if (!loaded) co_return backend(std::move(loaded).error());
  co_return write_encounter_replay(*loaded);
}

runtime::Task<Outcome> replay_evaluate(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  DL_CO_ARG(encounter_id, std::optional<std::uint32_t>, call, "encounterId");
  DL_CO_ARG(phase_starts, std::vector<double>, call, "phaseStarts");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  std::vector<json::Value> mechanics;
  if (encounter_id) {
    auto loaded = co_await load_mechanics_overrides(id, *state, *encounter_id);
    if (!loaded) co_return backend(std::move(loaded).error());
    mechanics = std::move(loaded->mechanics);
  }
  auto video = co_await load_analysis_package(*state, id);
  auto job = [data_dir = (*state)->app_data_dir, mechanics = std::move(mechanics), phase_starts, video] {
    return evaluate_replay(data_dir, mechanics, phase_starts, video);
  };
  auto ran = co_await on_blocking_pool(std::move(job));
  if (!ran) co_return backend(runtime::join_failure_text("replay engine task", ran.error()));
  if (!*ran) co_return backend(ran->error().text);
  if (auto valid = json::parse(**ran); !valid) co_return backend("json: " + valid.error().text());
  co_return std::move(**ran);
}

runtime::Task<Outcome> open_replay_window(Call call, const Row&) {
  DL_CO_ARG(query, std::string, call, "query");
  DL_CO_ARG(title, std::string, call, "title");
  DL_CO_ARG(x, std::optional<double>, call, "x");
  DL_CO_ARG(y, std::optional<double>, call, "y");
  DL_CO_ARG(width, double, call, "width");
  DL_CO_ARG(height, double, call, "height");
  platform::Shell* shell = platform::window_shell();
  if (shell == nullptr) co_return backend("replay window: no desktop shell");
  if (shell->has_window("replay")) {
    // Brought forward as it is: shown, restored and focused; its page stays.
    (void)shell->present_window("replay");
    co_return encode_null();
  }
  platform::WindowRequest request;
  request.label = "replay";
  request.page = "replay.html?" + query;
  request.title = title;
  request.width = width;
  request.height = height;
  request.min_width = 520.0;
  request.min_height = 400.0;
  if (x && y) {
    request.x = x;
    request.y = y;
  }
  request.browser_args = shell->browser_args("main");
  if (auto opened = shell->open_window(request); !opened) co_return backend("replay window: " + opened.error());
  co_return encode_null();
}

runtime::Task<Outcome> replay_maps(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const fs::path cache = (*state)->app_data_dir / "replay_maps.json";
  cloud::CloudClient client = cloud::anonymous_client();
  cloud::ApiRequest request = cloud::build_api_request(client, cloud::Method::Get, "/replay-maps");
  request.timeout(std::chrono::seconds(20));
  auto fetched = co_await cloud::request_json_list(client, std::move(request));
  if (fetched) {
    json::Value list = json::Value::array();
    for (auto& v : *fetched) list.push_back(std::move(v));
    const std::string text = json::to_text(list);
    std::ofstream out(cache, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    co_return text;
  }
  DL_WARN(kTarget, "replay_maps: fetch failed: {}", cloud::display_cloud_error(fetched.error()));
  if (auto text = read_whole_file(cache)) {
    if (auto cached = json::parse(*text); cached && cached->is_array()) co_return json::to_text(*cached);
  }
  co_return std::string("[]");
}

runtime::Task<Outcome> replay_export_pull(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  DL_CO_ARG(dialog_title, std::optional<std::string>, call, "dialogTitle");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto video = co_await load_analysis_package(*state, id);
  if (!video) co_return backend("Kein Analysepaket fuer diese Aufnahme");
  std::uint32_t encounter = 0;
  std::vector<std::int64_t> phase_starts;
  if ((*state)->db) {
    auto guard = (*state)->db->lock();
    if (!guard) co_return backend("db lock");
    auto row = library::get_recording_row(**guard, id);
    if (!row) co_return backend(row.error().message);
    if (*row) {
      const records::LibraryRecording& r = **row;
      if (r.encounter_id && *r.encounter_id >= 0 && *r.encounter_id <= 0xffffffffLL) {
        encounter = static_cast<std::uint32_t>(*r.encounter_id);
      }
      for (const records::TimelineSpan& s : r.spans) {
        if (s.kind == "phase" && s.start != 0) phase_starts.push_back(std::int64_t(s.start) * 1000);
      }
    }
  }
  std::string stem = video->stem().string();
  while (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".mp4") == 0) stem.resize(stem.size() - 4);
  if (stem.empty() || !is_valid_utf8(stem)) stem = "pull";
  platform::FileDialog dialog;
  dialog.kind = platform::FileDialog::Kind::SaveFile;
  dialog.title = dialog_title.value_or("Pull fuer das Encounter-Tool");
  dialog.filter = std::make_pair(std::string("Pull"), std::string("gz"));
  dialog.suggested_name = "pull-" + std::to_string(encounter) + "-" + stem + ".json.gz";
  auto chosen = co_await platform::pick_on_thread(export_dialogs(), std::move(dialog));
  if (!chosen.shown()) co_return encode(no_dialog_error());
  if (!chosen) co_return encode_null();
  auto job = [video = *video, phase_starts, target = *chosen, encounter] {
    return scripting::write_encounter_tool_export(video, phase_starts, target, encounter);
  };
  auto ran = co_await on_blocking_pool(std::move(job));
  if (!ran) co_return backend(runtime::join_failure_text("export task", ran.error()));
  if (!*ran) {
    const scripting::ExportError& e = ran->error();
    if (e.io) co_return encode(CommandError::io(*e.io));
    co_return backend(e.text);
  }
  co_return encode(**ran);
}

}  // namespace dl::commands
