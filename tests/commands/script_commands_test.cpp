// The script run commands through the dispatcher, over a recording of the
// library whose analysis package lies beside its video.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "commands/helpers.hpp"
#include "commands/library_cell.hpp"
#include "commands/packaged_pull.hpp"
#include "json/record.hpp"
#include "library/db.hpp"
#include "scripting/run.hpp"
#include "support/wait.hpp"
#include "wcl-parser/output.hpp"

namespace dl::commands::testing {
namespace {

class ScriptCommands : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    auto library = open_library_cell(data_ / "library.db");
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
    manage();
    video_ = data_ / "pull.mp4";
    std::vector<wcl::WclEvent> rows(3);
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
      rows[i].fight_id = 1;
      rows[i].t_ms = 1000 * (i + 1);
      rows[i].event_type = "SPELL_DAMAGE";
      rows[i].source_actor_id = 1;
      rows[i].amount = 10 * (i + 1);
    }
    ASSERT_NO_FATAL_FAILURE(add_packaged_pull(
        state_->db,
        {.id = "rec-1", .video = video_, .title = "Manuelle Aufnahme", .events = rows}));
  }
  std::filesystem::path video_;
};

constexpr const char* kSum =
    "function analyze(pull, params) { if (pull.info.slow) for (;;) {}"
    " return pull.find({type: 'SPELL_DAMAGE'}).reduce((s, e) => s + e.amount, 0) * params; }";

TEST_F(ScriptCommands, OnePullAndSummary) {
  auto answer = call("script_run_pull", R"({"id":"rec-1","source":)" + json::write_text(std::string(kSum)).value() +
                                            R"(,"params":2,"context":null})");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->json;
  EXPECT_EQ(answer->json.rfind(R"({"ok":true,"result":120,"error":null,"logs":[],"ms":)", 0), 0u) << answer->json;

  auto missing = call("script_run_pull", R"({"id":"nope","source":"","params":null,"context":null})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (Answer{true, R"({"ok":false,"result":null,"error":"no_package","logs":[],"ms":0})"}));

  auto no_source = call("script_run_pull", R"({"id":"rec-1","params":null,"context":null})");
  ASSERT_TRUE(no_source);
  EXPECT_FALSE(no_source->ok);

  auto summary = call("script_run_summary",
                      R"({"source":"function summarize(r, p) { return r.length + p; }","results":[1,2],"params":3})");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->json.rfind(R"({"ok":true,"result":5,)", 0), 0u) << summary->json;
}

TEST_F(ScriptCommands, SeveralPullsReportProgressAndCancelStopsThem) {
  const std::string source = json::write_text(std::string(kSum)).value();
  auto answer = call("script_run_pulls", R"({"runId":"r1","source":)" + source +
                                             R"(,"params":1,"pulls":[{"id":"rec-1","context":null},["nope",null]]})");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->json;
  auto results = json::parse(answer->json);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->as_array().size(), 2u);
  EXPECT_EQ(json::to_text(*results->as_array()[0].find("result")), "60");
  EXPECT_EQ(json::to_text(*results->as_array()[1].find("error")), "\"no_package\"");
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "script-cache"));
  {
    const auto events = handle_->events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& [name, payload] : events) {
      EXPECT_EQ(name, "script-progress");
      EXPECT_EQ(payload.rfind(R"({"run_id":"r1","done":)", 0), 0u) << payload;
    }
  }

  const std::uint64_t before = scripting::entered_script_runs();
  auto running = std::async(std::launch::async, [&] {
    return call("script_run_pulls", R"({"runId":"r2","source":)" + source +
                                        R"(,"params":1,"pulls":[{"id":"rec-1","context":{"slow":true}}]})");
  });
  ASSERT_TRUE(dl::testing::wait_until([&] { return scripting::entered_script_runs() > before; }));
  EXPECT_EQ(call("script_cancel", R"({"runId":"r2"})"), (Answer{true, "null"}));
  auto cancelled = running.get();
  ASSERT_TRUE(cancelled);
  EXPECT_NE(cancelled->json.find("Abgebrochen: Zeit- oder Speichergrenze erreicht"), std::string::npos)
      << cancelled->json;
  EXPECT_EQ(call("script_cancel", R"({"runId":"gone"})"), (Answer{true, "null"}));
}

}  // namespace
}  // namespace dl::commands::testing
