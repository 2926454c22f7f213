#include "recorder/session/frame_account.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.hpp"

namespace dl::recorder {

SlotCounter::SlotCounter(std::uint32_t fps) noexcept : fps_(std::max<std::uint32_t>(fps, 1)) {}

std::uint64_t SlotCounter::missing_before(std::int64_t time) noexcept {
  if (!started_) {
    started_ = true;
    first_ = time;
    last_slot_ = 0;
    return 0;
  }
  const std::int64_t since = std::max<std::int64_t>(time - first_, 0);
  const auto slot = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(since) * fps_ + 5'000'000) / 10'000'000);
  const std::int64_t missing = slot - last_slot_ - 1;
  last_slot_ = std::max(last_slot_, slot);
  return missing > 0 ? static_cast<std::uint64_t>(missing) : 0;
}

std::uint64_t mailbox_lost_intervals(std::int64_t previous, std::int64_t taken,
                                     std::span<const std::int64_t> dropped, std::uint32_t fps) {
  // Intervals on a grid that starts at the previous frame, each time taking
  // the interval it rounds to.
  const auto interval_of = [fps = std::max<std::uint32_t>(fps, 1), previous](std::int64_t time) {
    const auto since = static_cast<std::uint64_t>(std::max<std::int64_t>(time - previous, 0));
    return (since * fps + 5'000'000) / 10'000'000;
  };
  const std::uint64_t last = interval_of(taken);
  std::uint64_t lost = 0;
  std::uint64_t counted = 0;  // the interval counted last; the times come in order
  for (const std::int64_t time : dropped) {
    const std::uint64_t interval = interval_of(time);
    if (interval <= counted || interval >= last) continue;
    counted = interval;
    ++lost;
  }
  return lost;
}

FrameGapLedger::FrameGapLedger(std::uint32_t fps) noexcept
    : fps_(std::max<std::uint32_t>(fps, 1)), cap_(fps_), slots_(fps_) {}

void FrameGapLedger::failed() noexcept { errors_waiting_ = std::min(cap_, errors_waiting_ + 1); }

void FrameGapLedger::paced_out() noexcept { paced_waiting_ = std::min(cap_, paced_waiting_ + 1); }

void FrameGapLedger::dropped(std::int64_t time) {
  if (drops_.size() >= 4 * cap_) drops_.erase(drops_.begin());
  drops_.push_back(time);
}

void FrameGapLedger::taken(std::int64_t time) {
  // Drops after this frame belong to the next take.
  const auto later = std::upper_bound(drops_.begin(), drops_.end(), time);
  if (time != 0 && last_taken_ && time > *last_taken_) {
    lost_since_encoded_ += mailbox_lost_intervals(
        *last_taken_, time, std::span<const std::int64_t>(drops_.begin(), later), fps_);
  }
  drops_.erase(drops_.begin(), later);
  if (time != 0) last_taken_ = time;
}

void FrameGapLedger::encoded(std::int64_t time) {
  if (encoded_.size() >= cap_) {
    // A frame whose packet never came: its losses go to the next one.
    const std::uint64_t lost = encoded_.front().lost;
    encoded_.pop_front();
    if (!encoded_.empty()) encoded_.front().lost += lost;
  }
  encoded_.push_back(Encoded{time, lost_since_encoded_});
  lost_since_encoded_ = 0;
}

FrameGap FrameGapLedger::gap_before(std::int64_t time) {
  std::uint64_t lost = 0;
  while (!encoded_.empty() && encoded_.front().time <= time) {
    lost += encoded_.front().lost;
    encoded_.pop_front();
  }
  return fill(time, slots_.missing_before(time), lost);
}

FrameGap FrameGapLedger::gap_until(std::int64_t end) {
  FrameGap gap{end, 0, 0, 0, 0};
  const auto add = [&gap](const FrameGap& part) {
    gap.paced_out += part.paced_out;
    gap.mailbox_dropped += part.mailbox_dropped;
    gap.write_errors += part.write_errors;
    gap.capture_missed += part.capture_missed;
  };
  while (!encoded_.empty() && encoded_.front().time < end) {
    add(gap_before(encoded_.front().time));
    ++gap.write_errors;
  }
  if (slots_.started()) add(fill(end, slots_.missing_before(end), lost_since_encoded_));
  lost_since_encoded_ = 0;
  lost_carried_ = 0;
  return gap;
}

FrameGap FrameGapLedger::fill(std::int64_t time, std::uint64_t missing, std::uint64_t lost) {
  FrameGap gap{time, 0, 0, 0, 0};
  gap.write_errors = std::min(missing, errors_waiting_);
  errors_waiting_ -= gap.write_errors;
  missing -= gap.write_errors;
  gap.paced_out = std::min(missing, paced_waiting_);
  paced_waiting_ -= gap.paced_out;
  missing -= gap.paced_out;
  // What the frame before this gap carried goes first: it is matched by no
  // later gap.
  const std::uint64_t carried = std::min(missing, lost_carried_);
  const std::uint64_t own = std::min(missing - carried, lost);
  gap.mailbox_dropped = carried + own;
  lost_carried_ = lost - own;
  gap.capture_missed = missing - gap.mailbox_dropped;
  return gap;
}

BehindWatch::BehindWatch(std::uint32_t fps) noexcept
    : threshold_(std::max<std::uint64_t>(2, std::max<std::uint32_t>(fps, 1) / 10)) {}

bool BehindWatch::note_loss(std::int64_t second) noexcept {
  if (second != second_) {
    second_ = second;
    in_second_ = 0;
  }
  if (++in_second_ != threshold_) return false;
  const bool persistent = full_second_ && *full_second_ == second - 1;
  full_second_ = second;
  return persistent;
}

void total_frame_account(records::FrameAccount& account) noexcept {
  account.expected = account.written + account.paced_out + account.capture_missed +
                     account.mailbox_dropped + account.queue_dropped + account.write_errors;
}

std::string describe_frame_account(const records::FrameAccount& account) {
  if (account.expected == 0) return "wrote no video frames";
  std::string text = fmt::format("wrote {} of {} video frames", account.written, account.expected);
  if (account.written >= account.expected) return text + " without missing frames";
  std::string reasons;
  auto add = [&reasons](std::uint64_t count, const char* what) {
    if (count == 0) return;
    reasons += reasons.empty() ? " (" : ", ";
    reasons += fmt::format("{} {}", count, what);
  };
  add(account.paced_out, "paced out");
  add(account.capture_missed, "missed by the capture");
  add(account.mailbox_dropped, "dropped in the mailbox");
  add(account.queue_dropped, "dropped at the full queue");
  add(account.write_errors, account.write_errors == 1 ? "write error" : "write errors");
  return text + reasons + (reasons.empty() ? "" : ")");
}

void log_recording_summary(const char* target, const records::FrameAccount& account,
                           std::string_view tail, bool failed) {
  const std::string line = fmt::format("recording {}{}", describe_frame_account(account), tail);
  // Frames the chosen rate left out are no loss.
  const std::uint64_t lost =
      account.capture_missed + account.mailbox_dropped + account.queue_dropped;
  if (failed || account.write_errors > 0) {
    DL_ERROR(target, "{}", line);
  } else if (lost > 0 || account.written == 0) {
    DL_WARN(target, "{}", line);
  } else {
    DL_INFO(target, "{}", line);
  }
}

void report_encoder_behind(const char* target, std::uint64_t dropped, AppHandle* app) {
  DL_WARN(target,
          "the encoder can't keep up — {} video frame(s) dropped so far; the recording goes on "
          "with the frames it keeps",
          dropped);
  if (app == nullptr) app = app_handle();
  if (app != nullptr) (void)app->emit("recorder-behind", fmt::format("{{\"dropped\":{}}}", dropped));
}

void report_encoder_rate_lowered(const char* target, std::uint64_t dropped, std::uint32_t fps,
                                 AppHandle* app) {
  DL_WARN(target,
          "the encoder can't keep up — {} video frame(s) dropped so far; the recording goes on at "
          "{} fps",
          dropped, fps);
  if (app == nullptr) app = app_handle();
  if (app != nullptr) {
    (void)app->emit("recorder-behind", fmt::format("{{\"dropped\":{},\"fps\":{}}}", dropped, fps));
  }
}

}  // namespace dl::recorder
