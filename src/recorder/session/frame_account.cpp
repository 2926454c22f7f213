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
  std::string text = fmt::format("{} of {} video frames", account.written, account.expected);
  std::string reasons;
  auto add = [&reasons](std::uint64_t count, const char* what) {
    if (count == 0) return;
    reasons += reasons.empty() ? ": " : ", ";
    reasons += fmt::format("{} {}", count, what);
  };
  add(account.paced_out, "paced out");
  add(account.capture_missed, "missed by the capture");
  add(account.mailbox_dropped, "dropped in the mailbox");
  add(account.queue_dropped, "dropped at the full queue");
  add(account.write_errors, "write errors");
  return text + reasons;
}

void log_missing_frames(const char* target, const records::FrameAccount& account) {
  if (account.written >= account.expected) return;
  DL_WARN(target, "recording holds {}", describe_frame_account(account));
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
