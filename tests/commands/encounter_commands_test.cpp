// The encounter database reload and the phase commands through the
// dispatcher, on a real library with a scripted service and engine; the
// stored rows checked with sqlite3.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "commands/helpers.hpp"
#include "commands/library_cell.hpp"
#include "config/config_store.hpp"
#include "json/record.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "orchestrator/encounter_db.hpp"
#include "orchestrator/testing/fake_engine.hpp"
#include "orchestrator/testing/fake_service.hpp"
#include "orchestrator/phase_refresh.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
using orchestrator::EnginePhases;
using orchestrator::FakeEngine;
using orchestrator::FakeService;
using orchestrator::ServiceError;
using orchestrator::ServiceErrorKind;
using records::TimelineSpan;
using testing::Answer;

constexpr std::uint32_t kEncounter = 3009;
constexpr std::uint32_t kPhasesHash = 77;

// The output of a shell command, without the last line ends.
std::string shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<no sqlite3>";
  char buffer[4096] = {};
  const std::size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  std::string out(buffer, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
// sqlite3's answer to `sql` on the library file.
std::string sqlite(const fs::path& db, const std::string& sql) {
  return shell("sqlite3 '" + db.string() + "' \"" + sql + "\"");
}

std::uint32_t fnv1a32(std::string_view text) {
  std::uint32_t hash = 0x811C9DC5u;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x01000193u;
  }
  return hash;
}
std::int64_t combined_hash(std::string_view engine_version, std::uint32_t phases_hash) {
  const std::uint64_t high = fnv1a32(engine_version) & 0x7FFFFFFFu;
  return static_cast<std::int64_t>((high << 32) | phases_hash);
}

TimelineSpan span(std::string kind, std::uint32_t start, std::uint32_t end) {
  return TimelineSpan{std::move(kind), 1, "x", start, end, true};
}

class EncounterCommands : public testing::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    auto library = open_library_cell(data_ / "library.db");
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
    records::EncounterDb db;
    db.schema_version = 5;
    db.encounters[kEncounter].name = "Vexie";
    db.encounters[kEncounter].phases_hash = std::optional<std::uint32_t>(kPhasesHash);
    db.encounters[2902].name = "No hash";
    state_->encounter_db = runtime::make_read_write(db);
    state_->service = service_;
    state_->engine = engine_;
    manage();
  }

  // A finished row; its video path, encounter, cloud id and spans as given.
  void add(const std::string& id, std::optional<std::string> video,
           std::optional<std::int64_t> encounter, std::optional<std::string> cloud_id = {},
           const std::vector<TimelineSpan>& spans = {}) {
    auto guard = state_->db->lock();
    library::LibraryDb& db = **guard;
    library::ActiveRecording rec;
    rec.id = id;
    rec.content_type = "raid";
    rec.title = "Pull";
    rec.started_at = 1'700'000'000'000 + static_cast<std::int64_t>(rows_++) * 60'000;
    ASSERT_TRUE(library::insert_recording(db, rec));
    using library::SqlValue;
    auto opt_text = [](const std::optional<std::string>& v) {
      return v ? SqlValue(*v) : SqlValue(nullptr);
    };
    ASSERT_TRUE(library::run_statement(
        db, "UPDATE recordings SET file_path = ?1, encounter_id = ?2, cloud_record_id = ?3 "
            "WHERE id = ?4",
        {opt_text(video), encounter ? SqlValue(*encounter) : SqlValue(nullptr), opt_text(cloud_id),
         id}));
    if (!spans.empty()) {
      ASSERT_TRUE(library::set_recording_spans(db, id, spans));
    }
  }
  std::string column(const std::string& id, const std::string& name) {
    return sqlite(data_ / "library.db",
                  "SELECT quote(" + name + ") FROM recordings WHERE id = '" + id + "'");
  }
  std::string video(const std::string& name) { return (data_ / name).string(); }

  std::vector<json::Value> progress_events() {
    std::vector<json::Value> out;
    for (const auto& [name, payload] : handle_->events()) {
      if (name == "reparse-phases") out.push_back(*json::parse(payload));
    }
    return out;
  }

  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  int rows_ = 0;
};

// ---- reparse_phases --------------------------------------------------------------

// Four recordings with a video and one without, each a different outcome;
// run signed in and signed out.
TEST_F(EncounterCommands, ReparsePhasesStoresReportsAndPushesEachRecording) {
  for (const bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    service_ = std::make_shared<FakeService>();
    engine_ = std::make_shared<FakeEngine>();
    state_->service = service_;
    state_->engine = engine_;
    service_->set_signed_in(signed_in);
    {
      auto guard = state_->db->lock();
      ASSERT_TRUE(library::run_statement(**guard, "DELETE FROM recordings", {}));
    }
    (void)handle_->take();
    engine_->set_version(std::string("engine-7"));
    // Gains a phase: the boss span stays, the phase joins it in start order.
    const std::string gains = video("recording_20240501_203000.mp4");
    add("gains", gains, kEncounter, "abc-1", {span("boss", 0, 300), span("lust", 20, 60)});
    records::PhaseResult found;
    found.spans = {span("phase", 10, 120)};
    found.curve = {{0, 100}, {60, 40}};
    found.pct = records::FightPct{40, 10};
    engine_->set_pull_answer(gains, EnginePhases{found, "ignored"});
    // Loses its phase markers; linked under an id that may not enter a path.
    const std::string loses = video("loses.mp4");
    add("loses", loses, kEncounter, "a/b", {span("phase", 5, 50), span("boss", 0, 90)});
    engine_->set_pull_answer(loses, EnginePhases{{}, "ignored"});
    // No engine answer and no slice.
    add("bare", video("bare.mp4"), kEncounter, "bare-1");
    // Nothing before, nothing after: only the hash.
    const std::string flat = video("flat.mp4");
    add("flat", flat, std::nullopt, "flat-1");
    engine_->set_pull_answer(flat, EnginePhases{{}, "ignored"});
    add("no-video", std::nullopt, kEncounter);

    dl::testing::LogCapture logs;
    auto answer = call("reparse_phases", "{}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Answer{true, "1"}));

    // In the library's order.
    auto events = progress_events();
    ASSERT_EQ(events.size(), 5u);
    std::vector<std::string> texts;
    for (const auto& e : events) texts.push_back(json::to_text(e));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         R"({"current":0,"label":"","no_clog":0,"status":"start","total":4,"updated":0})",
                         R"({"current":1,"label":"recording_20240501_203000","no_clog":0,"status":"phases","total":4,"updated":1})",
                         R"({"current":2,"label":"loses","no_clog":0,"status":"nochange","total":4,"updated":1})",
                         R"({"current":3,"label":"bare","no_clog":1,"status":"noclog","total":4,"updated":1})",
                         R"({"current":4,"label":"flat","no_clog":1,"status":"nochange","total":4,"updated":1})"}));

    const std::string stamp = std::to_string(combined_hash("engine-7", kPhasesHash));
    EXPECT_EQ(column("gains", "spans_json"),
              R"('[{"kind":"boss","id":1,"name":"x","start":0,"end":300,"ok":true},)"
              R"({"kind":"phase","id":1,"name":"x","start":10,"end":120,"ok":true},)"
              R"({"kind":"lust","id":1,"name":"x","start":20,"end":60,"ok":true}]')");
    EXPECT_EQ(column("gains", "spans_phases_hash"), stamp);
    EXPECT_EQ(column("gains", "lowest_hp_pct"), "40");
    EXPECT_EQ(column("gains", "spans_schema_version"), "5");
    EXPECT_EQ(column("loses", "spans_json"),
              R"('[{"kind":"boss","id":1,"name":"x","start":0,"end":90,"ok":true}]')");
    EXPECT_EQ(column("loses", "spans_phases_hash"), stamp);
    EXPECT_EQ(column("bare", "spans_phases_hash"), "NULL");
    EXPECT_EQ(column("flat", "spans_json"), "NULL");
    EXPECT_EQ(column("flat", "spans_phases_hash"), "NULL");  // no encounter: no hash

    std::vector<orchestrator::ServiceCall> pushes;
    for (const auto& c : service_->calls()) {
      if (c.method == "PATCH") pushes.push_back(c);
    }
    if (signed_in) {
      ASSERT_EQ(pushes.size(), 1u);
      EXPECT_EQ(pushes[0].path, "/recordings/abc-1/spans");
      EXPECT_EQ(pushes[0].body,
                R"({"boss_hp":[{"hp":100,"t":0},{"hp":40,"t":60}],"encounter_db_version":5,)"
                R"("hp_pct":{"overall":40,"stage":10},"spans":[)"
                R"({"end":300,"id":1,"kind":"boss","name":"x","ok":true,"start":0},)"
                R"({"end":120,"id":1,"kind":"phase","name":"x","ok":true,"start":10},)"
                R"({"end":60,"id":1,"kind":"lust","name":"x","ok":true,"start":20}]})");
      // "a/b" is refused before any request (its debug line is below the filter).
    } else {
      EXPECT_TRUE(pushes.empty());
    }
    EXPECT_TRUE(logs.messages_of(orchestrator::kPhaseRefreshTarget).empty());
    EXPECT_EQ(logs.messages_of("dusklanterns::commands"),
              (std::vector<std::string>{
                  "reparse_phases: 1 recording(s) gained phase markers, 1 without a clog"}));
  }
}

TEST_F(EncounterCommands, ReparsePhasesOnAnEmptyLibraryAndOnPoisonedLocks) {
  dl::testing::LogCapture logs;
  EXPECT_EQ(call("reparse_phases", "{}"), (Answer{true, "0"}));
  auto events = progress_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::to_text(events[0]),
            R"({"current":0,"label":"","no_clog":0,"status":"start","total":0,"updated":0})");
  EXPECT_EQ(logs.messages_of("dusklanterns::commands"),
            (std::vector<std::string>{
                "reparse_phases: 0 recording(s) gained phase markers, 0 without a clog"}));

  // A poisoned library lock fails before the first event.
  try {
    auto guard = state_->db->lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("reparse_phases", "{}"), (Answer{false, R"("backend: db lock")"}));
  EXPECT_EQ(progress_events().size(), 1u);
  try {
    auto guard = state_->encounter_db->write();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("reparse_phases", "{}"), (Answer{false, R"("backend: encounter_db lock")"}));
  EXPECT_EQ(call("recording_phases_stale", R"({"id":"x"})"),
            (Answer{false, R"("backend: encounter_db lock")"}));
  EXPECT_EQ(progress_events().size(), 1u);
}

TEST_F(EncounterCommands, LabelsComeFromTheFileStemElseTheId) {
  add("latin", std::string("/recordings/caf\xE9.mp4"), kEncounter);
  add("dir", std::string("/recordings/folder/"), kEncounter);
  ASSERT_TRUE(call("reparse_phases", "{}")->ok);
  auto events = progress_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].find("label")->as_string(), "latin");
  EXPECT_EQ(events[2].find("label")->as_string(), "dir");
}

// ---- recording_phases_stale ------------------------------------------------------

TEST_F(EncounterCommands, PhasesAreStaleOnlyWhenTheEntrysHashMoved) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> encounter;
    std::optional<std::int64_t> stored;
    bool stale;
  };
  const Case cases[] = {
      {"made with the entry's hash at the pull's end", kEncounter, kPhasesHash, false},
      {"made with the entry's hash by a recomputation", kEncounter,
       combined_hash("engine-7", kPhasesHash), false},
      {"older hash", kEncounter, kPhasesHash - 1, true},
      {"older hash, recomputed", kEncounter, combined_hash("engine-7", kPhasesHash - 1), true},
      {"no stored hash", kEncounter, std::nullopt, false},
      {"no encounter id", std::nullopt, kPhasesHash, false},
      {"encounter not in the database", 1234, kPhasesHash, false},
      {"encounter without phases_hash", 2902, kPhasesHash, false},
      {"encounter id beyond 32 bits", (std::int64_t{1} << 32) + kEncounter, kPhasesHash, false},
      {"negative encounter id", -1, kPhasesHash, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add(c.name, video("v.mp4"), c.encounter);
    {
      auto guard = state_->db->lock();
      ASSERT_TRUE(library::run_statement(
          **guard, "UPDATE recordings SET spans_phases_hash = ?1 WHERE id = ?2",
          {c.stored ? library::SqlValue(*c.stored) : library::SqlValue(nullptr),
           std::string(c.name)}));
    }
    EXPECT_EQ(call("recording_phases_stale", std::string(R"({"id":")") + c.name + "\"}"),
              (Answer{true, c.stale ? "true" : "false"}));
  }
  EXPECT_EQ(call("recording_phases_stale", R"({"id":"unknown"})"), (Answer{true, "false"}));
  EXPECT_EQ(call("recording_phases_stale", "{}"),
            (Answer{false, R"("invalid args `id` for command `recording_phases_stale`: )"
                           R"(command recording_phases_stale missing required key id")"}));
}

// ---- reload_encounter_db ---------------------------------------------------------

std::string envelope(const std::string& db) { return "{\"data\":" + db + "}"; }

class ReloadCommand : public EncounterCommands {
 protected:
  void SetUp() override {
    EncounterCommands::SetUp();
    revision_ = config::config_revision();
  }
  std::uint32_t held_version() {
    auto guard = state_->encounter_db->read();
    return (**guard).schema_version;
  }
  // The follow-up task's phase refresh loads the engine once.
  void wait_for_follow_up() {
    EXPECT_TRUE(dl::testing::wait_until(
        [&] { return engine_->load_count() > 0 && !orchestrator::phase_refresh_running(); }))
        << "the follow-up phase refresh never ran to its end";
  }
  std::uint64_t revision_ = 0;
};

const char* kNewer =
    R"({"schema_version":9,"generated_at":"2026-12-09","current_encounter_ids":[2917,2902],)"
    R"("encounters":{"3009":{"name":"Vexie","entities":[)"
    R"({"npc_id":1,"label":"Add","role":"add","icon":"add.png"},)"
    R"({"npc_id":2,"label":"Vexie","primary":true,"role":"boss","icon":"vexie.png"}]}},)"
    R"("engine":{"version":"3.1","api":1,"url":"https://x/e.js","sha256":"s","signature":"g"}})";

TEST_F(ReloadCommand, ANewerDatabaseIsInstalledAnsweredAndFollowedUp) {
  service_->push_encounters_answer(envelope(kNewer));
  auto answer = call("reload_encounter_db", R"({"force":false})");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->json;
  // The interface's summary: a current raid made of the ids, the primary's icon.
  EXPECT_EQ(answer->json,
            R"({"schema_version":9,"generated_at":"2026-12-09","encounter_count":1,)"
            R"("url":"https://service.test/api/v1/encounters",)"
            R"("current_raids":[{"id":0,"name":"","encounter_ids":[2902,2917]}],"raids":[],)"
            R"("boss_icons":{"3009":"vexie.png"},"fetched":true})");
  EXPECT_EQ(held_version(), 9u);
  EXPECT_EQ(config::config_revision(), revision_ + 1);
  // The file, read back by a third-party reader.
  EXPECT_EQ(shell("jq -c '[.schema_version, .engine.version]' '" +
                  (data_ / "encounter_db.json").string() + "'"),
            R"([9,"3.1"])");
  wait_for_follow_up();
  ASSERT_EQ(engine_->updates().size(), 1u);
  EXPECT_EQ(engine_->updates()[0].version, "3.1");
  EXPECT_GE(engine_->load_count(), 1u);
}

TEST_F(ReloadCommand, KeptOrRefusedByForceAndVersion) {
  struct Case {
    const char* name;
    const char* args;
    Result<std::string, ServiceError> fetched;
    Answer answer;  // json of a kept database starts with its version
    std::uint32_t held_after;
  };
  const ServiceError down{ServiceErrorKind::Network, 0, {}, "connection refused", {}};
  const Case cases[] = {
      {"same version", R"({"force":false})", envelope(R"({"schema_version":5})"),
       {true, R"({"schema_version":5,)"}, 5},
      {"unreachable", R"({"force":false})", Err(down), {true, R"({"schema_version":5,)"}, 5},
      {"forced older", R"({"force":true})", envelope(R"({"schema_version":2})"),
       {true, R"({"schema_version":2,)"}, 2},
      {"forced unreachable", R"({"force":true})", Err(down),
       {false, R"("backend: Encounter-Datenbank konnte nicht vom Server geladen werden")"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      records::EncounterDb db;
      db.schema_version = 5;
      auto guard = state_->encounter_db->write();
      **guard = db;
    }
    fs::remove(data_ / "encounter_db.json");
    service_->push_encounters_answer(c.fetched);
    dl::testing::LogCapture logs;
    auto answer = call("reload_encounter_db", c.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.answer.ok);
    EXPECT_TRUE(answer->json.starts_with(c.answer.json)) << answer->json;
    // A database kept because the service could not be asked says so.
    if (answer->ok) {
      EXPECT_TRUE(answer->json.ends_with(c.fetched ? R"(,"fetched":true})" : R"(,"fetched":false})"))
          << answer->json;
    }
    EXPECT_EQ(held_version(), c.held_after);
    EXPECT_EQ(fs::exists(data_ / "encounter_db.json"), c.held_after != 5);
    if (!c.fetched) {
      EXPECT_EQ(logs.messages_of("dusklanterns::encounter_db"),
                (std::vector<std::string>{
                    "encounter_db: fetch failed: network error: connection refused"}));
    }
  }
  wait_for_follow_up();
}

TEST_F(ReloadCommand, ForceIsARequiredBoolean) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}",
       R"("invalid args `force` for command `reload_encounter_db`: )"
       R"(command reload_encounter_db missing required key force")"},
      {R"({"force":"yes"})",
       R"("invalid args `force` for command `reload_encounter_db`: )"
       R"(invalid type: string \"yes\", expected a boolean")"},
      {R"({"force":null})",
       R"("invalid args `force` for command `reload_encounter_db`: )"
       R"(invalid type: null, expected a boolean")"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call("reload_encounter_db", args), (Answer{false, text}));
  }
  EXPECT_EQ(service_->call_count(), 0u);
}

}  // namespace
}  // namespace dl::commands
