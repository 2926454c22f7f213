#include "recorder/capture/mailbox.hpp"

#include <algorithm>
#include <stdexcept>

namespace dl::recorder {

MailboxIndex::MailboxIndex(std::size_t slots, std::shared_ptr<std::atomic<std::uint64_t>> dropped)
    : frame_times_(slots, 0), dropped_(std::move(dropped)) {
  free_.reserve(slots);
  for (std::size_t slot_idx = 0; slot_idx < slots; ++slot_idx) free_.push_back(slot_idx);
}

std::size_t MailboxIndex::acquire_write_slot() {
  std::lock_guard lock(mutex_);
  if (!free_.empty()) {
    std::size_t index = free_.back();
    free_.pop_back();
    return index;
  }
  if (pending_) {
    std::size_t index = *pending_;
    pending_.reset();
    note_drop(index);
    return index;
  }
  // Every slot is free, pending, in use or in the producer's hands; a producer
  // holds at most one, so with 3 slots this cannot happen unless one was lost.
  throw std::logic_error("pool exhausted: in_use plus free lost a slot");
}

void MailboxIndex::publish_frame(std::size_t index, std::int64_t frame_time) {
  {
    std::lock_guard lock(mutex_);
    frame_times_[index] = frame_time;
    if (pending_) {
      note_drop(*pending_);
      free_.push_back(*pending_);
    }
    pending_ = index;
  }
  wake_.notify_one();
}

std::optional<std::pair<std::size_t, std::int64_t>> MailboxIndex::take_frame() {
  std::lock_guard lock(mutex_);
  if (!pending_) return std::nullopt;
  std::size_t index = *pending_;
  pending_.reset();
  in_use_ = index;
  return std::pair{index, frame_times_[index]};
}

void MailboxIndex::release_frame(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (in_use_ == index) in_use_.reset();
  free_.push_back(index);
}

void MailboxIndex::take_dropped_times(std::vector<std::int64_t>& out) {
  std::lock_guard lock(mutex_);
  const std::uint64_t kept = std::min<std::uint64_t>(drops_noted_, kKeptDrops);
  const std::uint64_t first = std::max(drops_taken_, drops_noted_ - kept);
  for (std::uint64_t drop = first; drop < drops_noted_; ++drop) {
    out.push_back(drop_times_[drop % kKeptDrops]);
  }
  drops_taken_ = drops_noted_;
}

void MailboxIndex::note_drop(std::size_t index) {
  drop_times_[drops_noted_ % kKeptDrops] = frame_times_[index];
  ++drops_noted_;
  dropped_->fetch_add(1, std::memory_order_relaxed);
}

void MailboxIndex::close_mailbox() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

bool MailboxIndex::is_closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void MailboxIndex::wait_for_frame(MonoTime deadline) {
  std::unique_lock lock(mutex_);
  while (!pending_ && !closed_ && std::chrono::steady_clock::now() < deadline) {
    wake_.wait_until(lock, deadline);
  }
}

FrameCadence new_frame_cadence(std::uint32_t fps, MonoTime start) {
  return FrameCadence{fps == 0 ? 1u : fps, 0, start};
}

MonoTime cadence_deadline(const FrameCadence& cadence, std::uint64_t tick) {
  return cadence.start + cadence.shift +
         std::chrono::nanoseconds(tick * 1'000'000'000ull / cadence.fps);
}

std::int64_t cadence_media_time(const FrameCadence& cadence, std::uint64_t tick) {
  return static_cast<std::int64_t>(tick) * 10'000'000 / static_cast<std::int64_t>(cadence.fps);
}

void advance_cadence_tick(FrameCadence& cadence, MonoTime now) {
  cadence.tick += 1;
  auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - (cadence.start + cadence.shift))
          .count();
  std::uint64_t offset = cadence.tick * 1'000'000'000ull / cadence.fps;
  std::uint64_t behind = 0;
  if (elapsed > 0 && static_cast<std::uint64_t>(elapsed) > offset) {
    behind = static_cast<std::uint64_t>(elapsed) - offset;
  }
  std::uint64_t intervals = behind * cadence.fps / 1'000'000'000ull;
  if (intervals >= 5) cadence.tick += intervals;
}

void align_cadence_phase(FrameCadence& cadence, MonoTime captured) {
  const auto interval = static_cast<std::int64_t>(1'000'000'000ull / cadence.fps);
  const std::int64_t age = (cadence_deadline(cadence, cadence.tick) - captured).count();
  // Where the frames fall within a tick interval, 0 being on a tick.
  std::int64_t phase = age % interval;
  if (phase < 0) phase += interval;
  if (phase >= interval / 4 && phase <= interval - interval / 4) return;
  std::int64_t shift = cadence.shift.count() + interval / 2 - phase;
  if (shift > interval / 2) shift -= interval;
  if (shift < -interval / 2) shift += interval;
  cadence.shift = std::chrono::nanoseconds(shift);
}

std::uint64_t run_encode_cadence(FrameCadence& cadence, MailboxIndex& mailbox,
                                 const std::atomic<bool>& stop, std::atomic<std::uint64_t>& ticks,
                                 const CadenceStep& step, runtime::Clock& clock) {
  std::uint64_t steps = 0;
  for (;;) {
    const MonoTime deadline = cadence_deadline(cadence, cadence.tick);
    if (clock.now() < deadline) clock.block_until(deadline);
    if (auto captured = step(cadence_media_time(cadence, cadence.tick))) {
      align_cadence_phase(cadence, *captured);
    }
    ++steps;
    ticks.fetch_add(1, std::memory_order_relaxed);
    advance_cadence_tick(cadence, clock.now());
    if (stop.load(std::memory_order_acquire) || mailbox.is_closed()) break;
  }
  (void)step(cadence_media_time(cadence, cadence.tick));
  return steps + 1;
}

}  // namespace dl::recorder
