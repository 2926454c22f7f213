// bench_analysis: every per-pull query on a generated pull of 2,000,000
// events (20 players with pets, a boss and adds), and beside each one DuckDB
// (threads=1, best of 5 after a warm-up, timed inside node so start-up does
// not count) answering the same question in SQL over the same Parquet file.
// The DuckDB figures appear as "duckdb/<query>" rows (manual time); they are
// left out when the readers of tests/columnar/readers are not installed.
// Ours run five repetitions; compare their "_min" rows with DuckDB's best.
// The goal: meter events under 200 ms; each query at least as fast as DuckDB.
// DL_BENCH_ROWS sets another number of events (e.g. 500000, 4000000). The
// meter rows report the process's peak memory during the query ("peak_MiB",
// the kernel's high-water mark reset before each run, which counts the pages
// of the mapped events file it touched) beside the memory held before it
// ("before_MiB") and, at its end, its own memory and the file's pages apart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/detail/memo.hpp"
#include "analysis/package.hpp"
#include "analysis/queries.hpp"
#include "duckdb_peer.hpp"
#include "records/meter.hpp"
#include "records/meter_columns.hpp"
#include "wcl-parser/output.hpp"

namespace fs = std::filesystem;
namespace an = dl::analysis;

namespace {

size_t row_count() {
  const char* set = std::getenv("DL_BENCH_ROWS");
  const long long n = set != nullptr ? std::atoll(set) : 0;
  return n > 0 ? size_t(n) : 2'000'000;
}
const size_t kRows = row_count();
constexpr int kPlayers = 20;

struct Pull {
  fs::path dir;
  fs::path video;
};

// Actors: players 1..20, their pets 101..120, boss 500, adds 501..510.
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
  for (int s = 1; s <= 300; ++s) {
    out += "\"" + std::to_string(1000 + s) + "\":\"Spell " + std::to_string(s % 150) + "\",";
  }
  out.back() = '}';
  out += R"(,"casts":[)";
  for (int c = 0; c < 20000; ++c) {
    const int caster = 1 + c % kPlayers;
    const int start = c * 30;
    out += "{\"caster_id\":" + std::to_string(caster) +
           ",\"spell_id\":" + std::to_string(1001 + c % 300) +
           ",\"start_ms\":" + std::to_string(start) +
           ",\"end_ms\":" + std::to_string(start + 1500) + ",\"success\":true},";
  }
  out.back() = ']';
  out += R"(,"auras":[)";
  for (int a = 0; a < 20000; ++a) {
    const int start = a * 30;
    out += "{\"aura_type\":\"" + std::string(a % 3 ? "BUFF" : "DEBUFF") +
           "\",\"spell_id\":" + std::to_string(1001 + a % 50) +
           ",\"target_id\":" + std::to_string(a % 3 ? 1 + a % kPlayers : 500) +
           ",\"source_id\":" + std::to_string(1 + a % kPlayers) +
           ",\"start_ms\":" + std::to_string(start) +
           ",\"end_ms\":" + std::to_string(start + 8000) +
           ",\"max_stacks\":" + std::to_string(1 + a % 4) + "},";
  }
  out.back() = ']';
  out +=
      R"(,"fights":[{"start_ms":0,"end_ms":600000,"encounter_id":2902,"difficulty":16}],"deaths":[]})";
  return out;
}

std::vector<dl::wcl::WclEvent> events() {
  static const char* const kTypes[] = {
      "SPELL_DAMAGE",           "SPELL_DAMAGE",     "SPELL_PERIODIC_DAMAGE",
      "SWING_DAMAGE",           "SPELL_HEAL",       "SPELL_PERIODIC_HEAL",
      "SPELL_ABSORBED",         "SPELL_MISSED",     "SWING_MISSED",
      "SPELL_CAST_SUCCESS",     "SPELL_CAST_START", "SPELL_AURA_APPLIED",
      "SPELL_AURA_REMOVED",     "SPELL_ENERGIZE",   "SPELL_INTERRUPT",
      "SPELL_AURA_APPLIED_DOSE"};
  std::mt19937 rng(7);
  std::vector<dl::wcl::WclEvent> rows(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    dl::wcl::WclEvent& e = rows[i];
    const std::uint32_t r = rng();
    e.fight_id = 1;
    e.t_ms = std::uint32_t(i * 600000 / kRows);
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

const Pull& pull() {
  static const Pull p = [] {
    Pull out;
    out.dir = fs::temp_directory_path() /
              (kRows == 2'000'000 ? "dl_bench_analysis" : "dl_bench_analysis_" + std::to_string(kRows));
    fs::create_directories(out.dir);
    out.video = out.dir / "pull.mp4";
    std::ofstream(out.video) << "video";
    auto parquet = dl::wcl::build_event_columns(events());
    if (!parquet) {
      std::fprintf(stderr, "bench_analysis: %s\n", parquet.error().display().c_str());
      std::exit(1);
    }
    auto written =
        an::write_analysis_package(an::analysis_paths(out.video), *parquet, meta_document());
    if (!written) {
      std::fprintf(stderr, "bench_analysis: %s\n", written.error().c_str());
      std::exit(1);
    }
    malloc_trim(0);  // the generated events' memory back before anything is measured
    return out;
  }();
  return p;
}

// A line of /proc/self/status in MiB ("VmHWM", "VmRSS"); 0 where unreadable.
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size()) / 1024.0;
  }
  return 0;
}
// Sets the kernel's high-water mark of the process's memory to its current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// As run(), with the peak memory of each run.
template <typename F>
void run_with_peak(benchmark::State& state, F query) {
  const fs::path video = pull().video;
  double peak = 0;
  double before = 0;
  double anon = 0;
  double file = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    before = status_mib("VmRSS");
    reset_peak();
    state.ResumeTiming();
    {
      auto result = query(video);
      if (!result) {
        state.SkipWithError(result.error().c_str());
        return;
      }
      benchmark::DoNotOptimize(result);
      state.counters["rows"] = double(result->size());
      // What is held at the end, the answer still alive: the process's own
      // memory, and pages of the mapped events file.
      anon = status_mib("RssAnon");
      file = status_mib("RssFile");
    }
    peak = std::max(peak, status_mib("VmHWM"));
  }
  state.counters["peak_MiB"] = peak;
  state.counters["before_MiB"] = before;
  state.counters["end_anon_MiB"] = anon;
  state.counters["end_file_MiB"] = file;
}

template <typename F>
void run(benchmark::State& state, F query) {
  const fs::path video = pull().video;
  for (auto _ : state) {
    auto result = query(video);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
    if constexpr (requires { result->size(); }) state.counters["rows"] = double(result->size());
  }
}

// Reads `columns` of every row group of the pull, decoding only.
void decode_columns(benchmark::State& state, const std::vector<std::string>& columns) {
  for (auto _ : state) {
    auto table = an::EventsTable::open(pull().video, columns);
    size_t rows = 0;
    while (table) {
      auto batch = table->next();
      if (!batch || !*batch) break;
      rows += (*batch)->num_rows;
    }
    benchmark::DoNotOptimize(rows);
  }
}

// Five repetitions with their best ("_min") and worst ("_max") beside the
// mean and median, as DuckDB's figures are the best of five runs.
void best_of_five(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
      })
      ->ComputeStatistics("max", [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
      });
}

void register_ours() {
  // The meter query's 16 columns decoded and nothing else: the reader's share.
  benchmark::RegisterBenchmark("ours/decode_meter_columns", [](benchmark::State& s) {
    decode_columns(s, {"t_ms", "source_actor_id", "dest_actor_id", "event_type", "spell_id",
                       "amount", "overhealing", "absorbed", "overkill", "critical", "miss_type",
                       "absorb_caster_id", "shield_spell_id", "extra_spell_id", "over_energize",
                       "raw_amount"});
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/decode_interrupt_columns", [](benchmark::State& s) {
    decode_columns(
        s, {"event_type", "t_ms", "source_actor_id", "dest_actor_id", "extra_spell_id"});
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/read_analysis_meta", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::read_analysis_meta(v); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/meter_events", [](benchmark::State& s) {
    run_with_peak(s, [](const fs::path& v) { return an::scan_meter_events(v); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/meter_events_memo", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::get_meter_events_rows(v); });
  })->Apply(best_of_five);
  // The command's answer written from the memo's rows: as JSON text, and in
  // the column form a page reads instead (4 threads, as the command).
  benchmark::RegisterBenchmark("ours/meter_answer_json", [](benchmark::State& s) {
    run(s, [](const fs::path& v) {
      return an::get_meter_events_shared(v).map([](const an::SharedMeterRows& rows) {
        std::string out;
        dl::records::encode_damage_events_result_parallel(out, *rows, 4);
        return out;
      });
    });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/meter_answer_columns", [](benchmark::State& s) {
    run(s, [](const fs::path& v) {
      return an::get_meter_events_shared(v).map([](const an::SharedMeterRows& rows) {
        return dl::records::encode_damage_events_columns(*rows, 4);
      });
    });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/interrupts", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::query_interrupts(v); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/resurrects", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::query_resurrects(v); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/npcs", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::query_npcs(v); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/spells", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::query_spells(v); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/melee_hits", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::query_melee_hits(v); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/spell_events", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::query_spell_events(v, {1001, 1002, 1003}); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/cast_targets", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::read_cast_targets(v); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/casts", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::query_casts(v); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/auras", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::query_aura_uptimes(v); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/players", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::query_players(v); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/fight_ms", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::query_fight_ms(v); });
  })->Apply(best_of_five);
  benchmark::RegisterBenchmark("ours/externals", [](benchmark::State& s) {
    run(s, [](const fs::path& v) { return an::query_externals(v, {1001, 1002}); });
  })->Apply(best_of_five);
}

// The same questions in SQL; "E" is the events file, "A" the actors (a VALUES
// table built from the same document).
std::vector<std::pair<std::string, std::string>> duckdb_questions(const fs::path& events) {
  std::string actors = "(SELECT * FROM (VALUES ";
  for (int p = 1; p <= kPlayers; ++p) {
    actors += "(" + std::to_string(p) + ",'Player" + std::to_string(p) +
              "','player',NULL::UINTEGER,NULL::UINTEGER),";
    actors += "(" + std::to_string(100 + p) + ",'Pet" + std::to_string(p) + "','pet'," +
              std::to_string(p) + ",NULL),";
  }
  for (int a = 500; a <= 510; ++a) {
    actors += "(" + std::to_string(a) + ",'Npc" + std::to_string(a) + "','creature',NULL," +
              std::to_string(200000 + a) + "),";
  }
  actors.back() = ')';
  actors += " AS v(actor_id, name, unit_type, owner_actor_id, npc_id))";
  const std::string E = "read_parquet('" + events.string() + "')";
  // Owner roots of one link (the generated pets belong to players directly).
  const std::string joined = "FROM " + E + " e LEFT JOIN " + actors +
                             " s ON s.actor_id = e.source_actor_id LEFT JOIN " + actors +
                             " d ON d.actor_id = e.dest_actor_id";
  const std::string src_root = "coalesce(s.owner_actor_id, e.source_actor_id)";
  const std::string src_player =
      "(s.unit_type = 'player' OR (s.owner_actor_id IS NOT NULL))";  // players and their pets
  const std::string dst_player = "(d.unit_type = 'player' OR d.owner_actor_id IS NOT NULL)";
  return {
      {"meter_events", "SELECT e.t_ms // 1000 AS t, e.t_ms, " + src_root +
                           " AS who, coalesce(d.npc_id, 0) AS target, "
                           "coalesce(e.spell_id, 0), CASE WHEN e.event_type IN "
                           "('SPELL_HEAL','SPELL_PERIODIC_HEAL') THEN 'heal' "
                           "WHEN e.event_type LIKE '%MISSED' THEN 'miss' WHEN e.event_type = "
                           "'SPELL_ABSORBED' THEN 'taken_absorb' "
                           "WHEN e.event_type = 'SPELL_ENERGIZE' THEN 'resource' WHEN e.event_type "
                           "= 'SPELL_CAST_SUCCESS' THEN "
                           "'enemy_cast' WHEN " +
                           src_player +
                           " THEN 'dmg' ELSE 'taken' END AS kind, "
                           "CASE WHEN e.event_type IN ('SPELL_HEAL','SPELL_PERIODIC_HEAL') THEN "
                           "e.amount - coalesce(e.overhealing, 0) "
                           "ELSE coalesce(e.amount, 0) END AS amount, coalesce(e.overkill, 0), "
                           "e.source_actor_id <> " +
                           src_root + ", CASE WHEN e.source_actor_id <> " + src_root +
                           " THEN s.name END, coalesce(e.critical, false), "
                           "e.absorbed, e.miss_type, e.raw_amount " +
                           joined + " WHERE (" + src_player + " AND NOT " + dst_player + ") OR (" +
                           dst_player + " AND NOT " + src_player + ")"},
      {"interrupts", "SELECT e.t_ms // 1000, e.t_ms, " + src_root +
                         ", coalesce(d.npc_id, 0), coalesce(e.extra_spell_id, 0), "
                         "d.name " +
                         joined + " WHERE e.event_type = 'SPELL_INTERRUPT' AND " + src_player},
      {"resurrects",
       "SELECT d.name, e.t_ms, e.source_actor_id, coalesce(e.spell_id, 0) " + joined +
           " WHERE e.event_type = 'SPELL_RESURRECT' AND d.unit_type = 'player' ORDER BY e.t_ms"},
      {"npcs",
       "SELECT a.npc_id, min(a.name), max(coalesce(e.max_hp, 0)) FROM " + E + " e JOIN " + actors +
           " a ON a.actor_id = e.dest_actor_id WHERE a.npc_id IS NOT NULL GROUP BY 1 ORDER BY 1"},
      {"spells",
       "SELECT spell_id, arg_max(school, n) FROM (SELECT spell_id, coalesce(school, 0) AS school, "
       "count(*) AS n "
       "FROM " +
           E + " WHERE spell_id > 0 GROUP BY 1, 2) GROUP BY 1"},
      {"melee_hits",
       "SELECT e.t_ms, e.source_actor_id, e.dest_actor_id " + joined +
           " WHERE e.event_type IN ('SWING_DAMAGE','SWING_MISSED','SWING_DAMAGE_LANDED') AND "
           "d.unit_type = 'player' "
           "AND s.unit_type IS DISTINCT FROM 'player' ORDER BY e.t_ms"},
      {"spell_events",
       "SELECT t_ms, event_type, coalesce(source_actor_id, 0), coalesce(dest_actor_id, 0), "
       "spell_id, "
       "CASE WHEN event_type = 'SPELL_DAMAGE' THEN coalesce(raw_amount, amount + "
       "coalesce(absorbed, 0)) END, "
       "stacks FROM " +
           E +
           " WHERE spell_id IN (1001, 1002, 1003) AND event_type IN ('SPELL_DAMAGE',"
           "'SPELL_MISSED','SPELL_ABSORBED','SPELL_CAST_START','SPELL_CAST_SUCCESS','SPELL_AURA_"
           "APPLIED',"
           "'SPELL_AURA_REFRESH','SPELL_AURA_REMOVED','SPELL_AURA_APPLIED_DOSE','SPELL_AURA_"
           "REMOVED_DOSE') "
           "ORDER BY t_ms"},
      {"cast_targets",
       "SELECT source_actor_id, spell_id, t_ms, last(dest_actor_id) FROM " + E +
           " WHERE event_type = 'SPELL_CAST_SUCCESS' AND spell_id IS NOT NULL GROUP BY 1, 2, 3"},
  };
}

std::map<std::string, double> duckdb_times() {
  return dl::bench::duckdb_best_ms(pull().dir / "questions.tsv",
                                   duckdb_questions(an::analysis_paths(pull().video).events), 5);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)pull();
  register_ours();
  dl::bench::register_duckdb(duckdb_times());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
