// Uploads against the fake service and its storage: the object the storage
// assembled equals the video by hash through every fault the storage throws;
// pauses, cancels and failed withdrawals end as the row and the queue say.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "cloud/upload/upload_tracks.hpp"
#include "cloud/upload_fixture.hpp"
#include "json/read.hpp"
#include "library/db_queues.hpp"
#include "support/wait.hpp"

namespace dl::cloud {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::kPartSize;
using testing::StorageFault;

// Five full parts and a short sixth.
constexpr std::uint64_t kVideoSize = 5 * kPartSize + 12345;

class Uploads : public testing::UploadTest {};

const UploadOutcome::Processing* processing(const Result<UploadOutcome, CloudError>& result) {
  if (!result) return nullptr;
  return std::get_if<UploadOutcome::Processing>(&result->value);
}
const UploadOutcome::Paused* paused(const Result<UploadOutcome, CloudError>& result) {
  if (!result) return nullptr;
  return std::get_if<UploadOutcome::Paused>(&result->value);
}

TEST_F(Uploads, NewUploadIsAssembledAndStored) {
  const std::string id = add_recording(kVideoSize);
  auto result = upload(id);
  ASSERT_TRUE(processing(result)) << (result ? debug_upload_outcome(*result)
                                             : display_cloud_error(result.error()));
  const std::string upload_id = uploads_->last_upload_id();
  EXPECT_EQ(uploads_->object_sha256(upload_id), testing::file_sha256(video_path(id).string()));
  EXPECT_FALSE(processing(result)->existed);
  EXPECT_EQ(column(id, "cloud_record_id"), processing(result)->record_id);
  EXPECT_EQ(column(id, "upload_id"), "NULL");
  EXPECT_EQ(track_starts_, std::vector<std::string>{processing(result)->record_id + "/0"});

  // The slot request: one Idempotency-Key, the body's keys sorted.
  auto slots = service_->requests_to("POST", "/api/v1/uploads");
  ASSERT_EQ(slots.size(), 1u);
  ASSERT_TRUE(slots[0].header("idempotency-key"));
  EXPECT_EQ(slots[0].header("idempotency-key")->size(), 36u);
  EXPECT_EQ(slots[0].body.rfind(R"({"advanced_combatlog_enabled":false,)", 0), 0u) << slots[0].body;
  // Parts asked for in one batch; the PUTs carry no token.
  auto batches = service_->requests_to("POST", "/api/v1/uploads/" + upload_id + "/parts");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].body, R"({"from":1,"to":6})");

  // Progress: "preparing" without an upload id first, then records with it,
  // never above the total.
  auto progress = events_->payloads("cloud-upload");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), R"({"id":")" + id + R"(","uploaded":0,"confirmed":0,"total":)" +
                                  std::to_string(kVideoSize) + R"(,"status":"preparing"})");
  for (std::size_t i = 1; i < progress.size(); ++i) {
    auto record = json::parse(progress[i]);
    ASSERT_TRUE(record) << progress[i];
    EXPECT_EQ(record->find("record_id")->as_string(), upload_id);
    EXPECT_LE(record->find("uploaded")->as_u64(), kVideoSize);
    EXPECT_LE(record->find("confirmed")->as_u64(), record->find("uploaded")->as_u64());
  }
  EXPECT_NE(progress.back().find(R"("status":"finalizing")"), std::string::npos);
}

struct FaultCase {
  const char* name;
  StorageFault fault;
  std::size_t puts_of_part;  // PUTs of part 3 the storage sees
};

class UploadFaults : public Uploads, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UploadFaults, ThePartIsSentAgainAndTheObjectEqualsTheFile) {
  const FaultCase& c = GetParam();
  const std::string id = add_recording(kVideoSize);
  uploads_->storage_fault(3, c.fault);
  auto result = upload(id);
  ASSERT_TRUE(processing(result)) << (result ? debug_upload_outcome(*result)
                                             : display_cloud_error(result.error()));
  const std::string upload_id = uploads_->last_upload_id();
  EXPECT_EQ(uploads_->object_sha256(upload_id), testing::file_sha256(video_path(id).string()));
  std::size_t puts = 0;
  for (const std::string& put : uploads_->puts()) puts += put == upload_id + "/3";
  EXPECT_EQ(puts, c.puts_of_part);
}

INSTANTIATE_TEST_SUITE_P(
    Storage, UploadFaults,
    ::testing::Values(
        FaultCase{"CutInTheMiddleOfAPart", StorageFault::cut_mid_body(), 2},
        FaultCase{"ServerErrorOnAPart", StorageFault::status_code(503), 2},
        FaultCase{"AddressRefusedOnce",
                  StorageFault::status_code(403, "<Error><Code>AccessDenied</Code></Error>"), 2},
        FaultCase{"SlowStorage", StorageFault::slow(std::chrono::milliseconds(40)), 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Uploads, PartsTheStorageLostAreSentAgainBeforeTheCompletion) {
  const std::string id = add_recording(kVideoSize);
  uploads_->lose_part_at_completion(4);
  auto result = upload(id);
  ASSERT_TRUE(processing(result));
  const std::string upload_id = uploads_->last_upload_id();
  EXPECT_EQ(service_->requests_to("POST", "/api/v1/uploads/" + upload_id + "/complete").size(), 2u);
  auto batches = service_->requests_to("POST", "/api/v1/uploads/" + upload_id + "/parts");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].body, R"({"from":4,"to":4})");
  EXPECT_EQ(uploads_->object_sha256(upload_id), testing::file_sha256(video_path(id).string()));
  EXPECT_EQ(log_lines_with("Parts fehlen im Storage").size(), 1u);
}

TEST_F(Uploads, AStorageWithoutETagEndsTheUploadAndClearsIt) {
  const std::string id = add_recording(kVideoSize);
  uploads_->storage_fault(2, StorageFault::no_etag());
  auto result = upload(id);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CloudError::decode("part 2: storage sent no ETag"));
  EXPECT_EQ(column(id, "upload_id"), "NULL");
  EXPECT_EQ(column(id, "cloud_record_id"), "NULL");
}

TEST_F(Uploads, AStorageThatStopsReadingEndsThePutByTheStallLimit) {
  const std::string id = add_recording(kVideoSize);
  uploads_->storage_fault(1, StorageFault::slow(std::chrono::seconds(20)));
  auto stalling = services();
  stalling.tuning.stall_limit = std::chrono::seconds(2);
  auto result = run(run_cloud_upload(stalling, id, std::nullopt));
  ASSERT_TRUE(processing(result));
  EXPECT_FALSE(log_lines_with("[cloud] part 1 Versuch 1/3: timeout").empty());
  EXPECT_EQ(uploads_->object_sha256(uploads_->last_upload_id()),
            testing::file_sha256(video_path(id).string()));
}

TEST_F(Uploads, AddressRenewalAsksForThatPartAlone) {
  const std::string id = add_recording(kVideoSize);
  uploads_->storage_fault(3, StorageFault::status_code(403));
  ASSERT_TRUE(processing(upload(id)));
  auto batches =
      service_->requests_to("POST", "/api/v1/uploads/" + uploads_->last_upload_id() + "/parts");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].body, R"({"from":3,"to":3})");
  EXPECT_FALSE(log_lines_with("[cloud] storage PUT 403 AccessDenied").empty() &&
               log_lines_with("[cloud] storage PUT 403").empty());
}

TEST_F(Uploads, RetriesUsedUpPauseAndTheNextUploadResumes) {
  const std::string id = add_recording(kVideoSize);
  for (int i = 0; i < 3; ++i) uploads_->storage_fault(2, StorageFault::status_code(503));
  auto first = upload(id);
  ASSERT_TRUE(paused(first)) << (first ? debug_upload_outcome(*first)
                                       : display_cloud_error(first.error()));
  EXPECT_EQ(paused(first)->reason, TransferPauseReason::Network);
  const std::string upload_id = uploads_->last_upload_id();
  EXPECT_EQ(paused(first)->upload_id, upload_id);
  EXPECT_EQ(column(id, "upload_id"), upload_id);
  EXPECT_EQ(column(id, "cloud_record_id"), upload_id);
  EXPECT_EQ(column(id, "upload_offset"), std::to_string(paused(first)->uploaded_bytes));
  EXPECT_EQ(log_lines_with("Versuch").size(), 2u);

  const std::size_t puts_before = uploads_->puts().size();
  const std::size_t held = uploads_->stored_parts(upload_id).size();
  auto second = upload(id);
  ASSERT_TRUE(processing(second));
  // No second slot; only the parts the storage lacked were sent.
  EXPECT_EQ(service_->requests_to("POST", "/api/v1/uploads").size(), 1u);
  EXPECT_EQ(uploads_->puts().size() - puts_before, 6 - held);
  EXPECT_EQ(uploads_->object_sha256(upload_id), testing::file_sha256(video_path(id).string()));
  EXPECT_EQ(column(id, "upload_id"), "NULL");
}

TEST_F(Uploads, PauseStopsTheRunningUploadAndKeepsIt) {
  const std::string id = add_recording(kVideoSize);
  uploads_->slow_storage(std::chrono::milliseconds(50));
  auto pending = std::async(std::launch::async, [&] { return upload(id); });
  ASSERT_TRUE(uploads_->wait_for_stored(1));
  pause_cloud_upload(registry_, id);
  auto result = pending.get();
  ASSERT_TRUE(paused(result));
  EXPECT_EQ(paused(result)->reason, TransferPauseReason::User);
  EXPECT_EQ(column(id, "upload_id"), uploads_->last_upload_id());
  EXPECT_EQ(track_starts_, std::vector<std::string>{});
  // The id left the registry: the recording can be uploaded again.
  EXPECT_EQ(transfer_running(registry_, id), std::optional<bool>(false));
}

TEST_F(Uploads, CancelOfARunningUploadWithdrawsIt) {
  const std::string id = add_recording(kVideoSize);
  uploads_->slow_storage(std::chrono::milliseconds(50));
  auto pending = std::async(std::launch::async, [&] { return upload(id); });
  ASSERT_TRUE(uploads_->wait_for_stored(1));
  // A pause after the cancel leaves the cancel.
  auto cancelled = std::async(std::launch::async,
                              [&] { return run(cancel_cloud_upload(services(), id)); });
  auto result = pending.get();
  pause_cloud_upload(registry_, id);
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<UploadOutcome::Cancelled>(result->value))
      << debug_upload_outcome(*result);
  auto answer = cancelled.get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  EXPECT_TRUE(uploads_->aborted(uploads_->last_upload_id()));
  EXPECT_EQ(column(id, "upload_id"), "NULL");
  EXPECT_EQ(column(id, "cloud_record_id"), "NULL");
}

TEST_F(Uploads, AWithdrawalThatFailsIsQueuedAndRetriedBeforeTheNextUpload) {
  const std::string id = add_recording(kVideoSize);
  uploads_->slow_storage(std::chrono::milliseconds(50));
  auto pending = std::async(std::launch::async, [&] { return upload(id); });
  ASSERT_TRUE(uploads_->wait_for_stored(1));
  const std::string upload_id = uploads_->last_upload_id();
  const std::string abort_path = "/api/v1/uploads/" + upload_id + "/abort";
  for (int i = 0; i < 3; ++i) {
    service_->push("POST", abort_path, FakeReply::error(503, "unavailable", "down"));
  }
  (void)cancel_transfer(registry_, id);
  auto result = pending.get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<UploadOutcome::AbortPending>(result->value));
  EXPECT_EQ(serialize_upload_outcome(*result).value(), R"({"outcome":"cancelled"})");
  EXPECT_EQ(pending_aborts(), std::vector<std::string>{upload_id});
  EXPECT_EQ(column(id, "upload_id"), "NULL");

  // The next upload withdraws it first and then opens a new slot.
  uploads_->slow_storage(std::chrono::milliseconds(0));
  ASSERT_TRUE(processing(upload(id)));
  EXPECT_EQ(pending_aborts(), std::vector<std::string>{});
  EXPECT_TRUE(uploads_->aborted(upload_id));
  EXPECT_NE(uploads_->last_upload_id(), upload_id);
}

TEST_F(Uploads, CancelOfAStoredUploadWithdrawsItOrKeepsTheRecordOnConflict) {
  const std::string id = add_recording(kVideoSize);
  for (int i = 0; i < 3; ++i) uploads_->storage_fault(1, StorageFault::status_code(503));
  ASSERT_TRUE(paused(upload(id)));
  const std::string upload_id = uploads_->last_upload_id();
  service_->push("POST", "/api/v1/uploads/" + upload_id + "/abort",
                 FakeReply::json(R"({"error":"conflict","message":"done","details":{"status":"ready"}})",
                                 409));
  auto conflict = run(cancel_cloud_upload(services(), id));
  ASSERT_TRUE(conflict);
  EXPECT_FALSE(*conflict);
  EXPECT_EQ(column(id, "upload_id"), "NULL");
  EXPECT_EQ(column(id, "cloud_record_id"), upload_id);

  // Nothing stored any more: false without a request.
  const std::size_t before = service_->requests().size();
  auto nothing = run(cancel_cloud_upload(services(), id));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(service_->requests().size(), before);
}

TEST_F(Uploads, TheCommandRefusesBeforeItTouchesAnything) {
  const std::string id = add_recording(1000);
  {
    auto [sender, receiver] = new_transfer_control();
    auto claim = claim_transfer_slot(registry_, id, sender);
    ASSERT_TRUE(claim);
    auto busy = upload(id);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), CloudError::local("already_uploading"));
    EXPECT_EQ(receiver.current(), TransferControl::Run);
  }
  auto missing = upload("rec-unknown");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CloudError::local("recording not found"));
  std::filesystem::remove(video_path(id));
  auto gone = upload(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(display_cloud_error(gone.error()),
            "local: video file: No such file or directory (os error 2)");
  store_auth_token_cached("");
  EXPECT_EQ(upload(id).error(), CloudError::not_logged_in());
  EXPECT_TRUE(service_->requests_to("POST", "/api/v1/uploads").empty());
}

TEST_F(Uploads, ARecordingTheServiceHasIsNotSentAgain) {
  const std::string id = add_recording(kVideoSize);
  service_->push("POST", "/api/v1/uploads",
                 FakeReply::json(R"({"error":"already_exists","message":"have it",)"
                                 R"("details":{"recording_id":"rec-old"}})",
                                 409));
  auto result = upload(id);
  ASSERT_TRUE(processing(result));
  EXPECT_TRUE(processing(result)->existed);
  EXPECT_EQ(processing(result)->record_id, "rec-old");
  EXPECT_TRUE(uploads_->puts().empty());
  EXPECT_EQ(track_starts_, std::vector<std::string>{"rec-old/1"});
}

}  // namespace
}  // namespace dl::cloud

namespace dl::cloud {
namespace {

class UploadTracks : public testing::UploadTest {
 protected:
  // Uploads recording `id` with its extra tracks started as the app starts
  // them; the service's recording id.
  std::string upload_with_tracks(const std::string& id) {
    auto services_with_tracks = services();
    services_with_tracks.start_tracks = nullptr;
    auto result = run(run_cloud_upload(services_with_tracks, id, std::nullopt));
    EXPECT_TRUE(result);
    const auto* done = result ? std::get_if<UploadOutcome::Processing>(&result->value) : nullptr;
    EXPECT_TRUE(done);
    return done ? done->record_id : std::string();
  }
};

TEST_F(UploadTracks, TheExtraTracksFollowAProcessedUpload) {
  const std::string id = add_recording(kPartSize + 10);
  const std::filesystem::path video = video_path(id);
  const auto write = [](const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  write(video.parent_path() / (id + ".Voice chat.m4a"), "voice");
  write(video.parent_path() / (id + ".Voice.chat.m4a"), "voice 2");
  write(video.string() + ".thumb.jpg", "jpeg bytes");
  const std::string record_id = upload_with_tracks(id);
  ASSERT_FALSE(record_id.empty());
  const std::string base = "/api/v1/recordings/" + record_id + "/tracks";
  ASSERT_TRUE(service_->wait_for_requests("POST", base + "/trk-thumbnail/complete", 1));
  EXPECT_EQ(uploads_->track_bytes(record_id, "thumbnail"), "jpeg bytes");
  EXPECT_EQ(uploads_->track_bytes(record_id, "Voice_chat"), "voice");
  EXPECT_EQ(uploads_->track_bytes(record_id, "Voice_chat_2"), "voice 2");
  auto slots = service_->requests_to("POST", base);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0].header("x-track-reason"), "after_upload");
  EXPECT_EQ(slots[2].body,
            R"({"content_type":"image/jpeg","kind":"thumbnail","name":"thumbnail",)"
            R"("package_version":null,"size_bytes":10})");
  EXPECT_EQ(slots[0].header("idempotency-key")->size(), 36u);
}

// The analysis package follows the upload as two tracks the service completes,
// so that another member's download finds the pull's tables: every track
// request names its track by an id the client puts into a path.
TEST_F(UploadTracks, TheAnalysisPackageFollowsAProcessedUpload) {
  const std::string id = add_recording(kPartSize + 10);
  const std::filesystem::path video = video_path(id);
  std::ofstream(video.string() + ".events.parquet", std::ios::binary) << "events table";
  std::ofstream(video.string() + ".meta.json", std::ios::binary) << R"({"fights":[]})";
  const std::string record_id = upload_with_tracks(id);
  ASSERT_FALSE(record_id.empty());
  const std::string base = "/api/v1/recordings/" + record_id + "/tracks";
  for (const char* track : {"trk-analysis-events", "trk-analysis-meta"}) {
    ASSERT_TRUE(service_->wait_for_requests("POST", base + "/" + track + "/complete", 1)) << track;
  }
  EXPECT_EQ(uploads_->track_bytes(record_id, "analysis_events"), "events table");
  EXPECT_EQ(uploads_->track_bytes(record_id, "analysis_meta"), R"({"fights":[]})");
  std::vector<std::string> kinds;
  for (const auto& track : uploads_->recording_tracks(record_id)) kinds.push_back(track.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"analysis_events", "analysis_meta"}));
  EXPECT_TRUE(log_lines_with("abgelehnt").empty());
}

TEST(UploadTrackList, NamesAndWhatCounts) {
  testing::TempDir dir("dl-track-list");
  const std::filesystem::path video = dir.path() / "pull.mp4";
  for (const char* name : {"pull.mp4", "pull..m4a", "pull.Mic.M4A", "pull.b-c_d.m4a", "pull.a b.m4a",
                           "pull.a.b.m4a", "pull.a\xC3\xA9.m4a", "other.x.m4a", "pull.mp4.meta.json"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  std::vector<std::string> names;
  for (const UploadTrack& track : build_upload_tracks(video)) names.push_back(track.name);
  // Byte order of the file names decides who gets the plain name.
  EXPECT_EQ(names, (std::vector<std::string>{"a_b", "a_b_2", "a_", "b-c_d"}));
  // Both analysis files or none.
  std::ofstream(video.string() + ".events.parquet") << "not parquet";
  auto tracks = build_upload_tracks(video);
  ASSERT_EQ(tracks.size(), 6u);
  EXPECT_EQ(tracks[4].name, "analysis_events");
  EXPECT_EQ(tracks[4].package_version, 1u);
  EXPECT_EQ(track_key("rec", tracks[0]), "rec/a_b/0");
  EXPECT_EQ(track_key("rec", tracks[5]), "rec/analysis_meta/1");
}

}  // namespace
}  // namespace dl::cloud

namespace dl::cloud {
namespace {

class PendingAborts : public testing::UploadTest {
 protected:
  void queue(const std::vector<std::string>& ids) {
    auto guard = db_->lock();
    for (const std::string& id : ids) ASSERT_TRUE(library::add_pending_abort(**guard, id));
  }
  void answer(const std::string& id, FakeReply reply) {
    service_->route("POST", "/api/v1/uploads/" + id + "/abort",
                    [reply](const FakeRequest&) { return reply; });
  }
  std::size_t tries(const std::string& id) {
    return service_->requests_to("POST", "/api/v1/uploads/" + id + "/abort").size();
  }
};

TEST_F(PendingAborts, AWithdrawalThatStaysPendingStopsThePass) {
  queue({"up-a", "up-b", "up-c"});
  answer("up-a", FakeReply::json("", 204));
  answer("up-b", FakeReply::error(503, "unavailable", "down"));
  answer("up-c", FakeReply::json("", 204));
  auto client = load_rotation_token(sign_in_generation());
  ASSERT_TRUE(client);
  run(retry_pending_aborts(*client, db_));
  EXPECT_EQ(pending_aborts(), (std::vector<std::string>{"up-b", "up-c"}));
  EXPECT_EQ(tries("up-b"), 1u);
  EXPECT_EQ(tries("up-c"), 0u);
}

TEST_F(PendingAborts, RefusedForGoodIsDoneUnauthenticatedStays) {
  queue({"up-gone", "bad id!", "up-auth"});
  answer("up-gone", FakeReply::error(404, "not_found", "no such upload"));
  answer("up-auth", FakeReply::error(401, "unauthenticated", "who"));
  auto client = load_rotation_token(sign_in_generation());
  ASSERT_TRUE(client);
  run(retry_pending_aborts(*client, db_));
  EXPECT_EQ(pending_aborts(), std::vector<std::string>{"up-auth"});
  EXPECT_FALSE(log_lines_with("[cloud] ausstehender abort up-gone: erledigt").empty());
  EXPECT_FALSE(log_lines_with("[cloud] ausstehender abort bad id!: erledigt").empty());
}

}  // namespace
}  // namespace dl::cloud

namespace dl::cloud {
namespace {

// A track whose slot the service keeps refusing with a retryable error is
// tried in four passes, 30 s, 120 s and 600 s apart on the clock, then given
// up with its key released.
TEST_F(UploadTracks, ARetryableFailureIsTriedInFourPassesThenGivenUp) {
  runtime::VirtualClock clock;
  const std::string video = video_path("rec-tracks").string();
  std::ofstream(video + ".thumb.jpg", std::ios::binary) << "jpeg";
  service_->route("POST", "/api/v1/recordings/rec-cloud-9/tracks", [](const FakeRequest&) {
    return FakeReply::error(503, "unavailable", "later");
  });
  auto start = [&]() -> runtime::Task<void> {
    start_recording_track_uploads("rec-cloud-9", video, sign_in_generation(),
                                  TrackReason::AlreadyUploaded, clock);
    co_return;
  };
  run(start());
  // Time moves on while the task waits; nothing else runs on this clock.
  // Each step once the task sleeps again (or has given up).
  const auto gave_up = [&] { return !log_lines_with("aufgegeben").empty(); };
  for (int step = 0; step < 2000 && !gave_up(); ++step) {
    if (!dl::testing::wait_until([&] { return clock.pending_timers() > 0 || gave_up(); })) break;
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(log_lines_with("[cloud] tracks fuer rec-cloud-9: aufgegeben (1 offen)").size(), 1u);
  auto slots = service_->requests_to("POST", "/api/v1/recordings/rec-cloud-9/tracks");
  EXPECT_EQ(slots.size(), 12u);
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots.front().header("x-track-reason"), "already_uploaded");
  // One idempotency key for every attempt of the track.
  for (const auto& slot : slots) EXPECT_EQ(slot.header("idempotency-key"), slots.front().header("idempotency-key"));
  EXPECT_TRUE(claim_track_upload("rec-cloud-9/thumbnail/0"));
  release_track_upload("rec-cloud-9/thumbnail/0");
}

}  // namespace
}  // namespace dl::cloud
