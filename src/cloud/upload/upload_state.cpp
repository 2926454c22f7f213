// The upload's records, its state machine and the storing of its end.
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/debug_text.hpp"
#include "cloud/upload/upload.hpp"
#include "json/write.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_queues.hpp"
#include "library/db_recordings.hpp"
#include "log/log.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kPipeline = "dusklanterns::cloud::upload::pipeline";

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string debug_session(const Session& s) {
  std::string etags = "{";
  bool first = true;
  for (const auto& [n, etag] : s.etags) {
    etags += fmt::format("{}{}: {}", first ? "" : ", ", n, debug_quoted(etag));
    first = false;
  }
  etags += "}";
  return fmt::format(
      "Session {{ id: {}, part_size: {}, part_count: {}, etags: {}, missing_rounds: {} }}",
      debug_quoted(s.id), s.part_size, s.part_count, etags, s.missing_rounds);
}

std::optional<std::string> stage_upload_id(const UploadStage& stage) {
  return std::visit(Overload{
                        [](const UploadStage::Resume& r) -> std::optional<std::string> {
                          return r.upload_id;
                        },
                        [](const UploadStage::Abort& a) -> std::optional<std::string> {
                          return a.upload_id;
                        },
                        [](const UploadStage::Transfer& t) -> std::optional<std::string> {
                          return t.session.id;
                        },
                        [](const UploadStage::Complete& c) -> std::optional<std::string> {
                          return c.session.id;
                        },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    stage.value);
}

UploadStage done(UploadResult result) { return {UploadStage::Done{std::move(result)}}; }
UploadStage done(UploadOutcome outcome) { return done(UploadResult(std::move(outcome))); }

// Ignores a failing statement.
void run(library::LibraryDb& db, const char* sql, const std::vector<library::SqlValue>& params,
         bool bump) {
  auto changed = library::run_statement(db, sql, params);
  if (changed && bump) db.bump_revision();
}

}  // namespace

void UploadSink::emit_upload_event(std::string record_json) {
  if (app_) (void)app_->emit("cloud-upload", std::move(record_json));
}

void UploadSink::store_opened_upload(const std::string& upload_id) {
  if (!db_) return;
  auto guard = db_->lock();
  if (!guard) return;
  library::LibraryDb& db = **guard;
  run(db, "UPDATE recordings SET cloud_record_id = ?1 WHERE id = ?2", {upload_id, recording_id_},
      true);
  run(db, "UPDATE recordings SET upload_id = ?1, upload_offset = ?2 WHERE id = ?3",
      {upload_id, std::int64_t{0}, recording_id_}, false);
  run(db, "DELETE FROM pending_aborts WHERE upload_id = ?1", {upload_id}, false);
}

std::unique_ptr<UploadContext> new_upload_context(
    CloudClient client, std::string recording_id, std::filesystem::path video_path,
    UploadTuning tuning, UploadStart start, runtime::Atomic<std::uint32_t> upload_rate_limit,
    std::shared_ptr<UploadSink> sink, std::uint64_t total_bytes, TransferReceiver control,
    runtime::Clock& clock) {
  auto context = std::make_unique<UploadContext>(std::move(control));
  context->client = std::move(client);
  context->recording_id = std::move(recording_id);
  context->video_path = std::move(video_path);
  context->tuning = tuning;
  context->start = std::move(start);
  context->upload_rate_limit =
      upload_rate_limit ? std::move(upload_rate_limit) : runtime::make_atomic<std::uint32_t>(0);
  context->sink = std::move(sink);
  context->total_bytes = total_bytes;
  context->clock = &clock;
  if (auto guard = context->last_ticker_report.lock()) **guard = clock.now();
  return context;
}

void emit_upload_progress(UploadContext& context, std::uint8_t status) {
  const std::int64_t sent = context.sent_bytes->load();
  const std::uint64_t confirmed = context.confirmed_bytes.load();
  std::optional<std::string> id;
  if (auto guard = context.upload_id.lock()) id = **guard;
  const std::uint64_t total = context.total_bytes;
  const std::uint64_t uploaded =
      sent < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(sent), total);
  static constexpr const char* kStatus[] = {"preparing", "uploading", "finalizing"};
  std::string record = fmt::format(
      R"({{"id":{},"uploaded":{},"confirmed":{},"total":{},"status":"{}")",
      json::to_text(json::Value(context.recording_id)), uploaded, std::min(confirmed, total),
      total, kStatus[status > 2 ? 2 : status]);
  if (id) record += R"(,"record_id":)" + json::to_text(json::Value(*id));
  record += "}";
  if (context.sink) context.sink->emit_upload_event(std::move(record));
}

void record_upload_id(UploadContext& context, const std::string& upload_id) {
  if (auto guard = context.upload_id.lock()) **guard = upload_id;
  if (context.sink) context.sink->store_opened_upload(upload_id);
}

std::string debug_upload_stage(const UploadStage& stage) {
  return std::visit(
      Overload{
          [](const UploadStage::Slot&) { return std::string("Slot"); },
          [](const UploadStage::Resume& r) {
            return fmt::format("Resume {{ upload_id: {} }}", debug_quoted(r.upload_id));
          },
          [](const UploadStage::Transfer& t) {
            return fmt::format("Transfer({})", debug_session(t.session));
          },
          [](const UploadStage::Complete& c) {
            return fmt::format("Complete({})", debug_session(c.session));
          },
          [](const UploadStage::Abort& a) {
            return fmt::format("Abort {{ upload_id: {} }}", debug_quoted(a.upload_id));
          },
          [](const UploadStage::Done& d) {
            if (const auto* outcome = std::get_if<UploadOutcome>(&d.result)) {
              return fmt::format("Done(Ok({}))", debug_upload_outcome(*outcome));
            }
            return fmt::format("Done(Err({}))",
                               display_cloud_error(std::get<CloudError>(d.result)));
          },
      },
      stage.value);
}

std::string debug_upload_event(const UploadEvent& event) {
  return std::visit(
      Overload{
          [](const UploadEvent::Opened& e) { return "Opened(" + debug_session(e.session) + ")"; },
          [](const UploadEvent::Exists& e) {
            return fmt::format("Exists(Existing {{ recording_id: {}, upload_id: {} }})",
                               debug_quoted(e.existing.recording_id),
                               e.existing.upload_id
                                   ? "Some(" + debug_quoted(*e.existing.upload_id) + ")"
                                   : std::string("None"));
          },
          [](const UploadEvent::Loaded& e) { return "Loaded(" + debug_session(e.session) + ")"; },
          [](const UploadEvent::Handed& e) {
            return fmt::format("Handed {{ record_id: {} }}", debug_quoted(e.record_id));
          },
          [](const UploadEvent::Uploaded& e) {
            return "Uploaded(" + debug_session(e.session) + ")";
          },
          [](const UploadEvent::Missing& e) {
            return fmt::format("Missing({}, {})", debug_session(e.session),
                               fmt::format("[{}]", fmt::join(e.parts, ", ")));
          },
          [](const UploadEvent::Completed& e) {
            return fmt::format("Completed {{ record_id: {} }}", debug_quoted(e.record_id));
          },
          [](const UploadEvent::Stopped& e) {
            return fmt::format("Stopped {{ control: {}, confirmed: {} }}",
                               transfer_control_name(e.control), e.confirmed);
          },
          [](const UploadEvent::Interrupted& e) {
            return fmt::format("Interrupted {{ reason: {}, confirmed: {} }}",
                               pause_reason_name(e.reason), e.confirmed);
          },
          [](const UploadEvent::Aborted&) { return std::string("Aborted"); },
          [](const UploadEvent::AbortFailed&) { return std::string("AbortFailed"); },
          [](const UploadEvent::Refused& e) {
            return "Refused(" + display_cloud_error(e.error) + ")";
          },
      },
      event.value);
}

UploadStage upload_transition(UploadStage stage, UploadEvent event,
                              std::uint32_t max_missing_rounds) {
  const std::optional<std::string> current = stage_upload_id(stage);
  auto& ev = event.value;

  if (auto* abort = std::get_if<UploadStage::Abort>(&stage.value)) {
    if (std::holds_alternative<UploadEvent::AbortFailed>(ev)) {
      return done(UploadOutcome{UploadOutcome::AbortPending{abort->upload_id}});
    }
    return done(UploadOutcome{UploadOutcome::Cancelled{}});
  }
  if (std::holds_alternative<UploadStage::Slot>(stage.value)) {
    if (auto* opened = std::get_if<UploadEvent::Opened>(&ev)) {
      return {UploadStage::Transfer{std::move(opened->session)}};
    }
    if (auto* exists = std::get_if<UploadEvent::Exists>(&ev)) {
      if (exists->existing.upload_id) {
        return {UploadStage::Resume{std::move(*exists->existing.upload_id)}};
      }
      return done(UploadOutcome{
          UploadOutcome::Processing{std::move(exists->existing.recording_id), true}});
    }
    if (std::holds_alternative<UploadEvent::Interrupted>(ev)) {
      return done(UploadOutcome{
          UploadOutcome::Paused{std::nullopt, TransferPauseReason::Network, 0}});
    }
  }
  if (std::holds_alternative<UploadStage::Resume>(stage.value)) {
    if (auto* loaded = std::get_if<UploadEvent::Loaded>(&ev)) {
      return {UploadStage::Transfer{std::move(loaded->session)}};
    }
    if (auto* handed = std::get_if<UploadEvent::Handed>(&ev)) {
      return done(UploadOutcome{UploadOutcome::Processing{std::move(handed->record_id), true}});
    }
  }
  if (std::holds_alternative<UploadStage::Transfer>(stage.value)) {
    if (auto* uploaded = std::get_if<UploadEvent::Uploaded>(&ev)) {
      return {UploadStage::Complete{std::move(uploaded->session)}};
    }
  }
  if (std::holds_alternative<UploadStage::Complete>(stage.value)) {
    if (auto* missing = std::get_if<UploadEvent::Missing>(&ev)) {
      Session session = std::move(missing->session);
      if (session.missing_rounds < max_missing_rounds) {
        session.missing_rounds += 1;
        for (std::uint32_t n : missing->parts) session.etags.erase(n);
        return {UploadStage::Transfer{std::move(session)}};
      }
      return done(UploadOutcome{
          UploadOutcome::Paused{session.id, TransferPauseReason::ObjectMissing, 0}});
    }
    if (auto* completed = std::get_if<UploadEvent::Completed>(&ev)) {
      return done(UploadOutcome{UploadOutcome::Processing{std::move(completed->record_id), false}});
    }
  }
  // Rows for any stage.
  if (auto* stopped = std::get_if<UploadEvent::Stopped>(&ev)) {
    if (stopped->control == TransferControl::Cancel) {
      if (current) return {UploadStage::Abort{*current}};
      return done(UploadOutcome{UploadOutcome::Cancelled{}});
    }
    return done(UploadOutcome{
        UploadOutcome::Paused{current, TransferPauseReason::User, stopped->confirmed}});
  }
  if (auto* interrupted = std::get_if<UploadEvent::Interrupted>(&ev)) {
    return done(UploadOutcome{
        UploadOutcome::Paused{current, interrupted->reason, interrupted->confirmed}});
  }
  if (auto* refused = std::get_if<UploadEvent::Refused>(&ev)) {
    return done(UploadResult(std::move(refused->error)));
  }
  DL_WARN(kPipeline, "[cloud] upload: kein Uebergang fuer {} / {}", debug_upload_stage(stage),
          debug_upload_event(event));
  return done(UploadResult(CloudError::local("unexpected upload transition")));
}

UploadEvent classify_upload_failure(const UploadContext& context, CloudError error,
                                    std::uint64_t confirmed) {
  if (is_retryable_error(error)) {
    DL_WARN(kPipeline, "[cloud] upload {} unterbrochen: {}", context.recording_id,
            display_cloud_error(error));
    return {UploadEvent::Interrupted{TransferPauseReason::Network, confirmed}};
  }
  return {UploadEvent::Refused{std::move(error)}};
}

bool keeps_upload_pending(const CloudError& error) {
  if (is_retryable_error(error)) return true;
  if (std::holds_alternative<CloudError::NotLoggedIn>(error.value) ||
      std::holds_alternative<CloudError::Local>(error.value)) {
    return true;
  }
  return error.has_code(ApiError::Unauthenticated);
}

void clear_upload_state(library::LibraryDb& db, const std::string& recording_id) {
  auto upload_id = library::get_recording_upload_id(db, recording_id);
  if (upload_id && *upload_id) {
    auto cloud_id = library::get_recording_cloud_id(db, recording_id);
    if (cloud_id && *cloud_id && **cloud_id == **upload_id) {
      (void)library::clear_recording_cloud_id(db, recording_id);
    }
  }
  run(db, "UPDATE recordings SET upload_id = NULL, upload_offset = NULL WHERE id = ?1",
      {recording_id}, false);
}

void persist_upload_state(library::LibraryDb& db, const std::string& recording_id,
                          const UploadResult& result) {
  if (const auto* error = std::get_if<CloudError>(&result)) {
    if (!keeps_upload_pending(*error)) clear_upload_state(db, recording_id);
    return;
  }
  std::visit(
      Overload{
          [&](const UploadOutcome::Processing& p) {
            run(db, "UPDATE recordings SET cloud_record_id = ?1 WHERE id = ?2",
                {p.record_id, recording_id}, true);
            run(db, "UPDATE recordings SET upload_id = NULL, upload_offset = NULL WHERE id = ?1",
                {recording_id}, false);
          },
          [&](const UploadOutcome::Paused& p) {
            if (!p.upload_id) return;
            run(db, "UPDATE recordings SET cloud_record_id = ?1 WHERE id = ?2",
                {*p.upload_id, recording_id}, true);
            run(db, "UPDATE recordings SET upload_id = ?1, upload_offset = ?2 WHERE id = ?3",
                {*p.upload_id, static_cast<std::int64_t>(p.uploaded_bytes), recording_id},
                false);
          },
          [&](const UploadOutcome::Cancelled&) { clear_upload_state(db, recording_id); },
          [&](const UploadOutcome::AbortPending& a) {
            clear_upload_state(db, recording_id);
            run(db, "INSERT OR IGNORE INTO pending_aborts (upload_id) VALUES (?1)", {a.upload_id},
                false);
          },
      },
      std::get<UploadOutcome>(result).value);
}

std::uint64_t part_offset(std::uint64_t part_size, std::uint32_t n) {
  return n == 0 ? 0 : static_cast<std::uint64_t>(n - 1) * part_size;
}

std::uint64_t part_length(std::uint64_t part_size, std::uint64_t total, std::uint32_t n) {
  const std::uint64_t offset = part_offset(part_size, n);
  if (offset >= total) return 0;
  return std::min(part_size, total - offset);
}

Session session_from_upload(const records::Upload& upload, std::uint64_t total) {
  Session session;
  session.id = upload.id;
  session.part_size = upload.part_size_bytes == 0 ? 1 : upload.part_size_bytes;
  session.part_count = upload.part_count;
  for (const records::UploadedPart& part : upload.uploaded_parts) {
    if (part.n < 1 || part.n > session.part_count) continue;
    if (part.size_bytes != part_length(session.part_size, total, part.n)) continue;
    session.etags[part.n] = part.etag;
  }
  return session;
}

std::uint64_t session_confirmed_bytes(const Session& session, std::uint64_t total) {
  std::uint64_t sum = 0;
  for (const auto& [n, etag] : session.etags) sum += part_length(session.part_size, total, n);
  return std::min(sum, total);
}

std::vector<std::vector<std::uint32_t>> plan_part_batches(const std::vector<std::uint32_t>& numbers,
                                                          std::uint32_t width) {
  std::vector<std::vector<std::uint32_t>> batches;
  for (std::uint32_t n : numbers) {
    if (!batches.empty() &&
        static_cast<std::uint64_t>(n) <
            static_cast<std::uint64_t>(batches.back().front()) + width) {
      batches.back().push_back(n);
    } else {
      batches.push_back({n});
    }
  }
  return batches;
}

std::optional<std::string> read_etag_header(const std::optional<std::string>& etag) {
  if (!etag) return std::nullopt;
  for (unsigned char c : *etag) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  std::string_view text = trim_ascii(*etag, " \t");
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::shared_ptr<TransferPacing> new_transfer_pacing(runtime::Atomic<std::uint32_t> limit,
                                                    runtime::Clock& clock) {
  auto pacing = std::make_shared<TransferPacing>();
  pacing->limit = limit ? std::move(limit) : runtime::make_atomic<std::uint32_t>(0);
  pacing->start = clock.now();
  return pacing;
}

}  // namespace dl::cloud
