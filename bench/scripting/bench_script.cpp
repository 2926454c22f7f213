// A view script summing damage by source over a 2,000,000-row pull, end to
// end as script_run_pull runs it (meta read, events table load and indexes,
// runtime, prelude, natives, result). The package is written once to
// $TMPDIR/dl-bench-scripting and kept, so that sum_damage.mjs can read the
// same Parquet file under Node as the anchor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "json/write.hpp"
#include "scripting/run.hpp"
#include "wcl-parser/output.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kRows = 2'000'000;

const char* kTypes[] = {"SPELL_DAMAGE", "SPELL_DAMAGE", "SPELL_DAMAGE", "SPELL_DAMAGE", "SPELL_DAMAGE",
                        "SWING_DAMAGE", "SPELL_PERIODIC_DAMAGE", "SPELL_HEAL", "SPELL_AURA_APPLIED",
                        "SPELL_CAST_SUCCESS"};

fs::path package() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / "dl-bench-scripting";
  fs::path video = dir / "pull.mp4";
  fs::path events = dir / "pull.mp4.events.parquet";
  if (fs::exists(events)) return video;
  fs::create_directories(dir);
  std::mt19937 rng(7);
  std::vector<dl::wcl::WclEvent> rows(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    dl::wcl::WclEvent& e = rows[i];
    e.fight_id = 1;
    e.t_ms = std::uint32_t(i * 3 / 10);
    e.event_type = kTypes[rng() % 10];
    e.source_actor_id = 1 + rng() % 40;
    e.dest_actor_id = 100 + rng() % 20;
    e.spell_id = 1 + rng() % 500;
    e.amount = std::int64_t(rng() % 100000);
    if (rng() % 4 == 0) e.critical = true;
    e.school = std::uint8_t(1 + rng() % 8);
  }
  auto bytes = dl::wcl::build_event_columns(rows);
  if (!bytes) {
    std::fprintf(stderr, "bench: %s\n", bytes.error().display().c_str());
    std::exit(1);
  }
  std::ofstream(events, std::ios::binary) << *bytes;
  dl::json::Value meta = dl::json::Value::object();
  meta["actors"] = dl::json::Value::array();
  for (std::uint32_t id = 1; id <= 40; ++id) {
    dl::json::Value a = dl::json::Value::object();
    a["actor_id"] = id;
    a["name"] = "Player" + std::to_string(id) + "-Realm";
    a["unit_type"] = "player";
    meta["actors"].push_back(std::move(a));
  }
  meta["fights"] = dl::json::Value::array();
  meta["casts"] = dl::json::Value::array();
  meta["auras"] = dl::json::Value::array();
  std::ofstream(dir / "pull.mp4.meta.json", std::ios::binary) << dl::json::to_text(meta);
  std::ofstream(video, std::ios::binary) << "video";
  return video;
}

void run(benchmark::State& state, const char* source) {
  const fs::path video = package();
  std::uint64_t script_ms = 0;
  for (auto _ : state) {
    auto r = dl::scripting::run_script_analyze(video, source, {}, {});
    if (!r || !r->ok) {
      state.SkipWithError(r ? r->error->c_str() : r.error().display().c_str());
      return;
    }
    script_ms = r->ms;
    benchmark::DoNotOptimize(r->result);
  }
  state.counters["rows/s"] = benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["result_ms"] = double(script_ms);
}

// Damage events only, fetched through the type index.
void BM_SumDamageBySourceFind(benchmark::State& state) {
  run(state,
      "function analyze(pull) { const out = {};"
      " for (const e of pull.find({type: ['SPELL_DAMAGE', 'SPELL_PERIODIC_DAMAGE', 'SWING_DAMAGE', 'RANGE_DAMAGE']}))"
      " out[e.src] = (out[e.src] || 0) + (e.amount || 0); return out; }");
}
BENCHMARK(BM_SumDamageBySourceFind)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Every event of the pull as an object (pull.events), filtered in the script.
void BM_SumDamageBySourceAllEvents(benchmark::State& state) {
  run(state,
      "function analyze(pull) { const out = {};"
      " for (const e of pull.events) if (e.type.endsWith('_DAMAGE')) out[e.src] = (out[e.src] || 0) + (e.amount || 0);"
      " return out; }");
}
BENCHMARK(BM_SumDamageBySourceAllEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The fixed cost: runtime, prelude, natives and a trivial result.
void BM_EmptyAnalyze(benchmark::State& state) { run(state, "function analyze(pull) { return __lastT; }"); }
BENCHMARK(BM_EmptyAnalyze)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
