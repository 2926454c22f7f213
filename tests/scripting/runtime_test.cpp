// The runtime's limits and result rules, through the summary entry point
// (which needs no package): hostile scripts end with the run's error text and
// the next run on the same thread is unharmed.
#include <gtest/gtest.h>

#include <malloc.h>

#include <thread>

#include "json/read.hpp"
#include "json/write.hpp"
#include "scripting/detail/vm.hpp"
#include "scripting/run.hpp"
#include "support/wait.hpp"

namespace dl::scripting {
namespace {

ScriptResult summary(std::string_view source, const json::Value& results = {},
                     const json::Value& params = {}) {
  auto r = run_script_summary(source, results, params);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? std::move(*r) : ScriptResult{};
}

std::string result_text(const ScriptResult& r) {
  return r.result ? json::to_text(*r.result) : std::string("<none>");
}

void expect_next_run_unharmed() {
  ScriptResult r = summary("var leftover; function summarize(results, params) { return [typeof leftover, typeof console.log, typeof dl.countBy, params]; }",
                           nullptr, json::Value(7u));
  ASSERT_TRUE(r.ok) << *r.error;
  EXPECT_EQ(result_text(r), R"(["undefined","function","function",7])");
}

struct Hostile {
  const char* name;
  const char* source;
  const char* error_starts;  // the run's error text begins with this
};

class HostileScript : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileScript, EndsWithTheRunErrorAndLeavesTheNextRunUnharmed) {
  const Hostile& c = GetParam();
  ScriptResult r = summary(c.source);
  EXPECT_FALSE(r.ok) << result_text(r);
  EXPECT_FALSE(r.result.has_value());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->rfind(c.error_starts, 0), 0u) << *r.error;
  expect_next_run_unharmed();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileScript,
    ::testing::Values(
        Hostile{"endless_loop", "function summarize() { for (;;) {} }", kAbortText},
        Hostile{"endless_loop_that_catches",
                "function summarize() { for (;;) { try { for (;;) {} } catch (e) {} finally { continue; } } }",
                kAbortText},
        Hostile{"memory_bomb",
                "function summarize() { var keep = []; for (;;) keep.push(new Array(100000).fill({a: 1})); }",
                kAbortText},
        Hostile{"memory_bomb_that_catches",
                "function summarize() { var keep = []; for (;;) { try { keep.push(new Array(100000).fill(1)); } catch (e) {} } }",
                kAbortText},
        Hostile{"buffer_bomb",
                "function summarize() { var keep = []; for (;;) keep.push(new Uint8Array(64 * 1024 * 1024).fill(1)); }",
                kAbortText},
        Hostile{"six_quarter_gigabyte_buffers",
                "function summarize() { var keep = []; for (var i = 0; i < 6; i++) keep.push(new ArrayBuffer(256 * 1024 * 1024)); return keep.length; }",
                kAbortText},
        Hostile{"typed_arrays_never_touched",
                "function summarize() { var keep = []; for (var i = 0; i < 6; i++) keep.push(new Float64Array(20 * 1024 * 1024)); return keep.length; }",
                kAbortText},
        Hostile{"buffer_limit_caught",
                "function summarize() { var keep = []; for (var i = 0; i < 6; i++) { try { keep.push(new Uint8Array(128 * 1024 * 1024)); } catch (e) {} } return keep.length; }",
                kAbortText},
        Hostile{"buffers_by_slice_and_from",
                "function summarize() { var a = new Uint8Array(100 * 1024 * 1024), keep = [a.slice(), a.buffer.slice(0)];"
                " keep.push(Uint8Array.from(keep[0])); return keep.length; }",
                kAbortText},
        Hostile{"shared_buffers",
                "function summarize() { var keep = []; for (var i = 0; i < 6; i++) keep.push(new Int32Array(new SharedArrayBuffer(64 * 1024 * 1024))); return keep.length; }",
                kAbortText},
        Hostile{"buffers_of_a_subclass",
                "class Big extends Float32Array {} function summarize() { var keep = []; for (var i = 0; i < 4; i++) keep.push(new Big(32 * 1024 * 1024)); return keep.length; }",
                kAbortText},
        Hostile{"syntax_error_names_its_place",
                "function summarize() {\n  return [1, 2].map((x) => x +);\n}",
                "expected expression, got ')'\n@eval_script:2:31"},
        Hostile{"deep_recursion", "function f(n) { return f(n + 1) + 1; } function summarize() { return f(0); }",
                "too much recursion"},
        Hostile{"gigabyte_string_doubling",
                "function summarize() { var s = 'x'; for (;;) s += s; }", "allocation size overflow"},
        Hostile{"gigabyte_string_returned",
                "function summarize() { return 'xxxxxxxx'.repeat(1 << 26); }",
                kAbortText},
        Hostile{"throws_number", "function summarize() { throw 42; }", "uncaught int 42"},
        Hostile{"throws_string", "function summarize() { throw 'boom'; }", "uncaught string \"boom\""},
        Hostile{"throws_bool", "function summarize() { throw false; }", "uncaught bool false"},
        Hostile{"throws_null", "function summarize() { throw null; }", "uncaught null"},
        Hostile{"throws_undefined", "function summarize() { throw undefined; }", "uncaught undefined"},
        Hostile{"throws_object",
                "function summarize() { throw { message: 'not an error', toString() { for (;;) {} } }; }",
                "uncaught object"},
        Hostile{"throws_symbol", "function summarize() { throw Symbol('s'); }", "uncaught symbol"},
        Hostile{"breaks_console",
                "console.log = 5; dl = null; function summarize() { console.log('x'); }",
                "console.log is not a function"},
        Hostile{"breaks_json_and_prototypes",
                "JSON.stringify = function () { throw new Error('mine'); };"
                "Object.prototype.toJSON = function () { throw new Error('proto'); };"
                "function summarize() { return {a: 1}; }",
                "proto"},
        Hostile{"replaces_log_native",
                "__log = function () { throw new Error('replaced'); };"
                "function summarize() { console.log('x'); }",
                "replaced"},
        Hostile{"reentrant_log_from_stringify",
                "function summarize() { console.log({ toJSON() { __log('inner'); __log(5); } }); }",
                "Error converting from js 'int' into type 'string'"}),

    [](const auto& test) { return std::string(test.param.name); });

// Buffers the script lets go of leave the count: many more than the limit
// over the run, few at a time, end normally; and the memory of a stopped
// run's buffers is given back.
TEST(ScriptMemory, OnlyTheBuffersStillHeldCount) {
  ScriptResult r = summary(
      "function summarize() { var sum = 0; for (var i = 0; i < 20; i++) {"
      " var b = new Uint8Array(32 * 1024 * 1024); b[i] = i; sum += b[i]; } return sum; }");
  ASSERT_TRUE(r.ok) << *r.error;
  EXPECT_EQ(result_text(r), "190");

  const std::size_t before = mallinfo2().hblkhd;
  ScriptResult stopped = summary(
      "function summarize() { var keep = []; for (;;) keep.push(new ArrayBuffer(64 * 1024 * 1024)); }");
  ASSERT_TRUE(stopped.error.has_value());
  EXPECT_EQ(*stopped.error, kAbortText);
  EXPECT_LE(mallinfo2().hblkhd, before + (16u << 20));
}

// Shared memory and atomics are there, as every standard object.
TEST(ScriptEngine, SharedMemoryAndAtomicsWork) {
  ScriptResult r = summary(
      "function summarize() { var a = new Int32Array(new SharedArrayBuffer(8));"
      " var before = Atomics.add(a, 1, 5); return [before, Atomics.load(a, 1), a.buffer.byteLength]; }");
  ASSERT_TRUE(r.ok) << *r.error;
  EXPECT_EQ(result_text(r), "[0,5,8]");
}

// What this engine lacks of a newer one is named when a script trips on it.
TEST(ScriptErrors, AMissingFeatureIsNamed) {
  std::string absent = "function summarize() { return [";
  for (std::string_view feature : detail::missing_engine_features()) {
    absent += "typeof " + std::string(feature) + ",";
  }
  absent += "].filter(function (t) { return t !== 'undefined'; }).length; }";
  ScriptResult none = summary(absent);
  ASSERT_TRUE(none.ok) << *none.error;
  EXPECT_EQ(result_text(none), "0") << "a listed feature exists in this engine";

  const std::pair<const char*, const char*> cases[] = {
      {"structuredClone({a: 1})",
       "structuredClone is not defined (structuredClone is not available in this script engine)"},
      {"performance.now()", "performance is not defined (performance is not available in this script engine)"},
      {"/[a]/v.test('a')",
       "invalid regular expression flag v (the RegExp flag v is not available in this script "
       "engine)"},
      {"new Float16Array(2)", "Float16Array is not defined (Float16Array is not available in this script engine)"},
      {"Math.f16round(1.5)",
       "Math.f16round is not a function (Math.f16round is not available in this script engine)"},
      {"new ArrayBuffer(8).transfer(4)",
       "(new ArrayBuffer(...)).transfer is not a function (ArrayBuffer.prototype.transfer is not available in this "
       "script engine)"},
      {"notMine(1)", "notMine is not defined"},
      {"({}).groupBy(1)", "(intermediate value).groupBy is not a function"},
  };
  for (const auto& [call, error] : cases) {
    SCOPED_TRACE(call);
    ScriptResult r = summary(std::string("function summarize() { return ") + call + "; }");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->substr(0, r.error->find('\n')), error);
  }
}

TEST(HostileScript, ReachesNothingOutside) {
  ScriptResult r = summary(
      "function summarize() { return [typeof print, typeof load, typeof read, typeof os, typeof require,"
      " typeof fetch, typeof setTimeout, typeof WebAssembly, typeof quit, typeof Worker].join(); }");
  ASSERT_TRUE(r.ok) << *r.error;
  EXPECT_EQ(result_text(r),
            "\"undefined,undefined,undefined,undefined,undefined,undefined,undefined,undefined,undefined,undefined\"");
}

TEST(HostileScript, CancelMidRunStopsTheScriptAndTheNextRunIsUnharmed) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  set_thread_run_control(ScriptRunControl{flag, std::chrono::steady_clock::now() + std::chrono::hours(1)});
  // The cancel comes once the script's own loop runs.
  const std::uint64_t before = entered_script_runs();
  std::thread canceller([flag, before] {
    if (dl::testing::wait_until([&] { return entered_script_runs() > before; })) flag->store(true);
  });
  ScriptResult r = summary("function summarize() { var n = 0; for (;;) { try { n++; } catch (e) {} } }");
  canceller.join();
  set_thread_run_control(std::nullopt);
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, kAbortText);
  expect_next_run_unharmed();
}

TEST(HostileScript, PassedDeadlineStopsAtTheFirstCheck) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  set_thread_run_control(ScriptRunControl{flag, std::chrono::steady_clock::now() - std::chrono::seconds(1)});
  ScriptResult r = summary("function summarize() { for (;;) {} }");
  set_thread_run_control(std::nullopt);
  ASSERT_TRUE(r.error.has_value());
  // Stopped at the first check, long before the 10 s: in the prelude, or
  // just after it when the machine is slow to deliver the interrupt.
  const std::string& error = *r.error;
  EXPECT_TRUE(error == kAbortText || error == std::string("prelude: ") + kAbortText) << error;
  expect_next_run_unharmed();
}

}  // namespace
}  // namespace dl::scripting
