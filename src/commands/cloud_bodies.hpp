// The download, cloud-library and guild command bodies and the helpers they
// share (download_commands.cpp, cloud_recording_commands.cpp,
// guild_commands.cpp).
#pragma once

#include <optional>
#include <string>

#include "base/text_space.hpp"
#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "commands/call.hpp"
#include "json/envelope.hpp"

namespace dl::commands {

// The error object of a service failure.
Outcome cloud_failure(const cloud::CloudError& error);
// The client of the signed-in user at the current generation, or none.
std::optional<cloud::CloudClient> signed_in_client();

// Text with Unicode white space removed at both ends.
inline std::string trim_white_space(std::string_view text) {
  return std::string(trim_spaces(text));
}

// Sends `request`, reads the whole answer and decodes the {"data": T} envelope.
template <typename T>
runtime::Task<Result<T, cloud::CloudError>> request_envelope(cloud::CloudClient client,
                                                             cloud::ApiRequest request) {
  auto answer = co_await cloud::send_api_request(std::move(client), std::move(request));
  if (!answer) co_return Err(std::move(answer).error());
  auto body = co_await cloud::read_json_response(*answer);
  if (!body) co_return Err(std::move(body).error());
  auto data = json::deserialize_envelope<T>(*body);
  if (!data) co_return Err(cloud::CloudError::decode(data.error().text()));
  co_return std::move(*data);
}

// Cloud recordings, links, clips, the cloud library and game data
// (cloud_recording_commands.cpp).
runtime::Task<Outcome> cloud_recording_detail(Call call, const Row& row);
runtime::Task<Outcome> cloud_update_recording(Call call, const Row& row);
runtime::Task<Outcome> cloud_set_recording_locked(Call call, const Row& row);
runtime::Task<Outcome> cloud_playback_url(Call call, const Row& row);
runtime::Task<Outcome> cloud_delete_recording(Call call, const Row& row);
runtime::Task<Outcome> cloud_bulk_delete_recordings(Call call, const Row& row);
runtime::Task<Outcome> cloud_relink_recordings(Call call, const Row& row);
runtime::Task<Outcome> cloud_clear_stale_ids(Call call, const Row& row);
runtime::Task<Outcome> cloud_match_pulls(Call call, const Row& row);
runtime::Task<Outcome> cloud_clip(Call call, const Row& row);
runtime::Task<Outcome> cloud_open_shared(Call call, const Row& row);
runtime::Task<Outcome> find_wcl_link(Call call, const Row& row);
runtime::Task<Outcome> cloud_list_recordings(Call call, const Row& row);
runtime::Task<Outcome> cloud_gamedata_spells(Call call, const Row& row);

// Guilds, invitations, share links and the game-data manifest (guild_commands.cpp).
runtime::Task<Outcome> cloud_create_guild(Call call, const Row& row);
runtime::Task<Outcome> cloud_delete_guild(Call call, const Row& row);
runtime::Task<Outcome> cloud_remove_guild_member(Call call, const Row& row);
runtime::Task<Outcome> cloud_join_guild(Call call, const Row& row);
runtime::Task<Outcome> cloud_leave_guild(Call call, const Row& row);
runtime::Task<Outcome> cloud_guild_members(Call call, const Row& row);
runtime::Task<Outcome> cloud_set_guild_member_role(Call call, const Row& row);
runtime::Task<Outcome> cloud_set_guild_member_downloads(Call call, const Row& row);
runtime::Task<Outcome> cloud_transfer_guild(Call call, const Row& row);
runtime::Task<Outcome> cloud_guild_cleanup_rules(Call call, const Row& row);
runtime::Task<Outcome> cloud_save_guild_cleanup_rules(Call call, const Row& row);
runtime::Task<Outcome> cloud_preview_guild_cleanup(Call call, const Row& row);
runtime::Task<Outcome> cloud_guild_upload_rules(Call call, const Row& row);
runtime::Task<Outcome> cloud_save_guild_upload_rules(Call call, const Row& row);
runtime::Task<Outcome> cloud_guild_views(Call call, const Row& row);
runtime::Task<Outcome> cloud_publish_guild_view(Call call, const Row& row);
runtime::Task<Outcome> cloud_delete_guild_view(Call call, const Row& row);
runtime::Task<Outcome> cloud_rename_guild(Call call, const Row& row);
runtime::Task<Outcome> cloud_set_guild_color(Call call, const Row& row);
runtime::Task<Outcome> cloud_pick_guild_logo(Call call, const Row& row);
runtime::Task<Outcome> cloud_remove_guild_logo(Call call, const Row& row);
runtime::Task<Outcome> cloud_create_guild_invite(Call call, const Row& row);
runtime::Task<Outcome> cloud_guild_invites(Call call, const Row& row);
runtime::Task<Outcome> cloud_revoke_guild_invite(Call call, const Row& row);
runtime::Task<Outcome> cloud_share_link(Call call, const Row& row);
runtime::Task<Outcome> cloud_gamedata_manifest(Call call, const Row& row);

// Downloads (download_commands.cpp).
runtime::Task<Outcome> cloud_download(Call call, const Row& row);
Outcome cloud_download_pause(Call& call, const Row& row);
runtime::Task<Outcome> cloud_download_cancel(Call call, const Row& row);
runtime::Task<Outcome> cloud_list_own_recordings(Call call, const Row& row);
runtime::Task<Outcome> pick_video_save_path(Call call, const Row& row);
runtime::Task<Outcome> pick_video_save_folder(Call call, const Row& row);

}  // namespace dl::commands
