// The part of the service client that the encounter database, the phase refresh and
// the heartbeat use: three requests below the service's base URL ("<host>/api/v1").
// The HTTP client behind it (headers, tokens, time-outs, the retry after a refused
// token) is the implementation's business; testing/fake_service.hpp holds a scripted one.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace dl::orchestrator {

enum class ServiceErrorKind {
  Api,          // an answer outside 2xx
  Network,      // transport failure
  Timeout,      // no answer within the request's time-out
  Decode,       // an answer (or an id) that does not read
  NotLoggedIn,  // no signed-in context
  Local,        // anything else on this side
};

struct ServiceError {
  ServiceErrorKind kind = ServiceErrorKind::Local;
  std::uint16_t status = 0;  // Api only
  std::string code;          // Api: the service's error code, may be empty
  std::string message;       // Decode: the reader's message
  std::string request_id;    // Api: may be empty

  // The one-line text log lines show: "api error 503 (unavailable): down",
  // "network error: ...", "timeout: ...", "decode: invalid id", "not logged in",
  // "local: ...".
  std::string text() const;
};

// A signed-in context of the service: the account's token generation at the time it
// was taken. Requests made with it use the token stored for that sign-in.
struct ServiceSession {
  std::uint64_t generation = 0;
};

class ServicePort {
 public:
  virtual ~ServicePort() = default;

  // The service's base URL ("https://host/api/v1"), without a trailing slash.
  virtual std::string base_url() const = 0;

  // POST "/heartbeat" with the body {"client_id": client_id}, the stored account
  // token as bearer token when one is stored (none otherwise), time-out 10 s.
  // Ok on a 2xx answer (its body is ignored), else the error of the failed step.
  virtual runtime::Task<Result<void, ServiceError>> post_heartbeat(std::string client_id) = 0;

  // GET "/encounters", time-out 30 s, no token. Ok: the whole body of a 2xx answer
  // (decoding it is the caller's step); else the error of the failed step.
  virtual runtime::Task<Result<std::string, ServiceError>> get_encounters() = 0;

  // The signed-in context when a sign-in token is cached; else NotLoggedIn.
  virtual Result<ServiceSession, ServiceError> signed_in_session() = 0;

  // PATCH "/recordings/{cloud_record_id}/spans" with the JSON text `body_json`
  // ("application/json") under `session`. REQUIRES: cloud_record_id already checked
  // with check_service_id. Ok: the whole body of a 2xx answer; else the error.
  virtual runtime::Task<Result<std::string, ServiceError>> patch_recording_spans(
      ServiceSession session, std::string cloud_record_id, std::string body_json) = 0;
};

// Accepts 1 to 64 characters, each an ASCII letter, digit or "-"; otherwise the
// Decode error with the message "invalid id". Applied before an id enters a path.
Result<void, ServiceError> check_service_id(std::string_view id);

}  // namespace dl::orchestrator
