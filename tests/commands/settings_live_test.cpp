// A settings save reaches the running parts without a restart: the tailer
// follows the newly configured combat-log folder and the orchestrator records
// by the newly saved activity rules. The tailer and the orchestrator run on a
// virtual clock, wired as the start-up wires them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include "combatlog/file_reader.hpp"
#include "combatlog/tailer.hpp"
#include "commands/helpers.hpp"
#include "commands/library_cell.hpp"
#include "config/config_store.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "library/db.hpp"
#include "orchestrator/activity_rules.hpp"
#include "orchestrator/fake_recorder.hpp"
#include "orchestrator/orchestrator.hpp"
#include "platform/storage/storage.hpp"
#include "records/encounter_db.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHeader = "COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.2";

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

class SettingsLive : public testing::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    // The save mirrors the autostart setting into the desktop's autostart
    // folder: keep it inside the test's folder.
    ::setenv("XDG_CONFIG_HOME", (data_ / "xdg").c_str(), 1);
    clock_.emplace(
        std::chrono::time_point_cast<runtime::Duration>(std::chrono::system_clock::now()));
    first_logs_ = data_ / "first" / "_retail_" / "Logs";
    second_logs_ = data_ / "second" / "_retail_" / "Logs";
    fs::create_directories(first_logs_);
    fs::create_directories(second_logs_);
    first_log_ = first_logs_ / "WoWCombatLog-010226_200000.txt";
    second_log_ = second_logs_ / "WoWCombatLog-010226_200000.txt";
    append(first_log_, "");
    append(second_log_, "");

    config::AppConfig settings = config::default_app_config();
    settings.recordings_dir = data_ / "videos";
    settings.games = {config::GameInstall{"retail", first_logs_, true}};
    settings.recorder.record_raid = false;
    settings.recorder.raid_overrun_secs = 0;
    settings.recorder.min_free_gb = 0;
    {
      std::lock_guard lock(config::config_lock());
      ASSERT_TRUE(config::save_config(settings, data_ / "config.toml"));
    }

    auto cell = open_library_cell(data_ / "library.db");
    ASSERT_TRUE(cell) << cell.error();
    state_->db = std::move(*cell);
    recorder_ = std::make_shared<orchestrator::FakeRecorder>(settings.recordings_dir, *clock_);
    state_->recorder = recorder_;
    state_->log_dirs = runtime::make_locked(config::enabled_log_dirs(settings.games));
    state_->speed_limit_kbps = runtime::make_atomic(std::uint32_t{0});
    state_->encounter_db = runtime::make_read_write(records::EncounterDb{});
    state_->active_recording =
        runtime::make_async_locked(std::optional<orchestrator::ActiveRecording>());
    state_->manual_recording = runtime::make_locked(std::optional<orchestrator::ManualRecording>());
    state_->advanced_logging_status = runtime::make_locked(std::optional<bool>());
    state_->abandon_deadline = runtime::make_locked(std::optional<std::int64_t>());
    state_->tailer_flush_requested = runtime::make_atomic(false);
    manage();

    volumes_.space = platform::storage::FreeSpace{500'000'000'000, 1'000'000'000'000};
    watched_.emplace(state_->log_dirs);
    auto [events, receiver] =
        runtime::mpsc::channel<combatlog::LogEvent>(orchestrator::kEventChannelCapacity);
    fs::create_directories(data_ / "slices");
    runtime_->spawn(combatlog::run_combat_log_tailer(combatlog::TailerContext{
        *watched_, events, identity_, *state_->tailer_flush_requested, *clock_, data_ / "slices"}));

    const fs::path config_path = data_ / "config.toml";
    orchestrator::OrchestratorContext context{*clock_};
    context.app = handle_.get();
    context.data_dir = data_;
    context.read_settings = [config_path] { return config::read_config(config_path); };
    context.settings_revision = [] { return config::config_revision(); };
    context.service_clock_offset_ms = [] { return std::int64_t{0}; };
    context.game_running = [] { return true; };
    context.volumes = &volumes_;
    context.library = state_->db;
    context.encounter_db = state_->encounter_db;
    context.recorder = recorder_;
    context.active_recording = state_->active_recording;
    context.manual_recording = state_->manual_recording;
    context.advanced_logging = state_->advanced_logging_status;
    context.abandon_deadline = state_->abandon_deadline;
    context.pending_flush = runtime::make_locked(std::optional<orchestrator::PendingFlush>());
    context.flush_requested = state_->tailer_flush_requested.get();
    context.local_player = [] { return std::optional<std::string>("Tester"); };
    runtime_->spawn(orchestrator::run_auto_record_orchestrator(
        std::move(receiver), std::move(context),
        orchestrator::build_activity_rules(settings, *state_->encounter_db, "retail")));
  }

  void TearDown() override {
    DispatcherFixture::TearDown();
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // Moves the virtual clock on by one poll pause whenever something sleeps.
  // True when the clock moved.
  bool step() {
    if (clock_->pending_timers() > 0) {
      clock_->advance(200ms);
      return true;
    }
    std::this_thread::sleep_for(100us);
    return false;
  }
  void steps(int count) {
    for (int i = 0; i < count; ++i) step();
  }
  // False when `done` still does not hold after `max_pauses` poll pauses, or
  // after a minute without one.
  bool until(const std::function<bool()>& done, int max_pauses = 50'000) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (int pauses = 0; pauses < max_pauses && std::chrono::steady_clock::now() < give_up;) {
      if (done()) return true;
      if (step()) ++pauses;
    }
    return done();
  }
  bool called(std::string_view prefix) {
    for (const std::string& c : recorder_->calls()) {
      if (c.starts_with(prefix)) return true;
    }
    return false;
  }
  std::string encounter_ids() {
    auto guard = state_->db->lock();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2((*guard)->connection.get(),
                       "SELECT group_concat(encounter_id) FROM recordings", -1, &stmt, nullptr);
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // A log line stamped with the virtual clock's local time, so that the
  // orchestrator takes it as live.
  std::string now_line(std::string_view event) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        clock_->wall_now().time_since_epoch())
                        .count();
    const std::time_t seconds = ms / 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%d/%d %02d:%02d:%02d.%03d  ", local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms % 1000));
    return stamp + std::string(event) + "\n";
  }
  // Writes the pull's lines between the tailer's polls.
  void pull(const fs::path& log, std::uint32_t encounter_id) {
    append(log, now_line(kHeader));
    steps(5);
    append(log, now_line("ZONE_CHANGE,2657,\"Nerub-ar Palace\",16"));
    steps(5);
    append(log, now_line("ENCOUNTER_START," + std::to_string(encounter_id) +
                         ",\"Ulgrax the Devourer\",16,20,2657"));
    steps(5);
  }

  std::optional<runtime::VirtualClock> clock_;
  std::optional<combatlog::WatchedLogDirs> watched_;
  combatlog::DetectedIdentity identity_;
  platform::storage::FakeVolumes volumes_;
  std::shared_ptr<orchestrator::FakeRecorder> recorder_;
  fs::path first_logs_, second_logs_, first_log_, second_log_;
};

TEST_F(SettingsLive, SavedFolderAndRulesAreFollowedWithoutARestart) {
  dl::testing::LogCapture logs;
  // The tailer follows the first folder; raids are not recorded yet.
  ASSERT_TRUE(clock_->wait_for_timers(1, std::chrono::minutes(1)));
  steps(20);
  pull(first_log_, 1111);
  steps(50);
  EXPECT_FALSE(called("start "));

  // The interface saves: raids on, only the second install enabled.
  auto current = call("get_settings", "{}");
  ASSERT_TRUE(current && current->ok);
  auto settings = json::parse(current->json);
  ASSERT_TRUE(settings);
  (*settings)["record_raid"] = json::Value(true);
  json::Value games = json::Value::array();
  for (const auto& [dir, enabled] :
       {std::pair{first_logs_, false}, std::pair{second_logs_, true}}) {
    json::Value game = json::Value::object();
    game["version"] = json::Value("retail");
    game["log_dir"] = json::Value(dir.string());
    game["enabled"] = json::Value(enabled);
    games.push_back(std::move(game));
  }
  (*settings)["games"] = std::move(games);
  json::Value args = json::Value::object();
  args["settings"] = std::move(*settings);
  auto saved = call_payload("save_settings", std::move(args));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (testing::Answer{true, "null"}));
  EXPECT_TRUE(called("armed 0"));  // the armed capture is dropped for the new settings
  EXPECT_EQ(watched_->copy(), std::vector<fs::path>{second_logs_});
  EXPECT_FALSE(fs::exists(data_ / "xdg" / "autostart" / "dusklanterns.desktop"));

  // A pull in the folder no longer followed is not seen; one in the newly
  // followed folder is recorded under the newly saved rules.
  // The tailer notices the switch at its next poll and opens the new file on
  // the blocking pool, in real time: step until it says it watches that file.
  const std::string watching = "combat log: watching " + second_log_.string() + " ";
  const bool switched = dl::testing::wait_until([&] {
    for (const std::string& m : logs.messages_of("dusklanterns::combatlog")) {
      if (m.starts_with(watching)) return true;
    }
    step();
    return false;
  });
  ASSERT_TRUE(switched) << "the tailer never took up " << second_log_;
  append(first_log_, now_line("ENCOUNTER_START,2222,\"Other\",16,20,2657"));
  steps(50);
  pull(second_log_, 3333);
  const bool started = until([&] { return called("start "); });
  if (!started) {
    for (const auto& m : logs.all()) ADD_FAILURE() << m.target << ": " << m.message;
    for (const auto& c : recorder_->calls()) ADD_FAILURE() << "call " << c;
  }
  ASSERT_TRUE(started);
  ASSERT_TRUE(until([&] { return !encounter_ids().empty(); }));
  EXPECT_EQ(encounter_ids(), "3333");
  bool picked_up = false;
  for (const auto& m : logs.all()) {
    picked_up = picked_up || m.message == "orchestrator picked up changed settings";
  }
  EXPECT_TRUE(picked_up);
}

}  // namespace
}  // namespace dl::commands
