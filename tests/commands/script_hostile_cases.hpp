// Scripts that must end with a result or an error and leave the process up:
// promise jobs, async entries and hostile values, one table shared by every
// path that runs user code.
#pragma once

#include <string>
#include <vector>

namespace dl::commands::testing {

struct HostileCase {
  const char* name;
  // Defines `entry()`, whose value is the run's result.
  const char* source;
  bool ok;
  // The result as JSON text when `ok`, else a part of the error text.
  const char* expect;
  // Ends only at the time limit.
  bool slow = false;
};

inline constexpr const char* kAbort = "Abgebrochen: Zeit- oder Speichergrenze erreicht";

inline const std::vector<HostileCase>& promise_cases() {
  static const std::vector<HostileCase> cases = {
      {"then queued and dropped", "function entry() { Promise.resolve().then(function () {}); return 1; }", true, "1"},
      {"then's value", "function entry() { return Promise.resolve(20).then(function (v) { return v + 1; }); }", true,
       "21"},
      {"await null", "async function entry() { await null; return 4; }", true, "4"},
      {"async value", "async function entry() { var a = await Promise.resolve(3); return {b: await 4, a: a}; }",
       true, R"({"a":3,"b":4})"},
      {"jobs run in order",
       "var seen = []; function entry() { Promise.resolve().then(function () { seen.push(1); });"
       " queueLater(); return Promise.resolve().then(function () { return seen; }); }"
       " function queueLater() { Promise.resolve().then(function () { seen.push(2); }); }",
       true, "[1,2]"},
      {"10,000 thens",
       "function entry() { var p = Promise.resolve(0);"
       " for (var i = 0; i < 10000; i++) p = p.then(function (v) { return v + 1; }); return p; }",
       true, "10000"},
      {"unhandled rejection", "function entry() { Promise.reject(new Error('lost')); return 1; }", false,
       "Promise abgelehnt, ohne dass es jemand behandelt: lost"},
      {"rejection handled later",
       "function entry() { var p = Promise.reject(new Error('x')); p.catch(function () {}); return 2; }", true, "2"},
      {"async throws", "async function entry() { await null; throw new Error('late'); }", false, "late"},
      {"rejects with a string", "function entry() { return Promise.reject('no'); }", false, "uncaught string \"no\""},
      {"never settles", "function entry() { return new Promise(function () {}); }", false,
       "Ergebnis ist ein Promise, das nie erfüllt oder abgelehnt wird"},
      {"job loops forever", "function entry() { Promise.resolve().then(function () { for (;;) {} }); return 1; }",
       false, kAbort, true},
      {"jobs flood the queue",
       "function entry() { var p = Promise.resolve(); for (;;) p.then(function () {}); }", false, kAbort, true},
  };
  return cases;
}

inline const std::vector<HostileCase>& hostile_cases() {
  static const std::vector<HostileCase> cases = {
      {"proxy trap throws", "function entry() { return new Proxy({}, {ownKeys: function () { throw new Error('trap'); }}); }",
       false, "trap"},
      {"proxy get throws", "function entry() { return new Proxy({a: 1}, {get: function () { throw new Error('get trap'); }}); }",
       false, "get trap"},
      {"getter throws", "function entry() { return {get x() { throw new Error('getter'); }}; }", false, "getter"},
      {"getter loops", "function entry() { return {get x() { for (;;) {} }}; }", false, kAbort, true},
      {"toJSON throws", "function entry() { return {toJSON: function () { throw new Error('toJSON'); }}; }", false,
       "toJSON"},
      {"toJSON loops", "function entry() { return [{toJSON: function () { for (;;) {} }}]; }", false, kAbort, true},
      {"cyclic", "function entry() { var a = {}; a.self = a; return a; }", false, "cyclic"},
      {"symbol", "function entry() { return Symbol('s'); }", true, "null"},
      {"bigint", "function entry() { return {n: 10n}; }", false, "BigInt"},
      {"10 M elements", "function entry() { return new Array(1e7).fill(0); }", false, kAbort},
      {"500 MB string",
       "function entry() { var s = 'x'.repeat(1 << 20), r = ''; for (var i = 0; i < 500; i++) r += s; return [r]; }",
       false, kAbort},
      {"eval and Function", "function entry() { return eval('1 + 1') + Function('return 40')(); }", true, "42"},
      {"generators left open",
       "function* g() { try { yield 1; yield 2; } finally { throw new Error('never'); } }"
       " async function* h() { yield 1; await new Promise(function () {}); }"
       " function entry() { var it = g(); it.next(); h().next(); h().next().then(function (r) { return r; });"
       " return it.next().value; }",
       true, "2"},
      {"Atomics.wait",
       "function entry() { try { Atomics.wait(new Int32Array(4), 0, 0, 10); } catch (e) { }"
       " return Atomics.wait(new Int32Array(new SharedArrayBuffer(16)), 0, 0, 10); }",
       false, "waiting is not allowed on this thread"},
      {"FinalizationRegistry callbacks",
       "function entry() { var reg = new FinalizationRegistry(function () { for (;;) {} });"
       " for (var i = 0; i < 100000; i++) reg.register({i: i}, i);"
       " var w = new WeakRef({}); return [typeof w.deref(), typeof WeakRef, typeof FinalizationRegistry]; }",
       true, R"(["object","function","function"])"},
      {"sort comparator throws", "function entry() { return [3, 1, 2].sort(function () { throw new Error('cmp'); }); }",
       false, "cmp"},
      {"getter recursion",
       "function entry() { var o = {}; Object.defineProperty(o, 'x', {enumerable: true, get: function () { return o.x; }});"
       " return o; }",
       false, "too much recursion"},
      {"stack getter throws",
       "function entry() { var e = new Error('kept'); Object.defineProperty(e, 'stack', {get: function () {"
       " throw new Error('no'); }}); throw e; }",
       false, "kept"},
      {"huge message", "function entry() { throw new Error('x'.repeat(1 << 24)); }", false,
       "xxx… [16777216 Zeichen, zu lang]"},
      {"message getter loops",
       "function entry() { var e = new Error(); Object.defineProperty(e, 'message', {get: function () { for (;;) {} }});"
       " throw e; }",
       false, kAbort, true},
      {"captureStackTrace",
       "function entry() { var o = {}; if (typeof Error.captureStackTrace === 'function') Error.captureStackTrace(o);"
       " else o.stack = new Error().stack; Object.defineProperty(Error.prototype, 'stack', {get: function () {"
       " throw new Error('stack'); }}); return typeof o.stack; }",
       true, R"("string")"},
      {"ends while collecting",
       "function entry() { var keep = []; for (var i = 0; i < 200000; i++) keep.push({i: i, s: 'v' + i});"
       " keep = null; for (var j = 0; j < 100000; j++) ({a: j}); return 1; }",
       true, "1"},
  };
  return cases;
}

}  // namespace dl::commands::testing
