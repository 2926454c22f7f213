// Counting the frames a recording lacks: the file should hold one frame per
// frame interval from its first frame to its last; every interval without a
// frame is put down to a reason (records::FrameAccount).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "records/pull.hpp"

namespace dl::recorder {

// Places frames on the grid of frame intervals that starts at the first
// frame, so that a rate a little off the frame rate neither piles up nor
// hides missing intervals.
class SlotCounter {
 public:
  explicit SlotCounter(std::uint32_t fps) noexcept;
  // The intervals left without a frame since the previous frame, for a frame
  // at `time` (100-ns units, not falling): each frame takes the interval its
  // time rounds to; 0 for the first frame and for a second frame in one
  // interval.
  std::uint64_t missing_before(std::int64_t time) noexcept;
  bool started() const noexcept { return started_; }

 private:
  std::uint64_t fps_;
  bool started_ = false;
  std::int64_t first_ = 0;
  std::int64_t last_slot_ = 0;
};

// The frame intervals left empty before one encoded frame, by reason.
struct FrameGap {
  std::int64_t time = 0;  // the frame's encode time (100 ns)
  std::uint64_t paced_out = 0;
  std::uint64_t mailbox_dropped = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t capture_missed = 0;
};

// The frame intervals of the capture clock between a frame taken from the
// mailbox at `previous` and the next one taken at `taken` (100-ns units) that
// a dropped frame would have filled: the intervals strictly between the two
// that hold one of the `dropped` frame times (in time order), each counted
// once. A frame superseded within the interval of a taken frame cost nothing.
std::uint64_t mailbox_lost_intervals(std::int64_t previous, std::int64_t taken,
                                     std::span<const std::int64_t> dropped, std::uint32_t fps);

// Puts the empty frame intervals of an encode thread's frames down to their
// reasons: first to frames that failed to encode, then to ticks the lower
// rate left out, then to intervals the mailbox lost, the rest to the capture.
// The mailbox's losses are counted at each take and belong to the gap next to
// the frame encoded after it: before that frame when the ticks that would
// have taken them were skipped, after it when a late tick took a newer frame
// and the ticks behind it found none. Failed frames and paced-out ticks not
// yet matched by a gap wait, up to one second's worth each.
class FrameGapLedger {
 public:
  explicit FrameGapLedger(std::uint32_t fps) noexcept;
  // A frame that failed to encode leaves its interval empty.
  void failed() noexcept;
  // A tick the lower rate left out.
  void paced_out() noexcept;
  // The mailbox dropped a frame captured at `time` (100-ns units; in time
  // order).
  void dropped(std::int64_t time);
  // A frame captured at `time` was taken from the mailbox (0: time unknown).
  void taken(std::int64_t time);
  // The frame taken last went to the encoder at encode time `time`.
  void encoded(std::int64_t time);
  // The gap before the encoded frame at `time` (times not falling).
  FrameGap gap_before(std::int64_t time);
  // The gap after the last frame up to `end`, where a recording stops: the
  // intervals before the one `end` falls in without a frame. Frames encoded
  // before `end` whose packets never came failed, each in its own interval.
  FrameGap gap_until(std::int64_t end);

 private:
  struct Encoded {
    std::int64_t time;
    std::uint64_t lost;  // mailbox losses counted since the frame encoded before it
  };
  FrameGap fill(std::int64_t time, std::uint64_t missing, std::uint64_t lost);

  std::uint32_t fps_;
  std::uint64_t cap_;
  SlotCounter slots_;
  std::uint64_t errors_waiting_ = 0;
  std::uint64_t paced_waiting_ = 0;
  std::optional<std::int64_t> last_taken_;
  std::vector<std::int64_t> drops_;  // times not yet followed by a take
  std::uint64_t lost_since_encoded_ = 0;
  std::deque<Encoded> encoded_;     // waiting for their packets
  std::uint64_t lost_carried_ = 0;  // of the frame routed last, not matched by its gap
};

// Frames lost because the encoder had no time for them, counted by the
// second of the recording they belong to: the encoder cannot keep up when a
// tenth of a second's frames (at least 2) are lost in each of two seconds in
// a row. One stall alone, or losses spread thin, do not say so.
class BehindWatch {
 public:
  explicit BehindWatch(std::uint32_t fps) noexcept;
  // One lost frame of second `second` (seconds never go back). True for the
  // loss that fills a second right after a full one.
  bool note_loss(std::int64_t second) noexcept;

 private:
  std::uint64_t threshold_;
  std::int64_t second_ = -1;
  std::uint64_t in_second_ = 0;
  std::optional<std::int64_t> full_second_;  // the last second that reached the threshold
};

// The account's `expected`: written plus every reason.
void total_frame_account(records::FrameAccount& account) noexcept;

// "wrote {written} of {expected} video frames" followed by " without missing
// frames" when it wrote every one, else by " ({} paced out, {} missed by the
// capture, {} dropped in the mailbox, {} dropped at the full queue, {} write
// errors)" with only the reasons above 0.
std::string describe_frame_account(const records::FrameAccount& account);

// The frame summary that ends a recording on `target`: "recording " +
// describe_frame_account + `tail`; ERROR when a frame failed or `failed` says
// something else did, WARN when frames were lost (missed by the capture,
// dropped in the mailbox or at the full queue) or none was written, else
// INFO (frames the chosen rate paced out are no loss).
void log_recording_summary(const char* target, const records::FrameAccount& account,
                           std::string_view tail = {}, bool failed = false);

// Says once per recording that the encoder cannot keep up: WARN "the encoder
// can't keep up — {} video frame(s) dropped so far; the recording goes on
// with the frames it keeps" on `target`, and the event "recorder-behind"
// {"dropped": n} to the windows (`app`, else the process's handle).
void report_encoder_behind(const char* target, std::uint64_t dropped, AppHandle* app);

// The same for a recording that went down to a lower frame rate to keep up:
// WARN "the encoder can't keep up — {} video frame(s) dropped so far; the
// recording goes on at {} fps" and "recorder-behind" {"dropped": n, "fps":
// rate}.
void report_encoder_rate_lowered(const char* target, std::uint64_t dropped, std::uint32_t fps,
                                 AppHandle* app);

}  // namespace dl::recorder
