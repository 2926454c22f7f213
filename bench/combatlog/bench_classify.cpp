// Throughput of classify_log_line on a generated raid log of about 200 MB:
// damage, heal, aura, cast and swing lines with advanced parameters in
// raid-like proportions, plus the twelve classified kinds.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "combatlog/event.hpp"
#include "combatlog/line.hpp"

namespace {

using dl::combatlog::FieldList;

// Times classify_log_line over a synthetic raid log held in memory. Generator turns a seeded
// random engine into single lines; raid_log() joins them into one text, then cuts that text into
// views; the benchmark walks the views with one reused field list. The log is built on the first
// call to raid_log(), which comes before the timed loop, so generating it doesn't count. The views
// point into the text, so the text must not change once it has been split.
constexpr size_t kTargetBytes = 200u * 1000 * 1000;

struct RaidLog {
  std::string text;
  // Views into text without their newline; they dangle if text reallocates.
  std::vector<std::string_view> lines;
};

class Generator {
 public:
  // Eight hex digits, so player(10) is Player-1403-0A00000A.
  std::string player(int i) const { return fmt::format("Player-1403-{:08X}", 0x0A000000 + i); }
  // The quotes are part of the result, as in the log's own name fields.
  std::string player_name(int i) const { return fmt::format("\"Raider{}-Draenor-EU\"", i); }
  std::string boss() const { return "Creature-0-4218-2657-23906-215657-00006B1F3A"; }

  // The nineteen advanced parameters of the unit the line is about.
  std::string advanced(const std::string& guid) {
    // The position fields stay in a narrow band: the first runs from -1234.50 to about -1220.36,
    // the second from 2345.25 to 2378.25. The facing stays below 6.28.
    return fmt::format(
        "{},0000000000000000,{},{},{},{},{},{},0,{},{},{},{},{:.2f},{:.2f},2292,{:.4f},{}", guid,
        hp_(rng_), 8'000'000, 1200 + rng_() % 9000, 300 + rng_() % 900, 40'000 + rng_() % 5000, 0,
        0, 100, 0, 0, -1234.5 + (rng_() % 100) / 7.0, 2345.25 + (rng_() % 100) / 3.0,
        (rng_() % 628) / 100.0, 80);
  }

  // Wraps at 24 hours while the date stays fixed. 72'000'003 gives 20:00:00.003. The two trailing
  // spaces separate the stamp from the event name.
  std::string timestamp(uint64_t ms) const {
    ms %= 86'400'000;
    return fmt::format("12/14/2025 {:02}:{:02}:{:02}.{:03}-5  ", ms / 3'600'000, ms / 60'000 % 60,
                       ms / 1000 % 60, ms % 1000);
  }

  std::string line(uint64_t ms) {
    // Source and destination are drawn independently from 20 raiders, so a raider can be their own
    // target.
    const int source = static_cast<int>(rng_() % 20);
    const int dest = static_cast<int>(rng_() % 20);
    const std::string src = player(source) + "," + player_name(source) + ",0x512,0x0";
    const std::string to_boss = boss() + ",\"Ulgrax the Devourer\",0x10a48,0x0";
    const std::string to_player = player(dest) + "," + player_name(dest) + ",0x512,0x0";
    // The limits below are cumulative per mille, so a kind's share is its limit minus the one
    // before: 350 to 449 is 10% periodic damage, and 995 to 999 leaves 0.5% for the classified
    // kinds. Changing one limit also changes the share of the next kind.
    const uint32_t pick = rng_() % 1000;
    std::string event;
    if (pick < 350) {
      event = fmt::format(
          "SPELL_DAMAGE,{},{},{},\"Chaos Bolt\",0x24,{},{},{},-1,36,0,0,0,1,nil,nil,ST", src,
          to_boss, 116858, advanced(boss()), 50'000 + rng_() % 90'000, 40'000 + rng_() % 80'000);
    } else if (pick < 450) {
      event = fmt::format(
          "SPELL_PERIODIC_DAMAGE,{},{},{},\"Corruption\",0x20,{},{},{},-1,32,0,0,0,nil,nil,nil,ST",
          src, to_boss, 146739, advanced(boss()), 9000 + rng_() % 5000, 9000);
    } else if (pick < 570) {
      event = fmt::format("SPELL_HEAL,{},{},{},\"Flash Heal\",0x2,{},{},{},0,0,nil", src, to_player,
                          2061, advanced(player(dest)), 80'000 + rng_() % 20'000, rng_() % 20'000);
    } else if (pick < 650) {
      event = fmt::format("SPELL_PERIODIC_HEAL,{},{},{},\"Renew\",0x2,{},{},{},0,0,nil", src,
                          to_player, 139, advanced(player(dest)), 12'000, rng_() % 12'000);
    } else if (pick < 730) {
      event = fmt::format("SPELL_AURA_APPLIED,{},{},{},\"Power Word: Fortitude\",0x2,BUFF", src,
                          to_player, 21562);
    } else if (pick < 800) {
      event = fmt::format("SPELL_AURA_REMOVED,{},{},{},\"Power Word: Shield\",0x2,BUFF,{}", src,
                          to_player, 17, rng_() % 5000);
    } else if (pick < 880) {
      // The advanced block describes the caster here, while the damage and heal lines above
      // describe the target.
      event = fmt::format("SPELL_CAST_SUCCESS,{},{},{},\"Shadow Bolt\",0x20,{}", src, to_boss, 686,
                          advanced(player(source)));
    } else if (pick < 895) {
      // Has neither a target nor an advanced block, which makes it one of the shorter lines.
      event = fmt::format(
          "SPELL_CAST_START,{},0000000000000000,nil,0x80000000,0x80000000,{},"
          "\"Shadow Bolt\",0x20",
          src, 686);
    } else if (pick < 945) {
      event = fmt::format("SWING_DAMAGE,{},{},{},{},{},-1,1,0,0,0,nil,nil,nil", src, to_boss,
                          advanced(player(source)), 20'000 + rng_() % 5000, 20'000);
    } else if (pick < 975) {
      // Same layout as SWING_DAMAGE, but the advanced block belongs to the boss that was hit
      // instead of the attacker.
      event = fmt::format("SWING_DAMAGE_LANDED,{},{},{},{},{},-1,1,0,0,0,nil,nil,nil", src, to_boss,
                          advanced(boss()), 20'000 + rng_() % 5000, 20'000);
    } else if (pick < 995) {
      // Carries a third unit, the shield's owner, which here repeats the destination.
      event = fmt::format("SPELL_ABSORBED,{},{},{},{},\"Power Word: Shield\",0x2,{},{},nil", src,
                          to_player, player(dest) + "," + player_name(dest) + ",0x512,0x0", 17,
                          rng_() % 30'000, 40'000);
    } else {
      event = classified(pick, src, to_player);
    }
    return timestamp(ms) + event;
  }

  // One of the twelve classified kinds.
  std::string classified(uint32_t pick, const std::string& src, const std::string& to_player) {
    // A second, even draw: with 5 lines in 1000 coming here, each kind makes up about one line in
    // 2400.
    switch (rng_() % 12) {
      case 0:
        return "ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657";
      case 1:
        return "ENCOUNTER_END,2902,\"Ulgrax the Devourer\",16,20,1,312000";
      case 2:
        return "CHALLENGE_MODE_START,\"The Stonevault\",2652,501,12,[10,9,147]";
      case 3:
        return "CHALLENGE_MODE_END,2652,1,12,1650000,324.5,3211.75";
      case 4:
        return "ZONE_CHANGE,2657,\"Nerub-ar Palace\",16";
      case 5:
        return "ARENA_MATCH_START,1552,30,2v2,1";
      case 6:
        return "ARENA_MATCH_END,1,312,1843,1790";
      case 7:
        return "UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000," + to_player;
      case 8:
        // The one kind with deeply nested lists: commas inside brackets and parentheses don't
        // separate top-level fields.
        return "COMBATANT_INFO," + player(1) +
               ",1,1145,2210,81234,12004,0,0,0,4512,4512,4512,0,0,9876,9876,9876,0,1543,12211,"
               "12211,12211,52342,263,[(80823,101961,1),(80824,101962,1)],(0,199041,0,0),"
               "[(212083,619,(),(10389,6652,10879,1524),()),(215136,619,(7352,0,0),(10390),(213746,"
               "0)),(212081,619,(),(10389,6652),())],[Player-1403-0A000001,1459,(),()],"
               "8,0,0,0";
      case 9:
        return "SPELL_INTERRUPT," + src + "," + boss() +
               ",\"Ulgrax\",0x10a48,0x0,57994,\"Wind Shear\",0x8,451425,\"Hulking Crash\",1";
      case 10:
        return "SPELL_AURA_APPLIED," + src + "," + to_player + ",2825,\"Bloodlust\",0x8,BUFF";
      default:
        // Like case 10, this shares its event name with the common aura lines in line(); the spell
        // and the last field tell them apart.
        return "SPELL_AURA_APPLIED," + src + "," + to_player + ",57724,\"Sated\",0x1,DEBUFF";
    }
    (void)pick;
  }

 private:
  // The fixed seed repeats the same log from run to run, but distributions differ between standard
  // libraries, so compare timings from the same toolchain.
  std::mt19937 rng_{1234};
  std::uniform_int_distribution<int64_t> hp_{1'000'000, 8'000'000};
};

const RaidLog& raid_log() {
  static const RaidLog log = [] {
    RaidLog out;
    // The loop below can pass the target by one line; the extra room takes that line without
    // reallocating 200 MB.
    out.text.reserve(kTargetBytes + 4096);
    Generator generator;
    uint64_t ms = 72'000'000;
    out.text +=
        "12/14/2025 20:00:00.000-5  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,"
        "BUILD_VERSION,11.2.7,PROJECT_ID,1\n";
    while (out.text.size() < kTargetBytes) {
      ms += 3;
      out.text += generator.line(ms);
      out.text += '\n';
    }
    size_t start = 0;
    // Each line was written with a newline, so find() succeeds, and start ends up equal to the
    // size. For "ab\ncd\n" the views begin at 0 and 3, and the loop stops at 6.
    while (start < out.text.size()) {
      const size_t end = out.text.find('\n', start);
      out.lines.emplace_back(out.text.data() + start, end - start);
      start = end + 1;
    }
    // If this return moves instead of eliding, the heap buffer changes owner but not address, so
    // the views stay valid. A copy would leave them pointing at the old text.
    return out;
  }();
  return log;
}

void BM_ClassifyRaidLog(benchmark::State& state) {
  const RaidLog& log = raid_log();
  FieldList fields;
  size_t events = 0;
  for (auto _ : state) {
    for (const std::string_view line : log.lines) {
      auto event = dl::combatlog::classify_log_line(line, fields);
      events += event.has_value();
      // Keeps the optimizer from dropping the result as unused.
      benchmark::DoNotOptimize(event);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * log.lines.size()));
  // Divided by the passes, so the counter is the number of recognized lines in one pass, however
  // many passes ran.
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(log.text.size()) / 1e6;
}
BENCHMARK(BM_ClassifyRaidLog)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
