// bench_multi: the multi-pull comparison over a night of 30 pulls of one
// boss, 500,000 events each (20 players with pets, a boss and adds), every
// pull a package of its own. Beside it, DuckDB (threads=1) computes per-pull
// sums and the 5-second curve over the same 30 Parquet files. Goal: the
// night (BM_MultiPullNight) at least as fast as DuckDB's one-thread curve
// (duckdb/multi_curve) on 8 and on 4 cores, e.g.
//
//   taskset -c 10-13 build/bench/analysis/bench_multi --benchmark_repetitions=5
//       --benchmark_filter='BM_MultiPullNight|duckdb/multi_curve'
//
// (one command line).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/multi.hpp"
#include "analysis/package.hpp"
#include "duckdb_peer.hpp"
#include "wcl-parser/output.hpp"

namespace fs = std::filesystem;
namespace an = dl::analysis;

namespace {

constexpr size_t kRows = 500'000;
constexpr int kPulls = 30;
constexpr int kPlayers = 20;
constexpr std::uint32_t kLengthMs = 300'000;

std::string meta_document() {
  std::string out = R"({"meta":{"advanced_logging":true},"actors":[)";
  for (int p = 1; p <= kPlayers; ++p) {
    out += "{\"actor_id\":" + std::to_string(p) + ",\"name\":\"Player" + std::to_string(p) +
           "-Realm\",\"unit_type\":\"player\",\"class\":\"Mage\",\"spec\":\"Frost\",\"ilvl\":620},";
    out += "{\"actor_id\":" + std::to_string(100 + p) + ",\"name\":\"Pet" + std::to_string(p) +
           "\",\"unit_type\":\"pet\",\"owner_actor_id\":" + std::to_string(p) + "},";
  }
  for (int a = 500; a <= 510; ++a) {
    out += "{\"actor_id\":" + std::to_string(a) + ",\"name\":\"Npc" + std::to_string(a) +
           "\",\"unit_type\":\"creature\",\"npc_id\":" + std::to_string(200000 + a) + "},";
  }
  out.back() = ']';
  out += R"(,"spell_names":{)";
  for (int s = 1; s <= 300; ++s) out += "\"" + std::to_string(1000 + s) + "\":\"Spell\",";
  out.back() = '}';
  out += R"(,"casts":[)";
  for (int c = 0; c < 5000; ++c) {
    const int start = c * 60;
    out += "{\"caster_id\":" + std::to_string(1 + c % kPlayers) +
           ",\"spell_id\":" + std::to_string(1001 + c % 300) + ",\"start_ms\":" +
           std::to_string(start) + ",\"end_ms\":" + std::to_string(start + 1500) +
           ",\"success\":true},";
  }
  out.back() = ']';
  out += R"(,"auras":[)";
  for (int a = 0; a < 5000; ++a) {
    const int start = a * 60;
    out += "{\"aura_type\":\"BUFF\",\"spell_id\":" + std::to_string(1001 + a % 50) +
           ",\"target_id\":" + std::to_string(1 + a % kPlayers) + ",\"source_id\":" +
           std::to_string(1 + a % kPlayers) + ",\"start_ms\":" + std::to_string(start) +
           ",\"end_ms\":" + std::to_string(start + 8000) + ",\"max_stacks\":1},";
  }
  // A cheat-death proc and a few deaths.
  out += R"({"aura_type":"BUFF","spell_id":27827,"target_id":3,"source_id":3,"start_ms":100000,"end_ms":115000,"max_stacks":1}])";
  out += R"(,"fights":[{"start_ms":0,"end_ms":300000,"encounter_id":2902,"difficulty":16}])";
  out += R"(,"deaths":[{"fight_id":1,"t_ms":120000,"victim_id":4,"event_type":"UNIT_DIED"},)"
         R"({"fight_id":1,"t_ms":200000,"victim_id":5,"event_type":"UNIT_DIED"}]})";
  return out;
}

std::vector<dl::wcl::WclEvent> events() {
  static const char* const kTypes[] = {
      "SPELL_DAMAGE",       "SPELL_DAMAGE",     "SPELL_PERIODIC_DAMAGE", "SWING_DAMAGE",
      "SPELL_HEAL",         "SPELL_PERIODIC_HEAL", "SPELL_ABSORBED",     "SPELL_MISSED",
      "SWING_MISSED",       "SPELL_CAST_SUCCESS", "SPELL_CAST_START",    "SPELL_AURA_APPLIED",
      "SPELL_AURA_REMOVED", "SPELL_ENERGIZE",   "SPELL_INTERRUPT",       "SPELL_AURA_APPLIED_DOSE"};
  std::mt19937 rng(11);
  std::vector<dl::wcl::WclEvent> rows(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    dl::wcl::WclEvent& e = rows[i];
    const std::uint32_t r = rng();
    e.fight_id = 1;
    e.t_ms = std::uint32_t(i * kLengthMs / kRows);
    e.event_type = kTypes[r % 16];
    const bool enemy = (r >> 4) % 4 == 0;
    const std::uint32_t player = 1 + (r >> 8) % kPlayers;
    const std::uint32_t npc = 500 + (r >> 13) % 11;
    const std::uint32_t actor = (r >> 17) % 5 == 0 ? 100 + player : player;
    e.source_actor_id = enemy ? npc : actor;
    e.dest_actor_id =
        enemy ? player : (e.event_type.find("HEAL") != std::string_view::npos ? player : npc);
    e.spell_id = 1001 + (r >> 20) % 300;
    e.amount = std::int64_t(1000 + r % 50000);
    e.overhealing = std::int64_t(r % 3 == 0 ? 500 : 0);
    e.overkill = -1;
    e.absorbed = std::int64_t(r % 7 == 0 ? 300 : 0);
    e.critical = (r & 1) != 0;
    e.school = std::uint8_t(1u << (r % 7));
    if (e.event_type.ends_with("MISSED")) e.miss_type = std::string_view("DODGE");
    if (e.event_type == "SPELL_ABSORBED") {
      e.absorb_caster_id = 1 + (r >> 3) % kPlayers;
      e.shield_spell_id = 17;
    }
    if (e.event_type == "SPELL_INTERRUPT") e.extra_spell_id = 4000 + r % 40;
    if (e.event_type == "SPELL_AURA_APPLIED_DOSE") e.stacks = 2 + r % 4;
    e.max_hp = std::int64_t(1'000'000 + (r >> 5) % 1000);
    e.raw_amount = e.amount;
    e.dest_marker = 0;
  }
  return rows;
}

// 30 packages beside 30 videos: the same content under different names, so
// no pull is answered from another's memo.
const std::vector<an::MultiPullInput>& night() {
  static const std::vector<an::MultiPullInput> pulls = [] {
    const fs::path dir = fs::temp_directory_path() / "dl_bench_multi";
    fs::create_directories(dir);
    auto parquet = dl::wcl::build_event_columns(events());
    if (!parquet) {
      std::fprintf(stderr, "bench_multi: %s\n", parquet.error().display().c_str());
      std::exit(1);
    }
    const std::string meta = meta_document();
    std::vector<an::MultiPullInput> out;
    for (int p = 0; p < kPulls; ++p) {
      const fs::path video = dir / ("pull" + std::to_string(p) + ".mp4");
      std::ofstream(video) << "video";
      auto written = an::write_analysis_package(an::analysis_paths(video), *parquet, meta);
      if (!written) {
        std::fprintf(stderr, "bench_multi: %s\n", written.error().c_str());
        std::exit(1);
      }
      out.push_back({"pull" + std::to_string(p), video});
    }
    return out;
  }();
  return pulls;
}

void BM_MultiPullNight(benchmark::State& state) {
  const auto& pulls = night();
  for (auto _ : state) {
    auto view = an::compute_multi_pull_view(pulls, std::nullopt, std::nullopt, true);
    if (!view || view->pulls.size() != pulls.size()) {
      state.SkipWithError("a pull dropped out");
      return;
    }
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_MultiPullNight)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One pull's extraction alone (every query of the pull, one after the other).
void BM_PullExtraction(benchmark::State& state) {
  const auto& p = night().front();
  for (auto _ : state) {
    auto x = an::run_pull_worker(p.id, p.video, true, std::nullopt);
    if (!x) {
      state.SkipWithError("extraction failed");
      return;
    }
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_PullExtraction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The merge alone, on extracts made once.
void BM_MultiPullMerge(benchmark::State& state) {
  std::vector<std::pair<std::string, an::PullExtract>> extracts;
  for (const auto& p : night()) {
    auto x = an::run_pull_worker(p.id, p.video, true, std::nullopt);
    if (!x) {
      state.SkipWithError("extraction failed");
      return;
    }
    extracts.push_back(std::move(*x));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = extracts;
    state.ResumeTiming();
    auto view = an::merge_pulls(std::move(copy), std::nullopt);
    state.counters["merged_events"] = double(view.events.size());
    benchmark::DoNotOptimize(view);
    state.PauseTiming();
    { auto gone = std::move(view); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MultiPullMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The peer's questions: per pull, the sums by the events' own grouping
// columns, and the 5-second curve by source and type.
std::map<std::string, double> duckdb_times() {
  std::string files = "read_parquet([";
  for (const auto& p : night()) {
    files += (files.back() == '[' ? "'" : ",'") + an::analysis_paths(p.video).events.string() + "'";
  }
  files += "], filename = true)";
  return dl::bench::duckdb_best_ms(
      night().front().video.parent_path() / "questions.tsv",
      {{"multi_sums",
        "SELECT filename, source_actor_id, dest_actor_id, event_type, spell_id, critical, "
        "miss_type, sum(amount), sum(overhealing), sum(absorbed), sum(overkill), "
        "sum(raw_amount), count(*) FROM " + files + " GROUP BY ALL"},
       {"multi_curve", "SELECT filename, source_actor_id, event_type, t_ms // 5000, sum(amount) "
                       "FROM " + files + " GROUP BY ALL"}},
      3);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)night();
  dl::bench::register_duckdb(duckdb_times());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
