#include "orchestrator/watcher.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "env.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/sleep.hpp"
#include "support/wait.hpp"

namespace dl::orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::Env;

// Waits until `done` holds (false only after a hang's limit).
template <typename F>
bool eventually(F done) {
  return dl::testing::wait_until(done);
}

// Moves the clock on and waits until the task under test sleeps again.
void step(runtime::VirtualClock& clock, runtime::Duration by) {
  clock.advance(by);
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::minutes(1)));
}

// The game as the tests switch it on and off.
struct FakeGame {
  std::atomic<bool> running{false};
  GameProcessQuery query() {
    return [this]() -> std::optional<std::string> {
      if (running.load()) return std::string("/g/Wow.exe");
      return std::nullopt;
    };
  }
};

struct ArmedCalls {
  std::mutex mutex;
  std::vector<bool> calls;                 // guarded by mutex
  std::vector<runtime::SteadyTime> times;  // guarded by mutex
  std::vector<bool> get() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST(GameProcessPoll, TellsTheBackendEveryFiveSecondsExceptWhileSuspended) {
  Env env;
  FakeGame game;
  ArmedCalls armed;
  std::atomic<bool> suspended{false};
  SetArmed set_armed = [&armed, &env](bool on) -> runtime::Task<void> {
    std::lock_guard lock(armed.mutex);
    armed.calls.push_back(on);
    armed.times.push_back(env.clock.now());
    co_return;
  };
  env.rt->spawn(poll_game_process(*env.rt, env.clock, game.query(), set_armed, suspended));
  ASSERT_TRUE(env.clock.wait_for_timers(1, std::chrono::minutes(1)));
  EXPECT_EQ(armed.get(), std::vector<bool>{false});  // the first tick is at once

  game.running = true;
  step(env.clock, 4s);
  EXPECT_EQ(armed.get().size(), 1u);
  step(env.clock, 1s);
  EXPECT_EQ(armed.get(), (std::vector<bool>{false, true}));
  step(env.clock, 5s);
  EXPECT_EQ(armed.get(), (std::vector<bool>{false, true, true}));  // unchanged, told again

  suspended = true;
  game.running = false;
  step(env.clock, 5s);
  step(env.clock, 5s);
  EXPECT_EQ(armed.get().size(), 3u);
  suspended = false;
  step(env.clock, 5s);
  EXPECT_EQ(armed.get(), (std::vector<bool>{false, true, true, false}));
}

TEST(GameProcessPoll, MissedTicksFireBackToBackAfterASlowCall) {
  Env env;
  FakeGame game;
  ArmedCalls armed;
  std::atomic<bool> suspended{false};
  SetArmed set_armed = [&armed, &env](bool on) -> runtime::Task<void> {
    bool first = false;
    {
      std::lock_guard lock(armed.mutex);
      first = armed.calls.empty();
      armed.calls.push_back(on);
      armed.times.push_back(env.clock.now());
    }
    if (first) co_await runtime::sleep_for(env.clock, 12s);
  };
  env.rt->spawn(poll_game_process(*env.rt, env.clock, game.query(), set_armed, suspended));
  ASSERT_TRUE(env.clock.wait_for_timers(1, std::chrono::minutes(1)));
  const runtime::SteadyTime start = env.clock.now();
  step(env.clock, 12s);
  std::lock_guard lock(armed.mutex);
  ASSERT_EQ(armed.times.size(), 3u);  // at 0 s, then the ticks of 5 s and 10 s at 12 s
  EXPECT_EQ(armed.times[1] - start, 12s);
  EXPECT_EQ(armed.times[2] - start, 12s);
}

std::vector<combatlog::LogEvent> drain(runtime::mpsc::Receiver<combatlog::LogEvent>& rx) {
  std::vector<combatlog::LogEvent> out;
  while (auto event = rx.try_recv()) out.push_back(std::move(*event));
  return out;
}

ActiveRecording recording(ContentType type) {
  ActiveRecording r;
  r.id = "r";
  r.content_type = type;
  return r;
}

void put(const RecordingSlot& slot, std::optional<ActiveRecording> value) {
  auto guard = slot->try_lock();
  ASSERT_TRUE(guard);
  **guard = std::move(value);
}

TEST(GameExitWatcher, ReportsOnceForEachAutomaticRecording) {
  Env env;
  FakeGame game;
  auto slot = runtime::make_async_locked(std::optional<ActiveRecording>());
  auto [tx, rx] = runtime::mpsc::channel<combatlog::LogEvent>(128);
  testing::LogCapture logs;
  env.rt->spawn(watch_game_exit(*env.rt, env.clock, slot, game.query(), std::move(tx)));
  ASSERT_TRUE(env.clock.wait_for_timers(1, std::chrono::minutes(1)));
  const combatlog::LogEvent closed{0, combatlog::GameClosed{}};

  put(slot, recording(ContentType::Manual));
  step(env.clock, 5s);
  EXPECT_TRUE(drain(rx).empty());  // a manual recording is never reported

  put(slot, recording(ContentType::Raid));
  game.running = true;
  step(env.clock, 5s);
  EXPECT_TRUE(drain(rx).empty());
  game.running = false;
  step(env.clock, 2s);
  game.running = true;  // restarted before the next check
  step(env.clock, 3s);
  EXPECT_TRUE(drain(rx).empty());

  game.running = false;
  step(env.clock, 5s);
  EXPECT_EQ(drain(rx), std::vector<combatlog::LogEvent>{closed});
  step(env.clock, 5s);
  step(env.clock, 5s);
  EXPECT_TRUE(drain(rx).empty());  // the recording still winds down: no second report

  put(slot, std::nullopt);
  step(env.clock, 5s);
  put(slot, recording(ContentType::MythicPlus));
  step(env.clock, 5s);
  EXPECT_EQ(drain(rx), std::vector<combatlog::LogEvent>{closed});
  EXPECT_EQ(logs.messages_of("dusklanterns"),
            std::vector<std::string>(
                2, "game closed mid-recording \u2014 aborting active auto-recording"));
}

// The orchestrator takes the slot while the watcher looks for the game: the watcher
// must not hold it across the query.
TEST(GameExitWatcher, DoesNotHoldTheSlotWhileQueryingTheGame) {
  Env env;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> querying{false};
  GameProcessQuery query = [&querying, released]() -> std::optional<std::string> {
    querying = true;
    released.wait();
    return std::nullopt;
  };
  auto slot =
      runtime::make_async_locked(std::optional<ActiveRecording>(recording(ContentType::Raid)));
  auto [tx, rx] = runtime::mpsc::channel<combatlog::LogEvent>(128);
  env.rt->spawn(watch_game_exit(*env.rt, env.clock, slot, query, std::move(tx)));
  ASSERT_TRUE(env.clock.wait_for_timers(1, std::chrono::minutes(1)));
  env.clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return querying.load(); }));
  EXPECT_TRUE(slot->try_lock().has_value());
  release.set_value();
  ASSERT_TRUE(env.clock.wait_for_timers(1, std::chrono::minutes(1)));
  EXPECT_EQ(drain(rx).size(), 1u);
}

TEST(ClockTicks, FirstAtOnceThenEveryFifteenSecondsUntilTheChannelCloses) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  Env env;  // the virtual wall clock starts at 2026-01-01T00:00:00Z
  env.clock.advance(3h + 25min + 7s + 250ms);
  auto [tx, receiver] = runtime::mpsc::channel<combatlog::LogEvent>(128);
  std::optional<runtime::mpsc::Receiver<combatlog::LogEvent>> rx(std::move(receiver));
  auto done = boost::asio::co_spawn(env.rt->executor(), send_clock_ticks(env.clock, std::move(tx)),
                                    boost::asio::use_future);
  ASSERT_TRUE(env.clock.wait_for_timers(1, std::chrono::minutes(1)));
  const std::uint64_t first = ((3 * 60 + 25) * 60 + 7) * 1000 + 250;
  using Ticks = std::vector<combatlog::LogEvent>;
  EXPECT_EQ(drain(*rx), (Ticks{{first, combatlog::Tick{}}}));
  step(env.clock, 15s);
  EXPECT_EQ(drain(*rx), (Ticks{{first + 15000, combatlog::Tick{}}}));

  rx.reset();  // the orchestrator is gone
  env.clock.advance(15s);
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

void write_settings(const std::filesystem::path& path, bool telemetry, const char* client_id) {
  testing::write_file(path, std::string("[recorder]\ntelemetry_enabled = ") +
                                (telemetry ? "true" : "false") + "\nclient_id = \"" + client_id +
                                "\"\n");
}

TEST(Heartbeat, EveryFortyFiveSecondsWhileTelemetryIsAllowed) {
  Env env;
  const auto config = env.dir.path() / "config.toml";
  write_settings(config, true, "c-1");
  env.service.push_heartbeat_answer(
      Err(ServiceError{ServiceErrorKind::Timeout, 0, {}, "10 s", {}}));  // failure: no retry
  env.rt->spawn(run_heartbeat(*env.rt, env.clock, config, env.service));
  ASSERT_TRUE(env.clock.wait_for_timers(1, std::chrono::minutes(1)));
  const ServiceCall beat{"POST", "/heartbeat", R"({"client_id":"c-1"})", std::nullopt};
  EXPECT_EQ(env.service.calls(), std::vector<ServiceCall>{beat});

  step(env.clock, 44s);
  EXPECT_EQ(env.service.call_count(), 1u);
  step(env.clock, 1s);
  EXPECT_EQ(env.service.call_count(), 2u);

  env.service.set_token("tok");
  step(env.clock, 45s);
  EXPECT_EQ(env.service.calls().back().bearer, std::optional<std::string>("tok"));

  write_settings(config, false, "c-1");
  step(env.clock, 45s);
  write_settings(config, true, "");
  step(env.clock, 45s);
  EXPECT_EQ(env.service.call_count(), 3u);  // telemetry off, then no client id: nothing sent

  write_settings(config, true, "c-2");
  step(env.clock, 45s);
  EXPECT_EQ(env.service.calls().back().body, R"({"client_id":"c-2"})");
}

}  // namespace
}  // namespace dl::orchestrator
