// Every path that runs user code (a summary, one pull, several pulls as a
// view runs them, and the analysis engine behind the replay) answers each
// case of the promise and hostile tables, and the process stays up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <future>

#include "commands/helpers.hpp"
#include "commands/library_cell.hpp"
#include "commands/packaged_pull.hpp"
#include "commands/script_hostile_cases.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "library/db.hpp"
#include "wcl-parser/output.hpp"

namespace dl::commands::testing {
namespace {

namespace fs = std::filesystem;

// What a run answered: its result as canonical JSON text, or its error.
struct Outcome {
  bool ok = false;
  std::string text;
  std::vector<std::string> logs;
};

std::string quoted(const std::string& s) { return json::write_text(s).value(); }

class HostileScripts : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    auto library = open_library_cell(data_ / "library.db");
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
    manage();
    std::vector<wcl::WclEvent> rows(2);
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
      rows[i].fight_id = 1;
      rows[i].t_ms = 1000 * (i + 1);
      rows[i].event_type = "SPELL_DAMAGE";
      rows[i].amount = 5;
    }
    ASSERT_NO_FATAL_FAILURE(add_packaged_pull(
        state_->db, {.id = "rec-1", .video = data_ / "pull.mp4", .events = rows}));
  }
  void TearDown() override {
    ::unsetenv("DL_LOCAL_OVERRIDES");
    DispatcherFixture::TearDown();
  }

  static Outcome of_script_result(const json::Value& r) {
    Outcome o;
    o.ok = r.find("ok")->as_bool();
    o.text = o.ok ? json::to_text(*r.find("result")) : r.find("error")->as_string();
    for (const json::Value& line : r.find("logs")->as_array()) o.logs.push_back(line.as_string());
    return o;
  }
  static Outcome of_answer(const std::optional<Answer>& a, bool script_result) {
    if (!a) return {false, "no answer", {}};
    auto v = json::parse(a->json);
    if (!v) return {false, "not JSON: " + a->json, {}};
    if (!a->ok) return {false, v->is_string() ? v->as_string() : a->json, {}};
    if (!script_result) return {true, json::to_text(*v), {}};
    if (v->is_array()) return of_script_result(v->as_array().at(0));
    return of_script_result(*v);
  }

  Outcome summary(const std::string& source) {
    return of_answer(call("script_run_summary", R"({"source":)" + quoted(source + "\nfunction summarize() { return entry(); }") +
                                                    R"(,"results":[],"params":null})"),
                     true);
  }
  Outcome pull(const std::string& source) {
    return of_answer(call("script_run_pull", R"({"id":"rec-1","source":)" +
                                                 quoted(source + "\nfunction analyze() { return entry(); }") +
                                                 R"(,"params":null,"context":null})"),
                     true);
  }
  // Several pulls, as the views tab runs a view; each run id once.
  Outcome view(const std::string& source, int n) {
    return of_answer(call("script_run_pulls", R"({"runId":"view-)" + std::to_string(n) + R"(","source":)" +
                                                  quoted(source + "\nfunction analyze() { return entry(); }") +
                                                  R"(,"params":null,"pulls":[{"id":"rec-1","context":null}]})"),
                     true);
  }
  // The analysis engine (a local override) runs case `n` from its replay.
  void write_engine(const std::vector<HostileCase>& cases) {
    std::string text = "var CASES = [];\n";
    for (const HostileCase& c : cases) {
      text += "CASES.push((function () {\n" + std::string(c.source) + "\nreturn entry;\n})());\n";
    }
    text +=
        "var DLEngine = {API: 1, VERSION: \"9.0.0\", requests: function () { return []; },\n"
        "  replay: function (input) { return CASES[input.phaseStarts[0]](); }};\n";
    fs::create_directories(data_ / "modules");
    std::ofstream(data_ / "modules" / "engine.js") << text;
    ::setenv("DL_LOCAL_OVERRIDES", "1", 1);
  }
  Outcome engine(std::size_t n) {
    return of_answer(call("replay_evaluate", R"({"id":"none","phaseStarts":[)" + std::to_string(n) + "]}"), false);
  }

  void check(const HostileCase& c, const char* path, const Outcome& o) {
    SCOPED_TRACE(std::string(path) + ": " + c.name);
    EXPECT_EQ(o.ok, c.ok) << o.text;
    if (c.ok) {
      EXPECT_EQ(o.text, c.expect);
    } else {
      EXPECT_NE(o.text.find(c.expect), std::string::npos) << o.text;
    }
  }

  // Runs the table through all four paths: the cases that end by
  // themselves one after another, those stopped at the time limit at once.
  void run_table(const std::vector<HostileCase>& cases) {
    write_engine(cases);
    std::vector<std::future<void>> slow;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const HostileCase& c = cases[i];
      const std::function<void()> paths[] = {
          [this, &c] { check(c, "summary", summary(c.source)); },
          [this, &c] { check(c, "pull", pull(c.source)); },
          [this, &c, i] { check(c, "view", view(c.source, int(i))); },
          [this, &c, i] {
            // The engine's error stands behind the name of its function.
            Outcome e = engine(i);
            if (!c.ok) {
              EXPECT_EQ(e.text.rfind("backend: Engine replay: ", 0), 0u) << c.name << ": " << e.text;
            }
            check(c, "engine", e);
          },
      };
      for (const auto& path : paths) {
        if (c.slow) {
          slow.push_back(std::async(std::launch::async, path));
        } else {
          path();
        }
      }
    }
    for (auto& f : slow) f.get();
    // Still up, and a plain run still answers.
    Outcome after = summary("function entry() { return 'up'; }");
    EXPECT_TRUE(after.ok) << after.text;
    EXPECT_EQ(after.text, R"("up")");
  }
};

TEST_F(HostileScripts, PromiseJobsRunAndEveryCaseAnswers) { run_table(promise_cases()); }

TEST_F(HostileScripts, HostileScriptsEndWithAnErrorOrAResult) { run_table(hostile_cases()); }

// A long line keeps its first 65,536 characters, a surrogate pair whole.
TEST_F(HostileScripts, LogLinesAndErrorsStayBounded) {
  const std::string head(1 << 16, 'x');
  Outcome o = summary(
      "function entry() { console.log('x'.repeat(1 << 24)); console.log('x'.repeat(65535) + '\\u{1F600}' + 'y');"
      " console.log('x'.repeat(65536)); console.log('short'); return 1; }");
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.logs, (std::vector<std::string>{head + "… [16777216 Zeichen, zu lang]",
                                              head.substr(1) + "… [65538 Zeichen, zu lang]", head, "short"}));
  Outcome e = summary("function entry() { throw new Error('y' + 'x'.repeat(1 << 20)); }");
  ASSERT_FALSE(e.ok);
  EXPECT_EQ(e.text.substr(0, e.text.find('\n')), "y" + head.substr(1) + "… [1048577 Zeichen, zu lang]");
}

}  // namespace
}  // namespace dl::commands::testing
