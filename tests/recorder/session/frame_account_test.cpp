// The reasons an encode thread's ledger gives for the empty frame intervals,
// step by step at 10 fps (one interval: 1'000'000 units of 100 ns).
#include "recorder/session/frame_account.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"

namespace dl::recorder {
namespace {

constexpr std::uint32_t kFps = 10;
constexpr std::int64_t kInterval = 1'000'000;

// One thing the encode thread tells its ledger. Capture times are in
// intervals, encode times in ticks.
struct Step {
  enum class Kind { Drop, Take, Paced, Failed, Encoded, Route, Stop } kind;
  double at = 0;
};
Step drop(double at) { return {Step::Kind::Drop, at}; }
Step take(double at) { return {Step::Kind::Take, at}; }
Step paced() { return {Step::Kind::Paced}; }
Step failed() { return {Step::Kind::Failed}; }
Step encoded(int tick) { return {Step::Kind::Encoded, static_cast<double>(tick)}; }
Step route(int tick) { return {Step::Kind::Route, static_cast<double>(tick)}; }
// The recording stops at this tick, before its frame.
Step stop(int tick) { return {Step::Kind::Stop, static_cast<double>(tick)}; }

// The tick takes the frame captured at `at` (after the drops at `dropped`),
// encodes it and its packet comes out at once.
std::vector<Step> tick(int tick, double at, std::vector<double> dropped = {}) {
  std::vector<Step> steps;
  for (double time : dropped) steps.push_back(drop(time));
  steps.push_back(take(at));
  steps.push_back(encoded(tick));
  steps.push_back(route(tick));
  return steps;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> steps;
  for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
  return steps;
}

struct Totals {
  std::uint64_t paced_out = 0;
  std::uint64_t mailbox_dropped = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t capture_missed = 0;
  bool operator==(const Totals&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Totals& totals) {
  return out << "{paced " << totals.paced_out << ", mailbox " << totals.mailbox_dropped
             << ", errors " << totals.write_errors << ", capture " << totals.capture_missed << "}";
}

void add(Totals& totals, const FrameGap& gap) {
  totals.paced_out += gap.paced_out;
  totals.mailbox_dropped += gap.mailbox_dropped;
  totals.write_errors += gap.write_errors;
  totals.capture_missed += gap.capture_missed;
}

Totals play(const std::vector<Step>& steps) {
  FrameGapLedger ledger(kFps);
  Totals totals;
  // Capture times well away from 0, which means unknown.
  const auto capture = [](double at) {
    return 1'000'000'000 + static_cast<std::int64_t>(at * kInterval);
  };
  for (const Step& step : steps) {
    const auto encode = static_cast<std::int64_t>(step.at) * kInterval;
    switch (step.kind) {
      case Step::Kind::Drop:
        ledger.dropped(capture(step.at));
        break;
      case Step::Kind::Take:
        ledger.taken(capture(step.at));
        break;
      case Step::Kind::Paced:
        ledger.paced_out();
        break;
      case Step::Kind::Failed:
        ledger.failed();
        break;
      case Step::Kind::Encoded:
        ledger.encoded(encode);
        break;
      case Step::Kind::Route:
        add(totals, ledger.gap_before(encode));
        break;
      case Step::Kind::Stop:
        add(totals, ledger.gap_until(encode));
        break;
    }
  }
  return totals;
}

TEST(MailboxLostIntervals, CountsIntervalsADroppedFrameAloneWouldHaveFilled) {
  struct Case {
    const char* name;
    double previous, taken;  // in intervals
    std::vector<double> dropped;
    std::uint64_t lost;
  };
  const Case cases[] = {
      {"superseded within the taken frame's interval", 0, 1, {0.5}, 0},
      {"superseded within the previous frame's interval", 0, 1, {0.4}, 0},
      {"two drops in one interval count once", 0, 3, {0.9, 1.2}, 1},
      {"a stall of three intervals", 0, 3, {1, 2}, 2},
      {"drops on both sides of an empty interval", 0, 4, {1, 3}, 2},
      {"no drops", 0, 5, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> dropped;
    for (double at : c.dropped) dropped.push_back(static_cast<std::int64_t>(at * kInterval));
    EXPECT_EQ(mailbox_lost_intervals(static_cast<std::int64_t>(c.previous * kInterval),
                                     static_cast<std::int64_t>(c.taken * kInterval), dropped, kFps),
              c.lost);
  }
}

// Every empty interval is put down to one reason: a frame the mailbox
// dropped only where no frame it superseded took the interval's place.
TEST(FrameGapLedger, PutsEachEmptyIntervalDownToItsReason) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Totals totals;
  };
  const Case cases[] = {
      {"a frame a tick", join({tick(0, -0.5), tick(1, 0.5), tick(2, 1.5)}), {}},
      // The source delivers twice a tick: each tick's frame supersedes one
      // in its own interval. Three ticks then find none.
      {"a source at twice the rate pauses",
       join({tick(0, -0.25), tick(1, 0.75, {0.25}), tick(2, 1.75, {1.25}), tick(6, 5.75, {5.25})}),
       {0, 0, 0, 3}},
      // Tick 2 took three intervals: tick 3 came late and took the newest of
      // three frames, ticks 4 and 5 found none.
      {"an encoder stall",
       join({tick(0, -0.5), tick(1, 0.5), tick(2, 1.5), tick(3, 4.5, {2.5, 3.5}), tick(6, 5.5)}),
       {0, 2, 0, 0}},
      // A longer stall: the ticks in between were skipped.
      {"an encoder stall the ticks skip",
       join({tick(0, -0.5), tick(1, 0.5), tick(8, 7.5, {1.5, 2.5, 3.5, 4.5, 5.5, 6.5})}),
       {0, 6, 0, 0}},
      {"a stall and a pause of the capture",
       join({tick(0, -0.5), tick(1, 2.5, {0.5, 1.5}), tick(6, 5.5)}),
       {0, 2, 0, 2}},
      // A drop well before a pause of the capture does not explain it.
      {"a stale drop",
       join({tick(0, -0.5), tick(1, 1.5, {0.5}), tick(2, 2.5), tick(3, 3.5), tick(6, 6.5)}),
       {0, 0, 0, 2}},
      {"a frame that failed",
       join({tick(0, -0.5), {take(0.5), failed()}, tick(2, 1.5), tick(5, 4.5)}),
       {0, 0, 1, 2}},
      // At half the rate with the packets a tick behind: the tick each gap
      // lacks was left out, though it came after the gap's frame was taken.
      {"paced-out ticks wait for their gap",
       {take(-0.5), encoded(0), take(0.5), paced(), take(1.5), encoded(2), route(0), take(2.5),
        paced(), take(3.5), encoded(4), route(2), take(4.5), paced(), take(5.5), encoded(6),
        route(4), route(6)},
       {3, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play(c.steps), c.totals);
  }
}

// The intervals between the last frame and the stop count like a gap; the
// stop's own interval and the frames after it are not the recording's.
TEST(FrameGapLedger, CountsTheIntervalsUpToTheStop) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Totals totals;
  };
  const Case cases[] = {
      {"a frame right before the stop", join({tick(0, -0.5), tick(1, 0.5), {stop(2)}}), {}},
      {"the capture paused before the stop",
       join({tick(0, -0.5), tick(1, 0.5), {stop(5)}}),
       {0, 0, 0, 3}},
      {"a stall right before the stop",
       join({tick(0, -0.5), tick(1, 0.5), tick(2, 3.5, {1.5, 2.5}), {stop(5)}}),
       {0, 2, 0, 0}},
      {"a tick left out and a failed frame before the stop",
       join({tick(0, -0.5), {take(0.5), paced(), take(1.5), failed(), stop(3)}}),
       {1, 0, 1, 0}},
      // Frames the encoder still held: written if their packets come before
      // the close, failed if not.
      {"held frames that came out",
       {take(-0.5), encoded(0), take(0.5), encoded(1), route(0), take(1.5), encoded(2), route(1),
        route(2), stop(3)},
       {}},
      {"held frames that never came out",
       {take(-0.5), encoded(0), route(0), take(0.5), encoded(1), take(1.5), encoded(2), stop(3),
        route(1), route(2)},
       {0, 0, 2, 0}},
      {"a frame encoded at the stop", join({tick(0, -0.5), {take(0.5), encoded(1), stop(1)}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play(c.steps), c.totals);
  }
}

// The summary line's words: written of expected, then every reason a frame
// is missing for, or that none is.
TEST(FrameAccountSummary, SaysWrittenOfExpectedWithEachReason) {
  struct Case {
    records::FrameAccount account;  // expected is filled in
    const char* text;
  };
  const Case cases[] = {
      {{0, 1822, 0, 0, 0, 0, 0}, "wrote 1822 of 1822 video frames without missing frames"},
      {{0, 1811, 7, 4, 0, 0, 0},
       "wrote 1811 of 1822 video frames (7 paced out, 4 missed by the capture)"},
      {{0, 10, 1, 2, 3, 4, 5},
       "wrote 10 of 25 video frames (1 paced out, 2 missed by the capture, 3 dropped in the "
       "mailbox, 4 dropped at the full queue, 5 write errors)"},
      {{0, 0, 0, 0, 0, 0, 2}, "wrote 0 of 2 video frames (2 write errors)"},
      {{0, 0, 0, 0, 0, 0, 0}, "wrote no video frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    records::FrameAccount account = c.account;
    total_frame_account(account);
    EXPECT_EQ(describe_frame_account(account), c.text);
  }
}

// The summary's level: frames the chosen rate paced out are no loss; frames
// the capture, the mailbox or the queue lost are; a failed write or finish is
// an error.
TEST(FrameAccountSummary, LevelSaysWhetherFramesWereLost) {
  struct Case {
    const char* name;
    records::FrameAccount account;  // expected is filled in
    bool failed;
    log::Level level;
  };
  const Case cases[] = {
      {"every frame", {0, 185, 0, 0, 0, 0, 0}, false, log::Level::Info},
      {"one paced out", {0, 184, 1, 0, 0, 0, 0}, false, log::Level::Info},
      {"half paced out", {0, 92, 93, 0, 0, 0, 0}, false, log::Level::Info},
      {"missed by the capture", {0, 184, 0, 1, 0, 0, 0}, false, log::Level::Warn},
      {"paced out and missed", {0, 180, 4, 1, 0, 0, 0}, false, log::Level::Warn},
      {"dropped in the mailbox", {0, 184, 0, 0, 1, 0, 0}, false, log::Level::Warn},
      {"dropped at the full queue", {0, 184, 0, 0, 0, 1, 0}, false, log::Level::Warn},
      {"a write error", {0, 184, 0, 0, 0, 0, 1}, false, log::Level::Error},
      {"a failed finish", {0, 185, 0, 0, 0, 0, 0}, true, log::Level::Error},
      {"no frame", {0, 0, 0, 0, 0, 0, 0}, false, log::Level::Warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    records::FrameAccount account = c.account;
    total_frame_account(account);
    log_recording_summary("dusklanterns::recorder::record_cpu", account, " → f.mp4", c.failed);
    const auto records = logs.records_of("dusklanterns::recorder::record_cpu");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].message, "recording " + describe_frame_account(account) + " → f.mp4");
  }
}

}  // namespace
}  // namespace dl::recorder
