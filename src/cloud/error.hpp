// How a call to the service fails: one CloudError per failed call, the service's
// error body and codes, the retry verdict, the texts logs and callers show, the
// error object the interface receives, and the reader of shared watch links.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "net/http.hpp"
#include "records/cleanup.hpp"

namespace dl::cloud {

using records::ApiError;
using records::ApiErrorCode;

struct CloudError {
  // An answer whose status lies outside 200 to 299.
  struct Api {
    ApiErrorCode code;
    std::uint16_t status = 0;
    std::string message;
    std::optional<json::Value> details;
    std::optional<std::string> request_id;
    bool operator==(const Api&) const = default;
  };
  struct Network {
    std::string text;
    bool operator==(const Network&) const = default;
  };
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  struct Decode {
    std::string text;
    bool operator==(const Decode&) const = default;
  };
  // The call needs the signed-in user's token and there is none to send.
  struct NotLoggedIn {
    bool operator==(const NotLoggedIn&) const = default;
  };
  // A failure of one of the program's own steps.
  struct Local {
    std::string text;
    bool operator==(const Local&) const = default;
  };

  std::variant<Api, Network, Timeout, Decode, NotLoggedIn, Local> value;

  static CloudError network(std::string text) { return {Network{std::move(text)}}; }
  static CloudError timeout() { return {Timeout{}}; }
  static CloudError decode(std::string text) { return {Decode{std::move(text)}}; }
  static CloudError not_logged_in() { return {NotLoggedIn{}}; }
  static CloudError local(std::string text) { return {Local{std::move(text)}}; }

  // The Api data, or null for the other variants.
  const Api* api() const { return std::get_if<Api>(&value); }
  // Whether this is an Api error with `code`.
  bool has_code(ApiError code) const { return api() && api()->code.code == code; }

  bool operator==(const CloudError&) const = default;
};

// The service's error body {error, message, details}; see build_api_error.
struct ErrorBody {
  std::string error;
  std::string message;
  std::optional<json::Value> details;
};
const json::RecordDesc& describe(const ErrorBody*);

// "api {status} {code}: {message}", "network: {text}", "timeout", "decode: {text}",
// "not_logged_in", "local: {text}".
std::string display_cloud_error(const CloudError& error);

// The error object the interface receives, as JSON text: {kind, code, status,
// message, details, request_id} in that order; code, status, details and
// request_id are null for every kind but "api", whose message is the service's.
std::string cloud_error_json(const CloudError& error);

// Always an Api error. A usable error body gives its code, message and details;
// any other body (empty, not JSON, wrong shape) gives the code that the status
// implies and the message "HTTP {status}".
CloudError build_api_error(std::uint16_t status, std::optional<std::string> request_id,
                           std::string_view body);

// Exact comparison with the wire names; anything else is Unknown with the text.
ApiErrorCode parse_api_error_code(std::string_view text);

// Whether another attempt can succeed (transport failures, rate limits, the
// service's own failures and a bare conflict).
bool is_retryable_error(const CloudError& error);

// A "conflict" whose details are absent, not an object, or an object whose every
// key is "retry_after_s".
bool is_bare_conflict(const CloudError& error);

// Timeout for time-outs, Decode for a body the client could not decode, else
// Network with the failure's text.
CloudError cloud_error_from_transport(const net::TransportError& error);

// The recording id of a shared watch link (http(s)://any-host/watch/{id} or
// dusklanterns://watch/{id}), or none.
std::optional<std::string> parse_shared_link_id(std::string_view link);

// Ids that go into a request path: 1 to 64 characters, each an ASCII letter, a
// digit or "-"; otherwise Decode "invalid id".
Result<void, CloudError> check_path_id(std::string_view id);

}  // namespace dl::cloud
