#include "cloud/error.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "net/url.hpp"

namespace dl::cloud {

const json::RecordDesc& describe(const ErrorBody*) {
  static const json::RecordDesc desc = json::Record<ErrorBody>("ErrorBody")
                                           .required("error", &ErrorBody::error)
                                           .defaulted("message", &ErrorBody::message)
                                           .defaulted("details", &ErrorBody::details)
                                           .done();
  return desc;
}

namespace {

ApiErrorCode code_of_status(std::uint16_t status) {
  switch (status) {
    case 400:
      return {ApiError::BadRequest, {}};
    case 401:
      return {ApiError::Unauthenticated, {}};
    case 403:
      return {ApiError::Forbidden, {}};
    case 404:
      return {ApiError::NotFound, {}};
    case 405:
      return {ApiError::MethodNotAllowed, {}};
    case 409:
      return {ApiError::Conflict, {}};
    case 410:
      return {ApiError::UploadExpired, {}};
    case 413:
      return {ApiError::PayloadTooLarge, {}};
    case 422:
      return {ApiError::ValidationFailed, {}};
    case 426:
      return {ApiError::UpgradeRequired, {}};
    case 429:
      return {ApiError::RateLimited, {}};
    case 502:
    case 503:
    case 504:
      return {ApiError::Unavailable, {}};
    default:
      break;
  }
  if (status >= 500 && status <= 599) return {ApiError::ServerError, {}};
  return {ApiError::Unknown, fmt::format("http_{}", status)};
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_path_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

}  // namespace

std::string display_cloud_error(const CloudError& error) {
  struct Text {
    std::string operator()(const CloudError::Api& e) const {
      return fmt::format("api {} {}: {}", e.status, e.code.text(), e.message);
    }
    std::string operator()(const CloudError::Network& e) const { return "network: " + e.text; }
    std::string operator()(const CloudError::Timeout&) const { return "timeout"; }
    std::string operator()(const CloudError::Decode& e) const { return "decode: " + e.text; }
    std::string operator()(const CloudError::NotLoggedIn&) const { return "not_logged_in"; }
    std::string operator()(const CloudError::Local& e) const { return "local: " + e.text; }
  };
  return std::visit(Text{}, error.value);
}

std::string cloud_error_json(const CloudError& error) {
  static constexpr const char* kKinds[] = {"api",    "network",       "timeout",
                                           "decode", "not_logged_in", "local"};
  json::Writer w;
  w.begin_object();
  w.key("kind");
  w.string(kKinds[error.value.index()]);
  if (const CloudError::Api* api = error.api()) {
    w.key("code");
    w.string(api->code.text());
    w.key("status");
    w.u64(api->status);
    w.key("message");
    w.string(api->message);
    w.key("details");
    if (api->details) {
      w.value(*api->details);
    } else {
      w.null();
    }
    w.key("request_id");
    if (api->request_id) {
      w.string(*api->request_id);
    } else {
      w.null();
    }
  } else {
    w.key("code");
    w.null();
    w.key("status");
    w.null();
    w.key("message");
    w.string(display_cloud_error(error));
    w.key("details");
    w.null();
    w.key("request_id");
    w.null();
  }
  w.end_object();
  auto text = std::move(w).finish();
  // Only paths can fail the writer, and there are none here.
  return text ? std::move(*text) : std::string("null");
}

CloudError build_api_error(std::uint16_t status, std::optional<std::string> request_id,
                           std::string_view body) {
  CloudError::Api api;
  api.status = status;
  api.request_id = std::move(request_id);
  auto read = json::from_text<ErrorBody>(body);
  if (read) {
    api.code = parse_api_error_code(read->error);
    api.message = std::move(read->message);
    api.details = std::move(read->details);
  } else {
    api.code = code_of_status(status);
    api.message = fmt::format("HTTP {}", status);
  }
  return CloudError{std::move(api)};
}

ApiErrorCode parse_api_error_code(std::string_view text) { return ApiErrorCode::from_text(text); }

bool is_bare_conflict(const CloudError& error) {
  if (!error.has_code(ApiError::Conflict)) return false;
  const auto& details = error.api()->details;
  if (!details || !details->is_object()) return true;
  for (const auto& [key, value] : details->as_object()) {
    if (key != "retry_after_s") return false;
  }
  return true;
}

bool is_retryable_error(const CloudError& error) {
  struct Verdict {
    const CloudError& error;
    bool operator()(const CloudError::Api& e) const {
      switch (e.code.code) {
        case ApiError::RateLimited:
        case ApiError::ServerError:
        case ApiError::Unavailable:
          return true;
        case ApiError::Conflict:
          return is_bare_conflict(error);
        default:
          return false;
      }
    }
    bool operator()(const CloudError::Network&) const { return true; }
    bool operator()(const CloudError::Timeout&) const { return true; }
    bool operator()(const CloudError::Decode&) const { return false; }
    bool operator()(const CloudError::NotLoggedIn&) const { return false; }
    bool operator()(const CloudError::Local&) const { return false; }
  };
  return std::visit(Verdict{error}, error.value);
}

CloudError cloud_error_from_transport(const net::TransportError& error) {
  switch (error.kind) {
    case net::TransportError::Kind::Timeout:
      return CloudError::timeout();
    case net::TransportError::Kind::Decode:
      return CloudError::decode(net::describe_error_chain(error));
    case net::TransportError::Kind::Other:
      break;
  }
  return CloudError::network(net::describe_error_chain(error));
}

std::optional<std::string> parse_shared_link_id(std::string_view link) {
  // The URL standard's ASCII white space: no \v.
  auto url = net::parse_url(trim_ascii(link, " \t\n\r\f"));
  if (!url) return std::nullopt;
  std::string_view candidate;
  if (url->scheme == "http" || url->scheme == "https") {
    constexpr std::string_view kPrefix = "/watch/";
    std::string_view path = url->path;
    if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    candidate = path.substr(kPrefix.size());
    while (!candidate.empty() && candidate.back() == '/') candidate.remove_suffix(1);
  } else if (url->scheme == "dusklanterns") {
    if (url->host_as_written != "watch") return std::nullopt;
    candidate = url->path;
    while (!candidate.empty() && candidate.front() == '/') candidate.remove_prefix(1);
    while (!candidate.empty() && candidate.back() == '/') candidate.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  if (!is_path_id(candidate)) return std::nullopt;
  return std::string(candidate);
}

Result<void, CloudError> check_path_id(std::string_view id) {
  if (!is_path_id(id)) return Err(CloudError::decode("invalid id"));
  return Ok();
}

}  // namespace dl::cloud
