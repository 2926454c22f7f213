#include "cloud/client.hpp"

#include <fmt/format.h>

#include "base/app_info.hpp"
#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "cloud/auth.hpp"
#include "cloud/endpoint.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "log/log.hpp"
#include "net/url.hpp"
#include "records/selection.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kClientTarget = "dusklanterns::cloud::client";
constexpr const char* kRecordingsTarget = "dusklanterns::cloud::recordings";
constexpr auto kDefaultTimeout = std::chrono::seconds(15);

const char* method_text(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

// Visible ASCII and tabs only.
bool is_visible_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool has_control_char(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// The Retry-After seconds: visible text, trimmed, an optional "+", digits that
// fit in 64 bits; anything else (a date form too) counts as no header.
std::optional<std::uint64_t> retry_after_seconds(const std::optional<std::string>& header) {
  if (!header || !is_visible_text(*header)) return std::nullopt;
  return parse_decimal<std::uint64_t>(trim_ascii(*header, " \t"));
}

void replace_authorization(ApiRequest& request, std::string value) {
  for (net::HttpHeader& header : request.http.headers) {
    if (ascii_iequals(header.name, "Authorization")) {
      header.value = std::move(value);
      header.sensitive = true;
      return;
    }
  }
  request.http.headers.push_back({"Authorization", std::move(value), true});
}

template <typename T>
runtime::Task<Result<T, CloudError>> request_decoded(CloudClient client, ApiRequest request,
                                                     bool envelope) {
  auto answer = co_await send_api_request(std::move(client), std::move(request));
  if (!answer) co_return Err(std::move(answer).error());
  auto body = co_await read_json_response(*answer);
  if (!body) co_return Err(std::move(body).error());
  if (envelope) {
    auto data = json::deserialize_envelope<T>(*body);
    if (!data) co_return Err(CloudError::decode(data.error().text()));
    co_return std::move(*data);
  }
  auto whole = json::from_text<T>(*body);
  if (!whole) co_return Err(CloudError::decode(whole.error().text()));
  co_return std::move(*whole);
}

}  // namespace

CloudClient anonymous_client() { return CloudClient{api_base_url(), {}}; }

CloudClient stored_token_client() {
  return CloudClient{api_base_url(), CloudAuth{CloudAuth::Mode::Stored, 0, {}}};
}

CloudClient new_cloud_client_with_token(std::string token) {
  return CloudClient{api_base_url(), CloudAuth{CloudAuth::Mode::Token, 0, std::move(token)}};
}

std::optional<CloudClient> load_rotation_token(std::uint64_t generation) {
  if (!get_cached_auth_token()) return std::nullopt;
  if (sign_in_generation() != generation) return std::nullopt;
  return CloudClient{api_base_url(), CloudAuth{CloudAuth::Mode::SignedIn, generation, {}}};
}

std::optional<std::string> get_client_bearer_token(const CloudClient& client) {
  switch (client.auth.mode) {
    case CloudAuth::Mode::None:
      return std::nullopt;
    case CloudAuth::Mode::Stored:
      return get_cached_auth_token();
    case CloudAuth::Mode::SignedIn: {
      auto token = get_cached_auth_token();
      if (sign_in_generation() != client.auth.generation) return std::nullopt;
      return token;
    }
    case CloudAuth::Mode::Token:
      return client.auth.token;
  }
  return std::nullopt;
}

bool get_optional_bearer_token(const CloudClient& client) {
  return get_client_bearer_token(client).has_value();
}

ApiRequest& ApiRequest::json(std::string body) {
  header("Content-Type", "application/json");
  http.body = std::move(body);
  return *this;
}

ApiRequest& ApiRequest::bytes(std::string body, std::string content_type) {
  header("Content-Type", std::move(content_type));
  http.body = std::move(body);
  return *this;
}

ApiRequest& ApiRequest::header(std::string name, std::string value) {
  http.headers.push_back({std::move(name), std::move(value), false});
  return *this;
}

ApiRequest& ApiRequest::timeout(runtime::Duration limit) {
  http.timeout = limit;
  return *this;
}

ApiRequest& ApiRequest::on_clock(runtime::Clock& clock) {
  http.clock = &clock;
  return *this;
}

ApiRequest build_api_request(const CloudClient& client, Method method, std::string_view path) {
  ApiRequest request;
  request.http.method = method_text(method);
  request.http.url = client.base_url + std::string(path);
  request.http.timeout = kDefaultTimeout;
  request.header("Accept", "application/json");
  request.header("X-App-Version", std::string(kAppVersion));
  if (auto token = get_client_bearer_token(client)) {
    request.http.headers.push_back({"Authorization", "Bearer " + *token, true});
  }
  return request;
}

std::string build_api_url_with_query(
    std::string_view path, const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
      if (keep) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  };
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    encode(query, key);
    query += '=';
    encode(query, value);
  }
  if (query.empty()) return std::string(path);
  return std::string(path) + "?" + query;
}

std::optional<std::string> has_bearer_header(const ApiRequest& request) {
  for (const net::HttpHeader& header : request.http.headers) {
    if (!ascii_iequals(header.name, "Authorization")) continue;
    constexpr std::string_view kBearer = "Bearer ";
    if (!is_visible_text(header.value) || header.value.rfind(kBearer, 0) != 0) return std::nullopt;
    return header.value.substr(kBearer.size());
  }
  return std::nullopt;
}

runtime::Task<Result<net::HttpAnswer, CloudError>> check_api_response(ApiRequest request,
                                                                 std::optional<std::string> token) {
  auto sent = co_await net::HttpClient::shared().send(std::move(request.http));
  if (!sent) co_return Err(cloud_error_from_transport(sent.error()));
  net::HttpAnswer answer = std::move(*sent);
  const std::uint16_t status = answer.status();
  if (status >= 200 && status <= 299) co_return std::move(answer);

  std::optional<std::string> request_id = answer.header("x-request-id");
  if (request_id && !is_visible_text(*request_id)) request_id.reset();
  const std::optional<std::uint64_t> retry_after =
      retry_after_seconds(answer.header("retry-after"));
  auto body = co_await answer.read_all();
  CloudError error = build_api_error(status, request_id, body ? *body : std::string());
  auto& api = std::get<CloudError::Api>(error.value);
  if (retry_after && (api.code.code == ApiError::RateLimited || is_bare_conflict(error))) {
    if (!api.details) api.details = json::Value::object();
    if (api.details->is_object() && !api.details->find("retry_after_s")) {
      (*api.details)["retry_after_s"] = json::Value(*retry_after);
    }
  }
  DL_INFO(kClientTarget, "cloud api {} {} (request {})", status, api.code.text(),
          request_id.value_or("-"));
  if (api.code.code == ApiError::Unauthenticated && token) logout_locally(*token);
  co_return Err(std::move(error));
}

runtime::Task<Result<net::HttpAnswer, CloudError>> send_api_request(CloudClient client,
                                                               ApiRequest request) {
  if (!net::parse_url(request.http.url)) {
    co_return Err(CloudError::network("builder error: the address is not a valid URL"));
  }
  const std::optional<std::string> sent = has_bearer_header(request);
  if (client.auth.mode == CloudAuth::Mode::SignedIn && !sent) {
    co_return Err(CloudError::not_logged_in());
  }
  ApiRequest copy = request;
  auto result = co_await check_api_response(std::move(request), sent);
  if (result || !result.error().has_code(ApiError::Unauthenticated)) co_return result;

  std::optional<std::string> fresh = get_client_bearer_token(client);
  if (fresh && sent && *fresh == *sent) fresh.reset();
  if (client.auth.mode != CloudAuth::Mode::SignedIn || !fresh) co_return result;
  std::string value = "Bearer " + *fresh;
  if (has_control_char(value)) co_return Err(CloudError::local("failed to parse header value"));
  replace_authorization(copy, std::move(value));
  co_return co_await check_api_response(std::move(copy), std::move(fresh));
}

runtime::Task<Result<net::HttpAnswer, CloudError>> send_api_request_bg(CloudClient client,
                                                                  ApiRequest request) {
  co_return co_await send_api_request(std::move(client), std::move(request));
}

runtime::Task<Result<void, CloudError>> send_api_request_unit(CloudClient client,
                                                              ApiRequest request) {
  auto answer = co_await send_api_request(std::move(client), std::move(request));
  if (!answer) co_return Err(std::move(answer).error());
  co_return Ok();
}

runtime::Task<Result<std::string, CloudError>> read_json_response(net::HttpAnswer& answer) {
  auto body = co_await answer.read_all();
  if (!body) co_return Err(cloud_error_from_transport(body.error()));
  co_return std::move(*body);
}

runtime::Task<Result<records::TokenGrant, CloudError>> request_token_grant(CloudClient client,
                                                                           ApiRequest request) {
  return request_decoded<records::TokenGrant>(std::move(client), std::move(request), true);
}

runtime::Task<Result<records::Recording, CloudError>> request_recording(CloudClient client,
                                                                        ApiRequest request) {
  return request_decoded<records::Recording>(std::move(client), std::move(request), true);
}

runtime::Task<Result<records::Guild, CloudError>> request_guild(CloudClient client,
                                                                ApiRequest request) {
  return request_decoded<records::Guild>(std::move(client), std::move(request), true);
}

runtime::Task<Result<records::GuildInvite, CloudError>> request_guild_invite(CloudClient client,
                                                                             ApiRequest request) {
  return request_decoded<records::GuildInvite>(std::move(client), std::move(request), true);
}

runtime::Task<Result<records::GuildCleanupRules, CloudError>> request_cleanup_rules(
    CloudClient client, ApiRequest request) {
  return request_decoded<records::GuildCleanupRules>(std::move(client), std::move(request), true);
}

runtime::Task<Result<json::Value, CloudError>> request_json_value(CloudClient client,
                                                                  ApiRequest request) {
  return request_decoded<json::Value>(std::move(client), std::move(request), true);
}

runtime::Task<Result<std::vector<json::Value>, CloudError>> request_json_list(CloudClient client,
                                                                              ApiRequest request) {
  return request_decoded<std::vector<json::Value>>(std::move(client), std::move(request), true);
}

runtime::Task<Result<json::Page<records::Recording>, CloudError>> request_recording_page(
    CloudClient client, ApiRequest request) {
  return request_decoded<json::Page<records::Recording>>(std::move(client), std::move(request),
                                                         false);
}

runtime::Task<Result<records::Recording, CloudError>> get_cloud_recording(CloudClient client,
                                                                          std::string id) {
  if (auto checked = check_path_id(id); !checked) co_return Err(std::move(checked).error());
  runtime::Clock& clock = runtime::system_clock();
  const runtime::SteadyTime start = clock.now();
  ApiRequest request = build_api_request(
      client, Method::Get, build_api_url_with_query("/recordings/" + id, {{"include", "meta"}}));
  auto recording = co_await request_recording(std::move(client), std::move(request));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  if (took >= std::chrono::milliseconds(500)) {
    DL_INFO(kRecordingsTarget, "cloud detail {}: {} ms", id, took.count());
  }
  co_return recording;
}

runtime::Task<Result<std::vector<records::TrackDownload>, CloudError>> list_recording_tracks(
    CloudClient client, std::string id) {
  if (auto checked = check_path_id(id); !checked) co_return Err(std::move(checked).error());
  ApiRequest request = build_api_request(client, Method::Get, "/recordings/" + id + "/tracks");
  auto page = co_await request_decoded<json::Page<records::TrackDownload>>(
      std::move(client), std::move(request), false);
  if (!page) co_return Err(std::move(page).error());
  co_return records::https_track_links(std::move(page->data));
}

std::optional<runtime::Duration> compute_retry_delay(const RetryPolicy& policy,
                                                     const CloudError& error,
                                                     std::uint32_t attempt) {
  const CloudError::Api* api = error.api();
  if (api && (api->code.code == ApiError::RateLimited || is_bare_conflict(error)) && api->details) {
    const json::Value* wait = api->details->find("retry_after_s");
    if (wait && wait->is_number() && wait->number_kind() == json::NumberKind::U64) {
      const std::uint64_t seconds = wait->as_u64();
      const auto max_seconds = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(policy.max).count());
      if (seconds > max_seconds) return std::nullopt;
      return std::chrono::seconds(seconds);
    }
  }
  const runtime::Duration backoff = policy.base * attempt;
  return backoff < policy.max ? backoff : policy.max;
}

}  // namespace dl::cloud
