// The benchmarks' peer: DuckDB (threads=1) timing SQL questions through
// duckdb_time.mjs and the DuckDB package of the Parquet reader tests.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dl::bench {

// The best milliseconds of each question over `repeat` runs after a warm-up,
// by name; empty without the DuckDB package or with DL_BENCH_NO_DUCKDB set
// (ours alone, for profiling). The questions are written to `list`.
inline std::map<std::string, double> duckdb_best_ms(
    const std::filesystem::path& list,
    const std::vector<std::pair<std::string, std::string>>& questions, int repeat) {
  namespace fs = std::filesystem;
  std::map<std::string, double> out;
  const fs::path readers = fs::path(DL_SOURCE_DIR) / "tests/columnar/readers";
  if (!fs::exists(readers / "node_modules/@duckdb/node-api")) return out;
  if (std::getenv("DL_BENCH_NO_DUCKDB") != nullptr) return out;
  {
    std::ofstream f(list);
    for (const auto& [name, sql] : questions) f << name << '\t' << sql << '\n';
  }
  const std::string cmd = "node '" +
                          (fs::path(DL_SOURCE_DIR) / "bench/analysis/duckdb_time.mjs").string() +
                          "' '" + readers.string() + "' '" + list.string() + "' " +
                          std::to_string(repeat);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream in(line);
    std::string name;
    double ms = 0;
    if (std::getline(in, name, '\t') && in >> ms) out[name] = ms;
  }
  pclose(pipe);
  return out;
}

// Each peer figure as a benchmark of its own, "duckdb/NAME".
inline void register_duckdb(const std::map<std::string, double>& times) {
  for (const auto& [name, ms] : times) {
    benchmark::RegisterBenchmark(("duckdb/" + name).c_str(),
                                 [ms = ms](benchmark::State& s) {
                                   for (auto _ : s) s.SetIterationTime(ms / 1000.0);
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace dl::bench
