// The meter command's hot path (1,000,000 DamageEvent rows into one array text) and
// reading back a 40-member roster column in keyed and array form. Reports rows/s.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "records/meter.hpp"
#include "records/pull.hpp"

namespace {

using dl::records::DamageEvent;
using dl::records::RosterMember;

std::vector<DamageEvent> meter_rows(std::size_t n) {
  std::vector<DamageEvent> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    DamageEvent& e = rows[i];
    e.t = static_cast<std::uint32_t>(i / 1000);
    e.ms = static_cast<std::uint32_t>(i);
    e.source = i % 3 ? "Ana" : "Bóromir";
    e.target = static_cast<std::uint32_t>(i % 40);
    e.spell_id = 100000 + static_cast<std::uint32_t>(i % 500);
    e.kind = i % 4 ? "dmg" : "heal";
    e.amount = static_cast<std::int64_t>(i * 37 % 250000);
    e.over = static_cast<std::int64_t>(i % 7);
    e.crit = i % 5 == 0;
    if (i % 9 == 0) e.absorbed = 1200;
    if (i % 11 == 0) {
      e.pet = true;
      e.pet_name = "Wolf";
    }
  }
  return rows;
}

void BM_MeterRows(benchmark::State& state) {
  const auto rows = meter_rows(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    dl::records::encode_damage_events_result(out, rows);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MeterRows)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

std::vector<RosterMember> roster() {
  std::vector<RosterMember> members(40);
  for (std::size_t i = 0; i < members.size(); ++i) {
    RosterMember& m = members[i];
    m.guid = "Player-1403-0A" + std::to_string(1000 + i);
    m.name = "Spieler" + std::to_string(i);
    m.realm = "Blackhand";
    m.class_name = "paladin";
    m.spec = "Holy";
    m.role = "healer";
    m.faction = 1;
    m.spec_id = 65;
    m.item_level = 489;
    for (std::uint32_t t = 0; t < 60; ++t) m.talents.push_back({80000 + t, 100000 + t, 1});
    for (std::uint8_t s = 1; s <= 16; ++s)
      m.gear.push_back({s, 200000u + s, 489, 7000, {6652, 10877, 1540}, {192945}});
    m.stats = dl::records::CombatantStats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  }
  return members;
}

// The array form of the same roster, every record in field order.
dl::json::Value as_arrays(const dl::json::Value& keyed) {
  static const char* const kMember[] = {"guid",  "name",    "realm",      "class",
                                        "spec",  "role",    "faction",    "spec_id",
                                        "item_level", "talents", "gear", "stats"};
  static const char* const kGear[] = {"slot", "item_id", "ilvl", "enchant", "bonus_ids", "gems"};
  static const char* const kStats[] = {"strength", "agility", "stamina",     "intellect",
                                       "crit",     "haste",   "mastery",     "versatility",
                                       "speed",    "leech",   "avoidance",   "armor"};
  dl::json::Value out = dl::json::Value::array();
  for (const auto& m : keyed.as_array()) {
    dl::json::Value row = dl::json::Value::array();
    for (const char* k : kMember) {
      const dl::json::Value& v = *m.find(k);
      if (std::string_view(k) == "gear") {
        dl::json::Value gear = dl::json::Value::array();
        for (const auto& g : v.as_array()) {
          dl::json::Value item = dl::json::Value::array();
          for (const char* gk : kGear) item.push_back(*g.find(gk));
          gear.push_back(std::move(item));
        }
        row.push_back(std::move(gear));
      } else if (std::string_view(k) == "stats") {
        dl::json::Value stats = dl::json::Value::array();
        for (const char* sk : kStats) stats.push_back(*v.find(sk));
        row.push_back(std::move(stats));
      } else {
        row.push_back(v);
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

void BM_RosterRead(benchmark::State& state, bool array_form) {
  const auto members = roster();
  const dl::json::Value keyed = dl::json::to_value(members);
  const std::string text = dl::json::to_text(array_form ? as_arrays(keyed) : keyed);
  for (auto _ : state) {
    auto read = dl::json::from_text<std::vector<RosterMember>>(text);
    if (!read || read->size() != members.size()) state.SkipWithError("roster did not read");
    benchmark::DoNotOptimize(read);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(members.size()),
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK_CAPTURE(BM_RosterRead, keyed, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RosterRead, array, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
