// Counting the frames a recording lacks: the file should hold one frame per
// frame interval from its first frame to its last; every interval without a
// frame is put down to a reason (records::FrameAccount).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

 private:
  std::uint64_t fps_;
  bool started_ = false;
  std::int64_t first_ = 0;
  std::int64_t last_slot_ = 0;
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

// "{written} of {expected} video frames" followed, when any is missing, by
// ": {} paced out, {} missed by the capture, {} dropped in the mailbox, {}
// dropped at the full queue, {} write errors" (only the reasons above 0).
std::string describe_frame_account(const records::FrameAccount& account);

// Logs WARN "recording holds {}" (describe_frame_account) on `target` when
// the file lacks frames; nothing when it holds every one.
void log_missing_frames(const char* target, const records::FrameAccount& account);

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
