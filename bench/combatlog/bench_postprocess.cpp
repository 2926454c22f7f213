// post_process_clog on a generated one-hour Mythic+ slice (five players,
// about 100 lines a second: damage, heals, casts, auras, deaths and eight
// boss encounters). Reports the pass time and the process's peak memory.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "combatlog/post_process.hpp"

namespace {

namespace fs = std::filesystem;

// Writes an invented one-hour keystone run to a gzip file and times post_process_clog reading it.
// make_slice() puts the lines in time order: the version header, the run's start, five combatant
// lines, a line each 10 ms, and the run's end. This helper stamps them, wrapping at 24 hours, and
// damage_line() fills the longest layout. The benchmark makes the file before its timed loop, then
// reads the file's size and the process's memory use before deleting it.
std::string clock_text(uint64_t ms) {
  ms %= 86'400'000;
  return fmt::format("5/1 {:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60,
                     ms / 1000 % 60, ms % 1000);
}

std::string player(int i) { return fmt::format("Player-1403-{:08X}", 0x0A000000 + i); }

// Source side, destination side, spell, the destination's advanced block, amount fields.
std::string damage_line(uint64_t ms, const std::string& src, const std::string& dst, uint32_t spell,
                        int64_t hp, int64_t max_hp, int64_t amount, bool heal) {
  // The heal flag changes only the event name; heals keep the damage layout. The spell number goes
  // in twice, as the id and inside the name, and dst is repeated as the owner of the advanced
  // block.
  return fmt::format(
      "{}  {},{},\"Unit-Realm-EU\",0x514,0x0,{},\"Other-Realm-EU\",0xa48,0x0,{},\"Spell {}\",0x4,"
      "{},0000000000000000,{},{},1200,300,40000,0,0,100,0,0,-1234.50,2345.25,2292,1.5700,80,"
      "{},{},{},-1,4,0,0,0,nil,nil,nil\n",
      clock_text(ms), heal ? "SPELL_HEAL" : "SPELL_DAMAGE", src, dst, spell, spell, dst, hp, max_hp,
      amount, amount, 0);
}

fs::path make_slice() {
  // The process id keeps runs going on at the same time from sharing a file.
  const fs::path path =
      fs::temp_directory_path() / fmt::format("dl-bench-postprocess-{}.gz", ::getpid());
  // Level 1 is zlib's fastest compression, which shortens the setup at the cost of a larger file.
  gzFile out = gzopen(path.c_str(), "wb1");
  std::mt19937 rng(7);
  // Ten hours into the day, so the run is stamped 10:00:00.000 to 11:00:00.000 and doesn't cross
  // midnight.
  const uint64_t start = 10 * 3'600'000;
  std::string line = clock_text(start - 1000) +
                     "  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0\n";
  line += clock_text(start) + "  CHALLENGE_MODE_START,Some Dungeon,2652,501,12,[10,9,147]\n";
  // Announces the same five GUIDs that the events below draw from.
  for (int p = 0; p < 5; ++p) {
    line += fmt::format(
        "{}  COMBATANT_INFO,{},0,1145,2210,81234,12004,0,0,0,4512,4512,4512,0,0,9876,9876,9876,0,"
        "1543,12211,12211,12211,52342,{},[(80823,381647,1),(80824,101962,1)],(0,199041,0,0),"
        "[(905,489,(),(1,2),()),(212,496,(),(),())],[],8,0,0,0\n",
        clock_text(start + 10), player(p), 263 + p);
  }
  gzwrite(out, line.data(), static_cast<unsigned>(line.size()));
  // 359,990 steps, one line each.
  for (uint64_t ms = start + 100; ms < start + 3'600'000; ms += 10) {
    // Drawn on each step, even when an encounter line then ignores them.
    const uint32_t roll = rng() % 1000;
    const std::string me = player(static_cast<int>(rng() % 5));
    const std::string mob =
        fmt::format("Creature-0-4218-2652-1-{}-{:010X}", 200000 + rng() % 40, rng() % 100);
    // Tested before the roll, so chance can't displace an encounter line. ms moves between
    // multiples of 10 and therefore lands exactly on both marks.
    if (ms % 450'000 == 0) {
      line = fmt::format("{}  ENCOUNTER_START,{},Boss,8,5,2652\n", clock_text(ms), ms / 450'000);
    } else if (ms % 450'000 == 240'000) {
      line = fmt::format("{}  ENCOUNTER_END,{},Boss,8,5,1,240000\n", clock_text(ms), ms / 450'000);
    } else if (roll < 550) {
      line = damage_line(ms, me, mob, 188196, rng() % 8'000'000, 8'000'000, 12'000, false);
    } else if (roll < 750) {
      line = damage_line(ms, mob, me, 1001, rng() % 600'000, 600'000, 30'000, false);
    } else if (roll < 900) {
      line = damage_line(ms, me, player(static_cast<int>(rng() % 5)), 2061, 400'000, 600'000,
                         20'000, true);
    } else if (roll < 960) {
      // An odd roll picks the first spell and an even one the second, which splits this 6% share
      // evenly; the aura lines below do the same.
      line = fmt::format(
          "{}  SPELL_CAST_SUCCESS,{},\"Unit-Realm-EU\",0x514,0x0,0000000000000000,nil,0x80000000,"
          "0x80000000,{},\"Cast\",0x1\n",
          clock_text(ms), me, roll % 2 ? 108271 : 6262);
    } else if (roll < 998) {
      line = fmt::format(
          "{}  SPELL_AURA_APPLIED,{},\"Unit-Realm-EU\",0x514,0x0,{},\"Other-Realm-EU\",0x514,0x0,"
          "{},\"Aura\",0x8,BUFF\n",
          clock_text(ms), me, player(static_cast<int>(rng() % 5)), roll % 2 ? 33206 : 1459);
    } else {
      // Only rolls 998 and 999 get here, 0.2% of the steps or about 720 deaths.
      line = fmt::format(
          "{}  UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,{},\"Unit-Realm-EU\",0x514,"
          "0x0\n",
          clock_text(ms), me);
    }
    gzwrite(out, line.data(), static_cast<unsigned>(line.size()));
  }
  line = clock_text(start + 3'600'000) + "  CHALLENGE_MODE_END,2652,1,12,3600000,324.5,3211.75\n";
  gzwrite(out, line.data(), static_cast<unsigned>(line.size()));
  // Flushes what zlib still holds and writes the gzip trailer; until then the file is incomplete.
  gzclose(out);
  return path;
}

void BM_PostProcessKeystoneHour(benchmark::State& state) {
  static const fs::path slice = make_slice();
  const fs::path data = fs::temp_directory_path();
  const dl::combatlog::EncounterDb db;
  size_t deaths = 0;
  for (auto _ : state) {
    auto result = dl::combatlog::post_process_clog(slice, data, db);
    // Overwritten on each pass, so the counter shows one pass's deaths, not a sum.
    deaths = result.deaths.size();
    benchmark::DoNotOptimize(result);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["deaths"] = static_cast<double>(deaths);
  state.counters["slice_MB"] = static_cast<double>(fs::file_size(slice)) / 1e6;
  // Linux gives ru_maxrss in kilobytes, so this is in units of 1024 KB. It is the peak over the
  // process's whole life, including the making of the slice.
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  fs::remove(slice);
}
BENCHMARK(BM_PostProcessKeystoneHour)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
