// The service client: the one road from the back end to the service's REST API
// below "/api/v1". A CloudClient is a small value made for each operation; it
// says which token its requests carry. Requests are built by build_api_request
// (the common headers and the 15 s time-out) and sent by send_api_request, which
// judges the answer (check_api_response), signs the user out locally when the
// service refuses the stored token, and sends once more when the rotation
// replaced that token meanwhile. Failures are CloudError values (error.hpp).
//
// Every send is asynchronous and may run on any executor; any number may be in
// flight over the shared HTTP client. The only log line of the sending path is
// the INFO line "cloud api {status} {code} (request {id})" of a refused request
// (target "dusklanterns::cloud::client"); addresses and headers never appear.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "cloud/error.hpp"
#include "json/envelope.hpp"
#include "json/value.hpp"
#include "net/http.hpp"
#include "records/account.hpp"
#include "records/cleanup.hpp"
#include "records/service.hpp"
#include "records/upload.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {

// Which token a client's requests carry.
struct CloudAuth {
  enum class Mode {
    None,      // no token
    Stored,    // the stored token whenever one is stored
    SignedIn,  // the stored token while the sign-in generation equals `generation`
    Token,     // exactly `token`, also when it is empty
  };
  Mode mode = Mode::None;
  std::uint64_t generation = 0;
  std::string token;
};

struct CloudClient {
  std::string base_url;  // the API base, "https://host/api/v1"
  CloudAuth auth;
};

CloudClient anonymous_client();
CloudClient stored_token_client();
CloudClient new_cloud_client_with_token(std::string token);
// A SignedIn client for `generation` when a token is stored and the current
// generation still equals it; else none (callers read the generation just
// before). Commands turn none into NotLoggedIn.
std::optional<CloudClient> load_rotation_token(std::uint64_t generation);

// The token the client would send now, or none.
std::optional<std::string> get_client_bearer_token(const CloudClient& client);
bool get_optional_bearer_token(const CloudClient& client);

enum class Method { Get, Post, Put, Patch, Delete };

// A service request under construction.
struct ApiRequest {
  net::HttpRequest http;

  // A JSON body, sent as "application/json".
  ApiRequest& json(std::string body);
  // A body of bytes with its content type.
  ApiRequest& bytes(std::string body, std::string content_type);
  ApiRequest& header(std::string name, std::string value);
  ApiRequest& timeout(runtime::Duration limit);
  // The clock the time-out runs on (the system clock by default).
  ApiRequest& on_clock(runtime::Clock& clock);
};

// `base_url` + `path` (joined as they are), time-out 15 s, the headers "Accept:
// application/json", "X-App-Version: 0.1.25" and, when the client has a token,
// "Authorization: Bearer {token}" (kept out of every text).
ApiRequest build_api_request(const CloudClient& client, Method method, std::string_view path);

// `path` with the pairs as an application/x-www-form-urlencoded query, in the
// given order; the path alone without pairs.
std::string build_api_url_with_query(std::string_view path,
                                     const std::vector<std::pair<std::string, std::string>>& pairs);

// The token after "Bearer " of the request's Authorization header, when the
// value is visible ASCII (and tabs) and starts exactly with "Bearer "; else none.
std::optional<std::string> has_bearer_header(const ApiRequest& request);

// Sends one attempt and judges it: the answer for a status in 200..299, else
// the Api error built from the answer (logged; "unauthenticated" with a `token`
// signs out locally when that token is still the stored one).
runtime::Task<Result<net::HttpAnswer, CloudError>> check_api_response(ApiRequest request,
                                                                 std::optional<std::string> token);

// The whole send (see the top of this file): the accepted answer, body unread.
runtime::Task<Result<net::HttpAnswer, CloudError>> send_api_request(CloudClient client,
                                                               ApiRequest request);
// The same for the background tasks.
runtime::Task<Result<net::HttpAnswer, CloudError>> send_api_request_bg(CloudClient client,
                                                                  ApiRequest request);
// send_api_request with the answer dropped unread.
runtime::Task<Result<void, CloudError>> send_api_request_unit(CloudClient client,
                                                              ApiRequest request);
// The answer's whole body; a failure while reading becomes its CloudError.
runtime::Task<Result<std::string, CloudError>> read_json_response(net::HttpAnswer& answer);

// Typed requests: send, read the whole body, decode it (Decode with the JSON
// reader's description when it does not read, an empty body included).
runtime::Task<Result<records::TokenGrant, CloudError>> request_token_grant(CloudClient client,
                                                                           ApiRequest request);
runtime::Task<Result<records::Recording, CloudError>> request_recording(CloudClient client,
                                                                        ApiRequest request);
runtime::Task<Result<records::Guild, CloudError>> request_guild(CloudClient client,
                                                                ApiRequest request);
runtime::Task<Result<records::GuildInvite, CloudError>> request_guild_invite(CloudClient client,
                                                                             ApiRequest request);
runtime::Task<Result<records::GuildCleanupRules, CloudError>> request_cleanup_rules(
    CloudClient client, ApiRequest request);
runtime::Task<Result<json::Value, CloudError>> request_json_value(CloudClient client,
                                                                  ApiRequest request);
runtime::Task<Result<std::vector<json::Value>, CloudError>> request_json_list(CloudClient client,
                                                                              ApiRequest request);
runtime::Task<Result<json::Page<records::Recording>, CloudError>> request_recording_page(
    CloudClient client, ApiRequest request);

// GET /recordings/{id}?include=meta; an id that fails check_path_id is refused
// before anything is sent. Logs "cloud detail {id}: {ms} ms" (INFO, target
// "dusklanterns::cloud::recordings") when the call took 500 ms or more.
runtime::Task<Result<records::Recording, CloudError>> get_cloud_recording(CloudClient client,
                                                                          std::string id);
// GET /recordings/{id}/tracks: the first page's items, each url kept only when
// it is an https address.
runtime::Task<Result<std::vector<records::TrackDownload>, CloudError>> list_recording_tracks(
    CloudClient client, std::string id);

// How often and how long a retrying caller waits.
struct RetryPolicy {
  runtime::Duration base = std::chrono::seconds(2);
  runtime::Duration max = std::chrono::seconds(60);
  std::uint32_t max_attempts = 3;
};

// The wait before the next attempt after attempt number `attempt` (from 1)
// failed with `error`, or none when the caller must stop: the service's
// retry_after_s of a rate limit or bare conflict (none above `max`), else
// base * attempt capped at max.
std::optional<runtime::Duration> compute_retry_delay(const RetryPolicy& policy,
                                                     const CloudError& error,
                                                     std::uint32_t attempt);

// Runs `operation` (a callable giving Task<Result<T, CloudError>>, building its
// request afresh each time) until it succeeds, fails for good or the policy
// stops it; waits on `clock`. The last result.
template <typename Operation>
auto retry_service_call(runtime::Clock& clock, RetryPolicy policy, Operation operation)
    -> std::invoke_result_t<Operation&> {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto result = co_await operation();
    if (result) co_return result;
    if (!is_retryable_error(result.error()) || attempt >= policy.max_attempts) co_return result;
    std::optional<runtime::Duration> delay = compute_retry_delay(policy, result.error(), attempt);
    if (!delay) co_return result;
    co_await runtime::sleep_for(clock, *delay);
  }
}

}  // namespace dl::cloud
