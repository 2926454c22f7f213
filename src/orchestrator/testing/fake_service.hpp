// A scripted ServicePort for tests: it answers from queues of prepared
// answers (or a standing answer when a queue is empty) and records every request.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/service_port.hpp"

namespace dl::orchestrator {

struct ServiceCall {
  std::string method;                 // "POST", "GET", "PATCH"
  std::string path;                   // below the base URL, e.g. "/recordings/abc/spans"
  std::string body;                   // empty for GET
  std::optional<std::string> bearer;  // the token the request carried, none without
  bool operator==(const ServiceCall&) const = default;
};

class FakeService final : public ServicePort {
 public:
  explicit FakeService(std::string base_url = "https://service.test/api/v1");

  // The stored account token (heartbeat and span pushes carry it); none at start.
  void set_token(std::optional<std::string> token);
  // Whether signed_in_session() gives a context; false at start.
  void set_signed_in(bool signed_in);

  // One-shot answers, used in order; the standing answer applies once a queue is
  // empty. Standing answers at start: heartbeat Ok; encounters a Network error;
  // span push Ok with the body {"data":{}}.
  void push_heartbeat_answer(Result<void, ServiceError> answer);
  void push_encounters_answer(Result<std::string, ServiceError> answer);
  void push_spans_answer(Result<std::string, ServiceError> answer);
  void set_standing_encounters_answer(Result<std::string, ServiceError> answer);

  std::vector<ServiceCall> calls() const;
  std::size_t call_count() const;

  std::string base_url() const override;
  runtime::Task<Result<void, ServiceError>> post_heartbeat(std::string client_id) override;
  runtime::Task<Result<std::string, ServiceError>> get_encounters() override;
  Result<ServiceSession, ServiceError> signed_in_session() override;
  runtime::Task<Result<std::string, ServiceError>> patch_recording_spans(
      ServiceSession session, std::string cloud_record_id, std::string body_json) override;

 private:
  template <typename T>
  T take(std::deque<T>& queue, const T& standing);

  const std::string base_url_;
  mutable std::mutex mutex_;
  std::optional<std::string> token_;                                  // guarded by mutex_
  bool signed_in_ = false;                                            // guarded by mutex_
  std::deque<Result<void, ServiceError>> heartbeat_answers_;          // guarded by mutex_
  std::deque<Result<std::string, ServiceError>> encounters_answers_;  // guarded by mutex_
  std::deque<Result<std::string, ServiceError>> spans_answers_;       // guarded by mutex_
  Result<std::string, ServiceError> standing_encounters_;             // guarded by mutex_
  std::vector<ServiceCall> calls_;                                    // guarded by mutex_
};

}  // namespace dl::orchestrator
