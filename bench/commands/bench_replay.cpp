// The replay commands on a 10-minute mythic pull with 20 players (about
// 310,000 events, the players' lines with their advanced-log state), through
// the dispatcher: encounter_replay (mechanics of the encounter, narrowed to
// the pull's difficulty; goal under 500 ms) and replay_evaluate (the
// engine's evaluation of those mechanics over the pull's events and the
// players' tracks). A third run hands the built-in engine the same events
// with tracks of every unit, boss and adds included (4 samples a second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <random>

#include "commands/dispatcher.hpp"
#include "commands/library_cell.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "records/encounter_db.hpp"
#include "runtime/runtime.hpp"
#include "scripting/engine.hpp"
#include "state/app_state.hpp"
#include "wcl-parser/output.hpp"

namespace {

namespace fs = std::filesystem;
// The pull's length is written out again as end_ms in the meta.json that Pull writes, so a change
// here must be made there too.
constexpr std::uint32_t kPullMs = 600'000;
// Players are the actors 1 to kPlayers. kSpecs needs one entry for each, and the Slam target in
// pull_events (3 + rng() % 18) has the count of 20 built in.
constexpr std::uint32_t kPlayers = 20;
// Actor ids must not overlap between groups: players use 1 to 20, the boss 100, the adds 200 to
// 209 and the chasing units 300 to 304.
constexpr std::uint32_t kBoss = 100;
constexpr std::uint32_t kBossNpc = 9;
// Must equal the npc that the Add and Corpse mechanics name in kMechanics, or no track would
// belong to those two.
constexpr std::uint32_t kAddNpc = 30;
const std::uint32_t kSpecs[kPlayers] = {66, 250, 65, 105, 256, 70, 71, 72, 103, 251,
                                        259, 260, 62, 63, 64, 102, 253, 254, 262, 265};

// The spell ids 5001 to 5010 are the ones pull_events emits, so the two must change together.
// Puddle and Add refer to other mechanics by their id. "Normal only" lists difficulty 14 while the
// pull is recorded as 16, which gives the narrowing one entry to drop.
constexpr const char* kMechanics = R"([
  {"id":"Slam","trigger":{"type":"cast","spells":[5001]},"place":{"type":"target"},"shape":{"type":"circle","radius":8},
   "life":{"type":"duration","ms":3000},"rules":[{"who":"players","min":3}],"list":true,
   "causes":[{"label":"Slam","spells":[5001]},{"label":"Sturz","fallback":true}]},
  {"id":"Breath","trigger":{"type":"cast_start","spells":[5002]},"place":{"type":"source"},
   "shape":{"type":"cone","angle":60,"length":30,"aim":"tank"},"life":{"type":"cast"},"kicks":true},
  {"id":"Mark","trigger":{"type":"aura","spells":[5003]},"place":{"type":"target"},"motion":{"type":"follow"},
   "shape":{"type":"stacks"},"avoid":"non_tanks"},
  {"id":"Soak","trigger":{"type":"hit","spells":[5004]},"place":{"type":"hits"},"shape":{"type":"circle","radius":6},
   "life":{"type":"duration","ms":1500},"rules":[{"who":"enemies","per_unit":2}],"count":{"damage_spells":[5004]}},
  {"id":"Wave","trigger":{"type":"cast","spells":[5005],"delay_ms":500},"place":{"type":"source"},
   "shape":{"type":"rect","width":40,"depth":60,"tiles":2,"side_offset":10},"side":{"by":"away","at_ms":0},
   "life":{"type":"duration","ms":4000}},
  {"id":"Puddle","trigger":{"type":"after","mechanic":"Slam"},"place":{"type":"origin"},
   "shape":{"type":"circle","radius":5},"life":{"type":"duration","ms":20000}},
  {"id":"Add","trigger":{"type":"unit","npc":30},"place":{"type":"source"},"shape":{"type":"icon","icon":"orb","radius":3},
   "ends":[{"type":"pickup","spells":[5006]},{"type":"cleared_by","mechanics":["Wave","phase"]}]},
  {"id":"Corpse","trigger":{"type":"death","npc":30},"place":{"type":"origin"},"shape":{"type":"icon","icon":"skull"},
   "ends":[{"type":"replaced","radius":3},{"type":"burned","spells":[5007],"radius":5}]},
  {"id":"Chaser","trigger":{"type":"aura","spells":[5008]},"place":{"type":"source"},
   "motion":{"type":"chase","speed":7,"freeze_angle":45,"react_ms":300},"shape":{"type":"line"}},
  {"id":"Orbs","trigger":{"type":"found","spells":[5006],"npcs":[31],"waves":{"spells":[5009]},"max_ms":30000}},
  {"id":"Zone","kind":"zone","spell_ids":[5010],"event":"cast","points":[[10,10],[20,20]],"radii":[4,6,8],
   "delay_ms":1000,"grow_ms":2000,"hold_ms":3000,"shrink_ms":1000},
  {"id":"Normal only","difficulties":[14],"trigger":{"type":"pull"},"place":{"type":"origin"}}
])";

// Discards what a command emits and reports success, so a request has a handle to carry although
// no window is there.
class NoEvents final : public dl::AppHandle {
 public:
  dl::Result<void, std::string> emit(std::string_view, std::string) override { return dl::Ok{}; }
};

// Builds the pull from a fixed seed, so repeated runs of one build measure the same data. Three
// loops append independently of each other, and the sort at the end puts their rows in time order.
std::vector<dl::wcl::WclEvent> pull_events() {
  std::mt19937 rng(11);
  std::vector<dl::wcl::WclEvent> rows;
  // The returned pointer leads into rows and is valid only until the next add, because push_back
  // may move the storage. Callers set their extra fields through it at once.
  auto add = [&](std::uint32_t t, const char* type, std::uint32_t spell, std::uint32_t src, std::uint32_t dst) {
    dl::wcl::WclEvent e;
    e.fight_id = 1;
    e.t_ms = t;
    e.event_type = type;
    e.spell_id = spell;
    e.source_actor_id = src;
    e.dest_actor_id = dst;
    rows.push_back(e);
    return &rows.back();
  };
  // One row every 2 ms gives 300,000 rows of background.
  for (std::uint32_t t = 0; t < kPullMs; t += 2) {
    // The raid's own damage, healing and auras: the bulk of a mythic log.
    const std::uint32_t p = 1 + rng() % kPlayers;
    const char* types[] = {"SPELL_DAMAGE", "SPELL_PERIODIC_DAMAGE", "SPELL_HEAL", "SPELL_AURA_APPLIED",
                           "SPELL_CAST_SUCCESS", "SPELL_ENERGIZE"};
    // Spell ids from 100000 to 102999 stay clear of the mechanics' ids, so these rows add load
    // without triggering a mechanic by spell. About two thirds of them target the boss and the
    // rest a random player.
    auto* e = add(t, types[rng() % 6], 100000 + rng() % 3000, p, rng() % 3 ? kBoss : 1 + rng() % kPlayers);
    e->amount = std::int64_t(rng() % 200000);
    // The source's advanced-log state, as every line of such a log carries it.
    const double a = p * 0.3 + t / 20000.0;
    // Each player circles at radius 12 with the same angle formula as in tracks_json, so events
    // and tracks agree on positions. Player 1 at t = 0 has a = 0.3 and stands near (11.5, 3.5).
    // One turn takes about 126 seconds, and adding 1.57 makes the player face along the path.
    e->adv_actor_id = p;
    e->pos_x = float(12 * std::cos(a));
    e->pos_y = float(12 * std::sin(a));
    e->facing = float(a + 1.57);
    e->ui_map_id = 2292;
    e->current_hp = 800000 + std::int64_t(rng() % 200000);
    e->max_hp = 1000000;
  }
  // The boss's melee target swaps between players 1 and 2 every 30 seconds: t = 1000 gives 1 + 0 =
  // 1, and t = 31000 gives 1 + 1 = 2.
  for (std::uint32_t t = 1000; t < kPullMs; t += 1500) add(t, "SWING_DAMAGE", 1, kBoss, 1 + (t / 30000) % 2)->amount = 90000;
  // Thirty cycles of the encounter's mechanics, starting at 8,000 ms and then every 20,000 ms up
  // to 588,000.
  for (std::uint32_t t = 8000; t < kPullMs; t += 20000) {
    add(t, "SPELL_CAST_START", 5002, kBoss, 0);
    // Every third Breath is interrupted. At t = 8000 the quotient is 0, so player 6 kicks at 9200,
    // and extra_spell_id names the cast that was stopped. At t = 28000 it is 1, so the cast
    // completes at 30500.
    if ((t / 20000) % 3 == 0) {
      auto* k = add(t + 1200, "SPELL_INTERRUPT", 6552, 6, kBoss);
      k->extra_spell_id = 5002;
    } else {
      add(t + 2500, "SPELL_CAST_SUCCESS", 5002, kBoss, 0);
    }
    // The target comes from players 3 to 20, which leaves out the two whom the boss is hitting in
    // melee.
    add(t + 4000, "SPELL_CAST_SUCCESS", 5001, kBoss, 3 + rng() % 18);
    // The five draws are independent, so one player can be hit more than once by the same Slam.
    for (std::uint32_t k = 0; k < 5; ++k) add(t + 4100, "SPELL_DAMAGE", 5001, kBoss, 1 + rng() % kPlayers);
    // Drawn once and kept, because the applied, dose and removed lines must name the same player
    // to describe a single aura.
    const std::uint32_t marked = 1 + rng() % kPlayers;
    add(t + 6000, "SPELL_AURA_APPLIED", 5003, kBoss, marked);
    add(t + 7000, "SPELL_AURA_APPLIED_DOSE", 5003, kBoss, marked)->stacks = 2;
    add(t + 12000, "SPELL_AURA_REMOVED", 5003, kBoss, marked);
    // The sources 200 to 203 are the actor ids of the first four adds in tracks_json.
    for (std::uint32_t k = 0; k < 4; ++k) add(t + 9000, "SPELL_DAMAGE", 5004, 200 + k, 1 + rng() % kPlayers);
    add(t + 10000, "SPELL_CAST_SUCCESS", 5005, kBoss, 0);
    add(t + 11000, "SPELL_CAST_SUCCESS", 5010, kBoss, 0);
    // The source rotates through 300 to 304, the units that tracks_json keeps present for the
    // whole pull. The cycle at t = 28000 uses 301, and the removal below repeats the formula to
    // end the aura of the same source.
    add(t + 13000, "SPELL_AURA_APPLIED", 5008, 300 + (t / 20000) % 5, 1 + rng() % kPlayers);
    add(t + 17000, "SPELL_AURA_REMOVED", 5008, 300 + (t / 20000) % 5, 0);
    add(t + 14000, "SPELL_CAST_SUCCESS", 5009, kBoss, 0);
    add(t + 15000, "SPELL_AURA_APPLIED", 5006, 0, 1 + rng() % kPlayers);
  }
  // Rows of one cycle overlap the background and are not even in order among themselves, as t +
  // 17000 is added before t + 14000. A stable sort keeps the order of insertion for equal times,
  // such as the five Slam hits at t + 4100.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.t_ms < b.t_ms; });
  return rows;
}

// Every unit's track: players around the boss, the boss, ten adds.
std::string tracks_json() {
  dl::json::Writer w;
  w.begin_array();
  // Writes one unit as six parallel arrays, in which the same index means the same sample. This
  // holds because the time loop runs again with identical bounds for each column.
  auto track = [&](std::uint32_t actor, const char* kind, std::optional<std::uint32_t> npc, std::optional<std::uint32_t> spec,
                   std::uint32_t from, std::uint32_t to, double radius, double phase, bool dies) {
    w.begin_object();
    w.key("actor"); w.u64(actor);
    w.key("kind"); w.string(kind);
    w.key("npcId"); if (npc) w.u64(*npc); else w.null();
    w.key("specId"); if (spec) w.u64(*spec); else w.null();
    w.key("maxHp"); w.u64(1000000);
    const char* cols[] = {"t", "x", "y", "facing", "hp", "map"};
    for (int c = 0; c < 6; ++c) {
      w.key(cols[c]);
      w.begin_array();
      // The end is included, so a whole pull has 600000 / 250 + 1 = 2401 samples and an add has
      // 161.
      for (std::uint32_t t = from; t <= to; t += 250) {
        const double a = phase + t / 20000.0;
        switch (c) {
          case 0: w.u64(t); break;
          case 1: w.f64(radius * std::cos(a)); break;
          case 2: w.f64(radius * std::sin(a)); break;
          case 3: w.f64(a + 1.57); break;
          // Health is a percentage that falls in a straight line from 100 to 10: halfway through
          // an add's 40,000 ms it is 100 - 45 = 55. A unit that dies gets 0 in its last sample
          // instead. The max avoids a division by zero for a track of no length.
          case 4: w.u64(dies && t + 250 > to ? 0 : 100 - (t - from) * 90 / std::max(1u, to - from)); break;
          case 5: w.u64(2292); break;
        }
      }
      w.end_array();
    }
    w.end_object();
  };
  for (std::uint32_t p = 1; p <= kPlayers; ++p) track(p, "player", std::nullopt, kSpecs[p - 1], 0, kPullMs, 12, p * 0.3, false);
  track(kBoss, "npc", kBossNpc, std::nullopt, 0, kPullMs, 0.5, 0, false);
  for (std::uint32_t k = 0; k < 10; ++k) {
    // Adds come 55 seconds apart and live for 40, so no two are present at once. The first spans
    // 30,000 to 70,000 ms and the last 525,000 to 565,000, inside the pull.
    const std::uint32_t from = 30000 + k * 55000;
    track(200 + k, "npc", kAddNpc, std::nullopt, from, from + 40000, 20, k, true);
  }
  for (std::uint32_t k = 0; k < 5; ++k) track(300 + k, "npc", 40, std::nullopt, 0, kPullMs, 25, k, false);
  w.end_array();
  return *std::move(w).finish();
}

// The fixture all benchmarks share: a temporary folder with the pull's files and library, and a
// running dispatcher over them. The files come first, since the state and the commands refer to
// them by path.
struct Pull {
  Pull() {
    // The process id keeps parallel runs apart, and removing the folder first clears what an
    // earlier process with the same id left behind.
    dir = fs::temp_directory_path() / ("dl-bench-replay-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    video = dir / "pull.mp4";
    std::ofstream(video) << "video";
    // The event and meta files carry the video's full name plus a suffix. The engine calls below
    // receive only the video's path to identify the pull's events.
    auto bytes = dl::wcl::build_event_columns(pull_events());
    std::ofstream(dir / "pull.mp4.events.parquet", std::ios::binary) << *bytes;
    // Encounter 3009 is also the key in the encounter database and in the commands' arguments, and
    // difficulty 16 is the key of the phases in BM_EnginePhases.
    std::ofstream(dir / "pull.mp4.meta.json")
        << R"({"actors": [], "fights": [{"encounter_id": 3009, "start_ms": 0, "end_ms": 600000, "difficulty": 16}],)"
           R"( "casts": [], "auras": []})";
    tracks = tracks_json();
    mechanics = kMechanics;

    runtime = std::move(*dl::runtime::Runtime::start());
    state = std::make_shared<dl::state::AppState>();
    state->app_data_dir = dir;
    state->db = std::move(*dl::commands::open_library_cell(dir / "library.db"));
    {
      // The inner scope releases the library lock before any command runs.
      auto guard = state->db->lock();
      dl::library::ActiveRecording rec;
      rec.id = "rec-1";
      rec.content_type = "raid";
      rec.title = "Boss";
      (void)dl::library::insert_recording(**guard, rec);
      dl::library::FinishArgs finish;
      finish.id = "rec-1";
      // This path links the id "rec-1", which is all the commands are given, to the video and the
      // files beside it.
      finish.file_path = video.string();
      (void)dl::library::finish_recording(**guard, finish);
    }
    dl::records::EncounterDb db;
    dl::records::EncounterEntry entry;
    entry.name = "Boss";
    entry.entities.push_back({kBossNpc, "Boss", true, std::nullopt, std::nullopt});
    entry.mechanics = dl::json::parse(mechanics)->as_array();
    db.encounters[3009] = entry;
    state->encounter_db = dl::runtime::make_read_write(std::move(db));
    dispatcher = std::make_unique<dl::commands::Dispatcher>(runtime->executor());
    dispatcher->manage(state);
  }
  // The dispatcher was built on the runtime's executor, so it goes before the runtime shuts down.
  // The folder is removed last, when no command can be using it.
  ~Pull() {
    dispatcher.reset();
    runtime->shutdown();
    fs::remove_all(dir);
  }

  // Turns the asynchronous command into a blocking call that returns success and the answer's
  // size. The promise lives in this stack frame and is captured by reference, so the function must
  // not return before the responder has run; get() makes it wait. The responder may answer only
  // once, because a second set_value throws.
  std::pair<bool, std::size_t> call(const std::string& name, const std::string& args) {
    std::promise<std::pair<bool, std::size_t>> answered;
    auto answer = answered.get_future();
    dl::platform::InvokeRequest request;
    request.command = name;
    request.payload = *dl::json::parse(args);
    request.window_label = "replay";
    request.app = handle;
    request.responder = dl::platform::Responder(
        [&answered](bool ok, std::string json) { answered.set_value({ok, json.size()}); });
    dispatcher->invoke_handler(request);
    return answer.get();
  }

  fs::path dir, video;
  std::string tracks, mechanics;
  std::unique_ptr<dl::runtime::Runtime> runtime;
  std::shared_ptr<dl::state::AppState> state;
  std::shared_ptr<NoEvents> handle = std::make_shared<NoEvents>();
  std::unique_ptr<dl::commands::Dispatcher> dispatcher;
};

// Built on first use and kept until the process exits. Benchmarks call it before their timed loop,
// so the set-up is not measured.
Pull& pull() {
  static Pull p;
  return p;
}

void command(benchmark::State& state, const char* name, const char* args) {
  Pull& p = pull();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto [ok, size] = p.call(name, args);
    if (!ok) {
      state.SkipWithError("the command failed");
      return;
    }
    bytes = size;
  }
  state.counters["answer_bytes"] = double(bytes);
}

void BM_EncounterReplay(benchmark::State& state) {
  command(state, "encounter_replay", R"({"encounterId":3009,"id":"rec-1"})");
}
// The calling thread mostly waits in call(), so wall time is the meaningful figure rather than
// that thread's CPU time.
BENCHMARK(BM_EncounterReplay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ReplayEvaluate(benchmark::State& state) {
  command(state, "replay_evaluate", R"({"id":"rec-1","encounterId":3009,"phaseStarts":[120000,300000]})");
}
BENCHMARK(BM_ReplayEvaluate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The engine's work with every unit's track: load, select, evaluate.
void BM_EngineReplayWithTracks(benchmark::State& state) {
  Pull& p = pull();
  std::size_t instances = 0;
  for (auto _ : state) {
    // The engine and the events are loaded anew in each iteration, so both loads count in the
    // time, as does parsing the answer below.
    auto engine = dl::scripting::engine_load(p.dir);
    auto store = dl::scripting::engine_pull_columns(p.video, std::nullopt);
    if (!engine || !store) {
      state.SkipWithError("no engine or no events");
      return;
    }
    auto text = dl::scripting::engine_evaluate_requests(*engine, *store, p.mechanics, p.tracks, {120000, 300000});
    if (!text) {
      state.SkipWithError(text.error().text.c_str());
      return;
    }
    auto v = dl::json::parse(*text);
    instances = v ? v->find("instances")->as_array().size() : 0;
  }
  state.counters["instances"] = double(instances);
}
BENCHMARK(BM_EngineReplayWithTracks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The phases of the same pull from the engine, as the phase refresh asks.
void BM_EnginePhases(benchmark::State& state) {
  Pull& p = pull();
  // Npc 9 is kBossNpc and spell 5002 is Breath, whose cast starts occur in all thirty cycles.
  auto db = dl::json::parse(R"({"16":[{"label":"P1","triggers":[{"type":"time","seconds":0}],"share":50},
    {"label":"P2","triggers":[{"type":"hp","npc_id":9,"pct":50}],"share":50},
    {"label":"Breath","repeatable":true,"triggers":[{"type":"cast","npc_id":9,"spell_id":5002,"state":"start"}]}]})");
  dl::records::EncounterDb encounters;
  {
    auto guard = p.state->encounter_db->read();
    // Copies the database under the read lock, so the phases added below stay local and the shared
    // state is unchanged for the other benchmarks.
    encounters = **guard;
  }
  auto phases = dl::json::from_value<std::map<std::uint32_t, std::vector<dl::records::PhaseDef>>>(*db);
  if (!phases) {
    state.SkipWithError(phases.error().text().c_str());
    return;
  }
  encounters.encounters[3009].phases = *phases;
  std::size_t spans = 0;
  for (auto _ : state) {
    auto r = dl::scripting::engine_run_pull(p.dir, p.video, encounters);
    // There are two ways to fail here: an error, or a successful call with an empty result. Each
    // gets its own message.
    if (!r || !*r) {
      state.SkipWithError(r ? "no phases" : r.error().text.c_str());
      return;
    }
    spans = (*r)->spans.size();
  }
  state.counters["spans"] = double(spans);
}
BENCHMARK(BM_EnginePhases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
