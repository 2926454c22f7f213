// The account commands: who is signed in, the sign-ins (e-mail, personal token,
// Battle.net) and the sign-out, the realtime channel's authorisation and the
// service's clock. Passwords and tokens pass through as values only: never
// logged, never in a message, never answered.
#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "cloud/account.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "cloud/media_probe.hpp"
#include "cloud/oauth.hpp"
#include "cloud/server_time.hpp"
#include "commands/call.hpp"
#include "commands/cloud_account.hpp"
#include "config/config_store.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "library/cloud_links.hpp"
#include "log/log.hpp"
#include "records/selection.hpp"
#include "state/app_state.hpp"

// Ends the enclosing task body with an extraction failure.
#define DL_CO_ARG(var, type, call, key)                              \
  auto var##_arg = ::dl::commands::arg<type>(call, key);             \
  if (!var##_arg) co_return ::dl::Err(std::move(var##_arg).error()); \
  type var = std::move(*var##_arg)

namespace dl::commands {
namespace {

constexpr const char* kTarget = "dusklanterns::commands";
constexpr const char* kDeviceName = "Dusk Lanterns Recorder (Linux)";

std::filesystem::path settings_path() { return data_dir() / "config.toml"; }

Outcome cloud_failure(const cloud::CloudError& error) {
  return encode(CommandError::cloud(cloud::cloud_error_json(error)));
}

// A JSON object of text members in the given order.
std::string text_object(std::initializer_list<std::pair<const char*, std::string_view>> members) {
  json::Writer w;
  w.begin_object();
  for (const auto& [key, value] : members) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("{}");
}

}  // namespace

records::Account persist_login(const std::filesystem::path& path,
                               const records::TokenGrant& grant) {
  cloud::store_auth_token_cached(grant.token);
  const std::string expiry = grant.expires_at.value_or("never");
  (void)config::commit_config(path, [&](config::AppConfig& settings) {
    settings.recorder.auth_token_id = grant.token_id;
    settings.recorder.auth_token_expires_at = expiry;
  });
  return grant.user;
}

void reset_cloud_links(const state::AppState& state, std::int64_t account_id) {
  const std::filesystem::path path = state.app_data_dir / "config.toml";
  const std::optional<std::int64_t> owner = config::read_config(path).recorder.cloud_owner_id;
  if (owner == account_id) return;
  if (owner) {
    DL_INFO(kTarget, "cloud account changed (Some({}) -> {}): clearing cloud links", *owner, account_id);
    if (!state.db) return;
    auto guard = state.db->lock();
    if (!guard) {
      DL_WARN(kTarget, "clearing cloud links failed: {}", guard.error().text());
      return;
    }
    auto cleared = library::clear_cloud_links(**guard);
    if (!cleared) {
      DL_WARN(kTarget, "clearing cloud links failed: {}", cleared.error().message);
      return;
    }
  }
  (void)config::commit_config(path, [account_id](config::AppConfig& settings) {
    settings.recorder.cloud_owner_id = account_id;
  });
}

runtime::Task<Outcome> cloud_get_me(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  std::optional<cloud::CloudClient> client =
      cloud::load_rotation_token(cloud::sign_in_generation());
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  auto account = co_await cloud::get_account(std::move(*client));
  if (!account) co_return cloud_failure(account.error());
  reset_cloud_links(**state, account->id);
  co_return encode(*account);
}

runtime::Task<Outcome> cloud_login(Call call, const Row&) {
  DL_CO_ARG(email, std::string, call, "email");
  DL_CO_ARG(password, std::string, call, "password");
  cloud::CloudClient client = cloud::anonymous_client();
  cloud::ApiRequest request = cloud::build_api_request(client, cloud::Method::Post, "/auth/token");
  request.json(
      text_object({{"device_name", kDeviceName}, {"email", email}, {"password", password}}));
  auto grant = co_await cloud::request_token_grant(std::move(client), std::move(request));
  if (!grant) co_return cloud_failure(grant.error());
  co_return encode(persist_login(settings_path(), *grant));
}

runtime::Task<Outcome> cloud_login_with_token(Call call, const Row&) {
  DL_CO_ARG(token_arg, std::string, call, "token");
  const std::string token = cloud::trim_token(token_arg);
  if (token.empty()) co_return cloud_failure(cloud::CloudError::not_logged_in());
  auto account = co_await cloud::get_account(cloud::new_cloud_client_with_token(token));
  if (!account) co_return cloud_failure(account.error());
  cloud::store_auth_token_cached(token);
  (void)config::clear_token_metadata(settings_path());
  co_return encode(*account);
}

runtime::Task<Outcome> cloud_broadcast_auth(Call call, const Row&) {
  DL_CO_ARG(channel_name, std::string, call, "channelName");
  DL_CO_ARG(socket_id, std::string, call, "socketId");
  std::optional<cloud::CloudClient> client =
      cloud::load_rotation_token(cloud::sign_in_generation());
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Post, "/broadcasting/auth");
  request.json(text_object({{"channel_name", channel_name}, {"socket_id", socket_id}}));
  auto answer = co_await cloud::send_api_request(std::move(*client), std::move(request));
  if (!answer) co_return cloud_failure(answer.error());
  auto body = co_await cloud::read_json_response(*answer);
  if (!body) co_return cloud_failure(body.error());
  auto value = json::parse(*body);
  if (!value) co_return cloud_failure(cloud::CloudError::decode(value.error().text()));
  co_return json::to_text(*value);
}

runtime::Task<Outcome> cloud_logout(Call call, const Row&) {
  const std::filesystem::path path = settings_path();
  const std::optional<std::string> token = cloud::get_cached_auth_token();
  cloud::store_auth_token_cached("");
  (void)config::clear_token_metadata(path);
  if (token) {
    cloud::CloudClient client = cloud::new_cloud_client_with_token(*token);
    cloud::ApiRequest request =
        cloud::build_api_request(client, cloud::Method::Delete, "/auth/token");
    request.timeout(std::chrono::seconds(10));
    (void)co_await cloud::send_api_request_unit(std::move(client), std::move(request));
  }
  co_return encode_null();
}

runtime::Task<Outcome> cloud_login_battlenet(Call call, const Row&) {
  auto grant = co_await cloud::sign_in_with_battlenet(runtime::system_clock());
  if (!grant) {
    if (const auto* text = std::get_if<std::string>(&grant.error())) {
      co_return encode(CommandError::backend(*text));
    }
    co_return cloud_failure(std::get<cloud::CloudError>(grant.error()));
  }
  co_return encode(persist_login(settings_path(), *grant));
}

Outcome cloud_login_battlenet_cancel(Call&, const Row&) {
  cloud::cancel_battlenet_sign_in();
  return encode_null();
}

// {"memory_only": bool, "reason": text or null}: whether this sign-in lasts
// only until the application ends, since the desktop's keyring refused the
// token (the reason is the keyring's).
Outcome cloud_token_storage(Call&, const Row&) {
  const cloud::TokenKeeping keeping = cloud::token_keeping();
  json::Writer w;
  w.begin_object();
  w.key("memory_only");
  w.boolean(keeping.memory_only);
  w.key("reason");
  if (keeping.memory_only)
    w.string(utf8_lossy(keeping.reason));
  else
    w.null();
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("null");
}

Outcome cloud_server_now(Call&, const Row&) {
  return json_string(cloud::cloud_server_now(runtime::system_clock()));
}

Outcome video_probe(Call& call, const Row&) {
  DL_ARG(url, std::string, call, "url");
  std::optional<std::string> address = records::keep_https_playback_url(url);
  if (!address || !cloud::is_allowed_media_host(*address)) {
    return encode(CommandError::backend("not a media URL"));
  }
  // The label: the first 8 characters of the last path segment before any query.
  std::string_view base = std::string_view(*address).substr(0, address->find('?'));
  base = base.substr(base.rfind('/') + 1);
  std::string label(utf8_first_chars(base, 8));
  runtime::spawn(call.executor, cloud::probe_remote_media(std::move(*address), std::move(label)));
  return encode_null();
}

}  // namespace dl::commands
