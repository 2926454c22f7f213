// The library list commands through the dispatcher on a library of 10,000
// recordings with 20-member rosters: list_recordings (one page of 200 and of
// 1,000) and list_recording_index (all of them). Each run reports p50 and p99
// of the round trip in milliseconds (goals: 50 ms and 100 ms), and the first
// call's apart.
//
// With DL_BENCH_ANSWERS=DIR set, the last answer of each benchmark is written
// to DIR/<benchmark>.json and the library to DIR/library.db, so that another
// build's answers on the same library (dlctl invoke with APPDATA) can be
// compared byte for byte.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/library_cell.hpp"
#include "json/read.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kRecordings = 10'000;
constexpr int kRoster = 20;

class NoEvents final : public dl::AppHandle {
 public:
  dl::Result<void, std::string> emit(std::string_view, std::string) override { return dl::Ok{}; }
};

struct Library {
  Library() {
    dir = fs::temp_directory_path() / ("dl-bench-list-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    runtime = std::move(*dl::runtime::Runtime::start());
    state = std::make_shared<dl::state::AppState>();
    state->app_data_dir = dir;
    state->db = std::move(*dl::commands::open_library_cell(dir / "library.db"));
    auto guard = state->db->lock();
    dl::library::LibraryDb& db = **guard;
    (void)dl::library::run_statement(db, "BEGIN", {});
    std::vector<dl::records::RosterMember> roster;
    for (int m = 0; m < kRoster; ++m) {
      dl::records::RosterMember member;
      member.guid = "Player-1096-0A1B2C" + std::to_string(m);
      member.name = "Member" + std::to_string(m);
      member.realm = "Silvermoon";
      member.class_name = "mage";
      member.spec = "Frost";
      member.role = "dps";
      member.spec_id = 64;
      member.item_level = 639;
      for (std::uint32_t t = 0; t < 40; ++t) member.talents.push_back({t * 100, t * 7, 1});
      roster.push_back(member);
    }
    for (int i = 0; i < kRecordings; ++i) {
      dl::library::ActiveRecording rec;
      rec.id = "rec-" + std::to_string(i);
      rec.content_type = "raid";
      rec.title = "Vexie and the Geargrinders";
      rec.encounter_id = 3009;
      rec.difficulty = 16;
      rec.pull_number = static_cast<std::uint32_t>(i % 30 + 1);
      rec.started_at = 1'700'000'000'000 + std::int64_t{i} * 60'000;
      (void)dl::library::insert_recording(db, rec);
      (void)dl::library::set_recording_roster(db, rec.id, roster);
      (void)dl::library::run_statement(
          db, "UPDATE recordings SET deaths = 3, deaths_json = '[{},{},{}]', file_path = ?1 WHERE id = ?2",
          {std::string("/recordings/Raid/2024-01-01/") + rec.id + ".mp4", rec.id});
    }
    (void)dl::library::run_statement(db, "COMMIT", {});
    dispatcher = std::make_unique<dl::commands::Dispatcher>(runtime->executor());
    dispatcher->manage(state);
  }
  ~Library() {
    dispatcher.reset();
    runtime->shutdown();
    fs::remove_all(dir);
  }

  // The answer's size; the answer itself into *kept when asked for.
  std::size_t call(const std::string& name, const std::string& args,
                   std::string* kept = nullptr) {
    std::promise<std::size_t> answered;
    auto answer = answered.get_future();
    dl::platform::InvokeRequest request;
    request.command = name;
    request.payload = *dl::json::parse(args);
    request.window_label = "main";
    request.app = handle;
    request.responder = dl::platform::Responder(
        [&answered, kept](bool, std::string json) {
          const std::size_t size = json.size();
          if (kept != nullptr) *kept = std::move(json);
          answered.set_value(size);
        });
    dispatcher->invoke_handler(request);
    return answer.get();
  }

  fs::path dir;
  std::unique_ptr<dl::runtime::Runtime> runtime;
  std::shared_ptr<dl::state::AppState> state;
  std::shared_ptr<NoEvents> handle = std::make_shared<NoEvents>();
  std::unique_ptr<dl::commands::Dispatcher> dispatcher;
};

Library& library() {
  static Library lib;
  return lib;
}

// DL_BENCH_ANSWERS, when set.
const char* answers_dir() {
  const char* dir = std::getenv("DL_BENCH_ANSWERS");
  return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

void keep_answer(const char* file, const std::string& answer) {
  const char* dir = answers_dir();
  if (dir == nullptr) return;
  fs::create_directories(dir);
  const std::string name = file;
  std::ofstream(fs::path(dir) / (name + ".json"), std::ios::binary) << answer;
  // One self-contained file, whatever the journal holds.
  const fs::path copy = fs::path(dir) / "library.db";
  fs::remove(copy);
  auto guard = library().state->db->lock();
  (void)dl::library::run_statement(**guard, "VACUUM INTO ?1", {copy.string()});
}

// `file`: the name the answer is kept under.
void run(benchmark::State& state, const char* file, const char* name, const char* args) {
  Library& lib = library();
  std::vector<double> ms;
  std::size_t bytes = 0;
  std::string last;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bytes = lib.call(name, args, answers_dir() != nullptr ? &last : nullptr);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  keep_answer(file, last);
  // The first call also maps the library file and takes the reader's room.
  state.counters["first_ms"] = ms.front();
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_ListRecordingsPage200(benchmark::State& state) {
  run(state, "page200", "list_recordings", "{}");
}
void BM_ListRecordingsPage1000(benchmark::State& state) {
  run(state, "page1000", "list_recordings", R"({"limit":1000})");
}
void BM_ListRecordingIndex(benchmark::State& state) {
  run(state, "index", "list_recording_index", "{}");
}

BENCHMARK(BM_ListRecordingsPage200)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ListRecordingsPage1000)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ListRecordingIndex)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
