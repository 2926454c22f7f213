#include "recorder/mailbox.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;

struct Pixels {
  int id = 0;
};

auto three_slot_mailbox() {
  std::vector<std::shared_ptr<Pixels>> buffers;
  for (int id = 0; id < 3; ++id) buffers.push_back(std::make_shared<Pixels>(Pixels{id}));
  return new_frame_mailbox(std::move(buffers));
}

TEST(FrameMailbox, HandsOutSlotsFromTheTopOfTheFreeList) {
  auto [mailbox, dropped] = three_slot_mailbox();
  auto first = mailbox->acquire_write_slot();
  auto second = mailbox->acquire_write_slot();
  EXPECT_EQ(first.index, 2u);
  EXPECT_EQ(first.texture->id, 2);
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(*dropped, 0u);
}

TEST(FrameMailbox, SecondPublishDropsTheOlderPendingFrame) {
  auto [mailbox, dropped] = three_slot_mailbox();
  auto first = mailbox->acquire_write_slot();
  mailbox->publish_frame(first.index, 100);
  auto second = mailbox->acquire_write_slot();
  mailbox->publish_frame(second.index, 200);
  EXPECT_EQ(*dropped, 1u);

  auto taken = mailbox->take_frame();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->index, second.index);
  EXPECT_EQ(taken->frame_time, 200);
  // The older frame went back to the free list: it is handed out next.
  EXPECT_EQ(mailbox->acquire_write_slot().index, first.index);
}

TEST(FrameMailbox, NothingPendingTakesNothingAndKeepsTheSlotInUse) {
  auto [mailbox, dropped] = three_slot_mailbox();
  auto slot = mailbox->acquire_write_slot();
  mailbox->publish_frame(slot.index, 1);
  auto taken = mailbox->take_frame();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(mailbox->take_frame());
  // Still in use: the producer gets the two other slots, then has none left.
  auto a = mailbox->acquire_write_slot();
  auto b = mailbox->acquire_write_slot();
  EXPECT_NE(a.index, taken->index);
  EXPECT_NE(b.index, taken->index);
  EXPECT_THROW(mailbox->acquire_write_slot(), std::logic_error);
}

TEST(FrameMailbox, FullPoolReclaimsThePendingSlot) {
  auto [mailbox, dropped] = three_slot_mailbox();
  auto in_use = mailbox->acquire_write_slot();
  mailbox->publish_frame(in_use.index, 1);
  ASSERT_TRUE(mailbox->take_frame());
  auto pending = mailbox->acquire_write_slot();
  mailbox->publish_frame(pending.index, 2);
  auto held = mailbox->acquire_write_slot();  // the last free one
  auto reclaimed = mailbox->acquire_write_slot();
  EXPECT_EQ(reclaimed.index, pending.index);
  EXPECT_NE(held.index, reclaimed.index);
  EXPECT_EQ(*dropped, 1u);
  EXPECT_FALSE(mailbox->take_frame());
}

TEST(FrameMailbox, ReleaseOfAnotherIndexStillFreesIt) {
  auto [mailbox, dropped] = three_slot_mailbox();
  auto a = mailbox->acquire_write_slot();
  mailbox->publish_frame(a.index, 1);
  auto taken = mailbox->take_frame();
  ASSERT_TRUE(taken);
  auto b = mailbox->acquire_write_slot();  // in the producer's hands
  mailbox->release_frame(b.index);         // not the one in use
  EXPECT_EQ(mailbox->acquire_write_slot().index, b.index);
  mailbox->release_frame(taken->index);
  EXPECT_EQ(mailbox->acquire_write_slot().index, taken->index);
}

TEST(FrameMailbox, WaitReturnsOnPublishCloseOrDeadline) {
  auto [mailbox, dropped] = three_slot_mailbox();
  auto start = std::chrono::steady_clock::now();
  mailbox->wait_for_frame(start + 20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  std::thread closer([m = mailbox] {
    std::this_thread::sleep_for(10ms);
    m->close_mailbox();
  });
  mailbox->wait_for_frame(std::chrono::steady_clock::now() + 10s);
  closer.join();
  EXPECT_TRUE(mailbox->is_closed());
  // Closed: publishing and taking still work.
  auto slot = mailbox->acquire_write_slot();
  mailbox->publish_frame(slot.index, 5);
  EXPECT_TRUE(mailbox->take_frame());
}

// A cadence whose clock started `elapsed` ago, at the given tick.
FrameCadence cadence_at(std::uint32_t fps, std::uint64_t tick, MonoTime start) {
  FrameCadence cadence = new_frame_cadence(fps, start);
  cadence.tick = tick;
  return cadence;
}

TEST(FrameCadence, TickArithmetic) {
  MonoTime start{};
  FrameCadence cadence = new_frame_cadence(60, start);
  EXPECT_EQ(cadence_deadline(cadence, 1) - start, std::chrono::nanoseconds(16'666'666));
  EXPECT_EQ(cadence_media_time(cadence, 0), 0);
  EXPECT_EQ(cadence_media_time(cadence, 1), 166'666);
  EXPECT_EQ(cadence_media_time(cadence, 60), 10'000'000);
  EXPECT_EQ(new_frame_cadence(0, start).fps, 1u);
}

TEST(FrameCadence, CatchesUpBelowFiveIntervalsAndSkipsFromFive) {
  struct Case {
    const char* name;
    std::uint64_t intervals_late;  // whole intervals past the next tick's deadline
    std::uint64_t expected_tick;
  };
  const Case cases[] = {
      {"on time", 0, 11},
      {"four behind: caught up one by one", 4, 11},
      {"five behind: skipped", 5, 16},
      {"twelve behind: skipped", 12, 23},
  };
  MonoTime start{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCadence cadence = cadence_at(60, 10, start);
    // Half an interval more than the whole intervals, so rounding cannot tip it.
    auto now = cadence_deadline(cadence, 11 + c.intervals_late) + std::chrono::milliseconds(8);
    advance_cadence_tick(cadence, now);
    EXPECT_EQ(cadence.tick, c.expected_tick);
  }
}

TEST(EncodeCadence, StepsRunAtTheirDeadlinesEvenWhenTheFrameCameEarly) {
  auto [mailbox, dropped] = three_slot_mailbox();
  auto slot = mailbox->acquire_write_slot();
  mailbox->publish_frame(slot.index, 1);  // long before the second tick
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  FrameCadence cadence = new_frame_cadence(20, std::chrono::steady_clock::now());
  std::vector<std::chrono::steady_clock::duration> started;
  std::vector<std::int64_t> media_times;
  std::uint64_t steps = run_encode_cadence(cadence, *mailbox, stop, ticks, [&](std::int64_t t) {
    started.push_back(std::chrono::steady_clock::now() - cadence.start);
    media_times.push_back(t);
    if (media_times.size() == 3) stop = true;
  });
  // Three paced steps and the last one.
  EXPECT_EQ(steps, 4u);
  EXPECT_EQ(ticks, 3u);
  ASSERT_EQ(media_times.size(), 4u);
  EXPECT_EQ(media_times[0], 0);
  EXPECT_EQ(media_times[1], 500'000);
  EXPECT_EQ(media_times[2], 1'000'000);
  EXPECT_EQ(media_times[3], 1'500'000);
  EXPECT_GE(started[1], 50ms);
  EXPECT_GE(started[2], 100ms);
}

TEST(EncodeCadence, ClosedMailboxEndsTheLoop) {
  auto [mailbox, dropped] = three_slot_mailbox();
  mailbox->close_mailbox();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  FrameCadence cadence = new_frame_cadence(1000, std::chrono::steady_clock::now());
  std::uint64_t steps = run_encode_cadence(cadence, *mailbox, stop, ticks, [](std::int64_t) {});
  EXPECT_EQ(steps, 2u);
  EXPECT_EQ(ticks, 1u);
}

}  // namespace
}  // namespace dl::recorder
