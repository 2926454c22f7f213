// The guild commands: lifecycle, membership, cleanup and upload rules,
// published views, name, colour and logo, invitations; and the share link and
// game-data manifest. Each is one request (or a short series of pages or
// repeats) through the service client; the service decides who may do what.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/ascii.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "base/file_read.hpp"
#include "commands/cloud_bodies.hpp"
#include "commands/export_dialog.hpp"
#include "json/envelope.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/dialog/dialog.hpp"
#include "records/account.hpp"
#include "records/cleanup.hpp"
#include "records/gamedata.hpp"
#include "records/service.hpp"
#include "records/upload_rules.hpp"

namespace dl::commands {
namespace {

Outcome backend(std::string text) { return encode(CommandError::backend(std::move(text))); }

std::string guild_path(std::int64_t guild_id, std::string_view rest = "") {
  return "/guilds/" + std::to_string(guild_id) + std::string(rest);
}

template <typename T, void (*Write)(std::string&, const T&)>
std::string written(const T& value) {
  std::string out;
  Write(out, value);
  return out;
}

std::string guild_text(const records::Guild& guild) {
  return written<records::Guild, records::write_guild_json>(guild);
}
std::string invite_text(const records::GuildInvite& invite) {
  return written<records::GuildInvite, records::write_guild_invite_json>(invite);
}

// POST with an idempotency key made once, repeated after transient failures.
template <typename T, typename Request>
runtime::Task<Result<T, cloud::CloudError>> create_with_key(const cloud::CloudClient& client,
                                                            std::string path, std::string body,
                                                            Request request_fn) {
  const std::string key = new_uuid_v4();
  auto send = [&client, &path, &body, &key, &request_fn] {
    cloud::ApiRequest request = cloud::build_api_request(client, cloud::Method::Post, path);
    request.json(body).header("Idempotency-Key", key);
    return request_fn(client, std::move(request));
  };
  co_return co_await cloud::retry_service_call(runtime::system_clock(), cloud::RetryPolicy{}, send);
}

// Every page of a guild listing (limit 200, at most 50 pages).
template <typename T>
runtime::Task<Result<std::vector<T>, cloud::CloudError>> list_pages(
    const cloud::CloudClient& client, std::string path) {
  std::vector<T> all;
  std::optional<std::string> cursor;
  for (int page_count = 1; page_count <= 50; ++page_count) {
    std::vector<std::pair<std::string, std::string>> query = {{"limit", "200"}};
    if (cursor) query.emplace_back("cursor", *cursor);
    cloud::ApiRequest request = cloud::build_api_request(
        client, cloud::Method::Get, cloud::build_api_url_with_query(path, query));
    auto answer = co_await cloud::send_api_request(client, std::move(request));
    if (!answer) co_return Err(std::move(answer).error());
    auto body = co_await cloud::read_json_response(*answer);
    if (!body) co_return Err(std::move(body).error());
    auto page = json::deserialize_page<T>(*body);
    if (!page) co_return Err(cloud::CloudError::decode(page.error().text()));
    for (T& item : page->data) all.push_back(std::move(item));
    const auto& next = page->meta.next_cursor;
    if (!next || next->empty()) break;
    cursor = next;
  }
  co_return all;
}

std::optional<std::string> logo_type(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
  if (!is_valid_utf8(ext)) return std::nullopt;
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  return std::nullopt;
}

#define DL_SIGNED_IN(client)        \
  auto client = signed_in_client(); \
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in())

}  // namespace

// ---- lifecycle -----------------------------------------------------------------

runtime::Task<Outcome> cloud_create_guild(Call call, const Row&) {
  DL_CO_ARG(name, std::string, call, "name");
  DL_SIGNED_IN(client);
  json::Value body = json::Value::object();
  body["name"] = trim_white_space(name);
  auto guild = co_await create_with_key<records::Guild>(*client, "/guilds", json::to_text(body),
                                                        cloud::request_guild);
  if (!guild) co_return cloud_failure(guild.error());
  co_return guild_text(*guild);
}

runtime::Task<Outcome> cloud_delete_guild(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_SIGNED_IN(client);
  auto done = co_await cloud::send_api_request_unit(
      *client, cloud::build_api_request(*client, cloud::Method::Delete, guild_path(guild_id)));
  if (!done) co_return cloud_failure(done.error());
  co_return encode_null();
}

runtime::Task<Outcome> cloud_remove_guild_member(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(user_id, std::int64_t, call, "userId");
  DL_SIGNED_IN(client);
  auto done = co_await cloud::send_api_request_unit(
      *client,
      cloud::build_api_request(*client, cloud::Method::Delete,
                               guild_path(guild_id, "/members/" + std::to_string(user_id))));
  if (!done) co_return cloud_failure(done.error());
  co_return encode_null();
}

// ---- membership ----------------------------------------------------------------

runtime::Task<Outcome> cloud_join_guild(Call call, const Row&) {
  DL_CO_ARG(code, std::string, call, "code");
  DL_SIGNED_IN(client);
  json::Value body = json::Value::object();
  body["invite_code"] = trim_white_space(code);
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Post, "/guilds/join");
  request.json(json::to_text(body));
  auto guild = co_await cloud::request_guild(*client, std::move(request));
  if (!guild) co_return cloud_failure(guild.error());
  co_return guild_text(*guild);
}

runtime::Task<Outcome> cloud_leave_guild(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_SIGNED_IN(client);
  auto done = co_await cloud::send_api_request_unit(
      *client,
      cloud::build_api_request(*client, cloud::Method::Post, guild_path(guild_id, "/leave")));
  if (!done) co_return cloud_failure(done.error());
  co_return encode_null();
}

runtime::Task<Outcome> cloud_guild_members(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_SIGNED_IN(client);
  auto members =
      co_await list_pages<records::GuildMember>(*client, guild_path(guild_id, "/members"));
  if (!members) co_return cloud_failure(members.error());
  std::string out = "[";
  for (std::size_t i = 0; i < members->size(); ++i) {
    if (i > 0) out += ',';
    records::write_guild_member_json(out, (*members)[i]);
  }
  co_return out + "]";
}

runtime::Task<Outcome> cloud_set_guild_member_role(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(user_id, std::int64_t, call, "userId");
  DL_CO_ARG(leader, bool, call, "leader");
  DL_SIGNED_IN(client);
  cloud::ApiRequest request = cloud::build_api_request(
      *client, cloud::Method::Put,
      guild_path(guild_id, "/members/" + std::to_string(user_id) + "/role"));
  request.json(leader ? R"({"role":"leader"})" : R"({"role":"member"})");
  auto member = co_await request_envelope<records::GuildMember>(*client, std::move(request));
  if (!member) co_return cloud_failure(member.error());
  std::string out;
  records::write_guild_member_json(out, *member);
  co_return out;
}

runtime::Task<Outcome> cloud_set_guild_member_downloads(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(enabled, bool, call, "enabled");
  DL_SIGNED_IN(client);
  cloud::ApiRequest request = cloud::build_api_request(*client, cloud::Method::Put,
                                                       guild_path(guild_id, "/member-downloads"));
  request.json(enabled ? R"({"enabled":true})" : R"({"enabled":false})");
  auto guild = co_await cloud::request_guild(*client, std::move(request));
  if (!guild) co_return cloud_failure(guild.error());
  co_return guild_text(*guild);
}

runtime::Task<Outcome> cloud_transfer_guild(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(user_id, std::int64_t, call, "userId");
  DL_SIGNED_IN(client);
  json::Value body = json::Value::object();
  body["user_id"] = user_id;
  auto guild = co_await create_with_key<records::Guild>(*client, guild_path(guild_id, "/transfer"),
                                                        json::to_text(body), cloud::request_guild);
  if (!guild) co_return cloud_failure(guild.error());
  co_return guild_text(*guild);
}

// ---- cleanup rules ---------------------------------------------------------------

namespace {
std::string rules_body(const std::vector<records::CleanupRule>& rules) {
  json::Value list = json::Value::array();
  for (const records::CleanupRule& rule : rules) {
    list.push_back(records::convert_cleanup_rule_to_value(rule));
  }
  json::Value body = json::Value::object();
  body["rules"] = std::move(list);
  return json::to_text(body);
}
}  // namespace

runtime::Task<Outcome> cloud_guild_cleanup_rules(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_SIGNED_IN(client);
  auto rules = co_await cloud::request_cleanup_rules(
      *client, cloud::build_api_request(*client, cloud::Method::Get,
                                        guild_path(guild_id, "/cleanup-rules")));
  if (!rules) co_return cloud_failure(rules.error());
  co_return encode(*rules);
}

runtime::Task<Outcome> cloud_save_guild_cleanup_rules(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(rules, std::vector<records::CleanupRule>, call, "rules");
  DL_SIGNED_IN(client);
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Put, guild_path(guild_id, "/cleanup-rules"));
  request.json(rules_body(rules));
  auto saved = co_await cloud::request_cleanup_rules(*client, std::move(request));
  if (!saved) co_return cloud_failure(saved.error());
  co_return encode(*saved);
}

runtime::Task<Outcome> cloud_preview_guild_cleanup(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(rules, std::vector<records::CleanupRule>, call, "rules");
  DL_SIGNED_IN(client);
  cloud::ApiRequest request = cloud::build_api_request(
      *client, cloud::Method::Post, guild_path(guild_id, "/cleanup-rules/preview"));
  request.json(rules_body(rules));
  auto preview = co_await request_envelope<records::CleanupPreview>(*client, std::move(request));
  if (!preview) co_return cloud_failure(preview.error());
  co_return encode(*preview);
}

// ---- upload rules and published views ------------------------------------------

runtime::Task<Outcome> cloud_guild_upload_rules(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_SIGNED_IN(client);
  auto rules = co_await request_envelope<records::GuildUploadRules>(
      *client,
      cloud::build_api_request(*client, cloud::Method::Get, guild_path(guild_id, "/upload-rules")));
  if (!rules) co_return cloud_failure(rules.error());
  co_return encode(*rules);
}

runtime::Task<Outcome> cloud_save_guild_upload_rules(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(user_id, std::optional<std::int64_t>, call, "userId");
  DL_CO_ARG(permissions, std::optional<records::UploadPermissions>, call, "permissions");
  DL_SIGNED_IN(client);
  json::Value body = json::Value::object();
  body["permissions"] =
      permissions ? records::convert_guild_upload_rules_to_value(*permissions) : json::Value();
  body["user_id"] = user_id ? json::Value(*user_id) : json::Value();
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Put, guild_path(guild_id, "/upload-rules"));
  request.json(json::to_text(body));
  auto saved = co_await request_envelope<records::SavedUploadRules>(*client, std::move(request));
  if (!saved) co_return cloud_failure(saved.error());
  co_return encode(*saved);
}

runtime::Task<Outcome> cloud_guild_views(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_SIGNED_IN(client);
  auto views = co_await cloud::request_json_list(
      *client,
      cloud::build_api_request(*client, cloud::Method::Get, guild_path(guild_id, "/views")));
  if (!views) co_return cloud_failure(views.error());
  json::Value list = json::Value::array();
  for (json::Value& view : *views) list.push_back(std::move(view));
  co_return json::to_text(list);
}

runtime::Task<Outcome> cloud_publish_guild_view(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(view, json::Value, call, "view");
  DL_SIGNED_IN(client);
  std::string view_id;
  if (const json::Value* id = view.find("id"); id && id->is_string()) view_id = id->as_string();
  if (auto checked = cloud::check_path_id(view_id); !checked)
    co_return cloud_failure(checked.error());
  cloud::ApiRequest request = cloud::build_api_request(*client, cloud::Method::Put,
                                                       guild_path(guild_id, "/views/" + view_id));
  request.json(json::to_text(view));
  auto answer = co_await cloud::request_json_value(*client, std::move(request));
  if (!answer) co_return cloud_failure(answer.error());
  co_return json::to_text(*answer);
}

runtime::Task<Outcome> cloud_delete_guild_view(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(view_id, std::string, call, "viewId");
  DL_SIGNED_IN(client);
  if (auto checked = cloud::check_path_id(view_id); !checked)
    co_return cloud_failure(checked.error());
  auto done = co_await cloud::send_api_request_unit(
      *client, cloud::build_api_request(*client, cloud::Method::Delete,
                                        guild_path(guild_id, "/views/" + view_id)));
  if (!done) co_return cloud_failure(done.error());
  co_return encode_null();
}

// ---- name, colour, logo ----------------------------------------------------------

runtime::Task<Outcome> cloud_rename_guild(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(name, std::string, call, "name");
  DL_SIGNED_IN(client);
  json::Value body = json::Value::object();
  body["name"] = trim_white_space(name);
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Patch, guild_path(guild_id));
  request.json(json::to_text(body));
  auto guild = co_await cloud::request_guild(*client, std::move(request));
  if (!guild) co_return cloud_failure(guild.error());
  co_return guild_text(*guild);
}

runtime::Task<Outcome> cloud_set_guild_color(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(color, std::optional<std::string>, call, "color");
  DL_SIGNED_IN(client);
  json::Value body = json::Value::object();
  body["color"] = color ? json::Value(*color) : json::Value();
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Put, guild_path(guild_id, "/color"));
  request.json(json::to_text(body));
  auto guild = co_await cloud::request_guild(*client, std::move(request));
  if (!guild) co_return cloud_failure(guild.error());
  co_return guild_text(*guild);
}

runtime::Task<Outcome> cloud_pick_guild_logo(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(dialog_title, std::optional<std::string>, call, "dialogTitle");
  platform::FileDialog dialog;
  dialog.kind = platform::FileDialog::Kind::OpenFile;
  dialog.title = dialog_title.value_or("Gildenlogo wählen");
  dialog.filter = std::make_pair(std::string("Bilder"), std::string("png"));
  dialog.more_extensions = {"jpg", "jpeg", "webp", "gif"};
  auto chosen = co_await platform::pick_on_thread(export_dialogs(), std::move(dialog));
  if (!chosen.shown()) co_return encode(no_dialog_error());
  if (!chosen) co_return encode_null();
  std::optional<std::string> type = logo_type(*chosen);
  if (!type) co_return backend("unsupported_type");
  int error = 0;
  std::optional<std::string> bytes = read_whole_file(*chosen, &error);
  if (!bytes) {
    co_return backend("read " + utf8_lossy(chosen->string()) + ": " +
                      std::error_code(error ? error : ENOENT, std::generic_category()).message());
  }
  DL_SIGNED_IN(client);
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Put, guild_path(guild_id, "/logo"));
  request.bytes(std::move(*bytes), *type);
  auto guild = co_await cloud::request_guild(*client, std::move(request));
  if (!guild) co_return cloud_failure(guild.error());
  co_return guild_text(*guild);
}

runtime::Task<Outcome> cloud_remove_guild_logo(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_SIGNED_IN(client);
  auto guild = co_await cloud::request_guild(
      *client,
      cloud::build_api_request(*client, cloud::Method::Delete, guild_path(guild_id, "/logo")));
  if (!guild) co_return cloud_failure(guild.error());
  co_return guild_text(*guild);
}

// ---- invitations ---------------------------------------------------------------

runtime::Task<Outcome> cloud_create_guild_invite(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(invite, records::NewInvite, call, "invite");
  DL_SIGNED_IN(client);
  if (invite.note) {
    std::string note(utf8_first_chars(trim_white_space(*invite.note), 120));
    invite.note = note.empty() ? std::nullopt : std::optional<std::string>(std::move(note));
  }
  std::string body;
  records::write_new_invite_json(body, invite);
  auto created = co_await create_with_key<records::GuildInvite>(
      *client, guild_path(guild_id, "/invites"), std::move(body), cloud::request_guild_invite);
  if (!created) co_return cloud_failure(created.error());
  co_return invite_text(*created);
}

runtime::Task<Outcome> cloud_guild_invites(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_SIGNED_IN(client);
  auto invites =
      co_await list_pages<records::GuildInvite>(*client, guild_path(guild_id, "/invites"));
  if (!invites) co_return cloud_failure(invites.error());
  std::string out = "[";
  for (std::size_t i = 0; i < invites->size(); ++i) {
    if (i > 0) out += ',';
    records::write_guild_invite_json(out, (*invites)[i]);
  }
  co_return out + "]";
}

runtime::Task<Outcome> cloud_revoke_guild_invite(Call call, const Row&) {
  DL_CO_ARG(guild_id, std::int64_t, call, "guildId");
  DL_CO_ARG(invite_id, std::int64_t, call, "inviteId");
  DL_SIGNED_IN(client);
  auto revoked = co_await cloud::request_guild_invite(
      *client,
      cloud::build_api_request(*client, cloud::Method::Delete,
                               guild_path(guild_id, "/invites/" + std::to_string(invite_id))));
  if (!revoked) co_return cloud_failure(revoked.error());
  co_return invite_text(*revoked);
}

// ---- share link and game-data manifest -----------------------------------------

runtime::Task<Outcome> cloud_share_link(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "recordingId");
  DL_SIGNED_IN(client);
  if (auto checked = cloud::check_path_id(id); !checked) co_return cloud_failure(checked.error());
  auto link = co_await request_envelope<records::ShareLink>(
      *client,
      cloud::build_api_request(*client, cloud::Method::Get, "/recordings/" + id + "/share"));
  if (!link) co_return cloud_failure(link.error());
  co_return encode(*link);
}

runtime::Task<Outcome> cloud_gamedata_manifest(Call call, const Row&) {
  DL_CO_ARG(lang, std::string, call, "lang");
  cloud::CloudClient client = cloud::anonymous_client();
  cloud::ApiRequest request = cloud::build_api_request(
      client, cloud::Method::Get,
      cloud::build_api_url_with_query("/gamedata/manifest", {{"lang", lang}}));
  request.timeout(std::chrono::seconds(30));
  auto manifest = co_await request_envelope<records::GameDataManifest>(client, std::move(request));
  if (!manifest) co_return cloud_failure(manifest.error());
  co_return encode(*manifest);
}

}  // namespace dl::commands
