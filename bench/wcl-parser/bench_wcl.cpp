// bench_wcl: a generated raid slice through the parser and both outputs
// (lines/s, MB/s, peak memory), and the fight scan over a generated 1 GB log.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <istream>
#include <streambuf>
#include <string>

#include "wcl-parser/output.hpp"
#include "wcl-parser/parser.hpp"
#include "wcl-parser/scan.hpp"

namespace {

std::string stamp(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "12/14 %02lld:%02lld:%02lld.%03lld",
                (long long)(ms / 3600000 % 24), (long long)(ms / 60000 % 60),
                (long long)(ms / 1000 % 60), (long long)(ms % 1000));
  return buf;
}

std::string player(int i) { return "Player-1403-0A" + std::to_string(100000 + i); }

// A raid slice of about `lines` lines: pulls of 20 players fighting a boss,
// with damage, heals, auras, casts, swings and health samples, advanced
// logging on.
std::string raid_slice(size_t lines) {
  std::string out;
  out.reserve(lines * 330);
  int64_t t = 20 * 3600000;
  size_t n = 0;
  auto line = [&](const std::string& text) {
    out += stamp(t);
    out += "  ";
    out += text;
    out += '\n';
    ++n;
  };
  line("COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.2,PROJECT_ID,1");
  const std::string boss = "Creature-0-3767-2657-1234-214502-00001A2B3C";
  int pull = 0;
  while (n < lines) {
    ++pull;
    line("ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657");
    for (int p = 0; p < 20; ++p)
      line("COMBATANT_INFO," + player(p) +
           ",0,100,3000,90000,900,0,0,0,5000,5000,5000,0,0,1200,1200,1200,0,0,2500,2500,2500,"
           "300,64,[(1,2,3),(4,5,6)],(0,1,2,3),[(212081,623,(),(1,2),()),(212082,623,(),(),())],"
           "[" +
           player((p + 1) % 20) + ",21562,1]");
    for (int step = 0; step < 20000 && n < lines; ++step) {
      t += 7;
      int p = step % 20;
      std::string src = player(p);
      std::string unit = src + ",\"P" + std::to_string(p) + "-Realm\",0x514,0x0," + boss +
                         ",\"Ulgrax the Devourer\",0x10a48,0x80";
      std::string adv = src +
                        ",0000000000000000,650000,700000,0,0,20000,0,0,0,0,3,100|0,100,0,"
                        "-2130.52,6611.33,2292,1.4532,623";
      switch (step % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
          line("SPELL_DAMAGE," + unit + ",116,\"Frostbolt\",0x10," + adv + "," +
               std::to_string(40000 + step % 977) + ",42000,-1,16,0,0,0,nil,nil,nil,ST");
          break;
        case 4:
          line("SWING_DAMAGE," + unit + "," + adv + ",12000,12500,-1,1,0,0,0,nil,nil,nil,nil");
          break;
        case 5:
          line("SWING_DAMAGE_LANDED," + unit + "," + adv +
               ",12000,12500,-1,1,0,0,500,nil,nil,nil,nil");
          break;
        case 6:
          line("SPELL_HEAL," + src + ",\"P\",0x514,0x0," + player((p + 3) % 20) +
               ",\"Q\",0x514,0x0,2061,\"Flash Heal\",0x2," + adv + ",30000,30000,5000,0,nil");
          break;
        case 7:
          line("SPELL_AURA_APPLIED," + unit + "," + std::to_string(1000 + p) +
               ",\"Debuff\",0x1,DEBUFF");
          break;
        case 8:
          line("SPELL_AURA_REMOVED," + unit + "," + std::to_string(1000 + p) +
               ",\"Debuff\",0x1,DEBUFF");
          break;
        case 9:
          line("SPELL_CAST_SUCCESS," + src +
               ",\"P\",0x514,0x0,0000000000000000,nil,0x80000000,"
               "0x80000000,116,\"Frostbolt\",0x10," +
               adv);
          line("UNIT_HEALTH," + boss + ",\"Ulgrax\",0x10a48,0x80,90000000,100000000");
          break;
      }
    }
    line("ENCOUNTER_END,2902,\"Ulgrax the Devourer\",16,20," + std::to_string(pull % 2) +
         ",140000");
    t += 60000;
  }
  return out;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ParseLogSliceEndToEnd(benchmark::State& state) {
  const size_t lines = size_t(state.range(0));
  const std::string slice = raid_slice(lines);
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
BENCHMARK(BM_ParseLogSliceEndToEnd)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The parser alone, without the two outputs.
void BM_ParserOnly(benchmark::State& state) {
  const size_t lines = size_t(state.range(0));
  const std::string slice = raid_slice(lines);
  for (auto _ : state) {
    dl::wcl::WclParser parsed = dl::wcl::wcl_event_record_writer(slice, "");
    benchmark::DoNotOptimize(parsed.events.size());
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(double(state.iterations() * lines), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations() * slice.size()));
}
BENCHMARK(BM_ParserOnly)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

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
  const std::string block = raid_slice(20'000);  // ~6 MB of lines with fights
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
BENCHMARK(BM_ScanLogWindow)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
