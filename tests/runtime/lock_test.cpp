#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cells.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace dl::runtime {
namespace {

using namespace std::chrono_literals;

struct Ledger {
  int balance = 0;
};

TEST(PoisonableMutex, LockHeldWhileAnExceptionUnwindsIsPoisoned) {
  PoisonableMutex<Ledger> ledger;
  try {
    auto guard = ledger.lock();
    ASSERT_TRUE(guard.ok());
    (*guard)->balance = 10;
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(ledger.is_poisoned());
  auto again = ledger.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "poisoned lock: another task failed inside");

  ledger.clear_poison();
  auto cleared = ledger.lock();
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ((*cleared)->balance, 10);
}

TEST(PoisonableMutex, GuardTakenDuringUnwindingDoesNotPoison) {
  // A guard created and released inside a destructor that runs during
  // unwinding did not see its holder fail.
  PoisonableMutex<Ledger> ledger;
  struct Cleanup {
    PoisonableMutex<Ledger>* ledger;
    ~Cleanup() {
      auto guard = ledger->lock();
      if (guard) (*guard)->balance = -1;
    }
  };
  try {
    Cleanup cleanup{&ledger};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(ledger.is_poisoned());
  { auto guard = ledger.lock(); }  // released normally
  EXPECT_FALSE(ledger.is_poisoned());
}

TEST(PoisonableMutex, PoisonReachesOtherThreadsThroughTheCell) {
  Locked<Ledger> cell = make_locked(Ledger{});
  auto failing = spawn_thread({.name = "dl-test-failing"}, [cell] {
    auto guard = cell->lock();
    (*guard)->balance = 1;
    throw std::runtime_error("failed inside");
  });
  ASSERT_TRUE(failing.ok());
  EXPECT_FALSE(failing->join().ok());
  EXPECT_FALSE(cell->lock().ok());
}

// A bounded wait: the lock when it comes free within the wait, nothing while
// another thread keeps it or once it is poisoned.
TEST(PoisonableMutex, TryLockForWaitsOnlyAsLongAsItIsTold) {
  PoisonableMutex<Ledger> ledger;
  { EXPECT_TRUE(ledger.try_lock_for(0ms)); }
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    auto guard = ledger.lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_FALSE(ledger.try_lock_for(20ms));
  release.set_value();
  holder.join();
  { EXPECT_TRUE(ledger.try_lock_for(1000ms)); }
  try {
    auto guard = ledger.lock();
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(ledger.is_poisoned());
  EXPECT_FALSE(ledger.try_lock_for(0ms));
}

TEST(PoisonableRwLock, OnlyAFailingWriterPoisons) {
  PoisonableRwLock<Ledger> ledger;
  try {
    auto reader = ledger.read();
    ASSERT_TRUE(reader.ok());
    throw std::runtime_error("reader fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(ledger.is_poisoned());
  {
    // Readers share the lock.
    auto first = ledger.read();
    auto second = ledger.read();
    EXPECT_TRUE(first.ok() && second.ok());
  }
  try {
    auto writer = ledger.write();
    throw std::runtime_error("writer fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(ledger.read().ok());
  auto refused = ledger.write();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "poisoned lock: another task failed inside");
}

class AsyncMutexTest : public ::testing::Test {
 protected:
  // One worker runs tasks in the order they were started, so the queue order
  // of the waiters is known.
  std::unique_ptr<Runtime> runtime_ = std::move(Runtime::start({.worker_threads = 1})).value();
  VirtualClock clock_;

  // Returns once every task started before has run up to its first wait.
  void settle() {
    runtime_->block_on([]() -> Task<void> { co_return; }());
  }
};

TEST_F(AsyncMutexTest, WaitersGetTheLockInTheOrderTheyAsked) {
  AsyncLocked<std::vector<int>> order = make_async_locked(std::vector<int>{});
  auto held = order->try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(order->try_lock().has_value());

  std::vector<std::future<void>> waiters;
  constexpr int kWaiters = 5;
  for (int index = 0; index < kWaiters; ++index) {
    waiters.push_back(
        testing::start(*runtime_, [](AsyncLocked<std::vector<int>> cell, int id) -> Task<void> {
          auto guard = co_await cell->lock();
          guard->push_back(id);
        }(order, index)));
  }
  settle();

  // With the only worker kept busy no waiter can run, so the lock released
  // here must already belong to the first waiter: nobody can barge in.
  std::promise<void> unblock;
  runtime_->spawn([](std::shared_future<void> gate) -> Task<void> {
    gate.wait();
    co_return;
  }(unblock.get_future().share()));
  held.reset();
  EXPECT_FALSE(order->try_lock().has_value());
  unblock.set_value();
  for (auto& waiter : waiters) waiter.get();

  auto guard = order->try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(AsyncMutexTest, CancelledWaiterIsSkippedAndNeverHoldsTheLock) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto mutex = std::make_shared<AsyncMutex<int>>(0);
  auto held = mutex->try_lock();
  ASSERT_TRUE(held.has_value());

  auto gave_up = testing::start(*runtime_, with_timeout(clock_, 1s, mutex->lock()));
  ASSERT_TRUE(clock_.wait_for_timers(1, std::chrono::minutes(1)));
  auto patient = testing::start(*runtime_, [](std::shared_ptr<AsyncMutex<int>> m) -> Task<int> {
    auto guard = co_await m->lock();
    co_return ++*guard;
  }(mutex));
  settle();  // `patient` waits behind `gave_up`
  clock_.advance(1s);
  EXPECT_FALSE(gave_up.get().ok());

  held.reset();
  EXPECT_EQ(patient.get(), 1);
  EXPECT_TRUE(mutex->try_lock().has_value());  // nobody kept it
}

}  // namespace
}  // namespace dl::runtime
