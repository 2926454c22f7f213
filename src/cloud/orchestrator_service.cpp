/*
 * Implements the orchestrator's service interface on top of the cloud client. Each request method
 * picks a client (stored token, anonymous or tied to a session), builds a request on the port's
 * clock and sends it in the background variant. Cloud errors are translated into the
 * orchestrator's own error type, so its code needs no cloud types. A process-wide port serves the
 * heartbeat loop at the end.
 */
#include "cloud/orchestrator_service.hpp"

#include <chrono>

#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "cloud/endpoint.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "orchestrator/watcher.hpp"

namespace dl::cloud {
namespace {

using orchestrator::ServiceError;
using orchestrator::ServiceErrorKind;

// Only an Api error has an HTTP status, code and request id; the other kinds carry status 0, and a
// missing request id becomes empty text. The visitor has no catch-all, so a new CloudError
// alternative stops the build until it is mapped here.
ServiceError to_service_error(const CloudError& error) {
  struct Convert {
    ServiceError operator()(const CloudError::Api& e) const {
      return {ServiceErrorKind::Api, e.status, std::string(e.code.text()), e.message,
              e.request_id.value_or("")};
    }
    ServiceError operator()(const CloudError::Network& e) const {
      return {ServiceErrorKind::Network, 0, {}, e.text, {}};
    }
    ServiceError operator()(const CloudError::Timeout&) const {
      return {ServiceErrorKind::Timeout, 0, {}, "timed out", {}};
    }
    ServiceError operator()(const CloudError::Decode& e) const {
      return {ServiceErrorKind::Decode, 0, {}, e.text, {}};
    }
    ServiceError operator()(const CloudError::NotLoggedIn&) const {
      return {ServiceErrorKind::NotLoggedIn, 0, {}, {}, {}};
    }
    ServiceError operator()(const CloudError::Local& e) const {
      return {ServiceErrorKind::Local, 0, {}, e.text, {}};
    }
  };
  return std::visit(Convert{}, error.value);
}

// Sends the request and returns the answer's JSON as text; a failure in sending or in reading is
// converted the same way. The parameters are taken by value because callers return this task
// without awaiting it, when their own locals are already gone.
runtime::Task<Result<std::string, ServiceError>> body_of(CloudClient client, ApiRequest request) {
  auto answer = co_await send_api_request_bg(std::move(client), std::move(request));
  if (!answer) co_return Err(to_service_error(answer.error()));
  auto body = co_await read_json_response(*answer);
  if (!body) co_return Err(to_service_error(body.error()));
  co_return std::move(*body);
}

// Keeps a reference to the clock, which must outlive the port and its running requests.
class CloudServicePort final : public orchestrator::ServicePort {
 public:
  explicit CloudServicePort(runtime::Clock& clock) : clock_(clock) {}

  std::string base_url() const override { return api_base_url(); }

  runtime::Task<Result<void, ServiceError>> post_heartbeat(std::string client_id) override {
    CloudClient client = stored_token_client();
    json::Value body = json::Value::object();
    // The body is built as a JSON value so that quotes or control characters in the id are
    // escaped.
    body["client_id"] = json::Value(std::move(client_id));
    ApiRequest request = build_api_request(client, Method::Post, "/heartbeat");
    request.json(json::to_text(body)).timeout(std::chrono::seconds(10)).on_clock(clock_);
    auto sent = co_await send_api_request_bg(std::move(client), std::move(request));
    if (!sent) co_return Err(to_service_error(sent.error()));
    // Success carries nothing: the answer's body is not read.
    co_return Ok();
  }

  runtime::Task<Result<std::string, ServiceError>> get_encounters() override {
    CloudClient client = anonymous_client();
    ApiRequest request = build_api_request(client, Method::Get, "/encounters");
    request.timeout(std::chrono::seconds(30)).on_clock(clock_);
    return body_of(std::move(client), std::move(request));
  }

  // Loads the token for the current sign-in generation merely to learn whether there is one. The
  // session returned holds just the generation number, not the token.
  Result<orchestrator::ServiceSession, ServiceError> signed_in_session() override {
    std::optional<CloudClient> client = load_rotation_token(sign_in_generation());
    if (!client) return Err(to_service_error(CloudError::not_logged_in()));
    return orchestrator::ServiceSession{client->auth.generation};
  }

  runtime::Task<Result<std::string, ServiceError>> patch_recording_spans(
      orchestrator::ServiceSession session, std::string cloud_record_id,
      std::string body_json) override {
    // The client is built from the session's generation rather than the current one, so the
    // request stays bound to the sign-in the caller checked earlier.
    CloudClient client{api_base_url(),
                       CloudAuth{CloudAuth::Mode::SignedIn, session.generation, {}}};
    ApiRequest request =
        build_api_request(client, Method::Patch, "/recordings/" + cloud_record_id + "/spans");
    request.json(std::move(body_json)).on_clock(clock_);
    return body_of(std::move(client), std::move(request));
  }

 private:
  runtime::Clock& clock_;
};

}  // namespace

std::unique_ptr<orchestrator::ServicePort> make_service_port(runtime::Clock& clock) {
  return std::make_unique<CloudServicePort>(clock);
}

orchestrator::ServicePort& service_port() {
  // Created on first use and deliberately released from its owner: the port is not destroyed at
  // exit, so tasks still running then keep a valid reference.
  static orchestrator::ServicePort* port = make_service_port().release();
  return *port;
}

runtime::Task<void> run_heartbeat(runtime::Runtime& runtime, std::filesystem::path settings_path) {
  co_await orchestrator::run_heartbeat(runtime, runtime::system_clock(), std::move(settings_path),
                                       service_port());
}

}  // namespace dl::cloud
