#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "helpers.hpp"
#include "log/panic.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/sleep.hpp"
#include "runtime/thread.hpp"

namespace dl::runtime {
namespace {

using testing::PanicRecorder;

class RuntimeTest : public ::testing::Test {
 protected:
  PanicRecorder panics_;
  std::unique_ptr<Runtime> runtime_ = std::move(Runtime::start({.worker_threads = 2})).value();
};

TEST_F(RuntimeTest, PanickingDetachedTaskEndsOnlyItself) {
  auto [tx, rx] = oneshot::channel<std::string>();
  runtime_->spawn([]() -> Task<void> {
    throw std::runtime_error("task blew up");
    co_return;
  }());
  runtime_->spawn([](oneshot::Sender<std::string> reply) -> Task<void> {
    reply.send(Runtime::current() != nullptr ? log::thread_name() : "no runtime").ignore();
    co_return;
  }(std::move(tx)));

  auto name = runtime_->block_on(rx.recv());
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "dl-worker");
  EXPECT_EQ(runtime_->block_on([]() -> Task<int> { co_return 42; }()), 42);

  auto reported = panics_.wait_for(1);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].message, "task blew up");
  EXPECT_EQ(reported[0].thread, "dl-worker");
}

TEST_F(RuntimeTest, BlockOnRethrowsWhatTheTaskThrew) {
  EXPECT_THROW(runtime_->block_on([]() -> Task<void> {
    throw std::logic_error("bad");
    co_return;
  }()),
               std::logic_error);
}

TEST_F(RuntimeTest, BlockingJobRunsOnceOnAPoolThreadWithItsInputsMovedIn) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto input = std::make_unique<std::string>("roster");
  auto result = runtime_->block_on(runtime_->spawn_blocking([input = std::move(input), calls]() {
    ++*calls;
    return *input + " on " + log::thread_name();
  }));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "roster on dl-blocking");
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(RuntimeTest, BlockingJobErrorsPassThroughUnchanged) {
  auto result = runtime_->block_on(runtime_->spawn_blocking(
      []() -> Result<int, std::string> { return Err(std::string("no such file")); }));
  ASSERT_TRUE(result.ok());  // the job itself did not fail
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), "no such file");
}

TEST_F(RuntimeTest, ThrownJobReturnsItsJoinFailureText) {
  struct Case {
    const char* name;
    std::function<void()> job;
    const char* text;
  };
  const Case cases[] = {
      {"text", [] { throw std::runtime_error("boom"); },
       "npcs task: task panicked with message \"boom\""},
      {"quoted", [] { dl::panic("bad \"row\"\n"); },
       "npcs task: task panicked with message \"bad \\\"row\\\"\\n\""},
      {"not text", [] { throw 42; }, "npcs task: task panicked (the payload is not text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runtime_->block_on(runtime_->spawn_blocking(c.job));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(join_failure_text("npcs task", result.error()), c.text);
  }
  auto reported = panics_.panics();
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0].thread, "dl-blocking");
  EXPECT_EQ(reported[0].message, "boom");
}

TEST_F(RuntimeTest, BlockingJobsDoNotStallEachOtherOrTheWorkers) {
  // The first job waits for the second one: both need a pool thread at once.
  auto [tx, rx] = oneshot::channel<int>();
  auto latch = std::make_shared<std::promise<void>>();
  auto first = testing::start(*runtime_, runtime_->spawn_blocking([latch] {
    latch->get_future().wait();
    return 1;
  }));
  auto second = runtime_->block_on(runtime_->spawn_blocking([latch] {
    latch->set_value();
    return 2;
  }));
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(*first.get(), 1);
}

TEST_F(RuntimeTest, CallerThatStopsWaitingLeavesTheJobRunning) {
  VirtualClock clock;
  auto latch = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<std::string>>();
  auto job = [latch, finished] {
    latch->get_future().wait();
    finished->set_value(log::thread_name());
    return 1;
  };
  auto waited = testing::start(
      *runtime_, with_timeout(clock, std::chrono::seconds(1), runtime_->spawn_blocking(job)));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::minutes(1)));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(waited.get().ok());  // the caller is free while the job still runs

  latch->set_value();
  EXPECT_EQ(finished->get_future().get(), "dl-blocking");
}

TEST_F(RuntimeTest, ShutdownIsOrderlyWithTasksStillWaiting) {
  auto [tx, rx] = mpsc::channel<int>(1);
  runtime_->spawn([](mpsc::Receiver<int> receiver) -> Task<void> {
    while (co_await receiver.recv()) {
    }
  }(std::move(rx)));
  runtime_->shutdown();
  runtime_->shutdown();  // idempotent
  EXPECT_TRUE(panics_.panics().empty());
}

TEST(RuntimeLifetime, ObjectsHoldingAbandonedTasksMayOutliveTheRuntime) {
  VirtualClock clock;  // destroyed after the runtime, with a sleep still pending
  auto [tx, rx] = mpsc::channel<int>(1);
  {
    auto runtime = std::move(Runtime::start({.worker_threads = 1})).value();
    runtime->spawn(sleep_for(clock, std::chrono::hours(1)));
    runtime->spawn([](mpsc::Receiver<int> receiver) -> Task<void> {
      while (co_await receiver.recv()) {
      }
    }(std::move(rx)));
    ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::minutes(1)));
  }
  // Waking the abandoned tasks now must not touch freed memory.
  clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(tx.try_send(1).ok());
}

TEST(Thread, RootNamesTheThreadAndReportsAPanic) {
  PanicRecorder panics;
  std::string seen_name;
  auto thread = spawn_thread({.name = "dl-context"}, [&] {
    seen_name = log::thread_name();
    throw std::runtime_error("context failed");
  });
  ASSERT_TRUE(thread.ok());
  auto joined = thread->join();
  EXPECT_EQ(seen_name, "dl-context");
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().text(), "task panicked with message \"context failed\"");
  auto reported = panics.panics();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].thread, "dl-context");
}

TEST(Thread, StackSizeIsHonoured) {
  constexpr std::size_t kEightMiB = 8u << 20;
  std::size_t stack = 0;
  auto thread = spawn_thread({.name = "dl-big-stack", .stack_size = kEightMiB}, [&] {
    pthread_attr_t attr;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(thread.ok());
  ASSERT_TRUE(thread->join().ok());
  EXPECT_GE(stack, kEightMiB);
}

TEST(Thread, CreationFailureIsAnErrorAndTheBodyNeverRuns) {
  bool ran = false;
  // Smaller than PTHREAD_STACK_MIN: the system refuses it.
  auto thread = spawn_thread({.name = "dl-tiny", .stack_size = 1}, [&] { ran = true; });
  ASSERT_FALSE(thread.ok());
  EXPECT_EQ(thread.error().text().rfind("failed to spawn thread 'dl-tiny': ", 0), 0u)
      << thread.error().text();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace dl::runtime
