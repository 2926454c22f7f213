#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace dl::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

class ChannelTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> runtime_ = std::move(Runtime::start({.worker_threads = 2})).value();
  VirtualClock clock_;

  template <typename T>
  T run(Task<T> task) {
    return runtime_->block_on(std::move(task));
  }
};

TEST_F(ChannelTest, FullChannelRefusesTrySendAndHoldsBackSend) {
  auto [tx, rx] = mpsc::channel<std::string>(2);
  ASSERT_TRUE(tx.try_send("a").ok());
  ASSERT_TRUE(tx.try_send("b").ok());
  auto refused = tx.try_send("c");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, mpsc::TrySendFailure::Full);
  EXPECT_EQ(refused.error().value, "c");

  // A send on the full channel waits until the receiver makes room.
  auto sent = testing::start(*runtime_, tx.send("c"));
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(run(rx.recv()), "a");
  EXPECT_TRUE(sent.get().ok());
  EXPECT_EQ(run(rx.recv()), "b");
  EXPECT_EQ(run(rx.recv()), "c");
}

TEST_F(ChannelTest, ValuesFromManySendersAllArriveInEachSendersOrder) {
  auto [tx, rx] = mpsc::channel<int>(3);
  constexpr int kSenders = 4;
  constexpr int kEach = 200;
  for (int sender = 0; sender < kSenders; ++sender) {
    runtime_->spawn([](mpsc::Sender<int> out, int base) -> Task<void> {
      for (int index = 0; index < kEach; ++index) {
        auto sent = co_await out.send(base + index);
        if (!sent) throw std::runtime_error("receiver gone");
      }
    }(tx, sender * 1000));
  }
  tx = mpsc::channel<int>(1).first;  // drop the original sender of this channel

  std::vector<int> last(kSenders, -1);
  int total = 0;
  while (auto value = run(rx.recv())) {
    const int sender = *value / 1000;
    EXPECT_GT(*value % 1000, last[sender]);
    last[sender] = *value % 1000;
    ++total;
  }
  EXPECT_EQ(total, kSenders * kEach);
}

TEST_F(ChannelTest, SendFailsWithItsValueOnceTheReceiverIsGone) {
  auto [tx, rx] = mpsc::channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued").ok());
  auto waiting = testing::start(*runtime_, tx.send("waiting"));
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(rx); }

  auto result = waiting.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().value, "waiting");
  EXPECT_EQ(result.error().text(), "channel closed");
  EXPECT_TRUE(tx.is_closed());
  auto later = run(tx.send("later"));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().value, "later");
  auto tried = tx.try_send("tried");
  ASSERT_FALSE(tried.ok());
  EXPECT_EQ(tried.error().kind, mpsc::TrySendFailure::Closed);
}

TEST_F(ChannelTest, ReceiverDrainsThenSeesTheEndWhenEverySenderIsGone) {
  auto [tx, rx] = mpsc::channel<int>(4);
  auto copy = tx;
  ASSERT_TRUE(tx.try_send(1).ok());
  ASSERT_TRUE(copy.try_send(2).ok());
  { auto gone = std::move(tx); }
  // One sender is left: an empty channel waits rather than ends.
  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_EQ(run(rx.recv()), 2);
  auto next = testing::start(*runtime_, rx.recv());
  EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(copy); }
  EXPECT_EQ(next.get(), std::nullopt);
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST_F(ChannelTest, CancelledReceiveLosesNothing) {
  auto [tx, rx] = mpsc::channel<int>(1);
  auto timed_out = testing::start(*runtime_, with_timeout(clock_, 1s, rx.recv()));
  ASSERT_TRUE(clock_.wait_for_timers(1, std::chrono::minutes(1)));
  clock_.advance(1s);
  EXPECT_FALSE(timed_out.get().ok());

  ASSERT_TRUE(tx.try_send(5).ok());
  EXPECT_EQ(run(rx.recv()), 5);
}

TEST_F(ChannelTest, CancelledSendLeavesTheQueueAsItWas) {
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).ok());
  auto timed_out = testing::start(*runtime_, with_timeout(clock_, 1s, tx.send(2)));
  ASSERT_TRUE(clock_.wait_for_timers(1, std::chrono::minutes(1)));
  clock_.advance(1s);
  EXPECT_FALSE(timed_out.get().ok());

  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  ASSERT_TRUE(tx.try_send(3).ok());
  EXPECT_EQ(run(rx.recv()), 3);
}

TEST_F(ChannelTest, OneshotDeliversOrReportsTheDroppedSender) {
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    auto waiting = testing::start(*runtime_, rx.recv());
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    ASSERT_TRUE(tx.send("done").ok());
    auto got = waiting.get();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "done");
  }
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    auto waiting = testing::start(*runtime_, rx.recv());
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    { auto gone = std::move(tx); }
    auto got = waiting.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "channel closed");
  }
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto refused = tx.send("unread");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "unread");
  }
}

TEST_F(ChannelTest, WatchWakesOnChangeAndKeepsTheLatestValue) {
  auto [tx, rx] = watch::channel<std::string>("idle");
  EXPECT_FALSE(rx.has_changed());
  auto second = rx;
  auto changed = testing::start(*runtime_, rx.changed());
  EXPECT_EQ(changed.wait_for(20ms), std::future_status::timeout);

  tx.send("recording");
  tx.send("stopping");
  ASSERT_TRUE(changed.get().ok());
  EXPECT_EQ(*rx.borrow(), "stopping");
  EXPECT_EQ(rx.version(), 2u);
  // A copy keeps its own idea of what it has seen.
  EXPECT_TRUE(second.has_changed());
  EXPECT_EQ(*second.borrow_and_update(), "stopping");
  EXPECT_FALSE(second.has_changed());

  // The last change is still seen after the sender is gone; then it ends.
  tx.send("idle");
  { auto gone = std::move(tx); }
  EXPECT_TRUE(run(rx.changed()).ok());
  auto ended = run(rx.changed());
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text(), "channel closed");
  EXPECT_EQ(*rx.borrow(), "idle");
}

}  // namespace
}  // namespace dl::runtime
