// The upload's pure parts: the state machine's table, the outcomes' forms, the
// session helpers, the storage's error excerpt, the upload body, the transfer
// control and registry, and the pacing of a PUT on the virtual clock.
#include <gtest/gtest.h>

#include <future>

#include "cloud/upload/upload.hpp"
#include "cloud/upload/upload_body.hpp"
#include "cloud/upload_fixture.hpp"
#include "json/write.hpp"
#include "runtime/sleep.hpp"

namespace dl::cloud {
namespace {

using testing::FakeReply;
using testing::FakeRequest;

// Builds the session that most rows start from. The rounds argument lands in missing_rounds, which
// is compared with the limit passed to upload_transition.
Session session(std::string id, std::map<std::uint32_t, std::string> etags = {},
                std::uint32_t rounds = 0) {
  return Session{std::move(id), 10, 4, std::move(etags), rounds};
}

// Flattens a stage to one text, so the table can compare outcomes and errors alike. A stage that
// went on instead of ending gives "not done: ..." and fails the comparison with readable text,
// rather than throwing from std::get.
std::string outcome_of(const UploadStage& stage) {
  const auto* done = std::get_if<UploadStage::Done>(&stage.value);
  if (!done) return "not done: " + debug_upload_stage(stage);
  if (const auto* outcome = std::get_if<UploadOutcome>(&done->result)) {
    return debug_upload_outcome(*outcome);
  }
  return display_cloud_error(std::get<CloudError>(done->result));
}

// Each row applies one event to one stage and expects the machine to end there. A pair without a
// row in the machine's table also ends, as a local error, so an unexpected event cannot leave an
// upload running.
TEST(UploadTransition, EveryEndOfTheTable) {
  struct Case {
    const char* name;
    UploadStage stage;
    UploadEvent event;
    std::string expected;  // outcome, or the next stage's debug form
  };
  // With an empty body the error is built from the status alone: 404 gives the code not_found and
  // the message "HTTP 404", as the "refused" row expects.
  const CloudError not_found = build_api_error(404, std::nullopt, "");
  // The stage decides how much of an event survives. Slot has no upload id yet, so
  // UrlRefreshFailed with 7 bytes becomes Network with 0 bytes; Transfer has one, so it keeps both
  // the reason and the 20 bytes. Abort ends as Cancelled even when refused with a 404 or stopped;
  // only AbortFailed keeps the id, as AbortPending.
  const std::vector<Case> cases = {
      {"slot paused", {UploadStage::Slot{}}, {UploadEvent::Stopped{TransferControl::Pause, 0}},
       "Paused { upload_id: None, reason: User, uploaded_bytes: 0 }"},
      {"slot interrupted by refused urls",
       {UploadStage::Slot{}},
       {UploadEvent::Interrupted{TransferPauseReason::UrlRefreshFailed, 7}},
       "Paused { upload_id: None, reason: Network, uploaded_bytes: 0 }"},
      {"slot cancelled", {UploadStage::Slot{}}, {UploadEvent::Stopped{TransferControl::Cancel, 0}},
       "Cancelled"},
      {"slot exists without upload",
       {UploadStage::Slot{}},
       {UploadEvent::Exists{Existing{"rec-9", std::nullopt}}},
       "Processing { record_id: \"rec-9\", existed: true }"},
      {"resume handed", {UploadStage::Resume{"up-1"}}, {UploadEvent::Handed{"rec-2"}},
       "Processing { record_id: \"rec-2\", existed: true }"},
      {"transfer interrupted",
       {UploadStage::Transfer{session("up-1")}},
       {UploadEvent::Interrupted{TransferPauseReason::UrlRefreshFailed, 20}},
       "Paused { upload_id: Some(\"up-1\"), reason: UrlRefreshFailed, uploaded_bytes: 20 }"},
      {"transfer paused",
       {UploadStage::Transfer{session("up-1")}},
       {UploadEvent::Stopped{TransferControl::Pause, 30}},
       "Paused { upload_id: Some(\"up-1\"), reason: User, uploaded_bytes: 30 }"},
      {"complete completed", {UploadStage::Complete{session("up-1")}},
       {UploadEvent::Completed{"rec-3"}}, "Processing { record_id: \"rec-3\", existed: false }"},
      {"complete missing too often",
       {UploadStage::Complete{session("up-1", {}, 3)}},
       {UploadEvent::Missing{session("up-1", {}, 3), {2}}},
       "Paused { upload_id: Some(\"up-1\"), reason: ObjectMissing, uploaded_bytes: 0 }"},
      {"abort refused still cancels", {UploadStage::Abort{"up-1"}},
       {UploadEvent::Refused{not_found}}, "Cancelled"},
      {"abort stopped still cancels", {UploadStage::Abort{"up-1"}},
       {UploadEvent::Stopped{TransferControl::Cancel, 0}}, "Cancelled"},
      {"abort failed", {UploadStage::Abort{"up-1"}}, {UploadEvent::AbortFailed{}},
       "AbortPending { upload_id: \"up-1\" }"},
      {"refused", {UploadStage::Resume{"up-1"}}, {UploadEvent::Refused{not_found}},
       "api 404 not_found: HTTP 404"},
      {"resume opened has no row", {UploadStage::Resume{"up-1"}},
       {UploadEvent::Opened{session("up-1")}}, "local: unexpected upload transition"},
      {"transfer completed has no row", {UploadStage::Transfer{session("up-1")}},
       {UploadEvent::Completed{"rec"}}, "local: unexpected upload transition"},
  };
  for (const Case& c : cases) {
    // All rows share the one expectation below, so the row's name has to be added to a failure
    // message to tell which of them broke.
    SCOPED_TRACE(c.name);
    // The last argument limits the rounds of missing parts. A session that already has 3 rounds
    // pauses with ObjectMissing, while one with 2 goes back to Transfer.
    EXPECT_EQ(outcome_of(upload_transition(c.stage, c.event, 3)), c.expected);
  }
}

// The transitions that lead to another working stage rather than to Done. The upload id has to be
// carried over each time, because the next stage has nothing else to name the upload by.
TEST(UploadTransition, StagesThatGoOn) {
  // A cancel with an upload id withdraws it.
  auto abort = upload_transition({UploadStage::Transfer{session("up-7")}},
                                 {UploadEvent::Stopped{TransferControl::Cancel, 0}}, 3);
  // The assertion ends the test on a wrong stage; without it std::get would throw on the next
  // line.
  ASSERT_TRUE(std::holds_alternative<UploadStage::Abort>(abort.value));
  EXPECT_EQ(std::get<UploadStage::Abort>(abort.value).upload_id, "up-7");
  // Exists with an upload id resumes it.
  auto resume = upload_transition({UploadStage::Slot{}},
                                  {UploadEvent::Exists{Existing{"rec", "up-8"}}}, 3);
  ASSERT_TRUE(std::holds_alternative<UploadStage::Resume>(resume.value));
  EXPECT_EQ(std::get<UploadStage::Resume>(resume.value).upload_id, "up-8");
  // Missing parts go back to Transfer without their ETags, one round more.
  auto again = upload_transition(
      {UploadStage::Complete{session("up-1", {{1, "a"}, {2, "b"}, {3, "c"}}, 2)}},
      {UploadEvent::Missing{session("up-1", {{1, "a"}, {2, "b"}, {3, "c"}}, 2), {2, 9}}}, 3);
  ASSERT_TRUE(std::holds_alternative<UploadStage::Transfer>(again.value));
  // This reference points into again, which must stay alive and unassigned for the checks below.
  const Session& s = std::get<UploadStage::Transfer>(again.value).session;
  // Two rounds plus this one make 3, which equals the limit: the next Missing event would pause
  // the upload, as in the table above.
  EXPECT_EQ(s.missing_rounds, 3u);
  // Of the missing parts 2 and 9, part 2 loses its ETag and will be sent again. Part 9 had none,
  // so naming it changes nothing.
  EXPECT_EQ(s.etags, (std::map<std::uint32_t, std::string>{{1, "a"}, {3, "c"}}));
}

// Errors that may pass, such as a timeout, a lost login, a local failure or a 503, keep the upload
// for a later resume. A 404 or an undecodable answer does not, since trying again with the same id
// would not help.
TEST(UploadPending, WhichErrorsKeepTheUpload) {
  EXPECT_TRUE(keeps_upload_pending(CloudError::timeout()));
  EXPECT_TRUE(keeps_upload_pending(CloudError::not_logged_in()));
  EXPECT_TRUE(keeps_upload_pending(CloudError::local("x")));
  EXPECT_TRUE(keeps_upload_pending(build_api_error(401, std::nullopt, R"({"error":"unauthenticated","message":"m"})")));
  EXPECT_TRUE(keeps_upload_pending(build_api_error(503, std::nullopt, "")));
  EXPECT_FALSE(keeps_upload_pending(build_api_error(404, std::nullopt, "")));
  EXPECT_FALSE(keeps_upload_pending(CloudError::decode("invalid id")));
}

// The JSON form tells less than the debug form: existed appears only in the latter, and
// AbortPending is written as plain "cancelled" without its upload id. A missing upload id is null
// in JSON and None in the debug form.
TEST(UploadOutcomes, JsonAndDebugForms) {
  struct Case {
    UploadOutcome outcome;
    const char* json;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {{UploadOutcome::Processing{"rec-1", true}}, R"({"outcome":"processing","record_id":"rec-1"})",
       R"(Processing { record_id: "rec-1", existed: true })"},
      {{UploadOutcome::Paused{std::nullopt, TransferPauseReason::UrlRefreshFailed, 5}},
       R"({"outcome":"paused","upload_id":null,"reason":"url_refresh_failed","uploaded_bytes":5})",
       "Paused { upload_id: None, reason: UrlRefreshFailed, uploaded_bytes: 5 }"},
      {{UploadOutcome::Cancelled{}}, R"({"outcome":"cancelled"})", "Cancelled"},
      {{UploadOutcome::AbortPending{"up-\"1"}}, R"({"outcome":"cancelled"})",
       R"(AbortPending { upload_id: "up-\"1" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_upload_outcome(c.outcome).value(), c.json);
    EXPECT_EQ(debug_upload_outcome(c.outcome), c.debug);
  }
  // The raw string holds single backslashes. Both forms must double them, or the path would not
  // read back correctly.
  DownloadOutcome saved{DownloadOutcome::Saved{R"(C:\Videos\a.mp4)"}};
  EXPECT_EQ(serialize_download_outcome(saved).value(),
            R"({"outcome":"saved","path":"C:\\Videos\\a.mp4"})");
  EXPECT_EQ(debug_download_outcome(saved), R"(Saved { path: "C:\\Videos\\a.mp4" })");
  EXPECT_EQ(serialize_download_outcome({DownloadOutcome::Paused{TransferPauseReason::User, 0, 1000}})
                .value(),
            R"({"outcome":"paused","reason":"user","received":0,"total":1000})");
}

TEST(UploadSession, FromTheServicesRecord) {
  records::Upload upload;
  upload.id = "up-1";
  upload.part_size_bytes = 10;
  upload.part_count = 3;
  // total 25: parts of 10, 10 and 5 bytes.
  upload.uploaded_parts = {{0, "zero", 10}, {4, "four", 10}, {1, "one", 10},
                           {2, "short", 9}, {3, "full", 10}, {3, "last", 5}, {1, "again", 10}};
  const Session s = session_from_upload(upload, 25);
  EXPECT_EQ(s.etags, (std::map<std::uint32_t, std::string>{{1, "again"}, {3, "last"}}));
  // Part 1 counts 10 bytes and part 3, the short last one, counts 5.
  EXPECT_EQ(session_confirmed_bytes(s, 25), 15u);
  // Against a shorter file, part 3 lies beyond its end and counts nothing.
  EXPECT_EQ(session_confirmed_bytes(s, 12), 10u);
  upload.part_size_bytes = 0;
  // A part size of 0 is raised to 1, since parts of no length could never cover the file.
  EXPECT_EQ(session_from_upload(upload, 25).part_size, 1u);
  // Part 4 would start at byte 30, beyond the 25 bytes of the file, so its length is 0 rather than
  // a negative number wrapped round.
  EXPECT_EQ(part_length(10, 25, 4), 0u);
}

TEST(UploadSession, Batches) {
  using Batches = std::vector<std::vector<std::uint32_t>>;
  // A batch is bounded by the span of its part numbers, not by how many it holds. 150 is 149 past
  // 1 and opens a new batch, 151 joins it, and 260 is 110 past 150 and opens another.
  EXPECT_EQ(plan_part_batches({1, 2, 150, 151, 260}, 100), (Batches{{1, 2}, {150, 151}, {260}}));
  // 102 is 99 past 3, the furthest number that still fits in a span of 100.
  EXPECT_EQ(plan_part_batches({3, 5, 102}, 100), (Batches{{3, 5, 102}}));
  std::vector<std::uint32_t> many;
  for (std::uint32_t n = 5; n <= 210; ++n) many.push_back(n);
  Batches batches = plan_part_batches(many, 100);
  // The batches are indexed below, so a wrong count has to end the test here. Starting at 5, they
  // cover 5 to 104, 105 to 204 and 205 to 210.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].back(), 104u);
  EXPECT_EQ(batches[1].front(), 105u);
  EXPECT_EQ(batches[2], (std::vector<std::uint32_t>{205, 206, 207, 208, 209, 210}));
}

TEST(UploadStorage, EtagAndErrorExcerpt) {
  // The surrounding quotes are removed. A header that is absent, blank, empty between its quotes
  // or not plain ASCII counts as no ETag at all.
  EXPECT_EQ(read_etag_header(std::string("\"abc\"")), "abc");
  EXPECT_EQ(read_etag_header(std::string("\"\"")), std::nullopt);
  EXPECT_EQ(read_etag_header(std::string("   ")), std::nullopt);
  EXPECT_EQ(read_etag_header(std::string("ab\xC3\xA9")), std::nullopt);
  EXPECT_EQ(read_etag_header(std::nullopt), std::nullopt);

  EXPECT_EQ(parse_s3_error("<Error><Code>AccessDenied</Code></Error>"), "AccessDenied");
  // The text of the Code element is cut at 64 characters, so a long one cannot flood a message.
  EXPECT_EQ(parse_s3_error("<Code>" + std::string(70, 'x') + "</Code>"), std::string(64, 'x'));
  EXPECT_EQ(parse_s3_error("bad X-Amz-Credential=abc"), "(body redacted)");
  // The Code element is never closed, so no code can be taken from it. The excerpt falls back to
  // the whole body, which mentions a token and is therefore withheld.
  EXPECT_EQ(parse_s3_error("<Code>open token=secret"), "(body redacted)");
  // A body with neither a code nor a sensitive word is quoted up to its first 200 characters.
  EXPECT_EQ(parse_s3_error(std::string(500, 'e')), std::string(200, 'e'));
}

// A raid recording whose success flag is the only thing that varies; an empty flag means the
// result is not known.
records::LibraryRecording raid(std::optional<bool> success) {
  records::LibraryRecording r;
  r.id = "rec-1";
  r.content_type = "raid";
  r.title = "Raid";
  r.difficulty = 16;
  r.success = success;
  return r;
}

TEST(UploadBody, KeysValuesAndVerdicts) {
  records::LibraryRecording r = raid(true);
  std::string title;
  // Each character here takes two bytes in UTF-8. The title is cut to 255 characters, not bytes,
  // so 510 bytes remain and no character is split.
  for (int i = 0; i < 300; ++i) title += "\xC3\xA9";
  r.title = title;
  r.duration_secs = 0;
  r.roster.push_back({});
  // This guid does not belong to a player, and the entry must not reach roster_guids.
  r.roster.back().guid = "Creature-0-1";
  json::Value body = build_upload_body(r, 99, 42, std::string("cloud-src"));
  EXPECT_EQ(body.find("title")->as_string().size(), 255u * 2);
  // A duration of 0 is sent as null, not as a real length of zero.
  EXPECT_TRUE(body.find("duration_ms")->is_null());
  EXPECT_EQ(body.find("difficulty")->as_string(), "mythic");
  EXPECT_EQ(body.find("result")->as_string(), "kill");
  EXPECT_EQ(body.find("guild_id")->as_i64(), 42);
  EXPECT_TRUE(body.find("advanced_combatlog_enabled")->as_bool());
  EXPECT_TRUE(body.find("roster_guids")->as_array().empty());
  EXPECT_EQ(body.find("meta")->find("source_recording_id")->as_string(), "cloud-src");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with this key.
  EXPECT_EQ(json::to_text(body).rfind(R"({"advanced_combatlog_enabled":true,)", 0), 0u);

  // Without a success flag, a raid's result is "other", while the bg recording below gets null.
  EXPECT_EQ(build_upload_body(raid(std::nullopt), 1, std::nullopt, std::nullopt)
                .find("result")->as_string(),
            "other");
  records::LibraryRecording bg = raid(std::nullopt);
  bg.content_type = "bg";
  EXPECT_TRUE(build_upload_body(bg, 1, std::nullopt, std::nullopt).find("result")->is_null());
  records::LibraryRecording key = raid(true);
  key.content_type = "mplus";
  key.keystone = records::KeystoneInfo{};
  key.keystone->map_id = 0;
  key.pvp = records::PvpInfo{};
  key.pvp->map_id = 5;
  // The keystone's map id of 0 gives null. For this content type the pvp map id of 5 is not taken
  // in its place.
  EXPECT_TRUE(build_upload_body(key, 1, std::nullopt, std::nullopt).find("map_id")->is_null());

  // The limit is inclusive: 1,800,000 ms is still in time and one millisecond more is depleted. A
  // given third argument of 0.0 decides by itself, so even 1,000 ms counts as depleted.
  EXPECT_EQ(keystone_verdict(2290, 1800000, std::nullopt), KeystoneVerdict::InTime);
  EXPECT_EQ(keystone_verdict(2290, 1800001, std::nullopt), KeystoneVerdict::Depleted);
  EXPECT_EQ(keystone_verdict(0, 1, std::nullopt), KeystoneVerdict::Unknown);
  EXPECT_EQ(keystone_verdict(2290, 1000, 0.0), KeystoneVerdict::Depleted);
  EXPECT_EQ(format_fight_started_at(0), "1970-01-01T00:00:00.000Z");
  // Times before 1970 must round down: -1 ms is 999 ms into the previous second. Division that
  // truncates towards zero would give a negative millisecond part.
  EXPECT_EQ(format_fight_started_at(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_fight_started_at(1714586587250), "2024-05-01T18:03:07.250Z");
}

// A claim holds its id in one registry for as long as the claim object lives; uploads and
// downloads do not see each other's ids.
TEST(TransferRegistry, ClaimPauseCancelAndRelease) {
  TransferRegistry uploads = new_transfer_registry();
  TransferRegistry downloads = new_transfer_registry();
  auto [sender, receiver] = new_transfer_control();
  {
    auto claim = claim_transfer_slot(uploads, "a", sender);
    ASSERT_TRUE(claim);
    auto [other, other_rx] = new_transfer_control();
    EXPECT_FALSE(claim_transfer_slot(uploads, "a", other));
    EXPECT_FALSE(pause_transfer(downloads, "a"));
    EXPECT_TRUE(cancel_transfer(uploads, "a"));
    EXPECT_TRUE(pause_transfer(uploads, "a"));
    // The pause was accepted after the cancel but did not replace it: a cancel, once sent, stays.
    EXPECT_EQ(receiver.current(), TransferControl::Cancel);
  }
  auto [again, again_rx] = new_transfer_control();
  // The claim ended with the scope above and freed "a", so the id can be claimed again.
  EXPECT_TRUE(claim_transfer_slot(uploads, "a", again));

  // A holder that failed inside breaks the lock: every claim is refused, a
  // pause finds nothing, and a dropped claim leaves its entry.
  auto [held, held_rx] = new_transfer_control();
  std::optional<TransferClaim> claim = claim_transfer_slot(downloads, "d", held);
  ASSERT_TRUE(claim);
  try {
    // The guard is destroyed while the exception unwinds, and this is what marks the lock as
    // poisoned.
    auto guard = downloads->lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  auto [late, late_rx] = new_transfer_control();
  EXPECT_FALSE(claim_transfer_slot(downloads, "e", late));
  EXPECT_FALSE(pause_transfer(downloads, "d"));
  // The order matters: the claim is dropped while the lock is still broken, so it cannot remove
  // its entry. With clear_poison first, the entry would be gone and the last check would fail.
  claim.reset();
  downloads->clear_poison();
  EXPECT_EQ(transfer_running(downloads, "d"), std::optional<bool>(true));
}

TEST(TransferControlWait, SeesAStopWrittenBeforeAndAfterItStarts) {
  auto runtime = runtime::Runtime::start({.worker_threads = 2});
  ASSERT_TRUE(runtime);
  {
    auto [sender, receiver] = new_transfer_control();
    // The stop is sent before anyone waits, so the wait must look at the current value first;
    // waiting only for a change would hang.
    sender->send(TransferControl::Pause);
    EXPECT_EQ((*runtime)->block_on(wait_transfer_control(receiver)), TransferControl::Pause);
  }
  {
    auto [sender, receiver] = new_transfer_control();
    runtime::VirtualClock clock;
    auto waiting = std::async(std::launch::async, [&, rx = receiver] {
      return (*runtime)->block_on(select_control_or_sleep(clock, std::chrono::hours(1), rx));
    });
    // The sleep's timer on the clock shows that the wait has begun, so the cancel below really
    // comes after it. Nothing advances the clock, so the hour cannot run out first.
    ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::minutes(1)));
    sender->send(TransferControl::Cancel);
    EXPECT_EQ(waiting.get(), std::optional(TransferControl::Cancel));
  }
  (*runtime)->shutdown();
}

class Pacing : public testing::UploadTest {};

// With a limit of 256 KiB/s, a 1 MiB body leaves in 256 KiB chunks no faster
// than the limit allows: the last chunk cannot go before 3 s of the clock passed.
TEST_F(Pacing, APacedPutWaitsForTheClock) {
  runtime::VirtualClock clock;
  // The limit is in KiB per second and shared with the pacing, so it can be changed while a
  // transfer runs. At 256, one chunk of 262144 bytes takes one second.
  auto limit = runtime::make_atomic<std::uint32_t>(256);
  auto pacing = new_transfer_pacing(limit, clock);
  const std::string url = service_->origin();
  service_->route("PUT", "/paced", [](const FakeRequest&) {
    return FakeReply::json("").header("ETag", "\"done\"");
  });
  auto body = std::make_shared<const std::string>(4 * 262144, 'p');
  auto progress_total = std::make_shared<std::atomic<std::int64_t>>(0);
  PutOptions options;
  options.pacing = pacing;
  options.progress = [progress_total](std::int64_t d) { progress_total->fetch_add(d); };
  // The PUT runs on its own thread, because run blocks and this thread has to move the clock that
  // the PUT waits for.
  auto put = std::async(std::launch::async, [&] {
    return run(put_part_to_storage(clock, url + "/paced", body, options));
  });
  // After each chunk the stream waits for its moment (the stall watchdog is
  // the other timer); the last chunk goes at 3 s, counted as it is handed over.
  for (int second = 1; second <= 3; ++second) {
    // Both timers exist only once the current chunk was handed over, so the progress read below is
    // settled: 262144 bytes in the first pass, 786432 in the third.
    ASSERT_TRUE(clock.wait_for_timers(2, std::chrono::minutes(1))) << "second " << second;
    // This waits in real time: the PUT must still be unfinished while the virtual clock stands
    // still.
    EXPECT_EQ(put.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(progress_total->load(), second * 262144);
    clock.advance(std::chrono::seconds(1));
  }
  // The third advance released the fourth and last chunk, so the PUT ends without another step of
  // the clock.
  PutOutcome outcome = put.get();
  ASSERT_TRUE(std::holds_alternative<PutOutcome::Stored>(outcome.value));
  EXPECT_EQ(std::get<PutOutcome::Stored>(outcome.value).etag, "done");
  EXPECT_EQ(progress_total->load(), 4 * 262144);
  EXPECT_EQ(service_->requests_to("PUT", "/paced").at(0).body, *body);
}

}  // namespace
}  // namespace dl::cloud

namespace dl::cloud {
namespace {

class ControlRaces : public testing::UploadTest {};

// A request the service never answers ends by its time limit or by a pause,
// whichever comes first on the virtual clock; a body read gets its piece.
TEST_F(ControlRaces, RequestsAndBodyPiecesAgainstTheClockAndTheControl) {
  runtime::VirtualClock clock;
  service_->route("GET", "/stall", [](const FakeRequest&) {
    return FakeReply::with_fault(FakeReply::Fault::Stall);
  });
  service_->route("GET", "/body", [](const FakeRequest&) { return FakeReply::json("payload"); });
  const std::string origin = service_->origin();
  auto get = [origin](std::string path) {
    net::HttpRequest request;
    request.url = origin + path;
    return net::HttpClient::shared().send(std::move(request));
  };
  {
    auto [sender, receiver] = new_transfer_control();
    auto raced = std::async(std::launch::async, [&, rx = receiver] {
      return run(select_control_or_request(get("/stall"), clock, std::chrono::seconds(30), rx));
    });
    // The clock may move only once the request is under way, which its arrival at the service
    // shows.
    ASSERT_TRUE(service_->wait_for_requests("GET", "/stall", 1));
    clock.advance(std::chrono::seconds(30));
    RequestOrStop out = raced.get();
    EXPECT_TRUE(out.timed_out);
    // Exactly one result may be set: a timeout must not also report an answer, a failure or a
    // stop.
    EXPECT_FALSE(out.answer || out.failure || out.stopped);
  }
  {
    auto [sender, receiver] = new_transfer_control();
    auto raced = std::async(std::launch::async, [&, rx = receiver] {
      return run(select_control_or_request(get("/stall"), clock, std::chrono::seconds(30), rx));
    });
    // The count is 2 because the service still remembers the request to the same path from the
    // block above.
    ASSERT_TRUE(service_->wait_for_requests("GET", "/stall", 2));
    sender->send(TransferControl::Pause);
    EXPECT_EQ(raced.get().stopped, TransferControl::Pause);
  }
  {
    auto [sender, receiver] = new_transfer_control();
    // The coroutine uses its captures through the lambda object, so the lambda is kept in a named
    // variable that outlives the run.
    auto read = [&, rx = receiver]() -> runtime::Task<std::string> {
      auto answer = co_await get("/body");
      if (!answer) co_return std::string("no answer");
      std::string body;
      for (;;) {
        ChunkOrStop piece = co_await select_control_or_chunk(*answer, clock, std::chrono::seconds(5), rx);
        if (piece.end) co_return body;
        // Neither an end nor a chunk means the wait was lost to the time limit, a stop or a
        // failure. The marker text then fails the comparison below.
        if (!piece.chunk) co_return std::string("no piece");
        body += *piece.chunk;
      }
    };
    EXPECT_EQ(run(read()), "payload");
  }
}

}  // namespace
}  // namespace dl::cloud

namespace dl::cloud {
namespace {

// A limit taken away while a PUT waits for the pacing ends the pacing at the
// next chunk: the rest goes without waiting for the clock.
TEST_F(Pacing, ALimitSetToZeroEndsThePacingAtTheNextChunk) {
  runtime::VirtualClock clock;
  auto limit = runtime::make_atomic<std::uint32_t>(256);
  auto pacing = new_transfer_pacing(limit, clock);
  service_->route("PUT", "/unpaced", [](const FakeRequest&) {
    return FakeReply::json("").header("ETag", "\"e\"");
  });
  auto body = std::make_shared<const std::string>(4 * 262144, 'q');
  PutOptions options;
  options.pacing = pacing;
  auto put = std::async(std::launch::async, [&] {
    return run(put_part_to_storage(clock, service_->origin() + "/unpaced", body, options));
  });
  // Two timers mean that the first chunk has gone and the stream is waiting for the second one's
  // moment.
  ASSERT_TRUE(clock.wait_for_timers(2, std::chrono::minutes(1)));
  // The limit has to change before the clock moves, so that the stream finds 0 when it wakes. A
  // single second is then enough, where the paced PUT above needed three.
  limit->store(0);
  clock.advance(std::chrono::seconds(1));
  PutOutcome outcome = put.get();
  ASSERT_TRUE(std::holds_alternative<PutOutcome::Stored>(outcome.value));
  // The chunks sent without pacing are still counted, so the total is the whole body of 1 MiB.
  EXPECT_EQ(pacing->sent.load(), 4u * 262144);
  // Its stall watchdog and the time limit of the answer's read were withdrawn
  // before it returned: nothing of it touches the clock any more.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace dl::cloud
