#include "cloud/upload/upload_driver.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cloud/auth.hpp"
#include "cloud/upload/upload_body.hpp"
#include "cloud/upload/upload_tracks.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_queues.hpp"
#include "library/db_recordings.hpp"
#include "log/log.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {
namespace {

constexpr const char* kUpload = "dusklanterns::cloud::upload";

runtime::Clock& clock_of(const UploadServices& services) {
  return services.clock ? *services.clock : runtime::system_clock();
}

}  // namespace

runtime::Task<Result<UploadOutcome, CloudError>> run_cloud_upload(
    UploadServices services, std::string id, std::optional<std::int64_t> guild_id) {
  runtime::Clock& clock = clock_of(services);
  const std::uint64_t generation = sign_in_generation();
  std::optional<CloudClient> client = load_rotation_token(generation);
  if (!client) co_return Err(CloudError::not_logged_in());

  records::LibraryRecording row;
  std::optional<std::string> source_cloud_id;
  std::optional<std::string> stored_upload;
  {
    auto guard = services.db->lock();
    if (!guard) co_return Err(CloudError::local("db lock"));
    library::LibraryDb& db = **guard;
    auto found = library::get_recording_row(db, id);
    if (!found) co_return Err(CloudError::local(found.error().message));
    if (!*found) co_return Err(CloudError::local("recording not found"));
    row = std::move(**found);
    auto hp = library::get_recording_boss_hp(db, id);
    row.boss_hp = hp ? std::move(*hp) : std::vector<records::HpSample>{};
    if (row.source_recording_id) {
      auto cloud_id = library::get_recording_cloud_id(db, *row.source_recording_id);
      if (cloud_id && *cloud_id) source_cloud_id = **cloud_id;
    }
    auto upload_id = library::get_recording_upload_id(db, id);
    if (upload_id && *upload_id) stored_upload = **upload_id;
  }
  if (!row.file_path) co_return Err(CloudError::local("recording has no video file"));
  struct stat info {};
  if (::stat(row.file_path->c_str(), &info) != 0) {
    co_return Err(CloudError::local(fmt::format("video file: {} (os error {})",
                                                std::strerror(errno), errno)));
  }
  const std::uint64_t total = static_cast<std::uint64_t>(info.st_size);

  co_await retry_pending_aborts(*client, services.db);

  UploadStart start;
  if (stored_upload) {
    start.kind = UploadStart::Kind::Resume;
    start.upload_id = *stored_upload;
  } else {
    start.body = build_upload_body(row, total, guild_id, source_cloud_id);
  }
  auto [sender, receiver] = new_transfer_control();
  std::optional<TransferClaim> claim = claim_transfer_slot(services.uploads, id, std::move(sender));
  if (!claim) co_return Err(CloudError::local("already_uploading"));
  DL_INFO(kUpload, "[cloud] upload {} ({} Bytes, guild {})", id, total,
          guild_id ? fmt::format("Some({})", *guild_id) : std::string("None"));

  auto sink = std::make_shared<UploadSink>(services.app, id, services.db);
  const bool resume = start.kind == UploadStart::Kind::Resume;
  std::unique_ptr<UploadContext> context =
      new_upload_context(*client, id, *row.file_path, services.tuning, std::move(start),
                         services.upload_rate_limit, sink, total, receiver, clock);
  UploadStage stage = resume ? UploadStage{UploadStage::Resume{*stored_upload}}
                             : UploadStage{UploadStage::Slot{}};
  while (!std::holds_alternative<UploadStage::Done>(stage.value)) {
    UploadEvent event = co_await run_upload_pipeline(*context, stage);
    stage = upload_transition(std::move(stage), std::move(event),
                              services.tuning.max_missing_rounds);
  }
  UploadResult result = std::move(std::get<UploadStage::Done>(stage.value).result);
  context.reset();
  {
    auto guard = services.db->lock();
    if (guard) persist_upload_state(**guard, id, result);
  }
  claim.reset();

  if (auto* outcome = std::get_if<UploadOutcome>(&result)) {
    if (const auto* processing = std::get_if<UploadOutcome::Processing>(&outcome->value)) {
      DL_INFO(kUpload, "[cloud] upload {} → {} verarbeitet (schon oben: {})", id,
              processing->record_id, processing->existed);
      const std::uint8_t reason = processing->existed ? 1 : 0;
      if (services.start_tracks) {
        services.start_tracks(processing->record_id, *row.file_path, client->auth.generation,
                              reason);
      } else {
        start_recording_track_uploads(processing->record_id, *row.file_path,
                                      client->auth.generation,
                                      static_cast<TrackReason>(reason), clock);
      }
    } else {
      DL_INFO(kUpload, "[cloud] upload {}: {}", id, debug_upload_outcome(*outcome));
    }
    co_return std::move(*outcome);
  }
  CloudError error = std::move(std::get<CloudError>(result));
  DL_WARN(kUpload, "[cloud] upload {} gescheitert: {}", id, display_cloud_error(error));
  co_return Err(std::move(error));
}

runtime::Task<Result<bool, CloudError>> cancel_cloud_upload(UploadServices services,
                                                            std::string id) {
  runtime::Clock& clock = clock_of(services);
  if (cancel_transfer(services.uploads, id)) {
    const auto deadline = clock.now() + std::chrono::seconds(120);
    while (clock.now() < deadline) {
      std::optional<bool> running = transfer_running(services.uploads, id);
      if (!running || !*running) break;
      co_await runtime::sleep_for(clock, std::chrono::milliseconds(50));
    }
    co_return true;
  }
  std::optional<std::string> upload_id;
  {
    auto guard = services.db->lock();
    if (!guard) co_return Err(CloudError::local("db lock"));
    auto stored = library::get_recording_upload_id(**guard, id);
    if (stored && *stored) upload_id = **stored;
  }
  if (!upload_id) co_return false;
  std::optional<CloudClient> client = load_rotation_token(sign_in_generation());
  if (!client) co_return Err(CloudError::not_logged_in());
  co_await retry_pending_aborts(*client, services.db);
  auto aborted = co_await abort_upload(*client, *upload_id);
  if (aborted) {
    auto guard = services.db->lock();
    if (guard) clear_upload_state(**guard, id);
    co_return true;
  }
  if (aborted.error().has_code(ApiError::Conflict)) {
    auto guard = services.db->lock();
    if (guard) {
      (void)library::run_statement(
          **guard, "UPDATE recordings SET upload_id = NULL, upload_offset = NULL WHERE id = ?1",
          {id});
    }
    co_return false;
  }
  co_return Err(std::move(aborted).error());
}

void pause_cloud_upload(const TransferRegistry& uploads, const std::string& id) {
  (void)pause_transfer(uploads, id);
}

}  // namespace dl::cloud
