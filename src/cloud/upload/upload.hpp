// The upload of one library recording to the service as a multipart upload.
//
// The driver (run_cloud_upload) reads what it needs from the library, claims
// the recording among the running uploads and then steps a state machine:
// run_upload_pipeline performs one UploadStage (open a slot or resume one,
// send the missing parts, complete, or withdraw) and reports one UploadEvent;
// upload_transition gives the next stage, until Done holds the outcome or the
// error. The end is stored in the library row (persist_upload_state), so an
// upload that stopped anywhere, the process killed included, resumes from the
// upload id kept in the row: the service's record says which parts it holds.
//
// Parts are read from the video file one at a time on the blocking pool and
// PUT to the pre-signed storage addresses the service hands out, at most four
// at once (one while an upload-rate limit is set), paced to that limit.
// Everything waits on the context's clock. Log targets
// "dusklanterns::cloud::upload::pipeline" and "dusklanterns::cloud::upload::parts".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/app_handle.hpp"
#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "cloud/transfer.hpp"
#include "json/value.hpp"
#include "records/upload.hpp"
#include "runtime/cells.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace dl::library {
struct LibraryDb;
}

namespace dl::cloud {

struct UploadStart {
  enum class Kind { New, Resume };
  Kind kind = Kind::New;
  json::Value body;       // New: the slot request's body
  std::string upload_id;  // Resume: the stored upload id
};

struct UploadTuning {
  RetryPolicy retry;  // 2 s, 60 s, 3 attempts
  runtime::Duration ticker_period = std::chrono::milliseconds(100);
  std::uint64_t chunk_size = 262144;
  runtime::Duration stall_limit = std::chrono::seconds(30);
  std::uint64_t parallel_parts = 4;
  std::uint32_t part_attempts = 3;
  std::uint32_t address_rounds = 3;
  std::uint32_t max_missing_rounds = 3;
};

// Where an upload's progress and its opened upload id go: "cloud-upload"
// events to the windows and the recording's library row.
class UploadSink {
 public:
  UploadSink(std::shared_ptr<AppHandle> app, std::string recording_id,
             runtime::Locked<library::LibraryDb> db)
      : app_(std::move(app)), recording_id_(std::move(recording_id)), db_(std::move(db)) {}
  // Sends the record as "cloud-upload"; a failure is ignored.
  void emit_upload_event(std::string record_json);
  // Upload id into cloud_record_id and upload_id, offset 0, its pending abort
  // removed; failing statements are skipped.
  void store_opened_upload(const std::string& upload_id);

 private:
  std::shared_ptr<AppHandle> app_;
  std::string recording_id_;
  runtime::Locked<library::LibraryDb> db_;
};

// One open upload session on the service.
struct Session {
  std::string id;
  std::uint64_t part_size = 1;  // never 0
  std::uint32_t part_count = 0;
  std::map<std::uint32_t, std::string> etags;  // parts the storage holds
  std::uint32_t missing_rounds = 0;
  bool operator==(const Session&) const = default;
};

// The service already holds the recording.
struct Existing {
  std::string recording_id;
  std::optional<std::string> upload_id;
  bool operator==(const Existing&) const = default;
};

struct UploadContext {
  CloudClient client;
  std::string recording_id;
  std::filesystem::path video_path;
  UploadTuning tuning;
  UploadStart start;
  runtime::Atomic<std::uint32_t> upload_rate_limit;  // KiB/s, 0: none
  std::shared_ptr<UploadSink> sink;
  std::uint64_t total_bytes = 0;
  TransferReceiver control;
  runtime::Clock* clock = nullptr;
  std::shared_ptr<std::atomic<std::int64_t>> sent_bytes =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::atomic<std::uint64_t> confirmed_bytes{0};
  runtime::PoisonableMutex<std::optional<std::string>> upload_id;
  runtime::PoisonableMutex<runtime::SteadyTime> last_ticker_report;

  UploadContext(TransferReceiver receiver) : control(std::move(receiver)) {}
};

std::unique_ptr<UploadContext> new_upload_context(
    CloudClient client, std::string recording_id, std::filesystem::path video_path,
    UploadTuning tuning, UploadStart start, runtime::Atomic<std::uint32_t> upload_rate_limit,
    std::shared_ptr<UploadSink> sink, std::uint64_t total_bytes, TransferReceiver control,
    runtime::Clock& clock);

// status 0 "preparing", 1 "uploading", 2 "finalizing".
void emit_upload_progress(UploadContext& context, std::uint8_t status);
void record_upload_id(UploadContext& context, const std::string& upload_id);

// The upload's result: an outcome or the error.
using UploadResult = std::variant<UploadOutcome, CloudError>;

struct UploadStage {
  struct Slot {};
  struct Resume {
    std::string upload_id;
  };
  struct Transfer {
    Session session;
  };
  struct Complete {
    Session session;
  };
  struct Abort {
    std::string upload_id;
  };
  struct Done {
    UploadResult result;
  };
  std::variant<Slot, Resume, Transfer, Complete, Abort, Done> value;
};

struct UploadEvent {
  struct Opened {
    Session session;
  };
  struct Exists {
    Existing existing;
  };
  struct Loaded {
    Session session;
  };
  struct Handed {
    std::string record_id;
  };
  struct Uploaded {
    Session session;
  };
  struct Missing {
    Session session;
    std::vector<std::uint32_t> parts;
  };
  struct Completed {
    std::string record_id;
  };
  struct Stopped {
    TransferControl control = TransferControl::Pause;
    std::uint64_t confirmed = 0;
  };
  struct Interrupted {
    TransferPauseReason reason = TransferPauseReason::Network;
    std::uint64_t confirmed = 0;
  };
  struct Aborted {};
  struct AbortFailed {};
  struct Refused {
    CloudError error;
  };
  std::variant<Opened, Exists, Loaded, Handed, Uploaded, Missing, Completed, Stopped, Interrupted,
               Aborted, AbortFailed, Refused>
      value;
};

std::string debug_upload_stage(const UploadStage& stage);
std::string debug_upload_event(const UploadEvent& event);

// The next stage; a pair without a transition logs a warning and ends with
// Local "unexpected upload transition".
UploadStage upload_transition(UploadStage stage, UploadEvent event,
                              std::uint32_t max_missing_rounds);
// Interrupted (Network) for a retryable error (with a warning), else Refused.
UploadEvent classify_upload_failure(const UploadContext& context, CloudError error,
                                    std::uint64_t confirmed);
// Retryable, NotLoggedIn, Local, or Api "unauthenticated".
bool keeps_upload_pending(const CloudError& error);
// REQUIRES: the caller holds the db lock of `db`.
void persist_upload_state(library::LibraryDb& db, const std::string& recording_id,
                          const UploadResult& result);
void clear_upload_state(library::LibraryDb& db, const std::string& recording_id);

// Session and part helpers.
Session session_from_upload(const records::Upload& upload, std::uint64_t total);
std::uint64_t part_offset(std::uint64_t part_size, std::uint32_t n);
std::uint64_t part_length(std::uint64_t part_size, std::uint64_t total, std::uint32_t n);
std::uint64_t session_confirmed_bytes(const Session& session, std::uint64_t total);
std::vector<std::vector<std::uint32_t>> plan_part_batches(const std::vector<std::uint32_t>& numbers,
                                                          std::uint32_t width);
std::optional<std::string> read_etag_header(const std::optional<std::string>& etag);

// The pacing shared by every PUT of one Transfer stage run.
struct TransferPacing {
  std::atomic<std::uint64_t> sent{0};
  runtime::Atomic<std::uint32_t> limit;
  runtime::SteadyTime start;
};
std::shared_ptr<TransferPacing> new_transfer_pacing(runtime::Atomic<std::uint32_t> limit,
                                                    runtime::Clock& clock);

struct PutOutcome {
  struct Stored {
    std::optional<std::string> etag;
  };
  struct AddressRefused {};
  struct Stopped {
    TransferControl control = TransferControl::Pause;
  };
  struct Failed {
    CloudError error;
  };
  std::variant<Stored, AddressRefused, Stopped, Failed> value;
};

struct PutOptions {
  std::optional<std::string> content_type;
  std::function<void(std::int64_t)> progress;  // may be empty
  std::optional<TransferReceiver> control;
  std::shared_ptr<TransferPacing> pacing;  // null: not paced
  std::uint64_t chunk_size = 262144;
  runtime::Duration stall_limit = std::chrono::seconds(30);
};

// One PUT of `body` to `address` (see the top of this file).
runtime::Task<PutOutcome> put_part_to_storage(runtime::Clock& clock, std::string address,
                                              std::shared_ptr<const std::string> body,
                                              PutOptions options);
// The storage's error text, cut for a log line.
std::string parse_s3_error(std::string_view text);

// The parts of `from`..`to` (both included) of an upload.
runtime::Task<Result<std::vector<records::UploadPartUrl>, CloudError>> request_part_urls(
    runtime::Clock& clock, CloudClient client, RetryPolicy policy, std::string upload_id,
    std::uint32_t from, std::uint32_t to);
// The part's bytes, read on the blocking pool.
runtime::Task<Result<std::string, CloudError>> read_part(std::filesystem::path path,
                                                         std::uint64_t offset,
                                                         std::uint64_t length);

runtime::Task<UploadEvent> run_transfer_stage(UploadContext& context, Session session);
runtime::Task<UploadEvent> run_upload_pipeline(UploadContext& context, const UploadStage& stage);

// POST /uploads/{id}/abort, once.
runtime::Task<Result<void, CloudError>> abort_upload(CloudClient client, std::string upload_id);
// Withdraws the queued aborts in order; stops at one that stays pending.
runtime::Task<void> retry_pending_aborts(CloudClient client,
                                         runtime::Locked<library::LibraryDb> db);

}  // namespace dl::cloud
