#include "orchestrator/testing/fake_service.hpp"

#include <utility>

#include "json/value.hpp"
#include "json/write.hpp"

namespace dl::orchestrator {

FakeService::FakeService(std::string base_url)
    : base_url_(std::move(base_url)),
      standing_encounters_(
          Err(ServiceError{ServiceErrorKind::Network, 0, {}, "service unreachable", {}})) {}

void FakeService::set_token(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void FakeService::set_signed_in(bool signed_in) {
  std::lock_guard lock(mutex_);
  signed_in_ = signed_in;
}

void FakeService::push_heartbeat_answer(Result<void, ServiceError> answer) {
  std::lock_guard lock(mutex_);
  heartbeat_answers_.push_back(std::move(answer));
}

void FakeService::push_encounters_answer(Result<std::string, ServiceError> answer) {
  std::lock_guard lock(mutex_);
  encounters_answers_.push_back(std::move(answer));
}

void FakeService::push_spans_answer(Result<std::string, ServiceError> answer) {
  std::lock_guard lock(mutex_);
  spans_answers_.push_back(std::move(answer));
}

void FakeService::set_standing_encounters_answer(Result<std::string, ServiceError> answer) {
  std::lock_guard lock(mutex_);
  standing_encounters_ = std::move(answer);
}

std::vector<ServiceCall> FakeService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeService::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

std::string FakeService::base_url() const { return base_url_; }

template <typename T>
T FakeService::take(std::deque<T>& queue, const T& standing) {
  if (queue.empty()) return standing;
  T answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

runtime::Task<Result<void, ServiceError>> FakeService::post_heartbeat(std::string client_id) {
  std::lock_guard lock(mutex_);
  json::Object body;
  body.emplace("client_id", json::Value(std::move(client_id)));
  calls_.push_back({"POST", "/heartbeat", json::to_text(json::Value(std::move(body))), token_});
  co_return take(heartbeat_answers_, Result<void, ServiceError>(Ok()));
}

runtime::Task<Result<std::string, ServiceError>> FakeService::get_encounters() {
  std::lock_guard lock(mutex_);
  calls_.push_back({"GET", "/encounters", "", std::nullopt});
  co_return take(encounters_answers_, standing_encounters_);
}

Result<ServiceSession, ServiceError> FakeService::signed_in_session() {
  std::lock_guard lock(mutex_);
  if (!signed_in_) return Err(ServiceError{ServiceErrorKind::NotLoggedIn, 0, {}, {}, {}});
  return ServiceSession{1};
}

runtime::Task<Result<std::string, ServiceError>> FakeService::patch_recording_spans(
    ServiceSession, std::string cloud_record_id, std::string body_json) {
  std::lock_guard lock(mutex_);
  calls_.push_back(
      {"PATCH", "/recordings/" + cloud_record_id + "/spans", std::move(body_json), token_});
  co_return take(spans_answers_, Result<std::string, ServiceError>(std::string("{\"data\":{}}")));
}

}  // namespace dl::orchestrator
