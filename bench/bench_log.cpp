// Latency of one log call while the file writer is stalled: the call must
// never wait for the disk. Run with --benchmark_threads or as is (8 threads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "log/file_writer.hpp"
#include "log/log.hpp"
#include "log/subscriber.hpp"

namespace {

// Holds the first line forever, as a disk that stopped answering would.
class StalledWriter final : public dl::log::LineWriter {
 public:
  void write_line(std::string_view) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

struct Setup {
  Setup() {
    auto stalled = std::make_unique<StalledWriter>();
    inner = stalled.get();
    auto started = dl::log::NonBlockingWriter::start(std::move(stalled));
    writer = started.first;
    guard = std::move(started.second);
    scoped = std::make_unique<dl::log::ScopedSubscriber>(
        dl::log::make_standard_subscriber(nullptr, false, writer));
  }
  StalledWriter* inner;
  std::shared_ptr<dl::log::NonBlockingWriter> writer;
  dl::log::WriterGuard guard;
  std::unique_ptr<dl::log::ScopedSubscriber> scoped;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

std::mutex g_samples_mutex;
std::vector<double> g_samples;  // nanoseconds per call, all threads

void BM_LogCallStalledWriter(benchmark::State& state) {
  setup();
  std::vector<double> local;
  local.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    DL_INFO("dusklanterns::bench", "recorder: frame {} encoded in {} us", 1234, 567);
    const auto end = std::chrono::steady_clock::now();
    if (local.size() < (1u << 16)) {
      local.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
  }
  {
    std::lock_guard lock(g_samples_mutex);
    g_samples.insert(g_samples.end(), local.begin(), local.end());
  }
  if (state.thread_index() == 0) {
    // Give the other threads a moment to add theirs before the summary.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(g_samples_mutex);
    std::sort(g_samples.begin(), g_samples.end());
    if (!g_samples.empty()) {
      state.counters["median_ns"] = g_samples[g_samples.size() / 2];
      state.counters["p99_ns"] = g_samples[g_samples.size() * 99 / 100];
    }
    state.counters["dropped"] = static_cast<double>(setup().writer->dropped());
    g_samples.clear();
  }
}
BENCHMARK(BM_LogCallStalledWriter)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  setup().inner->release();
  benchmark::Shutdown();
  return 0;
}
