// Inside the commands module: what a command body gets and the helpers that
// fill its parameters and encode its outcome.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>
#include <cstdint>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "commands/command_error.hpp"
#include "commands/dispatcher.hpp"
#include "json/record.hpp"
#include "platform/shell/shell.hpp"
#include "runtime/runtime.hpp"

namespace dl::commands {

// A result: its JSON text, or its body in another form that the caller
// reads (one of Call::forms).
struct Answer {
  Answer(std::string json_text) : text(std::move(json_text)) {}
  Answer(const char* json_text) : text(json_text) {}
  static Answer in_form(std::string form, std::string body) {
    Answer a(std::move(body));
    a.form = std::move(form);
    return a;
  }
  std::string text;
  std::string form;  // empty: JSON text
};

// The answer: Ok holds the result, Err the error value's JSON text.
using Outcome = Result<Answer, std::string>;

// One command call. Owns everything it refers to, so task bodies may keep it.
struct Call {
  std::string name;
  std::variant<json::Value, platform::BytesPayload> payload;
  std::string window_label;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<state::AppState> state;  // null until managed
  runtime::Executor executor;
  std::vector<std::string> forms;  // of the request (InvokeRequest::forms)
};

// The caller reads a result in `form`.
inline bool reads_form(const Call& call, std::string_view form) {
  for (const std::string& f : call.forms) {
    if (f == form) return true;
  }
  return false;
}

struct Row;
using InlineBody = Outcome (*)(Call& call, const Row& row);
using TaskBody = runtime::Task<Outcome> (*)(Call call, const Row& row);

// One command of the table. `args` lists, for bodies that are not built yet,
// the keys they read in order, each as "key" (any value, required), "key?"
// (optional) or "key:str" (required text).
struct Row {
  std::string_view name;
  Mode mode;
  std::string_view args;
  InlineBody inline_body = nullptr;
  TaskBody task_body = nullptr;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string missing_key_text(std::string_view name, std::string_view key);
std::string bad_arg_text(std::string_view name, std::string_view key, std::string_view message);
std::string bytes_payload_text(std::string_view name, std::string_view key);

// The JSON argument `key` read as T; Err holds the error value's JSON text.
template <typename T>
Result<T, std::string> arg(const Call& call, std::string_view key) {
  const auto* args = std::get_if<json::Value>(&call.payload);
  if (!args) return Err(json_string(bytes_payload_text(call.name, key)));
  const json::Value* found = args->find(key);
  if (!found || found->is_null()) {
    if constexpr (IsOptional<T>::value) {
      return T{};
    } else if (!found) {
      return Err(json_string(missing_key_text(call.name, key)));
    }
  }
  auto read = json::from_value<T>(*found);
  if (!read) return Err(json_string(bad_arg_text(call.name, key, read.error().text())));
  return std::move(*read);
}

// The managed AppState; Err when it is not registered yet.
Result<std::shared_ptr<state::AppState>, std::string> state_param(const Call& call);
// As state_param, for the commands that drive the recorder: an error where none runs (dlctl).
Result<std::shared_ptr<state::AppState>, std::string> recorder_state_param(const Call& call);

// Encoders of a body's outcome.
template <typename T>
Outcome encode(const T& value) {
  auto text = json::write_text(value);
  if (!text) return Err(json_string(text.error().text()));
  return std::move(*text);
}
inline Outcome encode_null() { return std::string("null"); }
inline Outcome encode(const CommandError& error) { return Err(error_value(error)); }

// The bodies that exist, by name; see inline_commands.cpp.
Outcome ui_log(Call& call, const Row& row);
Outcome take_shared_link(Call& call, const Row& row);
Outcome analysis_convert_cancel(Call& call, const Row& row);
Outcome views_list(Call& call, const Row& row);
Outcome view_save(Call& call, const Row& row);
Outcome view_delete(Call& call, const Row& row);
runtime::Task<Outcome> open_log_dir(Call call, const Row& row);
runtime::Task<Outcome> reveal_in_explorer(Call call, const Row& row);
Outcome config_broken_backup(Call& call, const Row& row);
Outcome cloud_pending_deletes(Call& call, const Row& row);
Outcome cloud_pending_delete_add(Call& call, const Row& row);
Outcome cloud_pending_delete_remove(Call& call, const Row& row);
Outcome cloud_queue_owner(Call& call, const Row& row);
Outcome cloud_set_queue_owner(Call& call, const Row& row);
Outcome cloud_queue_load(Call& call, const Row& row);
Outcome cloud_queue_save(Call& call, const Row& row);
Outcome cloud_download_queue_load(Call& call, const Row& row);
Outcome cloud_download_queue_save(Call& call, const Row& row);
Outcome cloud_resumable_uploads(Call& call, const Row& row);
runtime::Task<Outcome> get_library_rev(Call call, const Row& row);
runtime::Task<Outcome> get_audio_tracks(Call call, const Row& row);
runtime::Task<Outcome> remix_audio(Call call, const Row& row);
runtime::Task<Outcome> list_audio_apps(Call call, const Row& row);
runtime::Task<Outcome> list_mic_devices(Call call, const Row& row);
runtime::Task<Outcome> start_mic_monitor(Call call, const Row& row);
runtime::Task<Outcome> start_mic_preview(Call call, const Row& row);
runtime::Task<Outcome> stop_mic_monitor(Call call, const Row& row);
runtime::Task<Outcome> stop_mic_preview(Call call, const Row& row);
runtime::Task<Outcome> get_settings(Call call, const Row& row);
runtime::Task<Outcome> get_storage_usage(Call call, const Row& row);
// Recording control (recording_commands.cpp).
runtime::Task<Outcome> start_recording(Call call, const Row& row);
runtime::Task<Outcome> stop_recording(Call call, const Row& row);
runtime::Task<Outcome> get_recording_status(Call call, const Row& row);
runtime::Task<Outcome> get_abandon_countdown(Call call, const Row& row);
runtime::Task<Outcome> is_game_running(Call call, const Row& row);
// Screenshot and cover picture (picture_commands.cpp).
runtime::Task<Outcome> save_screenshot(Call call, const Row& row);
runtime::Task<Outcome> pick_cover_image(Call call, const Row& row);
Result<std::vector<std::uint8_t>, std::string> decode_base64_canonical(std::string_view text);
// The live preview (preview_commands.cpp).
runtime::Task<Outcome> start_preview(Call call, const Row& row);
runtime::Task<Outcome> stop_preview(Call call, const Row& row);
Outcome update_preview_cover_slots(Call& call, const Row& row);
// Library reads and single-recording changes (library_read_commands.cpp).
runtime::Task<Outcome> list_recording_index(Call call, const Row& row);
runtime::Task<Outcome> list_recordings(Call call, const Row& row);
runtime::Task<Outcome> get_recording(Call call, const Row& row);
runtime::Task<Outcome> get_identity(Call call, const Row& row);
runtime::Task<Outcome> delete_local_recording(Call call, const Row& row);
runtime::Task<Outcome> set_permanent(Call call, const Row& row);
runtime::Task<Outcome> get_boss_hp(Call call, const Row& row);
// Clips and exports (clip_commands.cpp).
runtime::Task<Outcome> create_clip(Call call, const Row& row);
runtime::Task<Outcome> export_video(Call call, const Row& row);
runtime::Task<Outcome> pick_export_path(Call call, const Row& row);
// The replay window's commands (replay_commands.cpp).
runtime::Task<Outcome> encounter_replay(Call call, const Row& row);
runtime::Task<Outcome> open_replay_window(Call call, const Row& row);
runtime::Task<Outcome> replay_evaluate(Call call, const Row& row);
runtime::Task<Outcome> replay_export_pull(Call call, const Row& row);
runtime::Task<Outcome> replay_maps(Call call, const Row& row);
// Re-derivation from the saved slices (reparse_commands.cpp).
runtime::Task<Outcome> reparse_roster(Call call, const Row& row);
runtime::Task<Outcome> reparse_all_talents(Call call, const Row& row);
runtime::Task<Outcome> reparse_spans(Call call, const Row& row);
runtime::Task<Outcome> reparse_all_defensives(Call call, const Row& row);
// The encounter database reload and the phase re-derivation (encounter_commands.cpp).
runtime::Task<Outcome> reload_encounter_db(Call call, const Row& row);
runtime::Task<Outcome> reparse_phases(Call call, const Row& row);
runtime::Task<Outcome> recording_phases_stale(Call call, const Row& row);
// A pull's meter events (meter_commands.cpp).
runtime::Task<Outcome> get_meter_events(Call call, const Row& row);
// Opener and data commands (shell_data_commands.cpp).
runtime::Task<Outcome> open_url(Call call, const Row& row);
// Hands a folder or file to the desktop's opener (off the calling thread): null,
// or the failure "could not open PATH: reason" when no program could take it.
runtime::Task<Outcome> open_on_desktop(std::filesystem::path target);
runtime::Task<Outcome> open_licenses(Call call, const Row& row);
runtime::Task<Outcome> gamedata_fetch(Call call, const Row& row);
runtime::Task<Outcome> advanced_logging_state(Call call, const Row& row);
// The icon template (icon_commands.cpp).
Outcome set_icon_base(Call& call, const Row& row);
// Recording set-up queries (query_commands.cpp).
runtime::Task<Outcome> recording_health(Call call, const Row& row);
runtime::Task<Outcome> get_available_encoders(Call call, const Row& row);
runtime::Task<Outcome> get_display_resolutions(Call call, const Row& row);

// Account and service-clock bodies; see cloud_session_commands.cpp.
runtime::Task<Outcome> cloud_get_me(Call call, const Row& row);
runtime::Task<Outcome> cloud_login(Call call, const Row& row);
runtime::Task<Outcome> cloud_login_with_token(Call call, const Row& row);
runtime::Task<Outcome> cloud_broadcast_auth(Call call, const Row& row);
runtime::Task<Outcome> cloud_logout(Call call, const Row& row);
runtime::Task<Outcome> cloud_login_battlenet(Call call, const Row& row);
Outcome cloud_login_battlenet_cancel(Call& call, const Row& row);
Outcome cloud_server_now(Call& call, const Row& row);
Outcome cloud_token_storage(Call& call, const Row& row);
Outcome video_probe(Call& call, const Row& row);

// Uploads (upload_commands.cpp).
runtime::Task<Outcome> cloud_upload(Call call, const Row& row);
runtime::Task<Outcome> cloud_pause_upload(Call call, const Row& row);
runtime::Task<Outcome> cloud_cancel(Call call, const Row& row);

// Script runs (script_commands.cpp).
runtime::Task<Outcome> script_run_pull(Call call, const Row& row);
runtime::Task<Outcome> script_run_pulls(Call call, const Row& row);
runtime::Task<Outcome> script_run_summary(Call call, const Row& row);
Outcome script_cancel(Call& call, const Row& row);

// The analysis commands (analysis_commands.cpp).
runtime::Task<Outcome> analysis_auras(Call call, const Row& row);
runtime::Task<Outcome> analysis_casts(Call call, const Row& row);
runtime::Task<Outcome> analysis_convert_legacy_all(Call call, const Row& row);
runtime::Task<Outcome> analysis_death_detail(Call call, const Row& row);
runtime::Task<Outcome> analysis_defensives(Call call, const Row& row);
runtime::Task<Outcome> analysis_export(Call call, const Row& row);
runtime::Task<Outcome> analysis_externals(Call call, const Row& row);
runtime::Task<Outcome> analysis_failure(Call call, const Row& row);
runtime::Task<Outcome> analysis_fight_ms(Call call, const Row& row);
runtime::Task<Outcome> analysis_interrupts(Call call, const Row& row);
runtime::Task<Outcome> analysis_legacy_count(Call call, const Row& row);
runtime::Task<Outcome> analysis_melee_hits(Call call, const Row& row);
runtime::Task<Outcome> analysis_multi(Call call, const Row& row);
runtime::Task<Outcome> analysis_npc_casts(Call call, const Row& row);
runtime::Task<Outcome> analysis_npcs(Call call, const Row& row);
runtime::Task<Outcome> analysis_package(Call call, const Row& row);
runtime::Task<Outcome> analysis_pick_log(Call call, const Row& row);
runtime::Task<Outcome> analysis_players(Call call, const Row& row);
runtime::Task<Outcome> analysis_positions(Call call, const Row& row);
runtime::Task<Outcome> analysis_resurrects(Call call, const Row& row);
runtime::Task<Outcome> analysis_spell_events(Call call, const Row& row);
runtime::Task<Outcome> analysis_spells(Call call, const Row& row);

// The table itself (table.cpp).
std::span<const Row> rows();
// The row of `name` (exact, case-sensitive match), or null.
const Row* find_row(std::string_view name);

}  // namespace dl::commands

// Ends the enclosing body with an extraction failure.
#define DL_ARG(var, type, call, key)                              \
  auto var##_arg = ::dl::commands::arg<type>(call, key);          \
  if (!var##_arg) return ::dl::Err(std::move(var##_arg).error()); \
  type var = std::move(*var##_arg)
// The same for task bodies.
#define DL_CO_ARG(var, type, call, key)                              \
  auto var##_arg = ::dl::commands::arg<type>(call, key);             \
  if (!var##_arg) co_return ::dl::Err(std::move(var##_arg).error()); \
  type var = std::move(*var##_arg)
