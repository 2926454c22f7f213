#include "recorder/capture/mailbox.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/wait.hpp"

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
  std::vector<std::int64_t> times;
  mailbox->take_dropped_times(times);
  EXPECT_EQ(times, std::vector<std::int64_t>{2});
}

// The consumer learns when each dropped frame was captured, once, oldest
// first; of a long run of drops only the newest are kept.
TEST(FrameMailbox, TellsTheTimesOfTheDroppedFramesOnce) {
  const auto from = [](std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> times;
    for (std::int64_t time = first; time <= last; ++time) times.push_back(time);
    return times;
  };
  constexpr auto kept = static_cast<std::int64_t>(MailboxIndex::kKeptDrops);
  struct Case {
    const char* name;
    std::int64_t published;  // frames at times 1, 2, ... before the consumer asks
    std::vector<std::int64_t> dropped;
  };
  const Case cases[] = {
      {"one frame", 1, {}},
      {"three frames", 3, {1, 2}},
      {"more drops than kept", kept + 3, from(3, kept + 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mailbox, dropped] = three_slot_mailbox();
    for (std::int64_t time = 1; time <= c.published; ++time) {
      auto slot = mailbox->acquire_write_slot();
      mailbox->publish_frame(slot.index, time);
    }
    std::vector<std::int64_t> times;
    mailbox->take_dropped_times(times);
    EXPECT_EQ(times, c.dropped);
    EXPECT_EQ(*dropped, static_cast<std::uint64_t>(c.published - 1));
    times.clear();
    mailbox->take_dropped_times(times);
    EXPECT_TRUE(times.empty());
  }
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
  const auto far = std::chrono::steady_clock::now() + 1h;
  dl::testing::Watchdog watchdog(60s, [m = mailbox] {
    ADD_FAILURE() << "a wait did not return";
    m->close_mailbox();
  });
  // A deadline already passed.
  mailbox->wait_for_frame(std::chrono::steady_clock::now() - 1ms);
  // A pending frame, published from another thread.
  std::thread publisher([m = mailbox] {
    auto slot = m->acquire_write_slot();
    m->publish_frame(slot.index, 1);
  });
  mailbox->wait_for_frame(far);
  publisher.join();
  ASSERT_TRUE(mailbox->take_frame());
  // The close, from another thread.
  std::thread closer([m = mailbox] { m->close_mailbox(); });
  mailbox->wait_for_frame(far);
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

// Frames close to a tick, on either side, move the ticks to half an interval
// after the frames; frames farther away leave them. The shift stays within
// half an interval of the start and never touches the media times.
TEST(FrameCadence, FramesNearATickMoveTheTicksHalfAnIntervalAway) {
  struct Case {
    const char* name;
    std::chrono::milliseconds shift;  // before
    std::chrono::milliseconds age;    // of the frame at the tick's deadline
    std::chrono::milliseconds expected;
  };
  // 10 fps: 100 ms a tick, a quarter interval 25 ms.
  const Case cases[] = {
      {"just before the tick", 0ms, 10ms, 40ms},
      {"just after the tick before", 0ms, 90ms, -40ms},
      {"after the tick's own deadline", 0ms, -10ms, -40ms},
      {"a quarter interval away", 0ms, 25ms, 0ms},
      {"half an interval away", 0ms, 50ms, 0ms},
      {"three intervals and a little old", 0ms, 310ms, 40ms},
      {"beyond half an interval: wraps", 40ms, 10ms, -20ms},
      {"below half an interval: wraps", -40ms, 90ms, 20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCadence cadence = cadence_at(10, 7, MonoTime{});
    cadence.shift = c.shift;
    const std::int64_t media = cadence_media_time(cadence, 7);
    align_cadence_phase(cadence, cadence_deadline(cadence, 7) - c.age);
    EXPECT_EQ(cadence.shift, c.expected);
    EXPECT_EQ(cadence_deadline(cadence, 7) - MonoTime{}, 700ms + c.expected);
    EXPECT_EQ(cadence_media_time(cadence, 7), media);
  }
}

// Moves `clock` by `step` whenever the loop waits for a tick.
class TickDriver {
 public:
  explicit TickDriver(runtime::VirtualClock& clock, std::chrono::milliseconds step = 50ms)
      : thread_([this, &clock, step] {
          while (!done_) {
            if (clock.wait_for_timers(1, 20ms)) clock.advance(step);
          }
        }) {}
  ~TickDriver() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(EncodeCadence, StepsRunAtTheirDeadlinesEvenWhenTheFrameCameEarly) {
  auto [mailbox, dropped] = three_slot_mailbox();
  auto slot = mailbox->acquire_write_slot();
  mailbox->publish_frame(slot.index, 1);  // long before the second tick
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  runtime::VirtualClock clock;
  FrameCadence cadence = new_frame_cadence(20, clock.now());
  std::vector<std::chrono::steady_clock::duration> started;
  std::vector<std::int64_t> media_times;
  std::uint64_t steps = 0;
  {
    TickDriver driver(clock);
    steps = run_encode_cadence(
        cadence, *mailbox, stop, ticks,
        [&](std::int64_t t) -> std::optional<MonoTime> {
          started.push_back(clock.now() - cadence.start);
          media_times.push_back(t);
          if (media_times.size() == 3) stop = true;
          return std::nullopt;
        },
        clock);
  }
  // Three paced steps and the last one, at once.
  EXPECT_EQ(steps, 4u);
  EXPECT_EQ(ticks, 3u);
  EXPECT_EQ(media_times, (std::vector<std::int64_t>{0, 500'000, 1'000'000, 1'500'000}));
  const std::vector<std::chrono::steady_clock::duration> due{0ms, 50ms, 100ms, 100ms};
  EXPECT_EQ(started, due);
}

// A 20 fps source whose frames come 5 ms before the ticks: the step that
// takes the first one moves the ticks 20 ms later, and they stay there.
TEST(EncodeCadence, TicksMoveClearOfTheFramesTheStepsTake) {
  auto [mailbox, dropped] = three_slot_mailbox();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  runtime::VirtualClock clock;
  const MonoTime start = clock.now();
  FrameCadence cadence = new_frame_cadence(20, start);
  std::vector<std::chrono::steady_clock::duration> started;
  std::vector<std::int64_t> media_times;
  {
    TickDriver driver(clock, 1ms);
    run_encode_cadence(
        cadence, *mailbox, stop, ticks,
        [&](std::int64_t t) -> std::optional<MonoTime> {
          started.push_back(clock.now() - start);
          media_times.push_back(t);
          if (media_times.size() == 4) stop = true;
          // The newest frame of a source captured at 50 ms × k − 5 ms.
          const auto since = clock.now() - start + 5ms;
          return start + since / 50ms * 50ms - 5ms;
        },
        clock);
  }
  const std::vector<std::chrono::steady_clock::duration> due{0ms, 70ms, 120ms, 170ms, 170ms};
  EXPECT_EQ(started, due);
  EXPECT_EQ(media_times, (std::vector<std::int64_t>{0, 500'000, 1'000'000, 1'500'000, 2'000'000}));
}

TEST(EncodeCadence, ClosedMailboxEndsTheLoop) {
  auto [mailbox, dropped] = three_slot_mailbox();
  mailbox->close_mailbox();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  runtime::VirtualClock clock;
  FrameCadence cadence = new_frame_cadence(1000, clock.now());
  std::uint64_t steps = run_encode_cadence(
      cadence, *mailbox, stop, ticks, [](std::int64_t) { return std::optional<MonoTime>(); },
      clock);
  EXPECT_EQ(steps, 2u);
  EXPECT_EQ(ticks, 1u);
}

}  // namespace
}  // namespace dl::recorder
