// bench_storage: the storage cleanup and the start-up sweep over a tree of
// 10,000 files (2,000 recordings of five files each), reported in ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library/cleanup.hpp"
#include "library/sweep.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dl::library;

constexpr int kRecordings = 2'000;
constexpr std::int64_t kNow = 1'750'000'000'000;

struct Tree {
  fs::path root;
  std::vector<CleanupCandidate> rows;
  std::vector<std::string> paths;

  Tree() {
    root = fs::temp_directory_path() / ("dl-bench-storage-" + std::to_string(::getpid()));
    fs::remove_all(root);
    build();
  }
  ~Tree() { fs::remove_all(root); }

  void build() {
    rows.clear();
    paths.clear();
    for (int i = 0; i < kRecordings; ++i) {
      const std::string stem = "recording_20250301_" + std::to_string(100000 + i);
      const fs::path dir = root / "Raid" / ("2025-03-" + std::to_string(1 + i % 28)) / stem;
      fs::create_directories(dir);
      const fs::path video = dir / (stem + ".mp4");
      for (const std::string suffix :
           {".mp4", ".mp4.clog.gz", ".mp4.thumb.jpg", ".game.m4a", ".mic.m4a"}) {
        std::ofstream(dir / (stem + suffix)).close();
        fs::resize_file(dir / (stem + suffix), 1'000'000);  // sparse
      }
      CleanupCandidate c;
      c.id = std::to_string(i);
      c.file_path = video.string();
      c.kept_since = kNow - 48 * 3'600'000 + i;
      rows.push_back(c);
      paths.push_back(video.string());
    }
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

struct Rows : CleanupRows {
  const std::vector<CleanupCandidate>* rows;
  dl::Result<std::vector<CleanupCandidate>, std::string> cleanup_candidates() override {
    return *rows;
  }
  bool delete_recording_row(const std::string&) override { return true; }
};

// Under the cap: the walk, the size reads and the check only.
void BM_CleanupNothingToDo(benchmark::State& state) {
  Tree& t = tree();
  Rows rows;
  rows.rows = &t.rows;
  CleanupEnv env;
  env.now_ms = kNow;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cleanup_storage(rows, t.root, {1000, 0, false}, env));
  }
}
BENCHMARK(BM_CleanupNothingToDo)->Unit(benchmark::kMillisecond);

// Over the cap by half: 1,000 recordings (5,000 files) deleted per run.
void BM_CleanupDeletesHalf(benchmark::State& state) {
  Tree& t = tree();
  Rows rows;
  rows.rows = &t.rows;
  CleanupEnv env;
  env.now_ms = kNow;
  for (auto _ : state) {
    state.PauseTiming();
    t.build();
    state.ResumeTiming();
    benchmark::DoNotOptimize(cleanup_storage(rows, t.root, {5, 0, false}, env));
  }
}
BENCHMARK(BM_CleanupDeletesHalf)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every file known: the walk and the grouping only.
void BM_SweepAllKnown(benchmark::State& state) {
  Tree& t = tree();
  t.build();
  for (auto _ : state) {
    benchmark::DoNotOptimize(startup_sweep(t.root, t.paths, true));
  }
}
BENCHMARK(BM_SweepAllKnown)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
