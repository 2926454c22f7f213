#include <gtest/gtest.h>

#include <thread>

#include "recorder/session/record_cpu.hpp"
#include "support/log_capture.hpp"
#include "support/sent_events.hpp"

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;
namespace capture = platform::capture;

TEST(CpuEncodeSize, ScalesDownToFitEvenAndNeverUp) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
    EncodeSize expected;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720, {1280, 720}}, {3840, 1600, 1920, 1080, {1920, 800}},  // scale 0.5
      {1280, 720, 1920, 1080, {1280, 720}},                                         // smaller: kept
      {1365, 768, 1920, 1080, {1364, 768}},  // odd width made even
      {1, 1, 1920, 1080, {2, 2}},            // below 3 becomes 2
      {4000, 100, 2, 1080, {2, 2}},          // width scales to 2, height to 0 -> 2
      {641, 481, 320, 240, {320, 240}},      // 319.5 rounds up to 320
      {0, 720, 1920, 1080, {2, 720}},        // no width: the height ratio rules
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " into " << c.out_w << "x" << c.out_h);
    EXPECT_EQ(cpu_encode_size(c.w, c.h, c.out_w, c.out_h), c.expected);
  }
}

// What the pacer makes of frames at `times` (100-ns units): the empty
// intervals before each frame it takes, none for a frame it does not need.
std::vector<std::optional<std::uint64_t>> pace(std::uint32_t fps,
                                               const std::vector<std::int64_t>& times) {
  FramePacer pacer(fps);
  std::vector<std::optional<std::uint64_t>> taken;
  for (const std::int64_t time : times) taken.push_back(pacer.take(time));
  return taken;
}

constexpr std::int64_t kMs = 10'000;  // 100-ns units

// Each frame interval from the first frame on gets one frame: the one that
// falls in it, or one that comes up to an interval early while the interval
// before is filled already.
TEST(FramePacer, FillsEveryIntervalOnceFromFramesEarlyOrLate) {
  using Taken = std::vector<std::optional<std::uint64_t>>;
  const auto none = std::nullopt;
  struct Case {
    const char* name;
    std::uint32_t fps;
    std::vector<std::int64_t> times;
    Taken taken;
  };
  const Case cases[] = {
      {"on time", 30, {0, 333'333, 666'667, 100 * kMs}, {0, 0, 0, 0}},
      {"early in its interval, then on time", 30, {0, 20 * kMs, 666'667}, {0, 0, 0}},
      {"late by most of an interval", 30, {0, 60 * kMs, 666'667}, {0, 0, 0}},
      {"a second frame for a filled interval", 30, {0, 20 * kMs, 30 * kMs, 666'667},
       {0, 0, none, 0}},
      {"60 frames a second at 30: every second one",
       30,
       {0, 166'666, 333'332, 499'998, 666'664, 833'330, 999'996},
       {0, 0, none, 0, none, 0, none}},
      {"20 frames a second: every third interval empty",
       30,
       {0, 50 * kMs, 100 * kMs, 150 * kMs, 200 * kMs},
       {0, 0, 1, 0, 1}},
      {"two intervals skipped", 30, {0, 100 * kMs}, {0, 2}},
      {"60 fps: 14.9 ms after the first", 60, {0, 149'000}, {0, 0}},
      {"1 fps: a second and a bit", 1, {0, 1'001 * kMs}, {0, 0}},
      {"1 fps: three seconds", 1, {0, 3'000 * kMs}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pace(c.fps, c.times), c.taken);
  }
}

// A capture polled every 33 ms (a little faster than 30 fps) whose reads
// start up to 30 ms late: no interval is left empty, and no more frames are
// taken than the intervals the time spans.
TEST(FramePacer, ACaptureWithLateWakeUpsLosesNoInterval) {
  std::vector<std::int64_t> times;
  std::uint32_t seed = 12345;
  for (std::int64_t k = 0; k < 300; ++k) {
    seed = seed * 1103515245u + 12345u;
    times.push_back(k * 33 * kMs + static_cast<std::int64_t>((seed >> 8) % (30 * kMs)));
  }
  FramePacer pacer(30);
  std::uint64_t taken = 0;
  for (const std::int64_t time : times) {
    if (const auto missing = pacer.take(time)) {
      ++taken;
      EXPECT_EQ(*missing, 0u) << "at " << time;
    }
  }
  const std::int64_t span = (times.back() - times.front()) * 30 / 10'000'000;
  EXPECT_GE(taken, static_cast<std::uint64_t>(span));
  EXPECT_LE(taken, static_cast<std::uint64_t>(span) + 2);
}

// At a step of 2 each frame leaves the next interval to itself; the empty
// intervals an end would find count as for a frame there.
TEST(FramePacer, StepAndMissingAtTheEnd) {
  FramePacer pacer(30);
  EXPECT_EQ(pacer.missing_at(100 * kMs), 0u);  // nothing taken yet
  EXPECT_EQ(pacer.take(0), 0u);
  pacer.set_step(2);
  EXPECT_EQ(pacer.take(333'333), std::nullopt);   // the interval the first frame keeps
  EXPECT_EQ(pacer.take(500'000), 1u);             // early for interval 2
  EXPECT_EQ(pacer.take(1'000'000), std::nullopt);
  EXPECT_EQ(pacer.take(1'333'333), 1u);           // interval 4
  EXPECT_EQ(pacer.missing_at(1'500'000), 0u);     // interval 4 is the last frame's own
  EXPECT_EQ(pacer.missing_at(2'000'000), 1u);     // as for a frame filling interval 6
  EXPECT_EQ(pacer.missing_at(3'000'000), 4u);
}

// A sink over a fresh channel on a virtual clock.
struct SinkRig {
  explicit SinkRig(std::uint32_t fps) {
    auto [tx, rx] = cpu_packet_channel();
    receiver.emplace(std::move(rx));
    start = clock.now();
    sink = std::make_shared<CpuCaptureSink>(std::move(tx), start, stop, counters, fps, clock, &app,
                                            over);
  }

  // Hands one frame of w × h BGRA pixels with `pitch` bytes per row to the sink.
  // Stamped `age` before it reaches the sink.
  capture::CaptureControl frame(std::uint32_t w = 4, std::uint32_t h = 2, std::size_t pitch = 0,
                                std::chrono::nanoseconds age = {}) {
    if (pitch == 0) pitch = w * 4;
    std::vector<std::uint8_t> data(pitch * h);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    capture::CapturedFrame captured{data.data(), w, h, pitch, capture::PixelFormat::Bgra8,
                                    clock.now() - age};
    capture::CaptureControl control;
    EXPECT_TRUE(sink->on_frame(captured, control).ok());
    return control;
  }

  // Packets queued so far (the sink keeps its sender, so recv would wait: count by draining
  // through a released sender).
  std::vector<CpuVideoFrame> drain() {
    sink->release_sender();
    std::vector<CpuVideoFrame> frames;
    while (auto packet = receiver->recv()) frames.push_back(std::get<CpuVideoFrame>(*packet));
    return frames;
  }

  runtime::VirtualClock clock;
  runtime::SteadyTime start;
  std::optional<CpuPacketReceiver> receiver;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CpuFrameCounters> counters = std::make_shared<CpuFrameCounters>();
  dl::test::SentEvents app;
  std::shared_ptr<CpuCaptureSink> sink;
};

// The sink takes what the pacer needs; frames it does not need are not
// counted anywhere.
TEST(CpuCaptureSink, TakesTheFramesTheIntervalsNeed) {
  struct Case {
    const char* name;
    std::uint32_t fps;
    std::vector<std::chrono::nanoseconds> gaps;  // between frames handed over
    std::size_t sent;
  };
  const Case cases[] = {
      {"30 fps, one early in its interval", 30, {20ms, 46'667us}, 3},
      {"30 fps, a second one for the same interval", 30, {20ms, 10ms}, 2},
      {"60 fps source at 30", 30, {16'666us, 16'666us, 16'666us, 16'666us}, 3},
      {"1 fps, over a second", 1, {1'001ms}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SinkRig rig(c.fps);
    rig.frame();  // the first frame is always taken
    for (const auto gap : c.gaps) {
      rig.clock.advance(gap);
      rig.frame();
    }
    EXPECT_EQ(rig.drain().size(), c.sent);
    EXPECT_EQ(rig.counters->dropped_frames, 0u);
    EXPECT_EQ(rig.counters->paced_out + rig.counters->capture_missed, 0u);
  }
}

TEST(CpuCaptureSink, PacksPaddedRowsAndStampsTimeSinceStart) {
  SinkRig rig(60);
  rig.clock.advance(25ms);
  rig.frame(1366, 2, 5504);
  auto frames = rig.drain();
  ASSERT_EQ(frames.size(), 1u);
  const CpuVideoFrame& f = frames[0];
  EXPECT_EQ(f.width, 1366u);
  EXPECT_EQ(f.height, 2u);
  ASSERT_EQ(f.pixels.size(), 1366u * 4 * 2);
  // Row 1 starts at byte 5504 of the captured frame.
  EXPECT_EQ(f.pixels[1366 * 4], static_cast<std::uint8_t>(5504));
  EXPECT_EQ(f.pixels[1366 * 4 - 1], static_cast<std::uint8_t>(1366 * 4 - 1));
  EXPECT_EQ(f.time, 250'000);
  EXPECT_EQ(f.duration, 166'666);
}

TEST(CpuCaptureSink, FullQueueDropsTheFrameButItFillsItsInterval) {
  SinkRig rig(60);
  rig.frame();
  rig.counters->queued_frames = 8;
  rig.clock.advance(10ms);
  rig.frame();  // for interval 1, dropped
  EXPECT_EQ(rig.counters->dropped_frames, 1u);
  rig.counters->queued_frames = 0;
  rig.clock.advance(5ms);  // interval 1 has had its frame, 2 is more than one away
  rig.frame();
  EXPECT_EQ(rig.drain().size(), 1u);
  EXPECT_EQ(rig.counters->dropped_frames, 1u);
}

// Frame times from the start: `count` frames `gap` apart.
std::vector<std::chrono::nanoseconds> every(std::chrono::nanoseconds gap, int count) {
  std::vector<std::chrono::nanoseconds> times;
  for (int i = 1; i <= count; ++i) times.push_back(gap * i);
  return times;
}

// Drops at the full queue that persist (a tenth of a second's frames, at
// least 2, in each of two seconds of the recording in a row) halve the frame
// rate for the rest of the recording, said once in the log and to the
// windows with the new rate; a stall that fills one second alone, or drops
// spread thin, are only counted. At 1 fps the first drop is reported as it is.
TEST(CpuCaptureSink, PersistentFullQueueDropsHalveTheFrameRateOnce) {
  struct Case {
    const char* name;
    std::uint32_t fps;
    std::vector<std::chrono::nanoseconds> times;  // of frames handed while 8 wait
    std::vector<std::string> events;
    const char* line;
  };
  const Case cases[] = {
      {"30 fps, the 3rd drop of the second second",
       30,
       every(33'333'333ns, 33),
       {"recorder-behind {\"dropped\":33,\"fps\":15}"},
       "the encoder can't keep up — 33 video frame(s) dropped so far; the recording goes on at "
       "15 fps"},
      {"60 fps, the 6th drop of the second second",
       60,
       every(16'666'667ns, 65),
       {"recorder-behind {\"dropped\":65,\"fps\":30}"},
       "the encoder can't keep up — 65 video frame(s) dropped so far; the recording goes on at "
       "30 fps"},
      {"30 fps, two stalls a second apart",
       30,
       {100ms, 133ms, 166ms, 2'100ms, 2'133ms, 2'166ms},
       {},
       nullptr},
      {"30 fps, drops 0.6 s apart", 30, every(600ms, 6), {}, nullptr},
      {"1 fps, the first drop",
       1,
       every(1'001ms, 3),
       {"recorder-behind {\"dropped\":1}"},
       "the encoder can't keep up — 1 video frame(s) dropped so far; the recording goes on with "
       "the frames it keeps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dl::testing::LogCapture logs;
    SinkRig rig(c.fps);
    rig.frame();
    rig.counters->queued_frames = 8;
    for (const auto time : c.times) {
      rig.clock.advance(rig.start + time - rig.clock.now());
      rig.frame();
    }
    EXPECT_EQ(rig.counters->dropped_frames, c.times.size());
    EXPECT_EQ(rig.app.lines(), c.events);
    const auto lines = logs.messages_of("dusklanterns::recorder::record_cpu");
    const auto behind = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("the encoder can't keep up");
    });
    EXPECT_EQ(behind, c.line != nullptr ? 1 : 0);
    if (c.line != nullptr) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1);
    }
  }
}

// After the switch a frame one interval after the last is paced out and one
// two intervals after it is taken, lasting two intervals; the skipped
// intervals count as paced out.
TEST(CpuCaptureSink, AfterTheSwitchFramesComeAtHalfTheRate) {
  SinkRig rig(30);
  rig.frame();
  rig.counters->queued_frames = 8;
  for (int i = 0; i < 33; ++i) {
    rig.clock.advance(33'333'333ns);
    rig.frame();
  }
  ASSERT_EQ(rig.app.lines().size(), 1u);
  rig.counters->queued_frames = 0;
  rig.counters->paced_out = 0;
  for (int i = 0; i < 6; ++i) {
    rig.clock.advance(33'333'333ns);
    rig.frame();
  }
  auto frames = rig.drain();
  ASSERT_EQ(frames.size(), 4u);  // the first one, then every second of the six
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].duration, 666'666);
    if (i > 1) {
      EXPECT_NEAR(frames[i].time - frames[i - 1].time, 666'666, 1);
    }
  }
  EXPECT_EQ(rig.counters->paced_out, 3u);
  EXPECT_EQ(rig.counters->dropped_frames, 33u);
}

// Every frame interval between the first accepted frame and the last that has
// no frame of its own is counted once: paced out when the pacing turned a
// frame away in that gap, else missed by the capture.
TEST(CpuCaptureSink, CountsEveryEmptyFrameIntervalWithItsReason) {
  struct Case {
    const char* name;
    std::vector<std::chrono::microseconds> arrivals;  // after the first frame, at 30 fps
    std::uint64_t accepted, paced_out, capture_missed;
  };
  const Case cases[] = {
      {"on time", {33'333us, 66'667us, 100ms}, 4, 0, 0},
      {"20 frames a second leave every third interval empty", {50ms, 100ms, 150ms, 200ms},
       5, 0, 2},
      {"a rate a little fast takes every interval once", {33ms, 66ms, 99ms, 132ms}, 5, 0, 0},
      {"the capture skipped two", {100ms}, 2, 0, 2},
      {"a frame early in its interval, the next on time", {20ms, 66'667us}, 3, 0, 0},
      {"one early, then two intervals empty", {20ms, 140ms}, 3, 0, 2},
      {"a frame late by most of an interval", {60ms, 66'667us}, 3, 0, 0},
      {"a spare frame, then an interval empty", {20ms, 30ms, 100ms}, 3, 1, 0},
      {"a spare frame fills no more than the gap", {10ms, 20ms, 140ms}, 3, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SinkRig rig(30);
    rig.frame();
    auto at = rig.clock.now();
    for (auto arrival : c.arrivals) {
      rig.clock.advance(at + arrival - rig.clock.now());
      rig.frame();
    }
    EXPECT_EQ(rig.drain().size(), c.accepted);
    EXPECT_EQ(rig.counters->paced_out, c.paced_out);
    EXPECT_EQ(rig.counters->capture_missed, c.capture_missed);
    EXPECT_EQ(rig.counters->dropped_frames, 0u);
  }
}

// A frame is paced and stamped by the time the source took it, not by when a
// slow read handed it over: 33 ms apart by their stamps, 25 ms by arrival.
TEST(CpuCaptureSink, PacesAndStampsByTheCaptureTime) {
  SinkRig rig(30);
  rig.clock.advance(20ms);
  rig.frame(4, 2, 0, 20ms);  // taken at 0, handed over at 20 ms
  rig.clock.advance(25ms);
  rig.frame(4, 2, 0, 11'667us);  // taken at 33.3 ms
  const auto frames = rig.drain();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].time, 0);
  EXPECT_EQ(frames[1].time, 333'330);
  EXPECT_EQ(rig.counters->paced_out, 0u);
}

// A frame turned away at the full queue fills its interval: it is counted as
// dropped, not as a gap, and the gap after it is measured from it.
TEST(CpuCaptureSink, AFullQueueDropIsNoGap) {
  SinkRig rig(30);
  rig.frame();
  rig.counters->queued_frames = 8;
  rig.clock.advance(33'333us);
  rig.frame();  // dropped
  rig.counters->queued_frames = 1;
  rig.clock.advance(106'667us);
  rig.frame();  // two intervals empty before it
  EXPECT_EQ(rig.counters->dropped_frames, 1u);
  EXPECT_EQ(rig.counters->capture_missed, 2u);
  EXPECT_EQ(rig.counters->paced_out, 0u);
}

// The intervals after the last accepted frame count up to the end: the
// first of a frame that found the recording's or the session's end, the
// window's close and the moment the capture thread saw the end.
TEST(CpuCaptureSink, CountsTheIntervalsAfterTheLastFrameUpToTheEnd) {
  enum class Event { Frame, Stop, Over, Close };
  struct Case {
    const char* name;
    std::vector<std::pair<std::chrono::microseconds, Event>> events;  // at 30 fps
    std::chrono::microseconds end;                                    // the capture thread saw it
    std::uint64_t paced_out, capture_missed;
  };
  const Case cases[] = {
      {"a frame right before the end", {{0us, Event::Frame}, {33'333us, Event::Frame}}, 50ms, 0, 0},
      {"nothing came for the last 100 ms",
       {{0us, Event::Frame}, {33'333us, Event::Frame}},
       133'333us,
       0,
       2},
      {"a frame early before the end",
       {{0us, Event::Frame}, {33'333us, Event::Frame}, {50ms, Event::Frame}},
       100ms,
       0,
       0},
      {"a spare frame before the end",
       {{0us, Event::Frame}, {33'333us, Event::Frame}, {50ms, Event::Frame},
        {60ms, Event::Frame}},
       133'333us,
       1,
       0},
      {"a frame finds the stop flag",
       {{0us, Event::Frame}, {33'333us, Event::Frame}, {40ms, Event::Stop}, {100ms, Event::Frame}},
       500ms,
       0,
       1},
      {"a frame finds the session over",
       {{0us, Event::Frame}, {33'333us, Event::Over}, {133'333us, Event::Frame}},
       500ms,
       0,
       3},
      {"the window closes", {{0us, Event::Frame}, {100ms, Event::Close}}, 1s, 0, 2},
      {"no frame came", {{100ms, Event::Close}}, 1s, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SinkRig rig(30);
    for (const auto& [at, event] : c.events) {
      rig.clock.advance(rig.start + at - rig.clock.now());
      switch (event) {
        case Event::Frame:
          rig.frame();
          break;
        case Event::Stop:
          *rig.stop = true;
          break;
        case Event::Over:
          *rig.over = true;
          break;
        case Event::Close:
          rig.sink->on_closed();
          break;
      }
    }
    rig.sink->count_trailing_gap(rig.start + c.end);
    EXPECT_EQ(rig.counters->paced_out, c.paced_out);
    EXPECT_EQ(rig.counters->capture_missed, c.capture_missed);
  }
}

TEST(CpuCaptureSink, StopFlagOrSessionOverHaltsTheCaptureWithoutSending) {
  for (const bool session_over : {false, true}) {
    SCOPED_TRACE(session_over);
    SinkRig rig(60);
    *(session_over ? rig.over : rig.stop) = true;
    EXPECT_TRUE(rig.frame().halted());
    EXPECT_TRUE(rig.drain().empty());
  }
}

// A frame the session no longer takes is dropped, like one the full queue
// turned away.
TEST(CpuCaptureSink, SendAfterTheSessionEndedRestoresTheQueueCount) {
  SinkRig rig(60);
  rig.receiver.reset();
  rig.frame();
  EXPECT_EQ(rig.counters->queued_frames, 0u);
  EXPECT_EQ(rig.counters->dropped_frames, 1u);
}

// A source whose start fails, and one that records the request.
class ScriptedSource : public capture::CaptureSource {
 public:
  Result<std::unique_ptr<capture::CaptureSession>, capture::CaptureError> start(
      const capture::CaptureRequest& request, std::shared_ptr<capture::CaptureSink>) override {
    seen = request;
    return Err(capture::CaptureError{"no window"});
  }
  std::optional<capture::CaptureRequest> seen;
};

TEST(CpuCaptureThread, FailedStartEndsTheChannelAndAsksForTheFrameInterval) {
  auto source = std::make_shared<ScriptedSource>();
  auto [tx, rx] = cpu_packet_channel();
  run_cpu_capture_thread(std::move(tx), runtime::system_clock().now(),
                         std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<CpuFrameCounters>(), 30,
                         CpuCaptureSetup{source, capture::ScreenTarget{}, nullptr});
  EXPECT_FALSE(rx.recv());
  ASSERT_TRUE(source->seen);
  EXPECT_EQ(source->seen->min_update_interval, std::chrono::milliseconds(33));
  EXPECT_EQ(source->seen->format, capture::PixelFormat::Bgra8);
}
// The CPU path cannot tone-map: an HDR display is warned about before the
// capture starts, an SDR one is not.
TEST(CpuCaptureThread, AnHdrDisplayIsWarnedAboutOnce) {
  for (const bool hdr : {true, false}) {
    SCOPED_TRACE(hdr);
    dl::testing::LogCapture logs;
    auto source = std::make_shared<ScriptedSource>();
    auto [tx, rx] = cpu_packet_channel();
    CpuCaptureSetup setup{source, capture::ScreenTarget{}, nullptr};
    int asked = 0;
    setup.display_hdr = [&] {
      ++asked;
      return hdr;
    };
    run_cpu_capture_thread(std::move(tx), runtime::system_clock().now(),
                           std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<CpuFrameCounters>(), 30, std::move(setup));
    EXPECT_EQ(asked, 1);
    const auto lines = logs.messages_of("dusklanterns::recorder::record_cpu");
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "capture: display is HDR but this is the CPU path — recording will be "
                         "over-bright. Use the GPU path or turn HDR off while recording."),
              hdr ? 1 : 0);
  }
}

}  // namespace
}  // namespace dl::recorder
