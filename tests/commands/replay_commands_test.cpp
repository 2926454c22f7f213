// The replay window's commands through the dispatcher: the encounter's
// mechanics with the override file and the difficulty filter, the engine's
// evaluation over a library pull, the window's opening through the shell and
// the pull's export.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "commands/export_dialog.hpp"
#include "commands/helpers.hpp"
#include "commands/library_cell.hpp"
#include "commands/packaged_pull.hpp"
#include "json/read.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "platform/shell/shell.hpp"
#include "records/encounter_db.hpp"
#include "wcl-parser/output.hpp"

namespace dl::commands::testing {
namespace {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class ReplayCommands : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    auto library = open_library_cell(data_ / "library.db");
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
    records::EncounterDb db;
    records::EncounterEntry entry;
    entry.name = "Boss";
    entry.entities.push_back({9, "Boss", true, std::string("tank"), std::nullopt});
    auto mechanics = json::parse(
        R"([{"id":"any"},{"id":"heroic+","difficulties":[15,16]},{"id":"normal","difficulties":[14]},)"
        R"({"id":"all","difficulties":[]},{"id":"float","difficulties":[16.0]},)"
        R"({"id":"boom","trigger":{"type":"cast","spells":[77]},"place":{"type":"source"},)"
        R"("shape":{"type":"circle","radius":5},"life":{"type":"duration","ms":2000}}])");
    ASSERT_TRUE(mechanics);
    entry.mechanics = mechanics->as_array();
    db.encounters[2902] = entry;
    db.mechanics_status[2902] = "beta";
    state_->encounter_db = runtime::make_read_write(std::move(db));
    manage();

    video_ = data_ / "X.mp4";
    std::vector<wcl::WclEvent> rows(3);
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
      rows[i].fight_id = 1;
      rows[i].t_ms = 1000 * (i + 1);
      rows[i].event_type = i == 1 ? "SPELL_CAST_SUCCESS" : "SPELL_DAMAGE";
      rows[i].spell_id = i == 1 ? 77 : 5;
      rows[i].source_actor_id = 4;
      rows[i].amount = 10;
    }
    ASSERT_NO_FATAL_FAILURE(add_packaged_pull(
        state_->db,
        {.id = "rec-1",
         .video = video_,
         .content_type = "raid",
         .title = "Boss",
         .events = rows,
         .side_tables =
             R"({"actors": [], "fights": [{"encounter_id": 2902, "start_ms": 0, "end_ms": 5000, )"
             R"("difficulty": 16}], "casts": [], "auras": []})"}));
  }
  void TearDown() override {
    platform::set_window_shell(nullptr);
    set_export_dialogs(nullptr);
    DispatcherFixture::TearDown();
  }
  std::vector<std::string> mechanic_ids(const std::string& answer_json) {
    auto v = json::parse(answer_json);
    std::vector<std::string> out;
    if (!v) return out;
    for (const json::Value& m : v->find("mechanics")->as_array()) out.push_back(m.find("id")->as_string());
    return out;
  }
  fs::path video_;
};

TEST_F(ReplayCommands, EncounterReplayFromTheDatabaseFilteredByThePullsDifficulty) {
  auto unknown = call("encounter_replay", R"({"encounterId":1})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (Answer{true, R"({"entities":[],"mechanics":[],"mechanics_status":null})"}));

  auto all = call("encounter_replay", R"({"encounterId":2902})");
  ASSERT_TRUE(all);
  ASSERT_TRUE(all->ok) << all->json;
  EXPECT_EQ(all->json.rfind(R"({"entities":[{"label":"Boss","npc_id":9,"primary":true,"role":"tank"}],"mechanics":[)", 0), 0u)
      << all->json;
  EXPECT_NE(all->json.find(R"(,"mechanics_status":"beta"})"), std::string::npos);
  EXPECT_EQ(mechanic_ids(all->json), (std::vector<std::string>{"any", "heroic+", "normal", "all", "float", "boom"}));

  auto filtered = call("encounter_replay", R"({"encounterId":2902,"id":"rec-1"})");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(mechanic_ids(filtered->json), (std::vector<std::string>{"any", "heroic+", "all", "boom"}));

  auto fraction = call("encounter_replay", R"({"encounterId":16.0})");
  ASSERT_TRUE(fraction);
  EXPECT_FALSE(fraction->ok);
}

TEST_F(ReplayCommands, TheOverrideFileCountsOnlyWhenTheSwitchIsExactlyOne) {
  std::ofstream(data_ / "mechanics.local.json")
      << R"({"2902": {"entities": [], "mechanics": "not a list"}, "7": [{"id": "mine"}]})";
  struct Case {
    const char* value;
    bool read;
  };
  for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{" 1", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("DL_LOCAL_OVERRIDES", c.value);
    auto boss = call("encounter_replay", R"({"encounterId":2902})");
    ASSERT_TRUE(boss);
    EXPECT_EQ(boss->json.rfind(c.read ? R"({"entities":[],"mechanics":[{"id":"any"})" : R"({"entities":[{"label")", 0), 0u)
        << boss->json;
    auto seven = call("encounter_replay", R"({"encounterId":7})");
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->json, c.read ? R"({"entities":[],"mechanics":[{"id":"mine"}],"mechanics_status":null})"
                                  : R"({"entities":[],"mechanics":[],"mechanics_status":null})");
  }
  {
    std::ofstream(data_ / "mechanics.local.json") << R"([{"2902": []}])";
    ScopedEnv env("DL_LOCAL_OVERRIDES", "1");
    auto boss = call("encounter_replay", R"({"encounterId":2902})");
    ASSERT_TRUE(boss);
    EXPECT_EQ(mechanic_ids(boss->json).size(), 6u);
  }
}

TEST_F(ReplayCommands, EvaluateHandsTheSelectedEventsToTheBuiltInEngine) {
  auto bare = call("replay_evaluate", R"({"id":"none","phaseStarts":[]})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (Answer{true, R"({"api":1,"version":"1.0.2","mechanics":[],"tracks":[],"instances":[],"landed":{},"logs":[]})"}));

  auto pull = call("replay_evaluate", R"({"id":"rec-1","encounterId":2902,"phaseStarts":[95000]})");
  ASSERT_TRUE(pull);
  ASSERT_TRUE(pull->ok) << pull->json;
  auto v = json::parse(pull->json);
  ASSERT_TRUE(v);
  EXPECT_EQ(mechanic_ids(pull->json), (std::vector<std::string>{"boom"}));
  const auto& instances = v->find("instances")->as_array();
  ASSERT_EQ(instances.size(), 1u) << pull->json;
  EXPECT_EQ(json::to_text(instances[0]),
            R"({"by":null,"dst":0,"end":4000,"endedBy":null,"mech":0,"n":0,"origin":null,"src":4,"start":2000})");
  // The three unreadable definitions kept for difficulty 16 go to the
  // engine's log.
  EXPECT_EQ(json::to_text(*v->find("logs")),
            R"(["any: wird nicht gelesen: kein trigger","heroic+: wird nicht gelesen: kein trigger",)"
            R"("all: wird nicht gelesen: kein trigger"])");

  auto bad = call("replay_evaluate", R"({"id":"rec-1","phaseStarts":"x"})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
}

TEST_F(ReplayCommands, OpenReplayWindowCreatesItOnceThenBringsItForward) {
  auto none = call("open_replay_window", R"({"query":"id=1","title":"T","width":1200,"height":700})");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Answer{false, R"("backend: replay window: no desktop shell")"}));

  platform::FakeShell shell;
  shell.set_browser_args({"--lang=de"});
  platform::set_window_shell(&shell);
  auto first = call("open_replay_window", R"({"query":"id=rec-1&enc=2902","title":"Replay · Boss","x":40,"y":null,"width":1200,"height":760.5})");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Answer{true, "null"}));
  auto opened = shell.opened_windows();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].label, "replay");
  EXPECT_EQ(opened[0].page, "replay.html?id=rec-1&enc=2902");
  EXPECT_EQ(opened[0].title, "Replay · Boss");
  EXPECT_EQ(opened[0].width, 1200.0);
  EXPECT_EQ(opened[0].height, 760.5);
  EXPECT_EQ(opened[0].min_width, 520.0);
  EXPECT_EQ(opened[0].min_height, 400.0);
  EXPECT_FALSE(opened[0].x);
  EXPECT_FALSE(opened[0].y);
  EXPECT_EQ(opened[0].browser_args, std::vector<std::string>{"--lang=de"});

  auto again = call("open_replay_window", R"({"query":"id=other","title":"Other","x":1,"y":2,"width":500,"height":500})");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Answer{true, "null"}));
  EXPECT_EQ(shell.opened_windows().size(), 1u);
  EXPECT_EQ(shell.presented_windows(), std::vector<std::string>{"replay"});

  shell.close_window("replay");
  auto placed = call("open_replay_window", R"({"query":"","title":"T","x":1,"y":2,"width":600,"height":500})");
  ASSERT_TRUE(placed);
  ASSERT_EQ(shell.opened_windows().size(), 2u);
  EXPECT_EQ(shell.opened_windows()[1].x, std::optional<double>(1.0));
  EXPECT_EQ(shell.opened_windows()[1].y, std::optional<double>(2.0));

  shell.close_window("replay");
  shell.fail_open_window("no chromium on PATH");
  auto failed = call("open_replay_window", R"({"query":"","title":"T","width":600,"height":500})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (Answer{false, R"("backend: replay window: no chromium on PATH")"}));
}

TEST_F(ReplayCommands, ExportWritesEveryRowAsGzipJson) {
  auto missing = call("replay_export_pull", R"({"id":"nope"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (Answer{false, R"("backend: Kein Analysepaket fuer diese Aufnahme")"}));

  auto dialogs = std::make_shared<ScriptedDialogs>();
  const fs::path target = data_ / "out.json.gz";
  dialogs->answers = {std::nullopt, target};
  set_export_dialogs(dialogs);
  auto cancelled = call("replay_export_pull", R"({"id":"rec-1"})");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (Answer{true, "null"}));
  ASSERT_EQ(dialogs->seen.size(), 1u);
  EXPECT_EQ(dialogs->seen[0].title, "Pull fuer das Encounter-Tool");
  EXPECT_EQ(dialogs->seen[0].suggested_name, "pull-0-X.json.gz");
  EXPECT_EQ(dialogs->seen[0].filter, std::make_pair(std::string("Pull"), std::string("gz")));

  {
    auto guard = state_->db->lock();
    ASSERT_TRUE(library::set_recording_spans(**guard, "rec-1",
                                             {{"phase", 0, "P1", 0, 0, true}, {"boss", 1, "B", 30, 30, true},
                                              {"phase", 1, "P2", 95, 95, true}}));
  }
  auto written = call("replay_export_pull", R"({"id":"rec-1"})");
  ASSERT_TRUE(written);
  ASSERT_TRUE(written->ok) << written->json;
  EXPECT_EQ(written->json, json::to_text(json::Value(target.string())));

  const std::string cmd = "zcat '" + target.string() + "'";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(text.rfind(R"({"encounter":0,"events":[{)", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find(R"(],"phaseStarts":[95000],"tracks":[]})"), std::string::npos);
  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  const auto& events = doc->find("events")->as_array();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].find("event_type")->as_string(), "SPELL_CAST_SUCCESS");
  EXPECT_EQ(events[1].find("spell_id")->as_u64(), 77u);
  EXPECT_EQ(events[1].find("t_ms")->as_u64(), 2000u);
}

// A pull that is only in the cloud (its package in the analysis cache), and a
// library row whose video is gone but which was uploaded, are replayed from
// the package the loader finds: mechanics of the pull's difficulty, the
// engine's instances over its events, and the export of the pull.
TEST_F(ReplayCommands, CloudPullsAreReplayedFromThePackageTheLoaderFinds) {
  const fs::path cache = data_ / "analysis-cache";
  fs::create_directories(cache);
  fs::copy_file(data_ / "X.mp4.events.parquet", cache / "c9.mp4.events.parquet");
  fs::copy_file(data_ / "X.mp4.meta.json", cache / "c9.mp4.meta.json");
  {
    auto guard = state_->db->lock();
    library::ActiveRecording row;
    row.id = "rec-gone";
    row.content_type = "raid";
    row.title = "Boss";
    ASSERT_TRUE(library::insert_recording(**guard, row));
    library::FinishArgs finish;
    finish.id = "rec-gone";
    finish.file_path = (data_ / "gone.mp4").string();
    ASSERT_TRUE(library::finish_recording(**guard, finish));
    ASSERT_TRUE(library::run_statement(**guard,
                                       "UPDATE recordings SET cloud_record_id = 'c9' WHERE id = ?1",
                                       {std::string("rec-gone")}));
  }
  auto dialogs = std::make_shared<ScriptedDialogs>();
  set_export_dialogs(dialogs);
  for (const std::string id : {"c9", "rec-gone"}) {
    SCOPED_TRACE(id);
    auto filtered = call("encounter_replay", R"({"encounterId":2902,"id":")" + id + "\"}");
    ASSERT_TRUE(filtered);
    EXPECT_EQ(mechanic_ids(filtered->json),
              (std::vector<std::string>{"any", "heroic+", "all", "boom"}));

    auto pull =
        call("replay_evaluate", R"({"id":")" + id + R"(","encounterId":2902,"phaseStarts":[]})");
    ASSERT_TRUE(pull);
    ASSERT_TRUE(pull->ok) << pull->json;
    auto v = json::parse(pull->json);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("instances")->as_array().size(), 1u) << pull->json;

    const fs::path target = data_ / (id + ".json.gz");
    dialogs->answers = {target};
    auto written = call("replay_export_pull", R"({"id":")" + id + "\"}");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, (Answer{true, json::to_text(json::Value(target.string()))}));
    EXPECT_TRUE(fs::is_regular_file(target));
  }
  ASSERT_EQ(dialogs->seen.size(), 2u);
  EXPECT_EQ(dialogs->seen[0].suggested_name, "pull-0-c9.json.gz");
  EXPECT_EQ(dialogs->seen[1].suggested_name, "pull-0-c9.json.gz");
}

}  // namespace
}  // namespace dl::commands::testing
