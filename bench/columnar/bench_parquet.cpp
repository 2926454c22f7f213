// Writes 2,000,000 rows of the 39-column events table and reads 5 columns
// back; DuckDB (one thread, from tests/columnar/readers) writes the same rows
// as Snappy Parquet for comparison. The last benchmark reports
// duckdb_over_ours: DuckDB's write time divided by ours (>= 1: ours is at
// least as fast).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "columnar/parquet_reader.hpp"
#include "columnar/parquet_writer.hpp"

namespace dl::columnar {
namespace {

constexpr size_t kRows = 2'000'000;
constexpr size_t kRowsPerFight = 25'000;

Schema events_schema() {
  const std::pair<const char*, Type> fields[] = {
      {"fight_id", Type::UInt32},
      {"t_ms", Type::UInt32},
      {"event_type", Type::Utf8},
      {"source_actor_id", Type::UInt32},
      {"dest_actor_id", Type::UInt32},
      {"spell_id", Type::UInt32},
      {"amount", Type::Int64},
      {"overhealing", Type::Int64},
      {"overkill", Type::Int32},
      {"absorbed", Type::Int64},
      {"resisted", Type::Int64},
      {"blocked", Type::Int64},
      {"critical", Type::Boolean},
      {"miss_type", Type::Utf8},
      {"school", Type::UInt8},
      {"aura_type", Type::Utf8},
      {"stacks", Type::UInt32},
      {"power_type", Type::Int32},
      {"over_energize", Type::Int64},
      {"adv_power_type", Type::Int32},
      {"adv_power_current", Type::Int64},
      {"adv_actor_id", Type::UInt32},
      {"extra_spell_id", Type::UInt32},
      {"fail_reason", Type::Utf8},
      {"ability_hint", Type::Utf8},
      {"environmental_type", Type::Utf8},
      {"ui_map_id", Type::UInt32},
      {"pos_x", Type::Float32},
      {"pos_y", Type::Float32},
      {"facing", Type::Float32},
      {"is_off_hand", Type::Boolean},
      {"current_hp", Type::Int64},
      {"max_hp", Type::Int64},
      {"support_actor_id", Type::UInt32},
      {"absorb_caster_id", Type::UInt32},
      {"shield_spell_id", Type::UInt32},
      {"raw_amount", Type::Int64},
      {"source_marker", Type::UInt8},
      {"dest_marker", Type::UInt8},
  };
  Schema s;
  size_t index = 0;
  for (const auto& [name, type] : fields) s.fields.push_back({name, type, index++ >= 5});
  s.metadata = {{"dusklanterns.package_version", "3"}};
  return s;
}

// Rows shaped like a raid log: a few dozen event names, small actor ids, a
// few hundred spells, damage and heal amounts, advanced-logging fields on
// most rows and the rarer fields mostly absent.
RecordBatch make_rows() {
  const char* const events[] = {"SPELL_DAMAGE",        "SPELL_PERIODIC_DAMAGE",
                                "SWING_DAMAGE",        "SPELL_HEAL",
                                "SPELL_PERIODIC_HEAL", "SPELL_CAST_SUCCESS",
                                "SPELL_AURA_APPLIED",  "SPELL_AURA_REMOVED",
                                "SPELL_ENERGIZE",      "SPELL_ABSORBED",
                                "SPELL_MISSED",        "SPELL_CAST_START",
                                "SPELL_AURA_REFRESH",  "UNIT_DIED",
                                "SWING_MISSED",        "SPELL_SUMMON"};
  Schema schema = events_schema();
  std::vector<Array> columns;
  for (const Field& f : schema.fields) {
    columns.emplace_back(f.type);
    columns.back().reserve(kRows, f.name == "event_type" ? kRows * 20 : kRows * 5);
  }
  std::mt19937_64 rng(42);
  auto col = [&](const char* name) -> Array& { return columns[size_t(schema.field_index(name))]; };
  for (size_t row = 0; row < kRows; ++row) {
    uint64_t r = rng();
    size_t kind = r % 16;
    bool damage = kind <= 2, heal = kind == 3 || kind == 4, aura = kind >= 6 && kind <= 7;
    bool adv = kind <= 5 || kind == 8;
    col("fight_id").append(uint32_t(row / kRowsPerFight + 1));
    col("t_ms").append(uint32_t((row % kRowsPerFight) * 12));
    (void)col("event_type").append_text(events[kind]);
    col("source_actor_id").append(uint32_t((r >> 8) % 40 + 1));
    col("dest_actor_id").append(uint32_t((r >> 16) % 60));
    for (size_t c = 5; c < columns.size(); ++c) {
      Array& a = columns[c];
      const std::string& name = schema.fields[c].name;
      bool present = false;
      if (name == "spell_id" || name == "school")
        present = kind != 2;
      else if (name == "amount" || name == "raw_amount" || name == "critical")
        present = damage || heal;
      else if (name == "overhealing")
        present = heal;
      else if (name == "overkill" || name == "absorbed" || name == "resisted" ||
               name == "blocked" || name == "is_off_hand")
        present = damage;
      else if (name == "aura_type" || name == "stacks")
        present = aura;
      else if (name == "miss_type")
        present = kind == 10 || kind == 14;
      else if (name == "power_type" || name == "over_energize")
        present = kind == 8;
      else if (name.rfind("adv_", 0) == 0 || name == "ui_map_id" || name == "pos_x" ||
               name == "pos_y" || name == "facing" || name == "current_hp" || name == "max_hp")
        present = adv;
      else if (name == "source_marker" || name == "dest_marker")
        present = (r >> 40) % 50 == 0;
      else
        present = (r >> 44) % 200 == 0;
      if (!present) {
        a.append_null();
        continue;
      }
      uint64_t v = rng();
      switch (a.type()) {
        case Type::UInt32:
          a.append(uint32_t(name == "spell_id" ? 100000 + v % 400 : v % 100000));
          break;
        case Type::UInt8: a.append(uint8_t(v % 8)); break;
        case Type::Int32: a.append(int32_t(v % 10) - 1); break;
        case Type::Int64: a.append(int64_t(v % 250000)); break;
        case Type::Float32: a.append(float(v % 20000) * 0.01f); break;
        case Type::Boolean: a.append(v % 4 == 0); break;
        case Type::Utf8: (void)a.append_text(aura ? (v % 2 ? "BUFF" : "DEBUFF") : "ABSORB"); break;
      }
    }
  }
  return std::move(RecordBatch::make(std::move(schema), std::move(columns))).value();
}

const RecordBatch& rows() {
  static const RecordBatch batch = make_rows();
  return batch;
}

size_t memory_bytes(const RecordBatch& batch, const std::vector<std::string>& names = {}) {
  size_t bytes = 0;
  for (size_t c = 0; c < batch.columns.size(); ++c) {
    const Array& a = batch.columns[c];
    if (!names.empty() &&
        std::find(names.begin(), names.end(), batch.schema.fields[c].name) == names.end()) {
      continue;
    }
    bytes += a.type() == Type::Utf8 ? size_t(a.offsets()[a.length()]) + 4 * a.length()
                                    : type_width(a.type()) * a.length();
    if (a.validity()) bytes += a.length();
  }
  return bytes;
}

std::string write_file(const RecordBatch& batch) {
  WriterProperties props;
  props.max_row_group_rows = 65536;
  ParquetWriter writer = std::move(ParquetWriter::open(batch.schema, props)).value();
  for (size_t start = 0; start < batch.num_rows; start += kRowsPerFight) {
    if (!writer.write(batch, start, std::min(kRowsPerFight, batch.num_rows - start))) std::abort();
    if (!writer.flush()) std::abort();
  }
  return std::move(writer.close()).value();
}

double our_write_seconds = 0;
std::string written;

void BM_WriteEvents(benchmark::State& state) {
  const RecordBatch& batch = rows();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    written = write_file(batch);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    our_write_seconds = our_write_seconds == 0 ? s : std::min(our_write_seconds, s);
    benchmark::DoNotOptimize(written.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * batch.num_rows));
  state.SetBytesProcessed(int64_t(state.iterations() * memory_bytes(batch)));
  state.counters["file_MB"] = double(written.size()) / 1e6;
}
BENCHMARK(BM_WriteEvents)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ReadFiveColumns(benchmark::State& state) {
  const std::vector<std::string> names = {"fight_id", "t_ms", "event_type", "source_actor_id",
                                          "amount"};
  if (written.empty()) written = write_file(rows());
  size_t rows_read = 0;
  for (auto _ : state) {
    ParquetReader reader = std::move(ParquetReader::open(written)).value();
    reader.select_columns(names);
    while (true) {
      auto batch = reader.next();
      if (!batch) std::abort();
      if (!*batch) break;
      rows_read += (*batch)->num_rows;
      benchmark::DoNotOptimize((*batch)->columns.data());
    }
  }
  state.SetItemsProcessed(int64_t(rows_read));
  state.SetBytesProcessed(int64_t(state.iterations() * memory_bytes(rows(), names)));
}
BENCHMARK(BM_ReadFiveColumns)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_DuckDbWriteEvents(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path readers = fs::path(DL_SOURCE_DIR) / "tests/columnar/readers";
  if (!fs::exists(readers / "node_modules/@duckdb/node-api")) {
    state.SkipWithError("DuckDB not installed: npm ci --prefix tests/columnar/readers");
    return;
  }
  if (written.empty()) written = write_file(rows());
  fs::path in = fs::temp_directory_path() / "dl_bench_events.parquet";
  fs::path out = fs::temp_directory_path() / "dl_bench_events_duckdb.parquet";
  std::ofstream(in, std::ios::binary) << written;
  double best = 0;
  for (auto _ : state) {
    std::string cmd = "node '" + (readers / "check.mjs").string() + "' duckdb-copy '" +
                      in.string() + "' '" + out.string() + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    double seconds = -1;
    if (pipe == nullptr || std::fscanf(pipe, "seconds %lf", &seconds) != 1) seconds = -1;
    if (pipe) pclose(pipe);
    if (seconds < 0) {
      state.SkipWithError("DuckDB run failed");
      break;
    }
    state.SetIterationTime(seconds);
    best = best == 0 ? seconds : std::min(best, seconds);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * rows().num_rows));
  state.SetBytesProcessed(int64_t(state.iterations() * memory_bytes(rows())));
  std::error_code ec;
  state.counters["file_MB"] = double(fs::file_size(out, ec)) / 1e6;
  if (our_write_seconds > 0 && best > 0)
    state.counters["duckdb_over_ours"] = best / our_write_seconds;
  fs::remove(in, ec);
  fs::remove(out, ec);
}
BENCHMARK(BM_DuckDbWriteEvents)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace dl::columnar

BENCHMARK_MAIN();
