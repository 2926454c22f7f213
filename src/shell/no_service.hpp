// The service port of a run that was given no service client: every request
// fails, and no account is signed in. Nothing pretends success.
#pragma once

#include "orchestrator/service_port.hpp"

namespace dl::shell {

// Every request fails with a network error "service client not available";
// no account is signed in.
class NoService final : public orchestrator::ServicePort {
 public:
  std::string base_url() const override;
  runtime::Task<Result<void, orchestrator::ServiceError>> post_heartbeat(
      std::string client_id) override;
  runtime::Task<Result<std::string, orchestrator::ServiceError>> get_encounters() override;
  Result<orchestrator::ServiceSession, orchestrator::ServiceError> signed_in_session() override;
  runtime::Task<Result<std::string, orchestrator::ServiceError>> patch_recording_spans(
      orchestrator::ServiceSession session, std::string cloud_record_id,
      std::string body_json) override;
};

}  // namespace dl::shell
