// The download commands: one download per call, pause and cancel through the
// running download's control, the user's own cloud recordings, and the two
// pickers of where a video goes.
#include <chrono>
#include <filesystem>

#include "base/utf8.hpp"
#include "cloud/auth.hpp"
#include "cloud/download/download.hpp"
#include "cloud/download/download_run.hpp"
#include "cloud/transfer.hpp"
#include "commands/cloud_bodies.hpp"
#include "commands/export_dialog.hpp"
#include "commands/folder_dialog.hpp"
#include "commands/save_targets.hpp"
#include "json/write.hpp"
#include "platform/dialog/dialog.hpp"
#include "records/service.hpp"
#include "runtime/sleep.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

Outcome cloud_failure(const cloud::CloudError& error) {
  return encode(CommandError::cloud(cloud::cloud_error_json(error)));
}

std::optional<cloud::CloudClient> signed_in_client() {
  return cloud::load_rotation_token(cloud::sign_in_generation());
}

namespace {

cloud::DownloadServices services_of(const state::AppState& state) {
  return cloud::DownloadServices{state.app_data_dir, state.db, state.download_controls};
}

// A download to a file goes only where the user said during this run (the
// save dialog, its typed field or a chosen folder) or where a download of
// its own left its part file, and only to a path that passes the rule of
// every file the user names.
Result<std::string, cloud::CloudError> checked_save_to(const std::string& save_to,
                                                       const std::filesystem::path& data_dir) {
  std::error_code ec;
  const bool resumed =
      std::filesystem::exists(cloud::build_download_temp_name(std::filesystem::path(save_to)), ec);
  if (!is_chosen_video_save_target(save_to) && !resumed) {
    return Err(cloud::CloudError::local("save_path_not_chosen"));
  }
  auto target = check_save_target(save_to, ".mp4", data_dir, TakenName::Allowed);
  if (!target) {
    return Err(cloud::CloudError::local("save path: " + save_fault_text(target.error(), ".mp4")));
  }
  return target->string();
}

}  // namespace

runtime::Task<Outcome> cloud_download(Call call, const Row&) {
  DL_CO_ARG(cloud_id, std::string, call, "cloudId");
  DL_CO_ARG(save_to, std::optional<std::string>, call, "saveTo");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  if (save_to) {
    auto checked = checked_save_to(*save_to, (*state)->app_data_dir);
    if (!checked) co_return cloud_failure(checked.error());
    save_to = std::move(*checked);
  }
  auto outcome = co_await cloud::run_cloud_download(
      call.app, std::move(cloud_id), std::move(save_to), services_of(**state),
      cloud::default_download_tuning());
  if (!outcome) co_return cloud_failure(outcome.error());
  auto text = cloud::serialize_download_outcome(*outcome);
  if (!text) co_return encode(CommandError::backend(text.error()));
  co_return std::move(*text);
}

Outcome cloud_download_pause(Call& call, const Row&) {
  DL_ARG(cloud_id, std::string, call, "cloudId");
  auto state = state_param(call);
  if (!state) return Err(std::move(state).error());
  // A download already pausing or cancelling keeps its request.
  (void)cloud::pause_transfer((*state)->download_controls, cloud_id);
  return encode_null();
}

runtime::Task<Outcome> cloud_download_cancel(Call call, const Row&) {
  DL_CO_ARG(cloud_id, std::string, call, "cloudId");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  const auto& registry = (*state)->download_controls;
  if (!cloud::cancel_transfer(registry, cloud_id)) {
    cloud::discard_partial_download(services_of(**state), cloud_id);
    co_return encode_null();
  }
  runtime::Clock& clock = runtime::system_clock();
  const runtime::SteadyTime deadline = clock.now() + std::chrono::seconds(30);
  while (clock.now() < deadline && cloud::transfer_running(registry, cloud_id).value_or(false)) {
    co_await runtime::sleep_for(clock, std::chrono::milliseconds(50));
  }
  co_return encode_null();
}

runtime::Task<Outcome> cloud_list_own_recordings(Call call, const Row&) {
  std::optional<cloud::CloudClient> client = signed_in_client();
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  std::vector<records::Recording> all;
  std::optional<std::string> cursor;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> query = {
        {"uploader", "me"}, {"status", "ready"}, {"limit", "200"}};
    if (cursor) query.emplace_back("cursor", *cursor);
    cloud::ApiRequest request = cloud::build_api_request(
        *client, cloud::Method::Get, cloud::build_api_url_with_query("/recordings", query));
    auto page = co_await cloud::request_recording_page(*client, std::move(request));
    if (!page) co_return cloud_failure(page.error());
    for (auto& recording : page->data) all.push_back(std::move(recording));
    const std::optional<std::string>& next = page->meta.next_cursor;
    if (!next || next->empty() || next == cursor) break;
    cursor = next;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) out += ',';
    records::write_cloud_recording_json(out, all[i]);
  }
  out += ']';
  co_return out;
}

// Without a dialog the user types the path; it is checked as the download
// will check it (a taken name is no refusal: the download goes beside it).
runtime::Task<Outcome> pick_video_save_path(Call call, const Row&) {
  DL_CO_ARG(default_name, std::string, call, "defaultName");
  DL_CO_ARG(dialog_title, std::optional<std::string>, call, "dialogTitle");
  DL_CO_ARG(typed_path, std::optional<std::string>, call, "typedPath");
  if (typed_path) {
    auto state = state_param(call);
    if (!state) co_return Err(std::move(state).error());
    auto target =
        check_save_target(*typed_path, ".mp4", (*state)->app_data_dir, TakenName::Allowed);
    if (!target) co_return encode(CommandError::backend(save_fault_text(target.error(), ".mp4")));
    std::string text = utf8_lossy(target->string());
    remember_video_save_target(text);
    co_return json_string(text);
  }
  platform::FileDialog dialog;
  dialog.kind = platform::FileDialog::Kind::SaveFile;
  dialog.title = dialog_title.value_or("Video speichern");
  dialog.filter = std::make_pair(std::string("Video"), std::string("mp4"));
  dialog.suggested_name = std::move(default_name);
  auto chosen = co_await platform::pick_on_thread(export_dialogs(), std::move(dialog));
  if (!chosen.shown()) co_return encode(no_dialog_error());
  if (!chosen) co_return encode_null();
  std::string text = utf8_lossy(chosen->string());
  remember_video_save_target(text);
  co_return json_string(text);
}

runtime::Task<Outcome> pick_video_save_folder(Call call, const Row&) {
  DL_CO_ARG(dialog_title, std::optional<std::string>, call, "dialogTitle");
  DL_CO_ARG(typed_path, std::optional<std::string>, call, "typedPath");
  if (typed_path) {
    auto state = state_param(call);
    if (!state) co_return Err(std::move(state).error());
    auto folder = check_save_folder(*typed_path, (*state)->app_data_dir);
    if (!folder) co_return encode(CommandError::backend(save_fault_text(folder.error(), ".mp4")));
    std::string text = utf8_lossy(folder->string());
    remember_video_save_folder(text);
    co_return json_string(text);
  }
  FolderAnswer chosen = co_await pick_folder(dialog_title.value_or("Ordner für die Videos wählen"));
  if (!chosen.shown) co_return encode(no_dialog_error());
  if (!chosen.folder) co_return encode_null();
  remember_video_save_folder(*chosen.folder);
  co_return json_string(*chosen.folder);
}

}  // namespace dl::commands
