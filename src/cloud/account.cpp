#include "cloud/account.hpp"

#include <chrono>

#include "base/app_handle.hpp"
#include "base/ascii.hpp"
#include "cloud/auth.hpp"
#include "config/config_store.hpp"
#include "json/envelope.hpp"
#include "log/log.hpp"
#include "records/restore.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kTarget = "dusklanterns::cloud::rotation";
constexpr auto kDay = std::chrono::seconds(86'400);
constexpr auto kHour = std::chrono::seconds(3'600);
constexpr std::int64_t kRefreshThresholdMs = 1'209'600'000;  // 14 days
constexpr auto kRefreshTimeout = std::chrono::seconds(15);

std::int64_t epoch_ms(runtime::WallTime when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// One pass; the pause before the next.
runtime::Task<runtime::Duration> rotation_pass(const std::filesystem::path& settings_path,
                                               runtime::Clock& clock) {
  std::optional<CloudClient> client = load_rotation_token(sign_in_generation());
  if (!client) co_return kDay;
  const std::int64_t now = epoch_ms(clock.wall_now());
  const std::string expires_at = config::read_config(settings_path).recorder.auth_token_expires_at;
  const std::optional<std::string> token = get_client_bearer_token(*client);
  if (!token) co_return kDay;
  const std::string_view expiry = trim_ascii(expires_at, " \t\n\r");
  if (expiry == "never") co_return kDay;
  if (auto parsed = records::parse_rfc3339_ms(expiry)) {
    if (*parsed - now >= kRefreshThresholdMs) co_return kDay;
  }

  ApiRequest request = build_api_request(*client, Method::Post, "/auth/token/refresh");
  request.timeout(kRefreshTimeout);
  auto grant = co_await request_token_grant(*client, std::move(request));
  if (grant) {
    if (replace_auth_token_if_current(*token, grant->token)) {
      DL_INFO(kTarget, "cloud token rotated, expires {}", grant->expires_at.value_or("-"));
      (void)config::store_token_metadata(settings_path, grant->expires_at, grant->token_id);
    }
    co_return kDay;
  }
  if (grant.error().has_code(ApiError::Unauthenticated)) {
    (void)config::clear_token_metadata(settings_path);
    if (AppHandle* app = app_handle()) (void)app->emit("cloud-token-rejected", "null");
    co_return kDay;
  }
  DL_INFO(kTarget, "token refresh failed, retrying in an hour: {}",
          display_cloud_error(grant.error()));
  co_return kHour;
}

}  // namespace

runtime::Task<Result<records::Account, CloudError>> get_account(CloudClient client) {
  ApiRequest request = build_api_request(client, Method::Get, "/me");
  auto answer = co_await send_api_request(std::move(client), std::move(request));
  if (!answer) co_return Err(std::move(answer).error());
  auto body = co_await read_json_response(*answer);
  if (!body) co_return Err(std::move(body).error());
  auto account = json::deserialize_envelope<records::Account>(*body);
  if (!account) co_return Err(CloudError::decode(account.error().text()));
  co_return std::move(*account);
}

runtime::Task<void> run_token_rotation(std::filesystem::path settings_path, runtime::Clock& clock) {
  for (;;) {
    const runtime::Duration pause = co_await rotation_pass(settings_path, clock);
    co_await runtime::sleep_for(clock, pause);
  }
}

}  // namespace dl::cloud
