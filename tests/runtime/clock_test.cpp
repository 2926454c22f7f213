#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "support/wait.hpp"

namespace dl::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(VirtualClock, AdvanceFiresDueTimersInDeadlineOrder) {
  VirtualClock clock;
  const SteadyTime start = clock.now();
  const WallTime wall_start = clock.wall_now();
  std::vector<std::pair<int, SteadyTime>> fired;
  auto record = [&](int tag) { return [&, tag] { fired.emplace_back(tag, clock.now()); }; };

  clock.schedule(start + 3s, record(3));
  clock.schedule(start + 1s, record(1));
  const TimerId withdrawn = clock.schedule(start + 2s, record(2));
  clock.schedule(start + 1s, record(11));  // same deadline: after the earlier one
  clock.schedule(start + 10s, record(10));
  EXPECT_TRUE(clock.cancel(withdrawn));
  EXPECT_FALSE(clock.cancel(withdrawn));

  clock.advance(5s);

  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], std::make_pair(1, start + 1s));
  EXPECT_EQ(fired[1], std::make_pair(11, start + 1s));
  EXPECT_EQ(fired[2], std::make_pair(3, start + 3s));
  EXPECT_EQ(clock.now(), start + 5s);
  EXPECT_EQ(clock.wall_now(), wall_start + 5s);
  EXPECT_EQ(clock.pending_timers(), 1u);
}

TEST(VirtualClock, TimerScheduledByATimerInsideTheWindowFires) {
  VirtualClock clock;
  int fired = 0;
  clock.schedule(clock.now() + 1s, [&] { clock.schedule(clock.now() + 1s, [&] { ++fired; }); });
  clock.advance(2s);
  EXPECT_EQ(fired, 1);
}

TEST(VirtualClock, BlockingSleepWakesOnAdvance) {
  VirtualClock clock;
  const SteadyTime deadline = clock.now() + 1h;
  std::thread sleeper([&] { blocking_sleep_until(clock, deadline); });
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::minutes(1)));
  clock.advance(1h);
  sleeper.join();
  EXPECT_EQ(clock.now(), deadline);
}

class SleepTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> runtime_ = std::move(Runtime::start({.worker_threads = 2})).value();
  VirtualClock clock_;
};

TEST_F(SleepTest, TimeOutUnderTheVirtualClock) {
  // Nothing is ever sent: only the 30 s limit can end the wait.
  auto [tx, rx] = oneshot::channel<int>();
  auto result = testing::start(*runtime_, with_timeout(clock_, 30s, rx.recv()));
  ASSERT_TRUE(clock_.wait_for_timers(1, std::chrono::minutes(1)));
  clock_.advance(29s);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  clock_.advance(1s);

  Result<Result<int, ChannelClosed>, Elapsed> outcome = result.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().text(), "deadline has elapsed");
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(SleepTest, TimeOutGivesTheValueWhenTheOperationWins) {
  auto [tx, rx] = oneshot::channel<int>();
  auto result = testing::start(*runtime_, with_timeout(clock_, 30s, rx.recv()));
  ASSERT_TRUE(clock_.wait_for_timers(1, std::chrono::minutes(1)));
  ASSERT_TRUE(tx.send(7).ok());

  auto outcome = result.get();
  ASSERT_TRUE(outcome.ok());
  ASSERT_TRUE(outcome->ok());
  EXPECT_EQ(**outcome, 7);
  // The losing sleep was cancelled and withdraws its timer (on the thread
  // that cancelled it, which may still be on its way there).
  EXPECT_TRUE(dl::testing::wait_until([&] { return clock_.pending_timers() == 0; }));
}

TEST_F(SleepTest, CancelledSleepEndsAtOnceAndWithdrawsItsTimer) {
  int first = runtime_->block_on([&]() -> Task<int> {
    auto winner = co_await (sleep_for(clock_, 1h) || sleep_for(system_clock(), 1ms));
    co_return static_cast<int>(winner.index());
  }());
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(dl::testing::wait_until([&] { return clock_.pending_timers() == 0; }));
}

TEST_F(SleepTest, SleepEndsWhenItsDeadlinePasses) {
  auto done = testing::start(*runtime_, sleep_for(clock_, 5min));
  ASSERT_TRUE(clock_.wait_for_timers(1, std::chrono::minutes(1)));
  clock_.advance(5min);
  done.get();
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

// Sleeps whose timers fire at once, on other threads, while they are still
// being set up: the resumed coroutine may already have freed its frame (a
// sanitizer build reports any use of it).
TEST(SleepRace, SleepsEndingWhileBeingSetUp) {
  auto runtime = std::move(Runtime::start({.worker_threads = 4})).value();
  VirtualClock clock;
  std::atomic<bool> stop = false;
  // Time moves on all the while, from a thread of its own.
  std::thread ticker([&] {
    while (!stop) clock.advance(std::chrono::nanoseconds(1));
  });
  std::vector<std::future<void>> done;
  for (int task = 0; task < 8; ++task) {
    auto body = [](VirtualClock& c) -> Task<void> {
      for (int i = 0; i < 2000; ++i) co_await sleep_for(c, std::chrono::nanoseconds(1));
    };
    done.push_back(testing::start(*runtime, body(clock)));
  }
  for (auto& d : done) d.get();
  stop = true;
  ticker.join();
}

// A clock that runs a callback as a timer is scheduled and as one is
// withdrawn, to act at exactly those moments.
class SteppedClock final : public Clock {
 public:
  SteadyTime now() const override { return inner_.now(); }
  WallTime wall_now() const override { return inner_.wall_now(); }
  TimerId schedule(SteadyTime deadline, std::function<void()> on_due) override {
    const TimerId id = inner_.schedule(deadline, std::move(on_due));
    if (on_schedule) on_schedule();
    return id;
  }
  bool cancel(TimerId id) override {
    const bool withdrawn = inner_.cancel(id);
    if (on_cancel) on_cancel();
    return withdrawn;
  }
  std::size_t pending_timers() const { return inner_.pending_timers(); }

  std::function<void()> on_schedule;
  std::function<void()> on_cancel;

 private:
  VirtualClock inner_;
};

// A cancelled sleep resumes its coroutine only once its timer is withdrawn:
// while the clock still withdraws it, another thread running the executor
// finds nothing to run, so the sleeper cannot have returned and freed what
// the withdrawal touches. Also when the cancel arrives while the sleep is
// still being set up (between its timer's scheduling and its cancel hook).
TEST(SleepCancel, ResumesOnlyAfterItsTimerIsWithdrawn) {
  struct Case {
    const char* name;
    bool while_setting_up;
  };
  const Case cases[] = {
      {"cancelled while it waits", false},
      {"cancelled while it is set up", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SteppedClock clock;
    asio::cancellation_signal signal;
    std::atomic<bool> finished = false;
    std::exception_ptr error;
    std::optional<bool> finished_while_withdrawing;
    clock.on_cancel = [&] {
      // What another worker would do meanwhile: run whatever was posted.
      std::thread other([&] { io.poll(); });
      other.join();
      finished_while_withdrawing = finished.load();
    };
    if (c.while_setting_up) {
      clock.on_schedule = [&] { signal.emit(asio::cancellation_type::terminal); };
    }
    asio::co_spawn(io, sleep_for(clock, 1h),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     error = e;
                     finished = true;
                   }));
    io.poll();
    if (!c.while_setting_up) {
      ASSERT_FALSE(finished);
      ASSERT_EQ(clock.pending_timers(), 1u);
      signal.emit(asio::cancellation_type::terminal);
      io.poll();
    }
    io.restart();
    io.poll();

    ASSERT_TRUE(finished);
    ASSERT_TRUE(finished_while_withdrawing.has_value());
    EXPECT_FALSE(*finished_while_withdrawing);
    EXPECT_EQ(clock.pending_timers(), 0u);
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
}

}  // namespace
}  // namespace dl::runtime
