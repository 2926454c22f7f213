// The recording index (the library list) over 10,000 rows, with every file
// size stored and with none stored (one file-system query per row).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "library/db.hpp"
#include "library/db_recordings.hpp"

namespace {

// The same constant drives the inserts, the check of the result and the items processed, so the
// three stay in step.
constexpr int kRows = 10000;

// Fills a new library and returns its folder, or an empty path if the database cannot be opened.
// The connection is local, so the benchmark opens the file again itself.
std::filesystem::path make_library(bool stored_sizes) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("dl_bench_library_" + std::to_string(::getpid()) + (stored_sizes ? "_sized" : "_unsized"));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto video = dir / "video.mp4";
  std::FILE* f = std::fopen(video.c_str(), "wb");
  // Ten bytes, matching the size of 10 bound below for the stored variant. Every row points to
  // this one file.
  std::fputs("0123456789", f);
  std::fclose(f);

  auto db = dl::library::open_library_db(dir / "library.db");
  if (!db) return {};
  sqlite3* c = (*db)->connection.get();
  // One transaction around all the inserts. Without it SQLite would commit each of the 10,000 rows
  // separately, which makes the set-up far slower.
  sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // Parameter 2 is used twice, so each recording ends 300,000 ms after it starts.
  sqlite3_prepare_v2(c,
                     "INSERT INTO recordings (id, title, started_at, ended_at, success, file_path, "
                     "file_size, deaths, deaths_json, roster_json, spans_json, bosses_json) "
                     "VALUES (?1, 'Boss', ?2, ?2 + 300000, 1, ?3, ?4, 2, ?5, ?6, ?7, ?8)",
                     -1, &stmt, nullptr);
  const std::string deaths =
      R"([{"name":"A","time":10,"cause_id":1,"cause":"Fire","recap":[],"defensives":[]},)"
      R"({"name":"B","time":20,"cause_id":2,"cause":"Ice","recap":[],"defensives":[]}])";
  std::string roster = "[";
  for (int m = 0; m < 20; ++m) {
    // A comma goes before every member but the first, which keeps the array valid JSON.
    if (m) roster += ",";
    roster += R"({"guid":"Player-)" + std::to_string(m) +
              R"(","name":"N","realm":null,"class":"MAGE","spec":"Fire","role":"dps",)"
              R"("faction":1,"spec_id":63,"item_level":620,"talents":[[1,2,1],[3,4,1],[5,6,2]]})";
  }
  roster += "]";
  const std::string spans = R"([{"kind":"boss","id":1,"name":"B","start":0,"end":300,"ok":true}])";
  const std::string bosses = R"([{"encounter_id":1,"name":"B","time":300}])";
  for (int i = 0; i < kRows; ++i) {
    const std::string id = "rec-" + std::to_string(i);
    // The id string dies at the end of this turn, so SQLite must take its own copy.
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, 1700000000000 + i * 1000);
    sqlite3_bind_text(stmt, 3, video.c_str(), -1, SQLITE_TRANSIENT);
    // Bindings survive sqlite3_reset, so a missing size has to be bound as NULL explicitly.
    if (stored_sizes)
      sqlite3_bind_int64(stmt, 4, 10);
    else
      sqlite3_bind_null(stmt, 4);
    // These four strings outlive the statement and do not change, so SQLite can read them in place
    // without copying.
    sqlite3_bind_text(stmt, 5, deaths.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, roster.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 7, spans.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 8, bosses.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(stmt);
    // A statement that has been stepped must be reset before it can be bound again.
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
  return dir;
}

void BM_RecordingIndex(benchmark::State& state) {
  const bool stored_sizes = state.range(0) != 0;
  const auto dir = make_library(stored_sizes);
  auto db = dl::library::open_library_db(dir / "library.db");
  if (!db) {
    state.SkipWithError(db.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto rows = dl::library::list_recording_index_rows(**db);
    // A short or failed read stops the run, so a partial list is never reported as a fast one.
    if (!rows || rows->size() != kRows) {
      state.SkipWithError("index read failed");
      break;
    }
    benchmark::DoNotOptimize(rows->data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // Closes the connection before its files are deleted.
  db->reset();
  std::filesystem::remove_all(dir);
}

// Argument 1 measures rows with stored sizes and 0 those without, where the file must be queried.
BENCHMARK(BM_RecordingIndex)
    ->ArgName("stored_sizes")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
