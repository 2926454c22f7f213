// Recording by hand: the start and stop commands, the file-path task and the
// disk-space watchdog, over a placeholder recorder, a library on disk, a
// virtual clock and scripted free space.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "commands/library_cell.hpp"
#include "commands/recording.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "orchestrator/activity.hpp"
#include "orchestrator/fake_recorder.hpp"
#include "platform/storage/storage.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/sent_events.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using dl::test::SentEvents;

class ManualRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    std::ofstream(root_ / "config.toml")
        << "recordings_dir = \"" << (root_ / "videos").string() << "\"\n";
    runtime_ = std::move(*runtime::Runtime::start({.worker_threads = 2}));
    state_ = std::make_shared<state::AppState>();
    state_->app_data_dir = root_;
    state_->db = std::move(*open_library_cell(root_ / "library.db"));
    recorder_ = std::make_shared<orchestrator::FakeRecorder>(root_ / "videos", clock_);
    state_->recorder = recorder_;
    state_->manual_recording = runtime::make_locked(std::optional<orchestrator::ManualRecording>());
    state_->abandon_deadline = runtime::make_locked(std::optional<std::int64_t>());
    state_->last_finished_recording =
        runtime::make_locked(std::optional<std::pair<std::string, std::string>>());
    state_->recording_finished_signal = runtime::make_atomic(false);
    volumes_.space = platform::storage::FreeSpace{5'000'000'000, 10'000'000'000};
    app_ = std::make_shared<SentEvents>();
  }
  void TearDown() override {
    runtime_->shutdown();
  }

  RecordingEnv env() { return RecordingEnv{&clock_, &volumes_}; }
  Result<void, CommandError> start() {
    return runtime_->block_on(start_manual_recording(state_, app_, env()));
  }
  Result<std::string, CommandError> stop() {
    return runtime_->block_on(stop_manual_recording(state_, clock_));
  }
  std::string sql(const std::string& query) {
    auto guard = state_->db->lock();
    auto value = library::query_integer(**guard, query.c_str());
    return value ? std::to_string(*value) : "NULL";
  }
  bool manual_running() {
    auto slot = state_->manual_recording->lock();
    return slot && (*slot)->has_value();
  }
  // Moves the virtual clock by `by` in steps, each once the watchdog waits
  // again; ends when the watchdog has dealt with the last one (it waits
  // again, or a stop has finished).
  void run_for(std::chrono::seconds by) {
    for (auto done = 0s; done < by; done += 10s) {
      ASSERT_TRUE(clock_.wait_for_timers(1, std::chrono::seconds(60))) << "no watchdog waits";
      clock_.advance(10s);
    }
    ASSERT_TRUE(dl::testing::wait_until([&] {
      return clock_.pending_timers() > 0 || state_->recording_finished_signal->load();
    }));
  }

  dl::test::TempDir tmp_{"dl_manual"};
  fs::path root_;
  runtime::VirtualClock clock_;
  platform::storage::FakeVolumes volumes_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<orchestrator::FakeRecorder> recorder_;
  std::shared_ptr<SentEvents> app_;
};

TEST_F(ManualRecording, StartsFinishesAndRefusesASecondStart) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(manual_running());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings WHERE content_type = 'manual' AND "
                "title = 'Manuelle Aufnahme' AND ended_at IS NULL"),
            "1");
  const auto second = start();
  ASSERT_FALSE(second);
  EXPECT_EQ(error_value(second.error()), "\"backend: already recording\"");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings"), "1");
  // The file-path task names the file while the recording runs.
  (void)dl::testing::wait_until(
      [&] { return sql("SELECT COUNT(*) FROM recordings WHERE file_path IS NOT NULL") == "1"; });
  EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings WHERE file_path IS NOT NULL"), "1");

  clock_.advance(30s);
  const auto path = stop();
  ASSERT_TRUE(path) << error_value(path.error());
  EXPECT_FALSE(manual_running());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings WHERE ended_at IS NOT NULL AND aborted = 0 AND "
                "recorder_tech_json IS NOT NULL AND success IS NULL"),
            "1");
  auto last = state_->last_finished_recording->lock();
  ASSERT_TRUE(last && **last);
  EXPECT_EQ((**last)->second, *path);
  EXPECT_TRUE(state_->recording_finished_signal->load());
  // A new start is accepted afterwards.
  EXPECT_TRUE(start());
}

// The fixture's clock with a wall time that can be set off by hand, as a
// user or a time service does; its monotonic time and timers are the
// fixture clock's own.
class SteppedClock final : public runtime::Clock {
 public:
  explicit SteppedClock(runtime::Clock& base) : base_(base) {}
  runtime::SteadyTime now() const override { return base_.now(); }
  runtime::WallTime wall_now() const override { return base_.wall_now() + offset_.load(); }
  runtime::TimerId schedule(runtime::SteadyTime deadline, std::function<void()> on_due) override {
    return base_.schedule(deadline, std::move(on_due));
  }
  bool cancel(runtime::TimerId id) override { return base_.cancel(id); }
  void step_wall(runtime::Duration by) { offset_ = offset_.load() + by; }

 private:
  runtime::Clock& base_;
  std::atomic<runtime::Duration> offset_{runtime::Duration(0)};
};

// The wall clock set back an hour or on a day while a manual recording runs:
// its row keeps the length it really had, whether the stop works or fails.
TEST_F(ManualRecording, AWallClockStepKeepsTheRowsLength) {
  const struct {
    const char* what;
    runtime::Duration step;
    bool stop_fails;
  } cases[] = {{"back one hour", -1h, false},
               {"on one day", 24h, false},
               {"back one hour, failed stop", -1h, true}};
  // Outlives the tasks the starts leave waiting on it.
  SteppedClock clock(clock_);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(runtime_->block_on(
        start_manual_recording(state_, app_, RecordingEnv{&clock, &volumes_})));
    // The file-path task is done before the clock moves, so it waits on no timer.
    ASSERT_TRUE(dl::testing::wait_until(
        [&] { return sql("SELECT COUNT(*) FROM recordings WHERE file_path IS NULL") == "0"; }));
    clock_.advance(10s);
    clock.step_wall(k.step);
    clock_.advance(20s);
    if (k.stop_fails) {
      ASSERT_TRUE(runtime_->block_on(recorder_->stop_recording()));
    }
    EXPECT_EQ(runtime_->block_on(stop_manual_recording(state_, clock)).ok(), !k.stop_fails);
    EXPECT_EQ(sql("SELECT ended_at - started_at FROM recordings ORDER BY rowid DESC LIMIT 1"),
              "30000");
    clock.step_wall(-k.step);
  }
  // The stopped recordings' watchdogs wake, see their recording gone and end
  // before `clock` goes; a task that ended holds the state no more.
  clock_.advance(10s);
  ASSERT_TRUE(dl::testing::wait_until([&] { return state_.use_count() == 1; }));
}

TEST_F(ManualRecording, FreeSpaceBelowOneGigabyteRefusesTheStart) {
  struct Case {
    std::uint64_t free;
    bool starts;
  };
  for (const Case c : {Case{999'999'999, false}, Case{1'000'000'000, true}}) {
    SCOPED_TRACE(c.free);
    volumes_.space = platform::storage::FreeSpace{c.free, 10'000'000'000};
    (void)app_->take();
    const auto started = start();
    EXPECT_EQ(started.ok(), c.starts);
    if (!c.starts) {
      EXPECT_EQ(error_value(started.error()), "\"backend: disk full\"");
      EXPECT_EQ(app_->lines(), std::vector<std::string>{"disk-full 0"});
      EXPECT_FALSE(manual_running());
      EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings"), "0");
    }
  }
  // Free space that cannot be determined does not refuse.
  ASSERT_TRUE(stop());
  volumes_.space.reset();
  EXPECT_TRUE(start());
}

TEST_F(ManualRecording, AFailedStopMarksTheRowAbortedAndFreesTheSlot) {
  ASSERT_TRUE(start());
  // The recording ends behind the command's back.
  ASSERT_TRUE(runtime_->block_on(recorder_->stop_recording()));
  const std::uint64_t revision = [&] {
    auto guard = state_->db->lock();
    return (*guard)->revision.load();
  }();
  const auto stopped = stop();
  ASSERT_FALSE(stopped);
  // The recorder's own text, unchanged.
  EXPECT_EQ(error_value(stopped.error()), "\"backend: nothing is recording\"");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings WHERE aborted = 1 AND ended_at IS NOT NULL"), "1");
  {
    auto guard = state_->db->lock();
    EXPECT_EQ((*guard)->revision.load(), revision + 1);
  }
  EXPECT_FALSE(manual_running());
  EXPECT_TRUE(start());
}

TEST_F(ManualRecording, StopDuringAnAutomaticRecordingLeavesTheLibraryAlone) {
  ASSERT_TRUE(runtime_->block_on(recorder_->start_recording("Raid/x", 0)));
  const auto path = stop();
  ASSERT_TRUE(path);
  EXPECT_NE(path->find("Raid/x"), std::string::npos);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings"), "0");
}

// The app stops a pull's recording at exit: a row whose start never learnt the
// video's path gets it, so that the next start's recovery finds the video; a
// path already stored stays.
TEST_F(ManualRecording, StopDuringAPullGivesItsRowThePathItLacks) {
  struct Case {
    std::optional<std::string> stored;
    bool stopped_path;  // the row ends with the stopped recording's path
  } cases[] = {{std::nullopt, true}, {"/elsewhere/pull.mp4", false}};
  for (const Case& c : cases) {
    library::ActiveRecording row;
    row.id = c.stored ? "pull-with-path" : "pull-cold";
    row.content_type = "raid";
    row.title = "Boss";
    row.started_at = 1'000;
    {
      auto guard = state_->db->lock();
      ASSERT_TRUE(library::insert_recording(**guard, row));
      if (c.stored) {
        ASSERT_TRUE(library::run_statement(**guard,
                                           "UPDATE recordings SET file_path = ?1 WHERE id = ?2",
                                           {*c.stored, row.id}));
      }
    }
    orchestrator::NewRecording active;
    active.id = row.id;
    state_->active_recording = runtime::make_async_locked(
        std::optional<orchestrator::ActiveRecording>(orchestrator::ActiveRecording(active)));
    ASSERT_TRUE(runtime_->block_on(recorder_->start_recording("Raid/x", 0)));
    const auto path = stop();
    ASSERT_TRUE(path);
    const std::string expected = c.stopped_path ? *path : *c.stored;
    EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings WHERE id = '" + row.id + "' AND file_path = '" +
                  expected + "'"),
              "1")
        << row.id;
  }
}

TEST_F(ManualRecording, WatchdogStopsTheRecordingWhenTheDiskRunsLow) {
  ASSERT_TRUE(start());
  run_for(20s);
  EXPECT_TRUE(manual_running());
  volumes_.space = platform::storage::FreeSpace{999'999'999, 10'000'000'000};
  run_for(10s);
  // The slot empties before the row is finished: wait for the whole stop.
  (void)dl::testing::wait_until([&] { return state_->recording_finished_signal->load(); });
  EXPECT_FALSE(manual_running());
  EXPECT_EQ(app_->lines(), std::vector<std::string>{"disk-full 0"});
  EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings WHERE ended_at IS NOT NULL AND aborted = 0"), "1");
}

TEST_F(ManualRecording, WatchdogStopsARecordingAfterThreeHours) {
  ASSERT_TRUE(start());
  run_for(std::chrono::seconds(10'800));  // exactly three hours: still running
  EXPECT_TRUE(manual_running());
  run_for(10s);
  (void)dl::testing::wait_until([&] { return state_->recording_finished_signal->load(); });
  EXPECT_FALSE(manual_running());
  EXPECT_TRUE(app_->lines().empty());  // "too long" sends no disk-full
}

TEST_F(ManualRecording, WatchdogFinishesARecordingThatStoppedAtAFailedWrite) {
  ASSERT_TRUE(start());
  run_for(10s);
  EXPECT_TRUE(manual_running());
  recorder_->fail_writes("cannot write x.mp4: No space left on device");
  run_for(10s);
  (void)dl::testing::wait_until([&] { return state_->recording_finished_signal->load(); });
  EXPECT_FALSE(manual_running());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM recordings WHERE ended_at IS NOT NULL AND aborted = 0"), "1");
  EXPECT_TRUE(app_->lines().empty());  // no disk-full: the drive's free space was fine
}

TEST_F(ManualRecording, WatchdogEndsWhenItsRecordingIsGone) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(stop());
  ASSERT_TRUE(start());  // a new recording has its own watchdog
  volumes_.space = platform::storage::FreeSpace{999'999'999, 10'000'000'000};
  run_for(10s);
  (void)dl::testing::wait_until([&] { return !manual_running(); });
  // One of the two watchdogs stopped the new recording; the old one ended.
  EXPECT_FALSE(manual_running());
  EXPECT_EQ(app_->lines(), std::vector<std::string>{"disk-full 0"});
}

TEST(AbandonCountdown, RoundsUpToWholeSeconds) {
  struct Case {
    std::int64_t ahead_ms;
    std::uint32_t secs;
  };
  for (const Case c : {Case{1, 1}, Case{1'000, 1}, Case{1'001, 2}, Case{0, 0}, Case{-5'000, 0}}) {
    SCOPED_TRACE(c.ahead_ms);
    EXPECT_EQ(abandon_countdown_secs(1'000'000 + c.ahead_ms, 1'000'000), c.secs);
  }
}

}  // namespace
}  // namespace dl::commands
