#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "config/config_store.hpp"
#include "env.hpp"
#include "json/envelope.hpp"
#include "json/record.hpp"
#include "support/wait.hpp"

namespace dl::orchestrator {
namespace {

using testing::drive;
using testing::Env;
using testing::envelope;
using testing::LogCapture;

constexpr const char* kTarget = "dusklanterns::encounter_db";

const std::string kEngine =
    R"("engine": {"version": "2.0", "api": 1, "url": "u", "sha256": "s", "signature": "g"})";

std::string db_json(std::uint32_t version, const std::string& extra = "") {
  std::string text = "{\"schema_version\": " + std::to_string(version) +
                     ", \"generated_at\": \"2026-12-0" + std::to_string(version % 10) + "\"";
  if (!extra.empty()) text += ", " + extra;
  return text + "}";
}

EncounterDb db_of(const std::string& json) { return *json::from_text<EncounterDb>(json); }

ServiceError unreachable() {
  return ServiceError{ServiceErrorKind::Network, 0, {}, "connection refused", {}};
}

// Follow-ups run to their end: the phase refresh loads the engine once per run.
void wait_for_follow_ups(Env& env, std::size_t loads) {
  (void)dl::testing::wait_until(
      [&] { return env.engine.load_count() >= loads && !phase_refresh_running(); });
}

TEST(StartupRefresh, InstallsANewerEditionAndRunsTheFollowUps) {
  Env env;
  env.service.push_encounters_answer(envelope(db_json(1, kEngine)));
  const std::uint64_t revision = config::config_revision();
  LogCapture logs;
  drive(*env.rt, env.clock, refresh_encounter_db(env.context()));

  const EncounterDb fetched = db_of(db_json(1, kEngine));
  EXPECT_EQ(*copy_held_encounter_db(env.held), fetched);
  EXPECT_EQ(load_encounter_db(env.db_path()), fetched);
  EXPECT_EQ(config::config_revision(), revision + 1);
  EXPECT_EQ(env.engine.updates(), std::vector<records::EngineRelease>{*fetched.engine});
  EXPECT_EQ(env.engine.load_count(), 1u);  // the phase refresh ran
  EXPECT_EQ(
      logs.messages_of(kTarget),
      (std::vector<std::string>{"encounter_db: updating schema_version 0 \u2192 1 (2026-12-01)",
                                "encounter DB refreshed from the API"}));
}

TEST(StartupRefresh, KeepsTheHeldEditionUnlessTheFetchedOneIsNewer) {
  struct Case {
    const char* name;
    std::string held;
    Result<std::string, ServiceError> answer;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"same version, other content",
       db_json(3, kEngine),
       envelope(db_json(3, R"("current_encounter_ids": [1])")),
       {"encounter_db: already up to date (schema_version=3)"}},
      {"held newer than the service",
       db_json(5, kEngine),
       envelope(db_json(2)),
       {"encounter_db: already up to date (schema_version=5)"}},
      {"service unreachable",
       db_json(3, kEngine),
       Err(unreachable()),
       {"encounter_db: fetch failed: network error: connection refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_TRUE(replace_held_encounter_db(env.held, db_of(c.held)));
    env.service.push_encounters_answer(c.answer);
    const std::uint64_t revision = config::config_revision();
    LogCapture logs;
    drive(*env.rt, env.clock, refresh_encounter_db(env.context()));

    EXPECT_EQ(*copy_held_encounter_db(env.held), db_of(c.held));
    EXPECT_FALSE(std::filesystem::exists(env.db_path()));
    EXPECT_EQ(config::config_revision(), revision);
    EXPECT_EQ(logs.messages_of(kTarget), c.lines);
    // The follow-ups still run on the held edition.
    EXPECT_EQ(env.engine.updates(), std::vector<records::EngineRelease>{*db_of(c.held).engine});
    EXPECT_EQ(env.engine.load_count(), 1u);
  }
}

TEST(StartupRefresh, AnAnswerThatDoesNotReadChangesNothing) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"torn body", R"({"data": {"schema_version": 9, "raids": [)"},
      {"bare database without envelope", db_json(9)},
      {"bad record inside", envelope(R"({"schema_version": 9, "encounters": {"1": {}}})")},
      {"text after the answer", envelope(db_json(9)) + " x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.service.push_encounters_answer(c.body);
    LogCapture logs;
    drive(*env.rt, env.clock, refresh_encounter_db(env.context()));
    EXPECT_EQ(*copy_held_encounter_db(env.held), EncounterDb{});
    EXPECT_FALSE(std::filesystem::exists(env.db_path()));
    auto lines = logs.messages_of(kTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("encounter_db: fetch failed: decode: ", 0), 0u) << lines[0];
  }
}

TEST(StartupRefresh, WithoutAnEngineReleaseOnlyThePhaseRefreshRuns) {
  Env env;
  env.service.push_encounters_answer(envelope(db_json(2)));
  drive(*env.rt, env.clock, refresh_encounter_db(env.context()));
  EXPECT_TRUE(env.engine.updates().empty());
  EXPECT_EQ(env.engine.load_count(), 1u);
}

TEST(Reload, AnswersAndInstallsByForceAndVersion) {
  struct Case {
    const char* name;
    bool force;
    std::uint32_t held;
    Result<std::string, ServiceError> answer;
    std::optional<std::uint32_t> answered;  // none: the command fails
    bool installs;
  };
  const Case cases[] = {
      {"newer", false, 2, envelope(db_json(3)), 3, true},
      {"same", false, 2, envelope(db_json(2, R"("current_encounter_ids": [1])")), 2, false},
      {"older", false, 4, envelope(db_json(2)), 4, false},
      {"unreachable", false, 2, Err(unreachable()), 2, false},
      {"forced older", true, 4, envelope(db_json(2)), 2, true},
      {"forced same", true, 2, envelope(db_json(2, R"("current_encounter_ids": [1])")), 2, true},
      {"forced unreachable", true, 2, Err(unreachable()), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    const EncounterDb held = db_of(db_json(c.held));
    ASSERT_TRUE(replace_held_encounter_db(env.held, held));
    env.service.push_encounters_answer(c.answer);
    const std::uint64_t revision = config::config_revision();

    std::optional<bool> fetched;  // as the summary's maker is told
    auto describe = [&fetched](const EncounterDb&, const std::string&, bool answered) {
      fetched = answered;
    };
    auto info = drive(*env.rt, env.clock, reload_encounter_db(env.context(), c.force, describe));
    if (!c.answered) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error(), "Encounter-Datenbank konnte nicht vom Server geladen werden");
    } else {
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(info->schema_version, *c.answered);
      EXPECT_EQ(info->url, "https://service.test/api/v1/encounters");
      // An unreachable service answers with the held database, not as "up to date".
      EXPECT_EQ(fetched, std::optional<bool>(static_cast<bool>(c.answer)));
    }
    EXPECT_EQ(config::config_revision(), revision + (c.installs ? 1 : 0));
    EXPECT_EQ(std::filesystem::exists(env.db_path()), c.installs);
    if (c.installs) {
      const EncounterDb installed = *json::deserialize_envelope<EncounterDb>(*c.answer);
      EXPECT_EQ(*copy_held_encounter_db(env.held), installed);
      EXPECT_EQ(load_encounter_db(env.db_path()), installed);
      wait_for_follow_ups(env, 1);
      EXPECT_EQ(env.engine.load_count(), 1u);
    } else {
      EXPECT_EQ(*copy_held_encounter_db(env.held), held);
      EXPECT_EQ(env.engine.load_count(), 0u);  // no follow-ups without an install
    }
  }
}

TEST(Reload, SummarisesTheDatabase) {
  const EncounterDb db = db_of(R"({"schema_version": 7, "generated_at": "g",
      "current_raids": [{"id": 1, "name": "R", "encounter_ids": [3]}],
      "raids": [{"id": 1}, {"id": 2}], "boss_portraits": {"3": "p"},
      "encounters": {"3": {"name": "A"}, "4": {"name": "B"}}})");
  const EncounterDbInfo info = build_encounter_db_info(db, "u");
  EXPECT_EQ(info.schema_version, 7u);
  EXPECT_EQ(info.generated_at, "g");
  EXPECT_EQ(info.encounter_count, 2u);
  EXPECT_EQ(info.url, "u");
  EXPECT_EQ(info.current_raids, db.current_raids);
  EXPECT_EQ(info.raids.size(), 2u);
  EXPECT_EQ(info.boss_icons, (std::map<std::uint32_t, std::string>{{3, "p"}}));
}

}  // namespace
}  // namespace dl::orchestrator
