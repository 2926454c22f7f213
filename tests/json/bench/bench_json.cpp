// Read and write throughput on a ~20 MB document of pull-like records, with
// nlohmann::json parsing and dumping the same text in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "fixture_records.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace {

struct Pull {
  std::string id;
  std::uint64_t started_at = 0;
  double duration = 0;
  std::vector<fixture::DeathRecord> deaths;
  std::vector<fixture::Member> roster;
  std::vector<fixture::FightPct> pcts;
};

const dl::json::RecordDesc& describe(const Pull*) {
  static const auto desc = dl::json::Record<Pull>("Pull")
                               .required("id", &Pull::id)
                               .required("started_at", &Pull::started_at)
                               .required("duration", &Pull::duration)
                               .defaulted("deaths", &Pull::deaths)
                               .defaulted("roster", &Pull::roster)
                               .defaulted("pcts", &Pull::pcts)
                               .done();
  return desc;
}

std::vector<Pull> make_pulls(std::size_t target_bytes) {
  std::mt19937 gen(7);
  auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
  std::vector<Pull> pulls;
  std::size_t bytes = 0;
  while (bytes < target_bytes) {
    Pull p;
    p.id = "pull-" + std::to_string(pulls.size());
    p.started_at = 1700000000000ull + rng();
    p.duration = rng() / 1000.0;
    for (int d = 0; d < 6; ++d) {
      fixture::DeathRecord death;
      death.name = "Player" + std::to_string(rng() % 20) + " \"the brave\"";
      death.time = rng() % 600;
      death.cause = "Blazing Inferno";
      for (int r = 0; r < 12; ++r)
        death.recap.push_back({rng() % 400000, "Shadow Bolt", -static_cast<std::int64_t>(rng() % 90000),
                               r == 11});
      for (int s = 0; s < 4; ++s) {
        fixture::DefensiveState ds;
        ds.spell_id = rng() % 400000;
        ds.name = "Ice Block";
        if (s % 2) ds.secs_ago = rng() % 100;
        death.defensives.push_back(ds);
      }
      p.deaths.push_back(std::move(death));
    }
    for (int m = 0; m < 20; ++m) {
      fixture::Member member;
      member.name = "Member" + std::to_string(m);
      for (int t = 0; t < 8; ++t) member.talents.push_back({rng() % 90000, rng() % 90000, 1});
      for (int g = 0; g < 16; ++g) member.gear.push_back(rng() % 200000);
      member.volume = static_cast<float>(rng() % 1000) / 7.0f;
      p.roster.push_back(std::move(member));
    }
    for (int f = 0; f < 10; ++f)
      p.pcts.push_back({static_cast<std::uint8_t>(rng() % 100), static_cast<std::uint8_t>(f)});
    bytes += dl::json::write_text(p).value().size();
    pulls.push_back(std::move(p));
  }
  return pulls;
}

const std::vector<Pull>& pulls() {
  static const std::vector<Pull> p = make_pulls(20u << 20);
  return p;
}

const std::string& document() {
  static const std::string text = dl::json::write_text(pulls()).value();
  return text;
}

void BM_ReadRecords(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto r = dl::json::from_text<std::vector<Pull>>(text);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_ParseValue(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto r = dl::json::parse(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_WriteRecords(benchmark::State& state) {
  const auto& p = pulls();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = dl::json::write_text(p);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);

void BM_WriteValue(benchmark::State& state) {
  static const dl::json::Value v = dl::json::parse(document()).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = dl::json::to_text(v);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteValue)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  static const nlohmann::json j = nlohmann::json::parse(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = j.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
