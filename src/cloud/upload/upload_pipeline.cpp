// The stages of an upload other than Transfer: open a slot, resume, complete
// and withdraw; and the queue of withdrawals still owed to the service.
#include <fmt/format.h>

#include "base/random.hpp"
#include "cloud/upload/upload.hpp"
#include "json/envelope.hpp"
#include "json/write.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_queues.hpp"
#include "log/log.hpp"
#include "records/entries.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kPipeline = "dusklanterns::cloud::upload::pipeline";
constexpr const char* kUpload = "dusklanterns::cloud::upload";

records::ServiceErrorView error_view(const CloudError& error) {
  const CloudError::Api* api = error.api();
  if (!api) return {};
  const json::Value* details =
      api->details && !api->details->is_null() ? &*api->details : nullptr;
  return {api->code.text(), details};
}

template <typename T>
runtime::Task<Result<T, CloudError>> send_decoded(CloudClient client, ApiRequest request) {
  auto answer = co_await send_api_request(std::move(client), std::move(request));
  if (!answer) co_return Err(std::move(answer).error());
  auto body = co_await read_json_response(*answer);
  if (!body) co_return Err(std::move(body).error());
  auto data = json::deserialize_envelope<T>(*body);
  if (!data) co_return Err(CloudError::decode(data.error().text()));
  co_return std::move(*data);
}

runtime::Task<Result<records::UploadSlot, CloudError>> request_upload_slot(
    runtime::Clock& clock, RetryPolicy policy, const CloudClient& client, const json::Value& body,
    const std::string& key) {
  auto attempt = [&]() -> runtime::Task<Result<records::UploadSlot, CloudError>> {
    ApiRequest request = build_api_request(client, Method::Post, "/uploads");
    request.timeout(std::chrono::seconds(30));
    request.header("Idempotency-Key", key);
    request.json(json::to_text(body));
    co_return co_await send_decoded<records::UploadSlot>(client, std::move(request));
  };
  co_return co_await retry_service_call(clock, policy, attempt);
}

runtime::Task<Result<records::Upload, CloudError>> request_upload_status(
    runtime::Clock& clock, RetryPolicy policy, const CloudClient& client, const std::string& id) {
  auto attempt = [&]() -> runtime::Task<Result<records::Upload, CloudError>> {
    if (auto checked = check_path_id(id); !checked) co_return Err(checked.error());
    ApiRequest request = build_api_request(client, Method::Get, "/uploads/" + id);
    co_return co_await send_decoded<records::Upload>(client, std::move(request));
  };
  co_return co_await retry_service_call(clock, policy, attempt);
}

runtime::Task<Result<records::Completed, CloudError>> request_upload_complete(
    runtime::Clock& clock, RetryPolicy policy, const CloudClient& client, const Session& session) {
  auto attempt = [&]() -> runtime::Task<Result<records::Completed, CloudError>> {
    if (auto checked = check_path_id(session.id); !checked) co_return Err(checked.error());
    ApiRequest request =
        build_api_request(client, Method::Post, "/uploads/" + session.id + "/complete");
    request.timeout(std::chrono::seconds(120));
    json::Value parts = json::Value::array();
    for (const auto& [n, etag] : session.etags) {
      json::Value item = json::Value::object();
      item["n"] = n;
      item["etag"] = etag;
      parts.push_back(std::move(item));
    }
    json::Value body = json::Value::object();
    body["parts"] = std::move(parts);
    request.json(json::to_text(body));
    co_return co_await send_decoded<records::Completed>(client, std::move(request));
  };
  co_return co_await retry_service_call(clock, policy, attempt);
}

runtime::Task<UploadEvent> run_slot(UploadContext& context) {
  emit_upload_progress(context, 0);
  if (context.start.kind != UploadStart::Kind::New) {
    co_return UploadEvent{UploadEvent::Refused{CloudError::local("slot without body")}};
  }
  const std::string key = new_uuid_v4();
  auto slot = co_await request_upload_slot(*context.clock, context.tuning.retry, context.client,
                                           context.start.body, key);
  if (slot) {
    const records::Upload& upload = slot->upload;
    DL_INFO(kPipeline, "[cloud] slot {} fuer {}: {} Parts zu {} Bytes", upload.id,
            context.recording_id, upload.part_count, upload.part_size_bytes);
    record_upload_id(context, upload.id);
    co_return UploadEvent{UploadEvent::Opened{session_from_upload(upload, context.total_bytes)}};
  }
  CloudError error = std::move(slot).error();
  if (auto exists = records::read_exists_answer(error_view(error))) {
    DL_INFO(kPipeline, "[cloud] {} ist schon auf dem Server ({})", context.recording_id,
            exists->recording_id);
    co_return UploadEvent{
        UploadEvent::Exists{Existing{std::move(exists->recording_id), std::move(exists->upload_id)}}};
  }
  co_return UploadEvent{UploadEvent::Refused{std::move(error)}};
}

runtime::Task<UploadEvent> run_resume(UploadContext& context, const std::string& upload_id) {
  emit_upload_progress(context, 0);
  auto status =
      co_await request_upload_status(*context.clock, context.tuning.retry, context.client, upload_id);
  if (status) {
    if (status->status == "completing") {
      co_return UploadEvent{UploadEvent::Handed{status->recording_id}};
    }
    record_upload_id(context, status->id);
    Session session = session_from_upload(*status, context.total_bytes);
    DL_INFO(kPipeline, "[cloud] fortsetzen {}: {} von {} Parts liegen schon", session.id,
            session.etags.size(), session.part_count);
    co_return UploadEvent{UploadEvent::Loaded{std::move(session)}};
  }
  CloudError error = std::move(status).error();
  if (auto handed = records::read_conflict_answer(error_view(error), upload_id)) {
    co_return UploadEvent{UploadEvent::Handed{std::move(*handed)}};
  }
  co_return classify_upload_failure(context, std::move(error), 0);
}

runtime::Task<UploadEvent> run_complete(UploadContext& context, Session session) {
  emit_upload_progress(context, 2);
  auto completed =
      co_await request_upload_complete(*context.clock, context.tuning.retry, context.client, session);
  if (completed) {
    DL_INFO(kPipeline, "[cloud] complete {} → {}", session.id, completed->recording.status);
    co_return UploadEvent{UploadEvent::Completed{completed->recording.id}};
  }
  CloudError error = std::move(completed).error();
  if (const CloudError::Api* api = error.api();
      api && api->code.code == ApiError::ObjectMissing && api->details &&
      api->details->is_object()) {
    if (const json::Value* list = api->details->find("missing"); list && list->is_array()) {
      std::vector<std::uint32_t> parts;
      for (const json::Value& item : list->as_array()) {
        if (item.is_number() && item.number_kind() == json::NumberKind::U64 &&
            item.as_u64() <= UINT32_MAX) {
          parts.push_back(static_cast<std::uint32_t>(item.as_u64()));
        }
      }
      DL_WARN(kPipeline, "[cloud] complete {}: {} Parts fehlen im Storage", session.id,
              parts.size());
      co_return UploadEvent{UploadEvent::Missing{std::move(session), std::move(parts)}};
    }
  }
  const std::uint64_t confirmed = session_confirmed_bytes(session, context.total_bytes);
  co_return classify_upload_failure(context, std::move(error), confirmed);
}

runtime::Task<UploadEvent> run_abort(UploadContext& context, const std::string& upload_id) {
  auto attempt = [&]() { return abort_upload(context.client, upload_id); };
  auto result = co_await retry_service_call(*context.clock, context.tuning.retry, attempt);
  if (result) {
    DL_INFO(kPipeline, "[cloud] upload {} verworfen", upload_id);
    co_return UploadEvent{UploadEvent::Aborted{}};
  }
  if (keeps_upload_pending(result.error())) {
    DL_WARN(kPipeline, "[cloud] abort {} gescheitert, spaeter erneut: {}", upload_id,
            display_cloud_error(result.error()));
    co_return UploadEvent{UploadEvent::AbortFailed{}};
  }
  DL_WARN(kPipeline, "[cloud] abort {} abgelehnt: {}", upload_id,
          display_cloud_error(result.error()));
  co_return UploadEvent{UploadEvent::Aborted{}};
}

}  // namespace

runtime::Task<UploadEvent> run_upload_pipeline(UploadContext& context, const UploadStage& stage) {
  if (const auto* abort = std::get_if<UploadStage::Abort>(&stage.value)) {
    co_return co_await run_abort(context, abort->upload_id);
  }
  const TransferControl control = context.control.current();
  if (control != TransferControl::Run) {
    std::uint64_t confirmed = 0;
    if (const auto* t = std::get_if<UploadStage::Transfer>(&stage.value)) {
      confirmed = session_confirmed_bytes(t->session, context.total_bytes);
    } else if (const auto* c = std::get_if<UploadStage::Complete>(&stage.value)) {
      confirmed = session_confirmed_bytes(c->session, context.total_bytes);
    }
    co_return UploadEvent{UploadEvent::Stopped{control, confirmed}};
  }
  if (std::holds_alternative<UploadStage::Slot>(stage.value)) co_return co_await run_slot(context);
  if (const auto* r = std::get_if<UploadStage::Resume>(&stage.value)) {
    co_return co_await run_resume(context, r->upload_id);
  }
  if (const auto* t = std::get_if<UploadStage::Transfer>(&stage.value)) {
    co_return co_await run_transfer_stage(context, t->session);
  }
  if (const auto* c = std::get_if<UploadStage::Complete>(&stage.value)) {
    co_return co_await run_complete(context, c->session);
  }
  // The driver ends its loop on Done.
  throw std::logic_error("internal error: entered unreachable code: Done wird in run() beendet");
}

runtime::Task<Result<void, CloudError>> abort_upload(CloudClient client, std::string upload_id) {
  if (auto checked = check_path_id(upload_id); !checked) co_return Err(checked.error());
  ApiRequest request = build_api_request(client, Method::Post, "/uploads/" + upload_id + "/abort");
  co_return co_await send_api_request_unit(std::move(client), std::move(request));
}

runtime::Task<void> retry_pending_aborts(CloudClient client,
                                         runtime::Locked<library::LibraryDb> db) {
  std::vector<std::string> ids;
  {
    auto guard = db->lock();
    if (!guard) co_return;
    auto listed = library::list_pending_aborts(**guard);
    if (!listed) co_return;
    ids = std::move(*listed);
  }
  for (const std::string& id : ids) {
    auto result = co_await abort_upload(client, id);
    if (!result && keeps_upload_pending(result.error())) {
      DL_INFO(kUpload, "[cloud] abort {} weiter ausstehend: {}", id,
              display_cloud_error(result.error()));
      co_return;
    }
    DL_INFO(kUpload, "[cloud] ausstehender abort {}: {}", id, result ? "verworfen" : "erledigt");
    auto guard = db->lock();
    if (!guard) continue;
    (void)library::run_statement(**guard, "DELETE FROM pending_aborts WHERE upload_id = ?1", {id});
  }
}

}  // namespace dl::cloud
