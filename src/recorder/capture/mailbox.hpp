// Latest-frame hand-off between a capture thread and an encode thread, and the
// encode thread's frame-rate clock.
//
//   auto [mailbox, dropped] = new_frame_mailbox<Frame>(std::move(buffers));
//   // producer:  auto slot = mailbox->acquire_write_slot(); fill(*slot.texture);
//   //            mailbox->publish_frame(slot.index, time);
//   // consumer:  if (auto frame = mailbox->take_frame()) { use(*frame->texture);
//   //                                                      mailbox->release_frame(frame->index); }
//
// The producer never blocks: a frame overwritten before the consumer took it
// counts as dropped. The lock is held only for the index bookkeeping, never
// while a buffer is written or read.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"

namespace dl::recorder {

using MonoTime = std::chrono::steady_clock::time_point;

// The index bookkeeping of a mailbox of `slots` buffers. Thread-safe.
class MailboxIndex {
 public:
  MailboxIndex(std::size_t slots, std::shared_ptr<std::atomic<std::uint64_t>> dropped);
  MailboxIndex(const MailboxIndex&) = delete;
  MailboxIndex& operator=(const MailboxIndex&) = delete;

  // Producer: a slot to write into, the last free one, else the pending one
  // (which then counts as dropped). Panics "pool exhausted: in_use plus free
  // lost a slot" when neither exists (a slot was lost: a programming error).
  std::size_t acquire_write_slot();
  // Producer: makes `index` the pending frame; an older pending frame goes back
  // to the free list and counts as dropped. Wakes one waiter.
  void publish_frame(std::size_t index, std::int64_t frame_time);
  // Consumer: moves the pending slot to in-use and returns it with its frame
  // time; none when nothing is pending (in-use is then left as it was).
  std::optional<std::pair<std::size_t, std::int64_t>> take_frame();
  // Consumer: clears in-use when it holds `index` and frees `index`.
  void release_frame(std::size_t index);
  // Marks the mailbox closed and wakes every waiter. Publishing and taking
  // still work afterwards.
  void close_mailbox();
  bool is_closed();
  // Consumer: returns when a frame is pending, the mailbox is closed or
  // `deadline` has passed.
  void wait_for_frame(MonoTime deadline);

  std::uint64_t dropped() const { return dropped_->load(std::memory_order_relaxed); }
  // Consumer: appends to `out` the frame times of the frames dropped since the
  // last call, oldest first; of more than kKeptDrops only the newest.
  void take_dropped_times(std::vector<std::int64_t>& out);

  static constexpr std::size_t kKeptDrops = 256;

 private:
  void note_drop(std::size_t index);  // under mutex_

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::int64_t> frame_times_;  // guarded by mutex_
  std::vector<std::size_t> free_;          // guarded by mutex_; a stack
  std::optional<std::size_t> pending_;     // guarded by mutex_
  std::optional<std::size_t> in_use_;      // guarded by mutex_
  bool closed_ = false;                    // guarded by mutex_
  // The times of the last drops, a ring; guarded by mutex_.
  std::array<std::int64_t, kKeptDrops> drop_times_{};
  std::uint64_t drops_noted_ = 0;  // guarded by mutex_
  std::uint64_t drops_taken_ = 0;  // guarded by mutex_
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

// A mailbox over a fixed pool of buffers of type Texture.
template <typename Texture>
class FrameMailbox : public MailboxIndex {
 public:
  struct WriteSlot {
    std::size_t index;
    std::shared_ptr<Texture> texture;
  };
  struct TakenFrame {
    std::shared_ptr<Texture> texture;
    std::size_t index;
    std::int64_t frame_time;
  };

  FrameMailbox(std::vector<std::shared_ptr<Texture>> textures,
               std::shared_ptr<std::atomic<std::uint64_t>> dropped)
      : MailboxIndex(textures.size(), std::move(dropped)), textures_(std::move(textures)) {}

  WriteSlot acquire_write_slot() {
    std::size_t index = MailboxIndex::acquire_write_slot();
    return {index, textures_[index]};
  }
  std::optional<TakenFrame> take_frame() {
    auto taken = MailboxIndex::take_frame();
    if (!taken) return std::nullopt;
    return TakenFrame{textures_[taken->first], taken->first, taken->second};
  }

 private:
  const std::vector<std::shared_ptr<Texture>> textures_;  // built once
};

// Builds a mailbox over `textures` (all free, nothing pending, not closed) and
// its dropped counter (0).
template <typename Texture>
std::pair<std::shared_ptr<FrameMailbox<Texture>>, std::shared_ptr<std::atomic<std::uint64_t>>>
new_frame_mailbox(std::vector<std::shared_ptr<Texture>> textures) {
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto mailbox = std::make_shared<FrameMailbox<Texture>>(std::move(textures), dropped);
  return {std::move(mailbox), std::move(dropped)};
}

// The encode thread's clock: tick t falls due at start + shift + t / fps
// seconds. The shift keeps the ticks clear of the frames' arrivals
// (align_cadence_phase); it moves the ticks' instants, never their media
// times.
struct FrameCadence {
  std::uint64_t fps = 1;  // at least 1
  std::uint64_t tick = 0;
  MonoTime start;
  std::chrono::nanoseconds shift{0};  // within half an interval of start
};

// A cadence at `fps` (0 counts as 1) starting at `start`.
FrameCadence new_frame_cadence(std::uint32_t fps, MonoTime start);
// start + shift + tick × 1e9 / fps nanoseconds.
MonoTime cadence_deadline(const FrameCadence& cadence, std::uint64_t tick);
// tick × 1e7 / fps, in 100-ns units.
std::int64_t cadence_media_time(const FrameCadence& cadence, std::uint64_t tick);
// Moves to the next tick; when `now` is 5 or more whole intervals behind that
// tick's deadline, skips the missed ticks instead of running them.
void advance_cadence_tick(FrameCadence& cadence, MonoTime now);
// For a source that delivers a frame a tick: the frame the current tick took
// was captured at `captured`. When that lies within a quarter interval of a
// tick (the frames arrive about when the ticks fall due, so a few
// milliseconds of lateness on either side cost a frame), the ticks move to
// half an interval after the frames. The shift wraps within half an interval
// of start, so the ticks keep the frame rate over any length of time.
void align_cadence_phase(FrameCadence& cadence, MonoTime captured);

// What an encode step reports: the capture time of the frame it took when
// the ticks should follow that frame's arrival (align_cadence_phase), else
// none.
using CadenceStep = std::function<std::optional<MonoTime>(std::int64_t media_time)>;

// The paced loop of an encode thread on `clock`: waits for each tick's
// deadline (never starting a step earlier, even when a frame arrived early;
// a VirtualClock moves it tick by tick), runs `step(media time)`, aligns the
// ticks to the frame it names, adds 1 to `ticks`, advances the cadence, and
// leaves after the step that saw `stop` set or the mailbox closed. Then runs
// one last step at once. Returns the number of steps run.
std::uint64_t run_encode_cadence(FrameCadence& cadence, MailboxIndex& mailbox,
                                 const std::atomic<bool>& stop, std::atomic<std::uint64_t>& ticks,
                                 const CadenceStep& step, runtime::Clock& clock);

}  // namespace dl::recorder
