#include "shell/no_service.hpp"

namespace dl::shell {
namespace {

orchestrator::ServiceError unavailable() {
  orchestrator::ServiceError error;
  error.kind = orchestrator::ServiceErrorKind::Network;
  error.message = "service client not available";
  return error;
}

}  // namespace

std::string NoService::base_url() const { return "https://dusklanterns.app/api/v1"; }

runtime::Task<Result<void, orchestrator::ServiceError>> NoService::post_heartbeat(std::string) {
  co_return Err(unavailable());
}

runtime::Task<Result<std::string, orchestrator::ServiceError>> NoService::get_encounters() {
  co_return Err(unavailable());
}

Result<orchestrator::ServiceSession, orchestrator::ServiceError> NoService::signed_in_session() {
  orchestrator::ServiceError error;
  error.kind = orchestrator::ServiceErrorKind::NotLoggedIn;
  return Err(std::move(error));
}

runtime::Task<Result<std::string, orchestrator::ServiceError>> NoService::patch_recording_spans(
    orchestrator::ServiceSession, std::string, std::string) {
  co_return Err(unavailable());
}

}  // namespace dl::shell
