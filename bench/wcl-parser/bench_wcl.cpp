// bench_wcl: a generated raid slice through the parser and both outputs
// (lines/s, MB/s, peak memory), and the fight scan over a generated 1 GB log.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <istream>
#include <streambuf>
#include <string>

#include "raid_log.hpp"
#include "wcl-parser/output.hpp"
#include "wcl-parser/parser.hpp"
#include "wcl-parser/scan.hpp"

namespace {

using dl::wcl::bench::Stamps;

// A raid slice of about `lines` lines in pulls of 20,000 steps; the second
// argument 1 gives today's stamps (year and UTC offset), 0 the older ones.
std::string raid_slice(size_t lines, int64_t shape = 0) {
  std::string out;
  out.reserve(lines * 330);
  dl::wcl::bench::raid_log(
      lines, 20'000, [&](std::string_view text) { out += text; },
      shape == 0 ? Stamps::old : Stamps::today);
  return out;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ParseLogSliceEndToEnd(benchmark::State& state) {
  const size_t lines = size_t(state.range(0));
  const std::string slice = raid_slice(lines, state.range(1));
  size_t bytes_out = 0;
  for (auto _ : state) {
    dl::wcl::WclParser parsed = dl::wcl::wcl_event_record_writer(slice, "");
    std::vector<uint32_t> ids;
    for (const auto& f : parsed.fights) ids.push_back(f.fight_id);
    auto out = dl::wcl::parse_log_slice(parsed, ids);
    if (!out)
      state.SkipWithError(out.error().display().c_str());
    else
      bytes_out = out->first.size() + out->second.size();
    benchmark::DoNotOptimize(bytes_out);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * lines));
  state.SetBytesProcessed(int64_t(state.iterations() * slice.size()));
  state.counters["lines_per_s"] =
      benchmark::Counter(double(state.iterations() * lines), benchmark::Counter::kIsRate);
  state.counters["output_bytes"] = double(bytes_out);
  state.counters["peak_rss_MB"] = double(peak_rss_kb()) / 1024.0;
}
BENCHMARK(BM_ParseLogSliceEndToEnd)
    ->Args({2'000'000, 0})
    ->Args({2'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The parser alone, without the two outputs.
void BM_ParserOnly(benchmark::State& state) {
  const size_t lines = size_t(state.range(0));
  const std::string slice = raid_slice(lines, state.range(1));
  for (auto _ : state) {
    dl::wcl::WclParser parsed = dl::wcl::wcl_event_record_writer(slice, "");
    benchmark::DoNotOptimize(parsed.events.size());
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(double(state.iterations() * lines), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations() * slice.size()));
}
BENCHMARK(BM_ParserOnly)
    ->Args({2'000'000, 0})
    ->Args({2'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Serves `total` bytes by repeating one block of log text.
class RepeatingBuf : public std::streambuf {
 public:
  RepeatingBuf(std::string block, size_t total) : block_(std::move(block)), left_(total) {}

 protected:
  int_type underflow() override {
    if (left_ == 0) return traits_type::eof();
    size_t n = std::min(left_, block_.size());
    left_ -= n;
    setg(block_.data(), block_.data(), block_.data() + n);
    return traits_type::to_int_type(block_[0]);
  }

 private:
  std::string block_;
  size_t left_;
};

void BM_ScanLogWindow(benchmark::State& state) {
  const std::string block = raid_slice(20'000, state.range(1));  // ~6 MB of lines with fights
  const size_t total = size_t(state.range(0)) << 20;
  for (auto _ : state) {
    RepeatingBuf buf(block, total);
    std::istream in(&buf);
    auto scan = dl::wcl::wcl_scan_log_window(in);
    if (!scan)
      state.SkipWithError(scan.error().display().c_str());
    else
      benchmark::DoNotOptimize(scan->fights.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * total));
}
BENCHMARK(BM_ScanLogWindow)
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
