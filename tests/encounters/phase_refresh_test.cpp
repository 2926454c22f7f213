#include "orchestrator/phase_refresh.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "env.hpp"
#include "json/record.hpp"

namespace dl::orchestrator {
namespace {

using records::FightPct;
using records::HpSample;
using records::PhaseResult;
using records::TimelineSpan;
using testing::drive;
using testing::Env;
using testing::LogCapture;
using testing::sqlite_rows;

// Encounter 3 has phases_hash 6699; encounter 4 has none.
EncounterDb sample_db() {
  return *json::from_text<EncounterDb>(
      R"({"schema_version": 12, "encounters": {"3": {"name": "Ulgrax", "phases_hash": 6699},
                                                 "4": {"name": "No hash"}}})");
}

TimelineSpan span(const char* kind, std::uint32_t start, const char* name = "") {
  return TimelineSpan{kind, 0, name, start, start + 5, true};
}

std::string spans_json(const std::vector<TimelineSpan>& spans) { return *json::write_text(spans); }

std::vector<TimelineSpan> spans_of(const std::string& text) {
  auto read = json::from_text<std::vector<TimelineSpan>>(text);
  return read ? *read : std::vector<TimelineSpan>{};
}

void insert(Env& env, const std::string& id, const std::string& encounter_id,
            const std::vector<TimelineSpan>& spans, const std::string& stamp = "NULL",
            const std::string& cloud_id = "NULL") {
  env.exec(
      "INSERT INTO recordings (id, title, started_at, file_path, encounter_id, spans_json, "
      "spans_phases_hash, cloud_record_id) VALUES ('" +
      id + "', 't', 1, '" + (env.dir.path() / (id + ".mp4")).string() + "', " + encounter_id +
      ", '" + spans_json(spans) + "', " + stamp + ", " + cloud_id + ")");
}

// One column of one row, as the sqlite3 tool prints it ("" for NULL).
std::string column(Env& env, const std::string& id, const std::string& name) {
  auto rows = sqlite_rows(env.library_path(),
                          "SELECT " + name + " FROM recordings WHERE id = '" + id + "'");
  return rows.empty() ? "<no row>" : rows[0];
}

std::int64_t stamp_of(std::uint32_t high, std::uint32_t phases_hash) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | phases_hash);
}

TEST(PhaseStamp, CombinesEngineVersionAndPhasesHash) {
  struct Case {
    std::int64_t encounter_id;
    const char* version;
    std::optional<std::int64_t> stamp;
  };
  const Case cases[] = {
      {3, "abc", 0x1A47E90B00001A2Bll},
      {3, "", 0x011C9DC500001A2Bll},
      {4, "abc", std::nullopt},          // no phases_hash
      {5, "abc", std::nullopt},          // unknown encounter
      {-1, "abc", std::nullopt},         // negative id
      {4294967296ll, "", std::nullopt},  // above u32
      {4294967296ll + 3, "", std::nullopt},
  };
  const EncounterDb db = sample_db();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.encounter_id) + " '" + c.version + "'");
    EXPECT_EQ(expected_phases_hash(c.encounter_id, db, c.version), c.stamp);
  }
}

TEST(PhaseSelection, KeepsStaleRecordingsOfKnownHashedEncounters) {
  const EncounterDb db = sample_db();
  const std::int64_t current = *expected_phases_hash(3, db, "v1");
  struct Case {
    const char* name;
    std::optional<std::int64_t> encounter_id;
    std::optional<std::int64_t> stored;
    bool selected;
  };
  const Case cases[] = {
      {"never stamped", 3, std::nullopt, true},
      {"stamp matches", 3, current, false},
      {"bare phases_hash stamp", 3, 6699, true},
      {"stamped by another engine", 3, *expected_phases_hash(3, db, "v0"), true},
      {"encounter without phases_hash", 4, std::nullopt, false},
      {"unknown encounter", 5, std::nullopt, false},
      {"negative id", -3, std::nullopt, false},
      {"id above u32", 4294967296ll + 3, std::nullopt, false},
  };
  std::vector<library::PhaseRefreshRow> candidates;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    candidates.push_back({c.name, "v.mp4", {}, c.encounter_id, c.stored});
    if (c.selected) expected.push_back(c.name);
  }
  std::vector<std::string> got;
  for (const auto& row : select_recordings_needing_phase_refresh(candidates, db, "v1"))
    got.push_back(row.id);
  EXPECT_EQ(got, expected);
}

TEST(PhaseStore, MergesNewPhaseSpansIntoTheOthers) {
  Env env;
  const EncounterDb db = sample_db();
  insert(env, "r", "3",
         {span("boss", 0, "B"), span("phase", 5, "old1"), span("lust", 10), span("phase", 30)});
  PhaseResult result;
  result.spans = {span("phase", 10, "P2"), span("Phase", 3), span("phases", 4),
                  span("phase", 0, "P1")};
  const std::vector<TimelineSpan> current = spans_of(column(env, "r", "spans_json"));

  auto stored = recompute_phase_spans(env.library, db, "abc", "r", current, result);
  const std::vector<TimelineSpan> merged = {span("boss", 0, "B"), span("phase", 0, "P1"),
                                            span("lust", 10), span("phase", 10, "P2")};
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->had_phase_spans);
  EXPECT_EQ(stored->spans, merged);
  EXPECT_EQ(spans_of(column(env, "r", "spans_json")), merged);
  EXPECT_EQ(column(env, "r", "spans_phases_hash"), std::to_string(0x1A47E90B00001A2Bll));
  EXPECT_EQ(column(env, "r", "spans_schema_version"), "12");
}

TEST(PhaseStore, WritesOnlyWhatTheResultChanges) {
  struct Case {
    const char* name;
    std::string encounter_id;
    std::vector<TimelineSpan> current;
    PhaseResult result;
    bool returns_spans;
    std::vector<TimelineSpan> stored;  // spans_json afterwards
    std::string stamp;                 // spans_phases_hash afterwards
  };
  const std::string stamp = std::to_string(stamp_of(0x011C9DC5, 6699));
  const Case cases[] = {
      {"nothing before, nothing new: only the stamp",
       "3",
       {span("boss", 0)},
       {},
       false,
       {span("boss", 0)},
       stamp},
      {"old phases and none new: they are removed",
       "3",
       {span("phase", 1), span("boss", 0)},
       {},
       true,
       {span("boss", 0)},
       stamp},
      {"a curve alone stores the spans",
       "3",
       {span("boss", 0)},
       {{}, {HpSample{0, 100}, HpSample{5, 40}}, std::nullopt},
       true,
       {span("boss", 0)},
       stamp},
      {"unknown encounter: stored with a NULL stamp",
       "77",
       {},
       {{span("phase", 2)}, {}, {}},
       true,
       {span("phase", 2)},
       ""},
      {"no encounter id: NULL stamp",
       "NULL",
       {},
       {{span("phase", 2)}, {}, {}},
       true,
       {span("phase", 2)},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    insert(env, "r", c.encounter_id, c.current, "1");
    const std::uint64_t revision = env.library_revision();
    auto stored = recompute_phase_spans(env.library, sample_db(), "", "r", c.current, c.result);
    EXPECT_EQ(stored.has_value(), c.returns_spans);
    EXPECT_EQ(spans_of(column(env, "r", "spans_json")), c.stored);
    EXPECT_EQ(column(env, "r", "spans_phases_hash"), c.stamp);
    EXPECT_GT(env.library_revision(), revision);
    if (!c.result.curve.empty()) {
      EXPECT_EQ(column(env, "r", "lowest_hp_pct"), "40");
    }
  }
}

TEST(PhaseStore, UnusableLibraryLockWritesNothing) {
  Env env;
  insert(env, "r", "3", {span("phase", 1)});
  try {
    auto guard = env.library->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  PhaseResult result{{span("phase", 9)}, {}, {}};
  EXPECT_FALSE(recompute_phase_spans(env.library, sample_db(), "", "r", {}, result));
  EXPECT_EQ(spans_of(column(env, "r", "spans_json")), std::vector<TimelineSpan>{span("phase", 1)});
}

const char* kRecordingAnswer =
    R"({"data": {"id": "abc-1", "status": "ready", "is_public": false, "content_type": "raid"}})";

TEST(SpanPush, BodyKeysAreAlphabeticalAtEveryLevel) {
  const std::vector<TimelineSpan> spans = {{"phase", 2, "P1", 0, 9, true}};
  EXPECT_EQ(span_push_body(spans, {{3, 50}}, FightPct{40, 12}, 7),
            R"({"boss_hp":[{"hp":50,"t":3}],"encounter_db_version":7,)"
            R"("hp_pct":{"overall":40,"stage":12},)"
            R"("spans":[{"end":9,"id":2,"kind":"phase","name":"P1","ok":true,"start":0}]})");
  EXPECT_EQ(span_push_body({}, {}, std::nullopt, 0),
            R"({"encounter_db_version":0,"hp_pct":null,"spans":[]})");
}

TEST(SpanPush, RefusesIdsThatCannotBePartOfAPath) {
  Env env;
  for (const std::string& id : {std::string(65, 'a'), std::string("a_b"), std::string(""),
                               std::string("a/b"), std::string("..")}) {
    SCOPED_TRACE(id);
    auto pushed = drive(*env.rt, env.clock,
                        push_recording_spans(env.service, {}, id, {}, {}, std::nullopt, 1));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().text(), "decode: invalid id");
  }
  EXPECT_EQ(env.service.call_count(), 0u);
  auto ok = drive(*env.rt, env.clock,
                  push_recording_spans(env.service, {}, std::string(64, 'Z'), {}, {}, {}, 1));
  ASSERT_FALSE(ok);  // the fake's default answer is no Recording
  EXPECT_EQ(ok.error().kind, ServiceErrorKind::Decode);
  env.service.push_spans_answer(std::string(kRecordingAnswer));
  auto decoded =
      drive(*env.rt, env.clock, push_recording_spans(env.service, {}, "abc-1", {}, {}, {}, 1));
  EXPECT_TRUE(decoded) << decoded.error().text();
  env.service.push_spans_answer(Err(ServiceError{ServiceErrorKind::Api, 503, "", "down", ""}));
  auto refused =
      drive(*env.rt, env.clock, push_recording_spans(env.service, {}, "abc-1", {}, {}, {}, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "api error 503: down");
  EXPECT_EQ(env.service.call_count(), 3u);
}

// A recording the engine answers for, with a cloud id.
EnginePhases engine_phases(std::vector<TimelineSpan> spans) {
  return EnginePhases{PhaseResult{std::move(spans), {}, FightPct{10, 20}}, "fake-1"};
}

TEST(PhaseRefreshRun, RecomputesStaleRecordingsAndPushesUploadedOnes) {
  Env env;
  const EncounterDb db = sample_db();
  const std::int64_t current = *expected_phases_hash(3, db, "fake-1");
  insert(env, "stale", "3", {span("boss", 0)}, "NULL", "'abc-1'");
  insert(env, "fresh", "3", {span("phase", 1)}, std::to_string(current));
  insert(env, "unknown", "99", {});
  insert(env, "nothing", "3", {}, "6699");
  insert(env, "negative", "-1", {});
  env.engine.set_pull_answer(env.dir.path() / "stale.mp4", engine_phases({span("phase", 2, "P1")}));
  env.service.set_signed_in(true);
  env.service.push_spans_answer(std::string(kRecordingAnswer));
  LogCapture logs;

  drive(*env.rt, env.clock,
        refresh_recording_phases(env.context().refresh, std::make_shared<EncounterDb>(db)));

  EXPECT_EQ(env.engine.pulls(), (std::vector<std::filesystem::path>{
                                    env.dir.path() / "stale.mp4", env.dir.path() / "nothing.mp4"}));
  const std::vector<TimelineSpan> merged = {span("boss", 0), span("phase", 2, "P1")};
  EXPECT_EQ(spans_of(column(env, "stale", "spans_json")), merged);
  EXPECT_EQ(column(env, "stale", "spans_phases_hash"), std::to_string(current));
  EXPECT_EQ(column(env, "nothing", "spans_phases_hash"), std::to_string(current));
  EXPECT_EQ(column(env, "unknown", "spans_phases_hash"), "");
  const auto calls = env.service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PATCH");
  EXPECT_EQ(calls[0].path, "/recordings/abc-1/spans");
  EXPECT_EQ(calls[0].body, span_push_body(merged, {}, FightPct{10, 20}, 12));
  EXPECT_EQ(logs.messages_of(kPhaseRefreshTarget),
            std::vector<std::string>{
                "phase refresh: 1 recording(s) recomputed after an encounter DB change"});
  EXPECT_FALSE(phase_refresh_running());

  // The same database and engine again: nothing is stale, nothing is logged.
  LogCapture again;
  drive(*env.rt, env.clock,
        refresh_recording_phases(env.context().refresh, std::make_shared<EncounterDb>(db)));
  EXPECT_EQ(env.engine.pulls().size(), 2u);
  EXPECT_TRUE(again.messages_of(kPhaseRefreshTarget).empty());
}

TEST(PhaseRefreshRun, SignedOutStoresWithoutPushing) {
  Env env;
  insert(env, "r", "3", {}, "NULL", "'abc-1'");
  env.engine.set_pull_answer(env.dir.path() / "r.mp4", engine_phases({span("phase", 2)}));
  drive(
      *env.rt, env.clock,
      refresh_recording_phases(env.context().refresh, std::make_shared<EncounterDb>(sample_db())));
  EXPECT_EQ(spans_of(column(env, "r", "spans_json")), std::vector<TimelineSpan>{span("phase", 2)});
  EXPECT_EQ(env.service.call_count(), 0u);
}

TEST(PhaseRefreshRun, WithoutALoadableEngineStampsUseTheEmptyVersion) {
  Env env;
  insert(env, "r", "3", {});
  env.engine.set_version(Err(EngineError{"no engine"}));
  drive(
      *env.rt, env.clock,
      refresh_recording_phases(env.context().refresh, std::make_shared<EncounterDb>(sample_db())));
  EXPECT_EQ(column(env, "r", "spans_phases_hash"), std::to_string(0x011C9DC500001A2Bll));
}

// An engine failure falls back to the slice; an unreadable slice is an empty result,
// so the recording's old phase spans go.
TEST(PhaseRefreshRun, EngineFailureFallsBackToTheSlice) {
  Env env;
  insert(env, "with_slice", "3", {span("boss", 0), span("phase", 3)});
  insert(env, "no_slice", "3", {span("phase", 3)});
  testing::write_file(env.dir.path() / "with_slice.mp4.clog.gz", "not gzip");
  for (const char* id : {"with_slice", "no_slice"}) {
    env.engine.set_pull_answer(env.dir.path() / (std::string(id) + ".mp4"),
                               Err(EngineError{"tables missing"}));
  }
  LogCapture logs;
  drive(
      *env.rt, env.clock,
      refresh_recording_phases(env.context().refresh, std::make_shared<EncounterDb>(sample_db())));
  EXPECT_EQ(spans_of(column(env, "with_slice", "spans_json")),
            std::vector<TimelineSpan>{span("boss", 0)});
  EXPECT_EQ(spans_of(column(env, "no_slice", "spans_json")),
            std::vector<TimelineSpan>{span("phase", 3)});
  const std::string video = (env.dir.path() / "with_slice.mp4").string();
  const std::string other = (env.dir.path() / "no_slice.mp4").string();
  EXPECT_EQ(logs.messages_of(kPhaseRefreshTarget),
            (std::vector<std::string>{
                "phase refresh: Engine scheiterte an " + video + ": tables missing",
                "phase refresh: Engine scheiterte an " + other + ": tables missing",
                "phase refresh: 1 recording(s) recomputed after an encounter DB change"}));
}

TEST(PhaseRefreshRun, AnUnusableLibraryEndsTheRunSilently) {
  Env env;
  insert(env, "r", "3", {});
  try {
    auto guard = env.library->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  LogCapture logs;
  drive(
      *env.rt, env.clock,
      refresh_recording_phases(env.context().refresh, std::make_shared<EncounterDb>(sample_db())));
  EXPECT_EQ(env.engine.load_count(), 0u);
  EXPECT_TRUE(logs.messages_of(kPhaseRefreshTarget).empty());
  EXPECT_FALSE(phase_refresh_running());
}

// An engine whose version load waits until the test lets it go.
class GatedEngine final : public EnginePort {
 public:
  std::promise<void> gate;
  std::atomic<int> loads{0};
  void update_engine(const records::EngineRelease&, const std::filesystem::path&) override {}
  Result<std::string, EngineError> load_version(const std::filesystem::path&) override {
    if (loads.fetch_add(1) == 0) gate_future.wait();
    return std::string("g");
  }
  Result<std::optional<EnginePhases>, EngineError> run_pull(const std::filesystem::path&,
                                                            const std::filesystem::path&,
                                                            const EncounterDb&) override {
    return std::optional<EnginePhases>();
  }
  std::shared_future<void> gate_future = gate.get_future().share();
};

TEST(PhaseRefreshRun, ASecondRunWhileOneIsInProgressReturnsAtOnce) {
  Env env;
  insert(env, "r", "3", {});
  GatedEngine engine;
  PhaseRefreshContext ctx = env.context().refresh;
  ctx.engine = &engine;
  auto snapshot = std::make_shared<EncounterDb>(sample_db());
  auto first = boost::asio::co_spawn(env.rt->executor(), refresh_recording_phases(ctx, snapshot),
                                     boost::asio::use_future);
  while (engine.loads.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(phase_refresh_running());

  drive(*env.rt, env.clock, refresh_recording_phases(ctx, snapshot));
  EXPECT_EQ(engine.loads.load(), 1);  // the second run did nothing

  engine.gate.set_value();
  testing::drive_until_done(env.clock, first);
  EXPECT_FALSE(phase_refresh_running());
  EXPECT_EQ(column(env, "r", "spans_phases_hash"),
            std::to_string(*expected_phases_hash(3, *snapshot, "g")));
}

TEST(PhasesAfterExport, UsesTheEngineOnlyAndKeepsTheRowOnFailure) {
  Env env;
  const EncounterDb db = sample_db();
  insert(env, "ok", "3", {span("boss", 0), span("phase", 4)});
  insert(env, "fails", "3", {span("phase", 4)});
  insert(env, "huge_id", "4294967299", {span("phase", 4)});
  insert(env, "no_hash", "4", {});
  testing::write_file(env.dir.path() / "fails.mp4.clog.gz", "not gzip");  // never read
  env.engine.set_pull_answer(env.dir.path() / "ok.mp4", engine_phases({span("phase", 1)}));
  env.engine.set_pull_answer(env.dir.path() / "fails.mp4", Err(EngineError{"boom"}));
  env.engine.set_pull_answer(env.dir.path() / "no_hash.mp4", engine_phases({span("phase", 1)}));
  LogCapture logs;
  for (const char* id : {"ok", "fails", "huge_id", "no_hash"}) {
    refresh_phases_after_export(env.engine, env.library, db, env.dir.path(), id,
                                env.dir.path() / (std::string(id) + ".mp4"));
  }
  EXPECT_EQ(spans_of(column(env, "ok", "spans_json")),
            (std::vector<TimelineSpan>{span("boss", 0), span("phase", 1)}));
  EXPECT_EQ(column(env, "ok", "spans_phases_hash"),
            std::to_string(*expected_phases_hash(3, db, "fake-1")));
  EXPECT_EQ(spans_of(column(env, "fails", "spans_json")),
            std::vector<TimelineSpan>{span("phase", 4)});
  // An encounter without phases_hash is still recomputed, with a NULL stamp.
  EXPECT_EQ(spans_of(column(env, "no_hash", "spans_json")),
            std::vector<TimelineSpan>{span("phase", 1)});
  EXPECT_EQ(env.engine.pulls(), (std::vector<std::filesystem::path>{
                                    env.dir.path() / "ok.mp4", env.dir.path() / "fails.mp4",
                                    env.dir.path() / "no_hash.mp4"}));
  EXPECT_EQ(logs.messages_of(kPhaseRefreshTarget),
            std::vector<std::string>{"Phasen nach dem Export: Engine scheiterte an " +
                                     (env.dir.path() / "fails.mp4").string() + ": boom"});
}

}  // namespace
}  // namespace dl::orchestrator
