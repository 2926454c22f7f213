#include "orchestrator/orchestrator.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "combatlog/file_reader.hpp"
#include "combatlog/slice.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/kept_rows.hpp"
#include "orchestrator/fake_recorder.hpp"
#include "orchestrator/replay.hpp"
#include "platform/storage/storage.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/sent_events.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace dl::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace combatlog;

constexpr std::int64_t kDay = 1'773'100'800'000;  // 2026-03-10T00:00:00Z
constexpr std::uint64_t kHour = 3'600'000;

class FakeAnalysis final : public AnalysisPort {
 public:
  void spawn_analysis(const records::LibraryRecording& row,
                      std::optional<LogFacts> log_facts) override {
    std::lock_guard lock(mutex);
    spawned.push_back(row.id + (log_facts ? " " + log_facts->log_path : std::string(" -")));
  }
  bool analysis_files_exist(const std::string&) override { return tables_exist; }

  std::mutex mutex;
  std::vector<std::string> spawned;
  bool tables_exist = false;
};

// One orchestrator with a fresh library, the fake recorder and a clock in UTC.
class Harness {
 public:
  Harness() : clock_(runtime::WallTime(std::chrono::milliseconds(kDay))) {
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = tmp_.path();
    rt_ = std::move(*runtime::Runtime::start({.worker_threads = 2}));
    auto opened = library::open_library_db(dir_ / "library.db");
    library_ = std::make_shared<runtime::PoisonableMutex<library::LibraryDb>>();
    {
      auto guard = library_->lock();
      (*guard)->connection = std::move((*opened)->connection);
    }
    settings.recordings_dir = dir_ / "rec";
    settings.recorder.raid_overrun_secs = 0;
    settings.recorder.mplus_overrun_secs = 0;
    settings.recorder.pvp_overrun_secs = 0;
    settings.recorder.record_pvp = true;
    settings.recorder.raid_legacy = true;
    settings.recorder.min_free_gb = 0;
    volumes.space = platform::storage::FreeSpace{500'000'000'000, 1'000'000'000'000};
    recorder = std::make_shared<FakeRecorder>(settings.recordings_dir, clock_);
  }
  ~Harness() {
    orchestrator_.reset();
    rt_->shutdown();
  }

  OrchestratorContext context() {
    OrchestratorContext c{clock_};
    c.app = &app;
    c.data_dir = dir_;
    c.read_settings = [this] { return settings; };
    c.settings_revision = [this] { return revision.load(); };
    c.service_clock_offset_ms = [this] { return clock_offset_ms.load(); };
    c.game_running = [this] { return game_running.load(); };
    c.volumes = &volumes;
    c.library = library_;
    c.encounter_db = runtime::make_read_write(records::EncounterDb{});
    c.recorder = recorder;
    c.active_recording = slot;
    c.advanced_logging = runtime::make_locked(std::optional<bool>());
    c.abandon_deadline = abandon_deadline;
    c.pending_flush = pending_flush;
    c.flush_requested = &flush_requested;
    c.local_player = [] { return std::optional<std::string>("Tester"); };
    c.report = [this](const std::string& line) { reports.push_back(line); };
    c.analysis = &analysis;
    c.open_slice = &open_slice;
    return c;
  }

  Orchestrator& orchestrator() {
    if (!orchestrator_) {
      orchestrator_ = std::make_unique<Orchestrator>(
          context(), resolve_activity_rules(settings.recorder, "retail", {}));
    }
    return *orchestrator_;
  }

  // A new orchestrator on the same data folder and library, as after a
  // restart of the application.
  void restart() { orchestrator_.reset(); }

  runtime::Runtime& rt() { return *rt_; }
  runtime::Locked<library::LibraryDb>& library() { return library_; }

  // Sets the local time of day (ms) on the test day; the clock never goes back.
  void at(std::uint64_t ms) { at_epoch(kDay + std::int64_t(ms)); }
  void at_epoch(std::int64_t ms) {
    clock_.advance_to(runtime::WallTime(std::chrono::milliseconds(ms)));
  }
  // Moves both clocks on by `by`.
  void advance(runtime::Duration by) { clock_.advance_to(clock_.wall_now() + by); }
  // Sets the wall clock off by `by`, as a user or a time service does.
  void step_wall(runtime::Duration by) { clock_.step_wall(by); }
  std::uint64_t now_ms() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             clock_.wall_now().time_since_epoch())
                             .count() -
                         kDay) %
           86'400'000;
  }
  void send(LogEventKind kind, std::uint64_t ts) {
    rt_->block_on(orchestrator().handle(LogEvent{ts, std::move(kind)}));
  }
  void send_now(LogEventKind kind) { send(std::move(kind), now_ms()); }

  // Texts of one column of every row, oldest start first ("NULL" for nulls).
  std::vector<std::string> column(const std::string& name) {
    std::vector<std::string> out;
    auto guard = library_->lock();
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT " + name + " FROM recordings ORDER BY started_at, rowid";
    EXPECT_EQ(sqlite3_prepare_v2((*guard)->connection.get(), sql.c_str(), -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // A gzip slice file with `lines`, as the tailer hands it over.
  std::string make_slice(const std::vector<std::string>& lines) {
    OpenSlice slice;
    open_clog_temp_file(slice, dir_, 1, std::nullopt);
    for (const std::string& line : lines) append_log_excerpt_line(slice, line);
    return *take_log_excerpt(slice);
  }

  bool has_recording() {
    return rt_->block_on([](auto s) -> boost::asio::awaitable<bool> {
      auto guard = co_await s->lock();
      co_return guard->has_value();
    }(slot));
  }

  void fill_slot(NewRecording recording) {
    rt_->block_on([](auto s, NewRecording r) -> boost::asio::awaitable<void> {
      auto guard = co_await s->lock();
      *guard = ActiveRecording(std::move(r));
    }(slot, std::move(recording)));
  }

  const fs::path& dir() const { return dir_; }
  const ReplayClock& clock() const { return clock_; }

  config::AppConfig settings;
  std::atomic<std::uint64_t> revision{1};
  std::atomic<bool> game_running{true};
  std::atomic<std::int64_t> clock_offset_ms{0};
  std::atomic<bool> flush_requested{false};
  platform::storage::FakeVolumes volumes;
  dl::test::SentEvents app;
  FakeAnalysis analysis;
  std::shared_ptr<FakeRecorder> recorder;
  runtime::AsyncLocked<std::optional<ActiveRecording>> slot =
      runtime::make_async_locked(std::optional<ActiveRecording>());
  runtime::Locked<std::optional<PendingFlush>> pending_flush =
      runtime::make_locked(std::optional<PendingFlush>());
  runtime::Locked<std::optional<std::int64_t>> abandon_deadline =
      runtime::make_locked(std::optional<std::int64_t>());
  std::vector<std::string> reports;
  combatlog::OpenSliceSpan open_slice;

 private:
  dl::test::TempDir tmp_{"dl-orch"};
  fs::path dir_;
  ReplayClock clock_;
  std::unique_ptr<runtime::Runtime> rt_;
  runtime::Locked<library::LibraryDb> library_;
  std::unique_ptr<Orchestrator> orchestrator_;
};

EncounterStart boss() { return EncounterStart{3009, "Vexie", 16, 20}; }

// The first COMBATANT_INFO line of the shared raid night, with the time of
// day `time`.
std::string combatant_line(const std::string& time) {
  std::ifstream in(fs::path(DL_SOURCE_DIR) /
                   "tests/orchestrator/data/raid_night/WoWCombatLog-031026_200000.txt");
  std::string text;
  while (std::getline(in, text)) {
    const std::size_t gap = text.find("  COMBATANT_INFO,");
    if (gap != std::string::npos) return "3/10 " + time + text.substr(gap);
  }
  return {};
}

// The video of the recorder's last start.
std::string started_video(const FakeRecorder& recorder) {
  const auto calls = recorder.calls();
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->starts_with("start ")) return it->substr(6);
  }
  return {};
}

TEST(Orchestrator, StartTriggersMustBeLive) {
  struct Case {
    const char* name;
    std::uint64_t clock;
    std::uint64_t ts;
    bool game;
    bool starts;
  } cases[] = {
      {"181 s old", 50'000'000, 50'000'000 - 181'000, true, false},
      {"180 s old", 50'000'000, 50'000'000 - 180'000, true, true},
      {"179 s old", 50'000'000, 50'000'000 - 179'000, true, true},
      {"game not running", 50'000'000, 50'000'000, false, false},
      {"no log time", 50'000'000, 0, true, false},
      {"line after midnight, clock before", 86'399'999, 0 + 1, true, true},
      {"line before midnight, clock after", 500, 86'399'500, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Harness h;
    h.game_running = k.game;
    h.at(k.clock);
    h.send(boss(), k.ts);
    EXPECT_EQ(h.column("id").size(), k.starts ? 1u : 0u);
    EXPECT_EQ(h.orchestrator().tracker().current.has_value(), k.starts);
  }
}

// The row learns where its slice begins when the pull starts, so a run that
// dies inside the pull leaves its lines findable; a later run that reads the
// same start line again (the log is read from its start after a restart)
// records nothing.
TEST(Orchestrator, APullsStartLineIsRecordedOnce) {
  const SliceInProgress first{"/logs/WoWCombatLog.txt", 100, 250, 50'000'000};
  struct Case {
    const char* name;
    SliceInProgress span;
    bool starts;
  } cases[] = {
      {"the same start line", first, false},
      {"another pull of the file", {first.log_path, 900, 1000, 50'030'000}, true},
      {"the same offset of another file", {"/logs/other.txt", 100, 250, 50'030'000}, true},
      {"the tailer is past the line", {first.log_path, 900, 1000, 50'031'000}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Harness h;
    h.at(50'000'000);
    h.open_slice.set(first);
    h.send_now(boss());
    EXPECT_EQ(h.column("log_path"), (std::vector<std::string>{first.log_path}));
    EXPECT_EQ(h.column("log_pre"), (std::vector<std::string>{"100"}));
    EXPECT_EQ(h.column("log_start"), (std::vector<std::string>{"250"}));
    EXPECT_EQ(h.column("log_end"), (std::vector<std::string>{"NULL"}));

    // The run dies inside the pull; the next one reads its start line again.
    h.rt().block_on([](auto s) -> boost::asio::awaitable<void> {
      auto guard = co_await s->lock();
      *guard = std::nullopt;
    }(h.slot));
    Orchestrator restarted(h.context(), resolve_activity_rules(h.settings.recorder, "retail", {}));
    h.at(50'030'000);
    h.open_slice.set(k.span);
    const std::uint64_t line_time = k.span.ts_ms == 50'031'000 ? 50'030'000 : k.span.ts_ms;
    h.rt().block_on(restarted.handle(LogEvent{line_time, boss()}));
    EXPECT_EQ(h.column("id").size(), k.starts ? 2u : 1u);
    EXPECT_EQ(restarted.tracker().current.has_value(), k.starts);
  }
}

// The app starts while a pull runs and no earlier run recorded it: the real
// reader reads the fresh log from its start, so the pull's start line and
// its first deaths come as a backlog. The row keeps only what happened while
// it recorded: the deaths before the video's first frame are not its own,
// the one inside it sits inside the video, and the end line gives the result.
TEST(Orchestrator, AColdStartInsideAPullKeepsOnlyWhatItRecorded) {
  Harness h;
  const fs::path logs = h.dir() / "Logs";
  fs::create_directories(logs);
  const fs::path log = logs / "WoWCombatLog.txt";
  const auto died = [](const char* time, const char* guid, const char* name) {
    return std::string("3/10 ") + time +
           "  UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000," + guid + ",\"" + name +
           "\",0x511,0x0\n";
  };
  {
    std::ofstream out(log, std::ios::binary);
    out << "3/10 13:53:00.000  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,"
           "11.1.0,PROJECT_ID,1\n"
        << "3/10 13:53:20.000  ENCOUNTER_START,3009,\"Vexie\",16,20,2769\n"
        << died("13:53:50.000", "Player-1-00000001", "Early-Realm")
        << died("13:54:20.000", "Player-1-00000002", "Later-Realm");
  }
  WatchedLogDirs dirs;
  dirs.set({logs});
  DetectedIdentity identity;
  std::atomic<bool> flush{false};
  ReaderHandles handles{dirs, identity, flush, &h.open_slice};
  fs::create_directories(h.dir() / "slices");
  std::vector<LogEvent> items;
  auto opened = CombatLogFileReader::open(log, handles, h.dir() / "slices",
                                          std::chrono::system_clock::now(), items);
  ASSERT_TRUE(opened) << opened.error();
  std::unique_ptr<CombatLogFileReader> reader = std::move(*opened);
  // Everything the reader has now goes to the orchestrator, in order.
  const auto drain = [&] {
    for (int i = 0; i < 1000; ++i) {
      auto step = reader->poll(items);
      ASSERT_TRUE(step) << step.error();
      for (LogEvent& item : items) h.send(std::move(item.kind), item.ts_ms);
      items.clear();
      if (*step != CombatLogFileReader::Step::Line) return;
    }
  };

  h.at(50'075'000);  // 75 s into the pull
  drain();
  ASSERT_EQ(h.column("id").size(), 1u);
  // Known from the start on, so that a run that dies keeps it.
  EXPECT_EQ(h.column("lead_in_ms"), (std::vector<std::string>{"-70000"}));
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << died("13:54:45.000", "Player-1-00000003", "Recorded-Realm");
  }
  h.at(50'085'000);
  drain();
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << "3/10 13:54:55.000  ENCOUNTER_END,3009,\"Vexie\",16,20,0,95000\n";
  }
  h.at(50'095'000);
  drain();
  ASSERT_FALSE(h.has_recording());

  // The video starts 5 s (the lead-in) before the app's start: 70 s after
  // the start line.
  EXPECT_EQ(h.column("lead_in_ms"), (std::vector<std::string>{"-70000"}));
  EXPECT_EQ(h.column("success"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(h.column("aborted"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(h.column("deaths"), (std::vector<std::string>{"1"}));
  const std::string deaths = h.column("deaths_json").at(0);
  EXPECT_EQ(deaths.find("Early"), std::string::npos) << deaths;
  EXPECT_EQ(deaths.find("Later"), std::string::npos) << deaths;
  EXPECT_NE(deaths.find("Recorded"), std::string::npos) << deaths;
  // 85 s after the start line: 15 s into the 25 s of video.
  EXPECT_NE(deaths.find("\"time\":85"), std::string::npos) << deaths;
  const auto finalised = std::find_if(h.reports.begin(), h.reports.end(), [](const auto& line) {
    return line.starts_with("finalise 'Vexie'");
  });
  ASSERT_NE(finalised, h.reports.end());
  EXPECT_TRUE(finalised->starts_with("finalise 'Vexie' success=Some(false) deaths=1 ")) << *finalised;
}

TEST(Orchestrator, StaleZoneChangeStillUpdatesTheLastZone) {
  Harness h;
  h.at(50'000'000);
  h.send(ZoneChange{2552, "Liberation of Undermine"}, 40'000'000);
  EXPECT_EQ(h.orchestrator().tracker().last_zone_id, 2552u);
  EXPECT_EQ(h.orchestrator().tracker().last_zone_name, "Liberation of Undermine");
}

// One pull of `seconds` starting at local time `start`.
void pull(Harness& h, std::uint64_t start, std::uint64_t seconds, bool kill = false) {
  h.at(start);
  h.send_now(boss());
  h.at(start + seconds * 1000);
  h.send_now(EncounterEnd{kill});
}

TEST(Orchestrator, PullNumbersCountTheLastTenHours) {
  Harness h;
  pull(h, 1 * kHour, 20);
  pull(h, 2 * kHour, 20);
  pull(h, 11 * kHour + 60'000, 20);  // 10 h 1 min after the first
  EXPECT_EQ(h.column("pull_number"), (std::vector<std::string>{"1", "2", "2"}));
  // A keystone counts rows whose encounter id and difficulty are both its level.
  h.at(12 * kHour);
  h.send_now(ChallengeModeStart{"Ara-Kara", 2660, 16, {}});
  h.at(13 * kHour);
  h.send_now(ChallengeModeEnd{2660, true, 16, 3'000'000, {}, {}});
  h.at(14 * kHour);
  h.send_now(ChallengeModeStart{"Ara-Kara", 2660, 16, {}});
  EXPECT_EQ(h.column("pull_number").back(), "2");
}

TEST(Orchestrator, FreeSpaceRefusesTheStart) {
  struct Case {
    std::uint64_t free;
    bool starts;
  } cases[] = {{999'999'999, false}, {1'000'000'000, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.free);
    Harness h;
    h.volumes.space = platform::storage::FreeSpace{k.free, 2'000'000'000};
    h.at(50'000'000);
    h.send_now(boss());
    EXPECT_EQ(h.column("id").size(), k.starts ? 1u : 0u);
    EXPECT_EQ(h.has_recording(), k.starts);
    EXPECT_EQ(h.app.payloads("disk-full"),
              k.starts ? std::vector<std::string>{} : std::vector<std::string>{"999999999"});
    // The refused pull's end finds no recording, still stops the backend and
    // only reports the change (twice).
    const std::size_t changes = h.app.payloads("library-changed").size();
    h.at(50'030'000);
    h.send_now(EncounterEnd{true});
    EXPECT_EQ(h.column("id").size(), k.starts ? 1u : 0u);
    if (!k.starts) {
      EXPECT_EQ(h.app.payloads("library-changed").size(), changes + 2);
      EXPECT_TRUE(h.analysis.spawned.empty());
    }
  }
}

TEST(Orchestrator, ShortRecordingsAreDiscarded) {
  struct Case {
    std::uint64_t length_ms;
    bool kept;
  } cases[] = {{9'999, false}, {10'000, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length_ms);
    Harness h;
    h.at(50'000'000);
    h.send_now(boss());
    const std::string video = h.column("file_path").at(0);
    ASSERT_TRUE(fs::exists(video));
    h.at(50'000'000 + k.length_ms);
    h.send_now(EncounterEnd{false});
    EXPECT_EQ(h.column("id").size(), k.kept ? 1u : 0u);
    EXPECT_EQ(fs::exists(video), k.kept);
    if (!k.kept) {
      EXPECT_EQ(h.reports.back(), "discard 'Vexie' (9 s)");
    }
  }
}

TEST(Orchestrator, RaidPullKeepsItsSliceBesideTheVideo) {
  Harness h;
  h.settings.recorder.raid_overrun_secs = 8;
  h.at(50'000'000);
  h.send_now(boss());
  const std::string temp = h.make_slice({
      "3/10 13:53:20.000  ENCOUNTER_START,3009,\"Vexie\",16,20,2769",
      "3/10 13:53:40.000  ENCOUNTER_END,3009,\"Vexie\",16,20,1,20000",
  });
  h.send(PullSlice{temp, std::string("/logs/WoWCombatLog.txt"), 10, 20, 900}, 0);
  h.at(50'020'000);
  h.send_now(EncounterEnd{true});

  const std::string video = h.column("file_path").at(0);
  EXPECT_TRUE(fs::exists(video + ".clog.gz"));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(h.column("success"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(h.column("aborted"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(h.column("log_path"), (std::vector<std::string>{"/logs/WoWCombatLog.txt"}));
  EXPECT_EQ(h.column("log_end"), (std::vector<std::string>{"900"}));
  EXPECT_EQ(h.column("fight_started_at"),
            (std::vector<std::string>{std::to_string(kDay + 50'000'000)}));
  EXPECT_EQ(h.column("fight_ended_at"),
            (std::vector<std::string>{std::to_string(kDay + 50'020'000)}));
  EXPECT_EQ(h.column("ended_at"), (std::vector<std::string>{std::to_string(kDay + 50'028'000)}));
  // The armed backend's video starts 5 s (the default lead-in) before the start line.
  EXPECT_EQ(h.column("lead_in_ms"), (std::vector<std::string>{"5000"}));
  // The backend was stopped 8 s after the end: 28 s of video.
  EXPECT_EQ(h.recorder->calls().back(), "stop " + video + " 28000");
  EXPECT_FALSE(h.has_recording());
}

// No room beside the video (a full disk or a folder made read-only; here a
// folder stands in the slice's place): the row still gets what the slice
// tells, the slice waits in the data folder, and once the recordings folder
// takes it (on a later tick, also after a restart) it lies beside the video
// and the event tables are asked for.
TEST(Orchestrator, ASliceThatCannotGoBesideTheVideoWaitsInTheDataFolder) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in the same run");
    Harness h;
    h.at(50'000'000);
    h.send_now(boss());
    const std::string video = h.column("file_path").at(0);
    const std::string id = h.column("id").at(0);
    fs::create_directories(video + ".clog.gz/taken");
    const std::vector<std::string> lines = {
        "3/10 13:53:20.000  ENCOUNTER_START,3009,\"Vexie\",16,20,2769",
        "3/10 13:53:30.000  UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,"
        "Player-1-00000001,\"Tester-Realm\",0x511,0x0",
        "3/10 13:53:40.000  ENCOUNTER_END,3009,\"Vexie\",16,20,0,20000",
    };
    const std::string temp = h.make_slice(lines);
    h.send(PullSlice{temp, std::string("/logs/WoWCombatLog.txt"), 10, 20, 900}, 0);
    h.at(50'020'000);
    h.send_now(EncounterEnd{false});

    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::is_directory(video + ".clog.gz/taken"));
    EXPECT_EQ(h.column("file_path"), (std::vector<std::string>{video}));
    EXPECT_EQ(h.column("log_end"), (std::vector<std::string>{"900"}));
    EXPECT_EQ(h.column("deaths"), (std::vector<std::string>{"1"}));
    const fs::path held = h.dir() / "held-slices" / (id + ".clog.gz");
    EXPECT_TRUE(fs::is_regular_file(held));
    EXPECT_TRUE(h.analysis.spawned.empty());
    const auto finalised = std::find_if(h.reports.begin(), h.reports.end(), [](const auto& line) {
      return line.starts_with("finalise 'Vexie'");
    });
    ASSERT_NE(finalised, h.reports.end());
    EXPECT_EQ(*finalised,
              "finalise 'Vexie' success=Some(false) deaths=1 roster=0 slice=held (copy failed)");

    // Still refused: it keeps waiting.
    h.at(50'035'000);
    h.send_now(Tick{});
    EXPECT_TRUE(fs::is_regular_file(held));
    fs::remove_all(video + ".clog.gz");
    if (restart) h.restart();
    h.at(50'050'000);
    h.send_now(Tick{});
    EXPECT_FALSE(fs::exists(held));
    ASSERT_TRUE(fs::is_regular_file(video + ".clog.gz"));
    EXPECT_EQ(std::system(("gzip -t '" + video + ".clog.gz'").c_str()), 0);
    EXPECT_EQ(h.analysis.spawned, (std::vector<std::string>{id + " /logs/WoWCombatLog.txt"}));
    h.at(50'065'000);
    h.send_now(Tick{});
    EXPECT_EQ(h.analysis.spawned.size(), 1u);
  }
}

// The recordings folder was replaced by a file after the settings took it:
// the recorder refuses the start as a refused write, the pull is followed to
// its end all the same and its row says what happened (aborted, no video)
// with the records of its slice; the next pull, with the folder back,
// records.
TEST(Orchestrator, APullWhoseFolderCannotBeWrittenKeepsItsRecordsWithoutAVideo) {
  Harness h;
  h.settings.recorder.raid_overrun_secs = 2;
  fs::remove_all(h.settings.recordings_dir);
  std::ofstream(h.settings.recordings_dir) << "not a folder";
  h.at(50'000'000);
  h.send_now(boss());
  EXPECT_TRUE(h.recorder->write_failure().has_value());
  h.at(50'015'000);
  h.send_now(Tick{});
  EXPECT_TRUE(h.orchestrator().tracker().current.has_value());
  const std::string temp = h.make_slice({
      "3/10 13:53:20.000  ENCOUNTER_START,3009,\"Vexie\",16,20,2769",
      "3/10 13:53:30.000  UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,"
      "Player-1-00000001,\"Tester-Realm\",0x511,0x0",
      "3/10 13:53:40.000  ENCOUNTER_END,3009,\"Vexie\",16,20,0,20000",
  });
  h.send(PullSlice{temp, std::string("/logs/WoWCombatLog.txt"), 10, 20, 900}, 0);
  h.at(50'020'000);
  h.send_now(EncounterEnd{false});
  EXPECT_FALSE(h.orchestrator().tracker().current.has_value());
  ASSERT_EQ(h.column("id").size(), 1u);
  EXPECT_EQ(h.column("aborted"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(h.column("file_path"), (std::vector<std::string>{"NULL"}));
  EXPECT_EQ(h.column("ended_at"), (std::vector<std::string>{std::to_string(kDay + 50'020'000)}));
  EXPECT_EQ(h.column("deaths"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(h.column("log_path"), (std::vector<std::string>{"/logs/WoWCombatLog.txt"}));
  EXPECT_FALSE(fs::exists(temp));

  fs::remove(h.settings.recordings_dir);
  h.at(50'100'000);
  h.send_now(boss());
  EXPECT_FALSE(h.recorder->write_failure().has_value());
  EXPECT_FALSE(started_video(*h.recorder).empty());
  EXPECT_EQ(h.column("aborted"), (std::vector<std::string>{"1", "0"}));
}

TEST(Orchestrator, StoredTimesCarryTheServiceClockOffset) {
  Harness h;
  h.clock_offset_ms = -2'500;
  pull(h, 50'000'000, 30);
  const auto at = [](std::int64_t ms) {
    return std::vector<std::string>{std::to_string(kDay + ms - 2'500)};
  };
  EXPECT_EQ(h.column("started_at"), at(50'000'000));
  EXPECT_EQ(h.column("fight_started_at"), at(50'000'000));
  EXPECT_EQ(h.column("fight_ended_at"), at(50'030'000));
  EXPECT_EQ(h.column("ended_at"), at(50'030'000));
  // The lead-in compares local times only.
  EXPECT_EQ(h.column("lead_in_ms"), (std::vector<std::string>{"5000"}));
}

TEST(Orchestrator, AbortedKeyReceivesItsDeferredSlice) {
  Harness h;
  h.at(50'000'000);
  h.send_now(ChallengeModeStart{"Ara-Kara", 2660, 12, {10, 147}});
  h.at(50'600'000);
  h.send(GameClosed{}, 0);

  const std::string video = h.column("file_path").at(0);
  EXPECT_EQ(h.column("aborted"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(h.column("success"), (std::vector<std::string>{"0"}));
  // An abort stamps no fight end.
  EXPECT_EQ(h.column("fight_ended_at"), (std::vector<std::string>{"NULL"}));
  EXPECT_TRUE(h.flush_requested.load());
  EXPECT_FALSE(fs::exists(video + ".clog.gz"));
  {
    auto cell = h.pending_flush->lock();
    ASSERT_TRUE(**cell);
    EXPECT_EQ((**cell)->video_path, video);
  }
  const std::size_t changes = h.app.payloads("library-changed").size();

  const std::string temp = h.make_slice({"3/10 13:53:20.000  ZONE_CHANGE,2660,\"Ara-Kara\",8"});
  h.send(PullSlice{temp, std::string("/logs/WoWCombatLog.txt"), 1, 2, 3}, 0);
  EXPECT_TRUE(fs::exists(video + ".clog.gz"));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(h.column("log_path"), (std::vector<std::string>{"/logs/WoWCombatLog.txt"}));
  EXPECT_EQ(h.app.payloads("library-changed").size(), changes + 1);
  auto cell = h.pending_flush->lock();
  EXPECT_FALSE(**cell);
}

// An aborted run whose video began inside its pull: the slice that comes
// later gives it only the deaths from the video's first frame on.
TEST(Orchestrator, ADeferredSliceKeepsOnlyWhatTheVideoRecorded) {
  Harness h;
  h.at(50'000'000);
  h.send_now(boss());
  // The lead-in of an armed start, known before the finish.
  EXPECT_EQ(h.column("lead_in_ms"), (std::vector<std::string>{"5000"}));
  h.at(50'600'000);
  h.send(GameClosed{}, 0);
  ASSERT_EQ(h.column("aborted"), (std::vector<std::string>{"1"}));
  {
    auto guard = h.library()->lock();
    ASSERT_TRUE(library::run_statement(**guard, "UPDATE recordings SET lead_in_ms = -45000", {}));
  }
  const auto died = [](const char* time, const char* name) {
    return std::string("3/10 ") + time +
           "  UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,Player-1-0000000" + name +
           ",\"" + name + "-Realm\",0x511,0x0";
  };
  h.send(PullSlice{h.make_slice({"3/10 13:53:20.000  ENCOUNTER_START,3009,\"Vexie\",16,20,2769",
                                 died("13:53:50.000", "1"), died("13:54:20.000", "2")}),
                   std::string("/logs/WoWCombatLog.txt"), 1, 2, 3},
         0);
  EXPECT_EQ(h.column("deaths"), (std::vector<std::string>{"1"}));
  const std::string deaths = h.column("deaths_json").at(0);
  EXPECT_NE(deaths.find("\"time\":60"), std::string::npos) << deaths;
}

TEST(Orchestrator, TickStopsOnALowVolume) {
  struct Case {
    std::uint64_t free;
    bool stopped;
  } cases[] = {{999'999'999, true}, {1'000'000'000, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.free);
    Harness h;
    h.at(50'000'000);
    h.send_now(boss());
    h.volumes.space = platform::storage::FreeSpace{k.free, 2'000'000'000};
    h.at(50'015'000);
    h.send_now(Tick{});
    EXPECT_EQ(h.orchestrator().tracker().current.has_value(), !k.stopped);
    EXPECT_EQ(h.column("aborted"), (std::vector<std::string>{k.stopped ? "1" : "0"}));
    EXPECT_EQ(h.app.payloads("disk-full"),
              k.stopped ? std::vector<std::string>{"0"} : std::vector<std::string>{});
  }
}

// A recording that stopped at a failed write is finished at the next tick
// with what it wrote, marked aborted; one that writes goes on.
TEST(Orchestrator, TickFinishesARecordingThatStoppedAtAFailedWrite) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    Harness h;
    h.at(50'000'000);
    h.send_now(boss());
    const std::string video = h.column("file_path").at(0);
    if (refused) h.recorder->fail_writes("cannot write " + video + ": No space left on device");
    h.at(50'015'000);
    h.send_now(Tick{});
    EXPECT_EQ(h.orchestrator().tracker().current.has_value(), !refused);
    EXPECT_EQ(h.column("aborted"), (std::vector<std::string>{refused ? "1" : "0"}));
    EXPECT_TRUE(fs::exists(video));
    // The next pull records afresh.
    if (refused) {
      h.at(50'100'000);
      h.send_now(boss());
      h.at(50'115'000);
      h.send_now(Tick{});
      EXPECT_TRUE(h.orchestrator().tracker().current.has_value());
      EXPECT_EQ(h.column("aborted"), (std::vector<std::string>{"1", "0"}));
    }
  }
}

// An end line that comes after a refused write but before the clock's tick
// finishes the pull as aborted (keeping the result the line gives, without
// the overrun), and a pull that follows records afresh.
TEST(Orchestrator, AnEndLineAfterAFailedWriteFinishesThePullAborted) {
  Harness h;
  h.at(50'000'000);
  h.send_now(boss());
  const std::string video = h.column("file_path").at(0);
  h.at(50'012'000);
  h.recorder->fail_writes("cannot write " + video + ": No space left on device");
  h.send_now(EncounterEnd{true});
  EXPECT_FALSE(h.orchestrator().tracker().current.has_value());
  EXPECT_EQ(h.column("aborted"), std::vector<std::string>{"1"});
  EXPECT_EQ(h.column("success"), std::vector<std::string>{"1"});
  EXPECT_TRUE(fs::exists(video));
  h.at(50'100'000);
  h.send_now(boss());
  EXPECT_TRUE(h.orchestrator().tracker().current.has_value());
  EXPECT_EQ(h.column("aborted"), (std::vector<std::string>{"1", "0"}));
}

TEST(Orchestrator, TickStopsARecordingPastThreeHours) {
  struct Case {
    std::uint64_t age_ms;
    bool stopped;
  } cases[] = {{10'800'000, false}, {10'800'001, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.age_ms);
    Harness h;
    h.at(30'000'000);
    h.send_now(boss());
    h.at(30'000'000 + k.age_ms);
    h.send_now(Tick{});
    EXPECT_EQ(h.orchestrator().tracker().current.has_value(), !k.stopped);
  }
}

// The wall clock set back an hour or on a day in the middle of a pull: the
// pull is neither discarded as too short nor stopped as too long, and its row
// keeps the length it really had.
TEST(Orchestrator, AWallClockStepDuringAPullKeepsItWhole) {
  using namespace std::chrono_literals;
  const struct {
    const char* what;
    runtime::Duration step;
  } cases[] = {{"back one hour", -1h}, {"on one day", 24h}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Harness h;
    h.at(50'000'000);
    h.send(boss(), 50'000'000);
    const std::string video = h.column("file_path").at(0);
    h.advance(8s);
    h.send(Tick{}, 50'008'000);
    h.step_wall(k.step);
    for (int s = 1; s <= 12; ++s) {
      h.advance(1s);
      h.send(Tick{}, 50'008'000 + 1000 * s);
    }
    EXPECT_TRUE(h.orchestrator().tracker().current.has_value());
    h.send(EncounterEnd{false}, 50'020'000);
    ASSERT_EQ(h.column("id").size(), 1u);
    EXPECT_TRUE(fs::exists(video));
    EXPECT_EQ(h.column("ended_at - started_at"), std::vector<std::string>{"20000"});
    EXPECT_EQ(h.column("aborted"), std::vector<std::string>{"0"});
  }
}

// The wall clock set back or on an hour while a key's player is away: the
// clock's ticks (which carry the wall time of day) end the key 300 s after
// the player left as the monotonic clock counts them, and the countdown
// counts down from 300 s on that clock.
TEST(Orchestrator, AWallClockStepLeavesTheAbandonCountdownWhole) {
  using namespace std::chrono_literals;
  const struct {
    const char* what;
    runtime::Duration step;
  } cases[] = {{"back one hour", -1h}, {"on one hour", 1h}, {"on one day", 24h}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Harness h;
    h.at(50'000'000);
    h.send_now(ZoneChange{2441, "Tazavesh"});
    h.advance(1s);
    h.send_now(ChallengeModeStart{"Tazavesh", 2441, 12, {}});
    ASSERT_TRUE(h.orchestrator().tracker().current.has_value());
    h.advance(60s);
    h.send_now(ZoneChange{1, "Elsewhere"});
    ASSERT_TRUE(h.orchestrator().tracker().current->away_since.has_value());
    const auto countdown = [&h] {
      auto cell = h.abandon_deadline->lock();
      const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   h.clock().wall_now().time_since_epoch())
                                   .count();
      return **cell ? std::optional<std::int64_t>(***cell - now) : std::nullopt;
    };
    EXPECT_EQ(countdown(), std::optional<std::int64_t>(300'000));
    h.advance(100s);
    h.step_wall(k.step);
    h.send_now(Tick{});
    EXPECT_TRUE(h.orchestrator().tracker().current.has_value());
    EXPECT_EQ(countdown(), std::optional<std::int64_t>(200'000));
    h.advance(199s);
    h.send_now(Tick{});
    EXPECT_TRUE(h.orchestrator().tracker().current.has_value());
    EXPECT_EQ(countdown(), std::optional<std::int64_t>(1'000));
    h.advance(2s);
    h.send_now(Tick{});
    EXPECT_FALSE(h.orchestrator().tracker().current.has_value());
    EXPECT_EQ(countdown(), std::nullopt);
    EXPECT_EQ(h.column("aborted"), std::vector<std::string>{"1"});
  }
}

TEST(Orchestrator, RosterNotice) {
  struct Case {
    const char* name;
    LogEventKind event;
    std::uint64_t after_ms;
    std::vector<std::string> notices;
  } cases[] = {
      {"tick", Tick{}, 60'000, {}},
      {"game closed", GameClosed{}, 60'000, {}},
      {"event at 2,999 ms", UnitDied{"Creature-0", "Add"}, 2'999, {}},
      {"event at 3,000 ms", UnitDied{"Creature-0", "Add"}, 3'000, {"false"}},
      {"combatant info", CombatantInfo{"Player-1", 62, 640, 0}, 100, {"true"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Harness h;
    h.at(50'000'000);
    h.send_now(boss());
    const std::string id = h.column("id").at(0);
    const bool untimed = std::holds_alternative<GameClosed>(k.event);
    h.at(50'000'000 + k.after_ms);
    h.send(k.event, untimed ? 0 : 50'000'000 + k.after_ms);
    std::vector<std::string> expected;
    for (const std::string& has : k.notices) {
      expected.push_back(R"({"recording_id":")" + id + R"(","has_roster":)" + has + "}");
    }
    EXPECT_EQ(h.app.payloads("pull-roster"), expected);
  }
}

TEST(Orchestrator, AdvancedLoggingIsAnnouncedOnChange) {
  Harness h;
  h.send(AdvancedLogging{true}, 0);
  h.send(AdvancedLogging{true}, 0);
  h.send(AdvancedLogging{false}, 0);
  EXPECT_EQ(h.app.payloads("advanced-logging"), (std::vector<std::string>{"true", "false"}));
}

TEST(Orchestrator, SavedSettingsApplyFromTheNextMessage) {
  Harness h;
  h.orchestrator();
  h.settings.recorder.record_raid = false;
  h.revision = 2;
  h.at(50'000'000);
  h.send_now(boss());
  EXPECT_TRUE(h.column("id").empty());
}

TEST(Orchestrator, FlavourSwitchesTheRules) {
  Harness h;
  h.settings.recorder.raid_legacy = false;
  h.settings.recorder.activity_overrides["classic"].record_raid = false;
  h.send(Flavour{"classic"}, 0);
  EXPECT_EQ(h.orchestrator().flavour(), "classic");
  EXPECT_FALSE(h.orchestrator().tracker().rules.record_raid);
  h.at(50'000'000);
  h.send_now(EncounterStart{600, "Old", 3, 10});
  EXPECT_TRUE(h.column("id").empty());
}

TEST(Orchestrator, BackendStartErrorKeepsRowAndSlot) {
  Harness h;
  h.recorder->fail_starts(true);
  h.at(50'000'000);
  h.send_now(boss());
  EXPECT_EQ(h.column("id").size(), 1u);
  EXPECT_EQ(h.column("file_path"), (std::vector<std::string>{"NULL"}));
  EXPECT_TRUE(h.has_recording());
  // The end still finishes the row; nothing was recorded.
  h.at(50'060'000);
  h.send_now(EncounterEnd{true});
  EXPECT_FALSE(h.has_recording());
  EXPECT_EQ(h.column("success"), (std::vector<std::string>{"1"}));
}

// A recorder whose stop waits until the test lets it go: the moment between
// an activity's end and its finished file, in which the run may die.
class GatedRecorder final : public recorder::RecorderBackend {
 public:
  explicit GatedRecorder(std::shared_ptr<FakeRecorder> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<void, recorder::BackendError>> start_recording(
      std::optional<std::string> folder, std::uint32_t lead_in_secs) override {
    co_return co_await inner_->start_recording(std::move(folder), lead_in_secs);
  }
  boost::asio::awaitable<Result<recorder::FinishedRecording, recorder::BackendError>>
  stop_recording() override {
    stop_called.set_value();
    auto wait = [this] { released.get_future().wait(); };
    co_await runtime::Runtime::current()->spawn_blocking(std::move(wait));
    co_return co_await inner_->stop_recording();
  }
  boost::asio::awaitable<bool> is_recording() override {
    co_return co_await inner_->is_recording();
  }
  boost::asio::awaitable<Result<std::string, recorder::BackendError>> start_preview() override {
    co_return co_await inner_->start_preview();
  }
  boost::asio::awaitable<void> stop_preview() override { co_await inner_->stop_preview(); }
  void update_cover_slots(std::vector<config::CoverSlot> slots) override {
    inner_->update_cover_slots(std::move(slots));
  }
  boost::asio::awaitable<void> set_armed(bool armed) override { co_await inner_->set_armed(armed); }
  std::optional<std::string> status_text() override { return inner_->status_text(); }

  std::promise<void> stop_called;
  std::promise<void> released;

 private:
  std::shared_ptr<FakeRecorder> inner_;
};

TEST(Orchestrator, AFinishedKeystoneKeepsItsResultWhenTheRunDiesInItsOverrun) {
  Harness h;
  h.settings.recorder.mplus_overrun_secs = 8;
  auto gated = std::make_shared<GatedRecorder>(h.recorder);
  OrchestratorContext context = h.context();
  context.recorder = gated;
  Orchestrator orchestrator(std::move(context),
                            resolve_activity_rules(h.settings.recorder, "retail", {}));
  h.at(50'000'000);
  h.rt().block_on(
      orchestrator.handle(LogEvent{h.now_ms(), ChallengeModeStart{"Ara-Kara", 2660, 12, {}}}));
  h.at(51'500'000);
  auto done = std::make_shared<std::promise<void>>();
  auto finish = [](Orchestrator& o, LogEvent e,
                   std::shared_ptr<std::promise<void>> d) -> boost::asio::awaitable<void> {
    co_await o.handle(std::move(e));
    d->set_value();
  };
  h.rt().spawn(finish(orchestrator,
                      LogEvent{h.now_ms(), ChallengeModeEnd{2660, true, 12, 1'500'000, {}, {}}},
                      done));
  // The overrun has passed and the recorder is being stopped: the run dies here.
  ASSERT_EQ(gated->stop_called.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  EXPECT_EQ(h.column("success"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(h.column("ended_at"), (std::vector<std::string>{"NULL"}));
  // What the next start makes of the row: aborted, but still a success.
  {
    auto guard = h.library()->lock();
    ASSERT_TRUE(library::run_statement(**guard,
                                       "UPDATE recordings SET ended_at = started_at, aborted = 1 "
                                       "WHERE ended_at IS NULL",
                                       {}));
  }
  EXPECT_EQ(h.column("success || '/' || aborted"), (std::vector<std::string>{"1/1"}));
  gated->released.set_value();
  ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(Orchestrator, AManualRecordingHoldsTheRecorderAgainstTheActivities) {
  Harness h;
  auto manual = runtime::make_locked(std::optional<ManualRecording>());
  {
    NewRecording row;
    row.id = "manual-1";
    row.content_type = ContentType::Manual;
    row.title = "Manuelle Aufnahme";
    **manual->lock() = ManualRecording(row);
  }
  ASSERT_TRUE(h.rt().block_on(h.recorder->start_recording("Manual/x", 0)));
  OrchestratorContext context = h.context();
  context.manual_recording = manual;
  Orchestrator orchestrator(std::move(context),
                            resolve_activity_rules(h.settings.recorder, "retail", {}));
  h.at(50'000'000);
  h.rt().block_on(orchestrator.handle(LogEvent{h.now_ms(), boss()}));
  // No automatic row, no second start; the activity is still tracked.
  EXPECT_TRUE(h.column("id").empty());
  EXPECT_TRUE(orchestrator.tracker().current.has_value());
  h.at(50'060'000);
  h.rt().block_on(orchestrator.handle(LogEvent{h.now_ms(), EncounterEnd{true}}));
  // The activity's end leaves the manual recording running.
  EXPECT_TRUE(h.rt().block_on(h.recorder->is_recording()));
  const auto calls = h.recorder->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return call.starts_with("stop"); }),
            0);
}

TEST(Orchestrator, ManualRecordingBlocksTheAutoStartAndIsFinishedByTheEnd) {
  Harness h;
  NewRecording manual;
  manual.id = "manual-1";
  manual.content_type = ContentType::Manual;
  manual.title = "Manual";
  h.fill_slot(manual);
  h.at(50'000'000);
  h.send_now(boss());
  EXPECT_TRUE(h.column("id").empty());
  EXPECT_TRUE(h.orchestrator().tracker().current.has_value());
  h.at(50'060'000);
  h.send_now(EncounterEnd{true});
  EXPECT_FALSE(h.has_recording());
}

TEST(Orchestrator, AnalysisStartsOncePerRecording) {
  {
    // A normal end with its slice and log path starts the analysis at once.
    Harness h;
    h.at(50'000'000);
    h.send_now(boss());
    h.send(PullSlice{h.make_slice({"3/10 13:53:20.000  ZONE_CHANGE,1,\"x\",0"}),
                     std::string("/logs/a.txt"), 1, 2, 3},
           0);
    h.at(50'030'000);
    h.send_now(EncounterEnd{true});
    EXPECT_EQ(h.analysis.spawned,
              (std::vector<std::string>{h.column("id").at(0) + " /logs/a.txt"}));
  }
  struct Case {
    bool tables_exist;
    std::size_t deferred_spawns;
  } cases[] = {{false, 1}, {true, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tables_exist);
    // An aborted run without slice waits for the deferred one.
    Harness h;
    h.analysis.tables_exist = k.tables_exist;
    h.at(50'000'000);
    h.send_now(ChallengeModeStart{"Ara-Kara", 2660, 12, {}});
    h.at(50'600'000);
    h.send(GameClosed{}, 0);
    EXPECT_TRUE(h.analysis.spawned.empty());
    h.send(PullSlice{h.make_slice({"3/10 13:53:20.000  ZONE_CHANGE,1,\"x\",0"}),
                     std::string("/logs/a.txt"), 1, 2, 3},
           0);
    EXPECT_EQ(h.analysis.spawned.size(), k.deferred_spawns);
  }
}

TEST(Orchestrator, SliceFilesNoRecordingKeepsAreRemoved) {
  {
    // A slice while nothing is tracked (a pull the rules skipped).
    Harness h;
    const std::string idle = h.make_slice({"x"});
    h.send(PullSlice{idle, std::string("/logs/a.txt"), 1, 2, 3}, 0);
    EXPECT_FALSE(fs::exists(idle));
  }
  {
    // A later slice of the same activity replaces the earlier one.
    Harness h;
    h.at(50'000'000);
    h.send_now(boss());
    const std::string first = h.make_slice({"first"});
    const std::string second = h.make_slice({"second"});
    h.send(PullSlice{first, std::string("/logs/a.txt"), 1, 2, 3}, 0);
    h.send(PullSlice{second, std::string("/logs/a.txt"), 1, 2, 4}, 0);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    h.at(50'030'000);
    h.send_now(EncounterEnd{true});
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::exists(h.column("file_path").at(0) + ".clog.gz"));
  }
  {
    // The end of a pull whose start was refused.
    Harness h;
    h.volumes.space = platform::storage::FreeSpace{1'000, 2'000};
    h.at(50'000'000);
    h.send_now(boss());
    const std::string temp = h.make_slice({"x"});
    h.send(PullSlice{temp, std::string("/logs/a.txt"), 1, 2, 3}, 0);
    h.at(50'030'000);
    h.send_now(EncounterEnd{true});
    EXPECT_FALSE(fs::exists(temp));
  }
}

TEST(Orchestrator, FightEndAcrossMidnight) {
  Harness h;
  h.at(86'300'000);
  h.send_now(boss());
  // The end line at 23:59:59, read at 00:00:01 the next day.
  h.at_epoch(kDay + 86'400'000 + 1'000);
  h.send(EncounterEnd{true}, 86'399'000);
  EXPECT_EQ(h.column("fight_ended_at"),
            (std::vector<std::string>{std::to_string(kDay + 86'399'000)}));
}

TEST(Orchestrator, PoisonedLibraryLockSkipsTheRowButStillRecords) {
  Harness h;
  try {
    auto guard = h.library()->lock();
    throw std::runtime_error("a writer failed inside");
  } catch (const std::runtime_error&) {
  }
  h.at(50'000'000);
  h.send_now(boss());
  EXPECT_TRUE(h.has_recording());
  ASSERT_EQ(h.recorder->calls().size(), 1u);
  h.at(50'060'000);
  h.send_now(EncounterEnd{true});
  EXPECT_FALSE(h.has_recording());
  EXPECT_EQ(h.recorder->calls().size(), 2u);  // stopped all the same
  h.library()->clear_poison();
  EXPECT_TRUE(h.column("id").empty());
}

// The write lock another program takes on the library file: the sqlite3
// shell inside BEGIN IMMEDIATE until release().
class ForeignWriteLock {
 public:
  // `exclusive`: readers are kept out as well (BEGIN EXCLUSIVE).
  explicit ForeignWriteLock(const fs::path& db, bool exclusive = false) {
    // The shell waits for a lock the program or the probe below holds a moment.
    shell_ = ::popen(("exec sqlite3 -cmd '.timeout 60000' '" + db.string() + "' > /dev/null").c_str(),
                     "w");
    if (shell_ == nullptr) return;
    std::fputs(exclusive ? "BEGIN EXCLUSIVE;\n" : "BEGIN IMMEDIATE;\n", shell_);
    std::fflush(shell_);
    sqlite3* probe = nullptr;
    sqlite3_open(db.c_str(), &probe);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        held_ = true;
        break;
      }
      sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sqlite3_close(probe);
  }
  ~ForeignWriteLock() { release(); }
  bool held() const { return held_; }
  void release() {
    if (shell_ == nullptr) return;
    std::fputs("COMMIT;\n.quit\n", shell_);
    ::pclose(shell_);
    shell_ = nullptr;
  }

 private:
  FILE* shell_ = nullptr;
  bool held_ = false;
};

TEST(Orchestrator, PullStartingWhileAnotherProgramLocksTheLibraryRecordsAtOnceAndGetsItsRow) {
  if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
  struct Case {
    const char* name;
    bool tick_after_release;  // else the end is the first message after it
  };
  for (const Case& c : {Case{"a tick writes the row", true}, Case{"the end writes it", false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    // A write that waits out the lock with the usual wait would hang here: the
    // start's writes must wait only briefly.
    {
      auto guard = h.library()->lock();
      library::LibraryDb& db = **guard;
      db.usual_busy_wait = std::chrono::hours(1);
      sqlite3_busy_timeout(db.connection.get(), 3'600'000);
    }
    ForeignWriteLock lock(h.dir() / "library.db");
    ASSERT_TRUE(lock.held());
    h.at(50'000'000);
    h.open_slice.set(SliceInProgress{"/logs/WoWCombatLog.txt", 100, 250, 50'000'000});
    {
      dl::testing::Watchdog watchdog(std::chrono::seconds(60), [&lock] {
        ADD_FAILURE() << "the start waited out the lock";
        lock.release();
      });
      h.send_now(boss());
    }
    EXPECT_TRUE(h.has_recording());
    ASSERT_EQ(h.recorder->calls().size(), 1u);
    EXPECT_TRUE(h.column("id").empty());
    h.at(50'001'000);
    h.send_now(Tick{});  // still locked: the row waits
    EXPECT_TRUE(h.column("id").empty());

    lock.release();
    if (c.tick_after_release) {
      h.at(50'002'000);
      h.send_now(Tick{});
      ASSERT_EQ(h.column("id").size(), 1u);
      EXPECT_NE(h.column("file_path").at(0), "NULL");
      // What a run that dies now needs: the slice's start and the lead-in.
      EXPECT_EQ(h.column("log_start"), (std::vector<std::string>{"250"}));
      EXPECT_EQ(h.column("lead_in_ms"), (std::vector<std::string>{"5000"}));
    }
    h.at(50'060'000);
    h.send_now(EncounterEnd{true});
    ASSERT_EQ(h.column("id").size(), 1u);
    const std::string video = h.column("file_path").at(0);
    EXPECT_EQ(h.recorder->calls().back(), "stop " + video + " 60000");
    EXPECT_EQ(h.column("success"), (std::vector<std::string>{"1"}));
    EXPECT_NE(h.column("ended_at").at(0), "NULL");
    EXPECT_EQ(h.column("log_path"), (std::vector<std::string>{"/logs/WoWCombatLog.txt"}));
    EXPECT_EQ(h.column("log_pre"), (std::vector<std::string>{"100"}));
  }
}

// Another program holds the library exclusively (no reads either) from
// before a pull's start to after its end: the recording starts at once and
// stops at the end line plus the overrun, as the log dictates, and what the
// pull writes into its row waits and lands once the lock goes: the row with
// its end, result, deaths, roster, technical record and log span; then the
// analysis starts.
TEST(Orchestrator, ALockAcrossAWholePullNeitherStretchesTheRecordingNorLosesItsRow) {
  if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
  Harness h;
  h.settings.recorder.raid_overrun_secs = 3;
  // A write that waits out the lock would hang here.
  {
    auto guard = h.library()->lock();
    library::LibraryDb& db = **guard;
    db.usual_busy_wait = std::chrono::hours(1);
    sqlite3_busy_timeout(db.connection.get(), 3'600'000);
  }
  ForeignWriteLock lock(h.dir() / "library.db", true);
  ASSERT_TRUE(lock.held());
  h.at(50'000'000);
  h.open_slice.set(SliceInProgress{"/logs/WoWCombatLog.txt", 100, 250, 50'000'000});
  {
    dl::testing::Watchdog watchdog(std::chrono::seconds(60), [&lock] {
      ADD_FAILURE() << "the pull waited out the lock";
      lock.release();
    });
    h.send_now(boss());
    h.at(50'010'000);
    h.send_now(Tick{});
    const std::string temp = h.make_slice({
        "3/10 13:53:20.000  ENCOUNTER_START,3009,\"Vexie\",16,20,2769",
        combatant_line("13:53:20.100"),
        "3/10 13:53:30.000  UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,"
        "Player-1-00000001,\"Tester-Realm\",0x511,0x0",
        "3/10 13:53:40.000  ENCOUNTER_END,3009,\"Vexie\",16,20,1,20000",
    });
    h.send(PullSlice{temp, std::string("/logs/WoWCombatLog.txt"), 100, 250, 900}, 0);
    h.at(50'020'000);
    h.send_now(EncounterEnd{true});
  }
  const std::string video = started_video(*h.recorder);
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(h.recorder->calls().back(), "stop " + video + " 23000");
  EXPECT_FALSE(h.has_recording());
  EXPECT_TRUE(fs::exists(video + ".clog.gz"));
  EXPECT_TRUE(h.analysis.spawned.empty());

  lock.release();
  h.at(50'035'000);
  h.send_now(Tick{});
  ASSERT_EQ(h.column("id").size(), 1u);
  const std::string id = h.column("id").at(0);
  EXPECT_EQ(h.column("file_path"), (std::vector<std::string>{video}));
  EXPECT_EQ(h.column("success"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(h.column("aborted"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(h.column("ended_at"), (std::vector<std::string>{std::to_string(kDay + 50'023'000)}));
  EXPECT_EQ(h.column("fight_ended_at"),
            (std::vector<std::string>{std::to_string(kDay + 50'020'000)}));
  EXPECT_EQ(h.column("lead_in_ms"), (std::vector<std::string>{"5000"}));
  EXPECT_EQ(h.column("deaths"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(h.column("log_path"), (std::vector<std::string>{"/logs/WoWCombatLog.txt"}));
  EXPECT_EQ(h.column("log_end"), (std::vector<std::string>{"900"}));
  EXPECT_EQ(h.column("roster_json IS NOT NULL"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(h.column("recorder_tech_json IS NOT NULL"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(h.analysis.spawned, (std::vector<std::string>{id + " /logs/WoWCombatLog.txt"}));
}

// Another program writes over the library's header while the app runs: the
// next pull records at once, its row is kept and said once (not on every
// try), and it is written once the file reads as a library again.
TEST(Orchestrator, ARowTheLibraryCannotTakeWaitsUntilItCan) {
  Harness h;
  const fs::path db = h.dir() / "library.db";
  std::string header(100, '\0');
  {
    std::ifstream in(db, std::ios::binary);
    in.read(header.data(), 100);
  }
  const auto overwrite_header = [&db](const std::string& bytes) {
    std::fstream out(db, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  overwrite_header(std::string(100, 'x'));
  dl::testing::LogCapture logs;
  h.at(50'000'000);
  h.send_now(boss());
  EXPECT_TRUE(h.has_recording());
  EXPECT_FALSE(started_video(*h.recorder).empty());
  for (int tick = 1; tick <= 3; ++tick) {
    h.at(50'000'000 + 15'000 * tick);
    h.send_now(Tick{});
  }
  const auto said = [&logs] {
    std::size_t n = 0;
    for (const std::string& line : logs.messages_of("dusklanterns::orchestrator")) {
      n += line.find("the row of 'Vexie'") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(said(), 1u) << ::testing::PrintToString(logs.messages_of("dusklanterns::orchestrator"));
  // The windows hear it once too, with the library's reason.
  const std::vector<std::string> told = h.app.payloads("library-write-failed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told.at(0).find("\"error\":\""), std::string::npos) << told.at(0);

  overwrite_header(header);
  h.at(50'060'000);
  h.send_now(Tick{});
  ASSERT_EQ(h.column("id").size(), 1u);
  EXPECT_EQ(h.column("file_path"), (std::vector<std::string>{started_video(*h.recorder)}));
  EXPECT_EQ(h.column("lead_in_ms"), (std::vector<std::string>{"5000"}));
  h.at(50'070'000);
  h.send_now(EncounterEnd{true});
  EXPECT_EQ(h.column("success"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(h.column("ended_at"), (std::vector<std::string>{std::to_string(kDay + 50'070'000)}));
}

// The app ends while a finished pull's row still waits for the library
// (another program's lock, a damaged file): the row is kept in the data
// folder and the next start adds it whole; a lock only passing leaves no
// windows told.
TEST(Orchestrator, RowsStillWaitingAtTheEndAreKeptForTheNextStart) {
  if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a damaged library" : "another program's lock");
    Harness h;
    {
      auto guard = h.library()->lock();
      library::LibraryDb& db = **guard;
      db.usual_busy_wait = std::chrono::hours(1);
      sqlite3_busy_timeout(db.connection.get(), 3'600'000);
    }
    const fs::path file = h.dir() / "library.db";
    std::string header(100, '\0');
    {
      std::ifstream in(file, std::ios::binary);
      in.read(header.data(), 100);
    }
    const auto overwrite_header = [&file](const std::string& bytes) {
      std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    std::optional<ForeignWriteLock> lock;
    if (damaged) {
      overwrite_header(std::string(100, 'x'));
    } else {
      lock.emplace(file, true);
      ASSERT_TRUE(lock->held());
    }
    h.at(50'000'000);
    h.send_now(boss());
    const std::string video = started_video(*h.recorder);
    h.at(50'030'000);
    h.send_now(EncounterEnd{true});
    EXPECT_EQ(h.app.payloads("library-write-failed").size(), damaged ? 1u : 0u);
    {
      // The app's exit, which ends the process without ending the task.
      dl::testing::Watchdog watchdog(std::chrono::seconds(60),
                                     [] { ADD_FAILURE() << "the exit waited out the library"; });
      keep_waiting_row_writes();
    }
    const fs::path kept = library::kept_rows_path(h.dir());
    ASSERT_TRUE(fs::exists(kept));
    if (damaged) overwrite_header(header);
    lock.reset();
    EXPECT_TRUE(h.column("id").empty());

    // The next start.
    {
      auto guard = h.library()->lock();
      auto added = library::take_kept_rows(**guard, kept);
      ASSERT_TRUE(added) << added.error().message;
      EXPECT_EQ(*added, 1u);
    }
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(h.column("file_path"), (std::vector<std::string>{video}));
    EXPECT_EQ(h.column("success"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(h.column("ended_at"), (std::vector<std::string>{std::to_string(kDay + 50'030'000)}));
    EXPECT_EQ(h.column("lead_in_ms"), (std::vector<std::string>{"5000"}));
    EXPECT_EQ(h.column("recorder_tech_json IS NOT NULL"), (std::vector<std::string>{"1"}));
  }
}

// A pull too short to keep is stopped at its end line, without waiting the
// overrun it would be thrown away with, and its file is dropped without the
// work a kept one needs; one that the overrun makes long enough keeps it.
TEST(Orchestrator, APullTooShortToKeepSkipsItsOverrun) {
  struct Case {
    std::uint64_t pull_ms;
    const char* call;  // the recorder's last call: how and at what length
    std::int64_t length_ms;
    bool kept;
  } cases[] = {
      {400, "discard", 400, false},
      {7'999, "discard", 7'999, false},
      {8'000, "stop", 10'000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pull_ms);
    Harness h;
    h.settings.recorder.raid_overrun_secs = 2;
    h.at(50'000'000);
    h.send_now(boss());
    const std::string video = started_video(*h.recorder);
    h.at(50'000'000 + k.pull_ms);
    h.send_now(EncounterEnd{false});
    EXPECT_EQ(h.recorder->calls().back(),
              std::string(k.call) + " " + video + " " + std::to_string(k.length_ms));
    EXPECT_EQ(h.column("id").size(), k.kept ? 1u : 0u);
    EXPECT_EQ(fs::exists(video), k.kept);
  }
}

// The app fell behind the live log (a burst of short pulls): the pulls whose
// end is already read and that would be thrown away as too short are not
// recorded at all (nor waited for), and the pull that is live now records
// at once.
TEST(Orchestrator, ABacklogOfShortPullsIsCaughtUpWithoutRecordingThem) {
  Harness h;
  h.settings.recorder.raid_overrun_secs = 2;
  h.at(50'100'000);
  auto [tx, rx] = runtime::mpsc::channel<TimedLogEvent>(kEventChannelCapacity);
  // 40 pulls of 0.4 s, written in the last 20 s.
  for (int pull = 0; pull < 40; ++pull) {
    const std::uint64_t at = 50'080'000 + 500 * pull;
    ASSERT_TRUE(tx.try_send(LogEvent{at, boss()}));
    ASSERT_TRUE(tx.try_send(LogEvent{at + 400, EncounterEnd{false}}));
  }
  // The pull that starts now, whose end is not written yet.
  ASSERT_TRUE(tx.try_send(LogEvent{h.now_ms(), boss()}));
  { auto gone = std::move(tx); }
  h.rt().block_on(run_auto_record_orchestrator(
      std::move(rx), h.context(), resolve_activity_rules(h.settings.recorder, "retail", {})));
  std::size_t starts = 0;
  for (const std::string& call : h.recorder->calls()) starts += call.starts_with("start ");
  EXPECT_EQ(starts, 1u);
  // Nor is an overrun waited for a pull that was not recorded.
  EXPECT_LT(h.now_ms(), 50'100'000u + 2'000u);
  EXPECT_TRUE(h.has_recording());
  EXPECT_EQ(h.column("ended_at"), (std::vector<std::string>{"NULL"}));
}

TEST(Orchestrator, LoopEndsWhenTheLastSenderIsGone) {
  Harness h;
  auto [tx, rx] = runtime::mpsc::channel<TimedLogEvent>(kEventChannelCapacity);
  h.at(50'000'000);
  ASSERT_TRUE(tx.try_send(LogEvent{h.now_ms(), boss()}));
  { auto gone = std::move(tx); }
  h.rt().block_on(run_auto_record_orchestrator(
      std::move(rx), h.context(), resolve_activity_rules(h.settings.recorder, "retail", {})));
  // The pull was started and is left as it is: nothing finalises it here.
  EXPECT_EQ(h.column("ended_at"), (std::vector<std::string>{"NULL"}));
  EXPECT_TRUE(h.has_recording());
}

}  // namespace
}  // namespace dl::orchestrator
