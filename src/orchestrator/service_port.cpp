#include "orchestrator/service_port.hpp"

#include <fmt/format.h>

namespace dl::orchestrator {

std::string ServiceError::text() const {
  switch (kind) {
    case ServiceErrorKind::Api:
      if (code.empty()) return fmt::format("api error {}: {}", status, message);
      return fmt::format("api error {} ({}): {}", status, code, message);
    case ServiceErrorKind::Network:
      return "network error: " + message;
    case ServiceErrorKind::Timeout:
      return "timeout: " + message;
    case ServiceErrorKind::Decode:
      return "decode: " + message;
    case ServiceErrorKind::NotLoggedIn:
      return "not logged in";
    case ServiceErrorKind::Local:
      break;
  }
  return "local: " + message;
}

Result<void, ServiceError> check_service_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (char c : id) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') ok = false;
  }
  if (!ok) return Err(ServiceError{ServiceErrorKind::Decode, 0, {}, "invalid id", {}});
  return Ok();
}

}  // namespace dl::orchestrator
