// Capture sessions: the synthetic source on a virtual clock, and X11 capture
// under an Xvfb server started by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include "platform/capture/capture.hpp"
#include "platform/capture/detail/opaque.hpp"
#include "runtime/clock.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

// Xlib's macros (Bool, Status, None) clash with later headers: last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace dl::platform::capture {
namespace {

using namespace std::chrono_literals;

// Owns its bytes, so a test can still examine the frame after the capture thread has moved on or
// the session has stopped.
struct SeenFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Bytes from the start of one row to the start of the next, padding included. A BGRA pixel (x,
  // y) starts at bytes[y * pitch + x * 4].
  std::size_t pitch = 0;
  PixelFormat format = PixelFormat::Bgra8;
  runtime::SteadyTime time{};
  std::vector<std::uint8_t> bytes;  // height * pitch
};

// Keeps copies of its frames; can fail or halt at a given frame, or hold
// the capture thread in one until released.
class RecordingSink final : public CaptureSink {
 public:
  // These three count frames from 1, the current one included: fail_at = 2 fails in the second
  // frame, which is still recorded. Set them before start(), since tests write them without taking
  // the mutex.
  std::optional<std::size_t> fail_at;
  std::optional<std::size_t> halt_at;
  std::optional<std::size_t> hold_at;

  Result<void, CaptureError> on_frame(const CapturedFrame& frame,
                                      CaptureControl& control) override {
    // The lock covers the whole call, so a waiting test sees a frame only once its copy is
    // complete.
    std::unique_lock lock(mutex_);
    SeenFrame seen{frame.width, frame.height, frame.row_pitch, frame.format, frame.time, {}};
    seen.bytes.assign(frame.data, frame.data + frame.row_pitch * frame.height);
    frames_.push_back(std::move(seen));
    // Notified before the hold below, so wait_frames can already count the frame in which the
    // thread is about to be held.
    changed_.notify_all();
    // The wait gives up the mutex while it blocks, which lets the test call wait_frames, frames
    // and release meanwhile. The size matches hold_at for one frame only, so later frames pass.
    if (hold_at && frames_.size() == *hold_at) changed_.wait(lock, [&] { return released_; });
    if (fail_at && frames_.size() == *fail_at) return Err(CaptureError{"boom"});
    if (halt_at && frames_.size() == *halt_at) control.halt();
    return Ok();
  }
  // The flag stays set, so a release that comes before the held frame is not lost: the hold then
  // falls through.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void on_closed() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Waits (real time) until at least `count` frames came; false on time-out.
  bool wait_frames(std::size_t count, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before blocking, so frames that came before this call count too.
    return changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
  }
  // Waits (real time, generously) until a frame that `wanted` accepts came.
  bool wait_frame(const std::function<bool(const SeenFrame&)>& wanted,
                  std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    // Each wake-up searches all frames kept so far, not just the newest. `wanted` runs with the
    // mutex held, so it must not call back into the sink.
    return changed_.wait_for(lock, limit, [&] {
      return std::any_of(frames_.begin(), frames_.end(), wanted);
    });
  }
  bool wait_closed(std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_; });
  }
  // Hands out a copy, so the result stays stable while the capture thread appends more frames.
  std::vector<SeenFrame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  // Guards the frames and both flags, which the capture thread and the test thread share.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenFrame> frames_;
  bool closed_ = false;
  bool released_ = false;
};

// Moves the virtual clock one step once the capture thread waits on it.
void tick(runtime::VirtualClock& clock, std::chrono::nanoseconds step) {
  // Advancing before the capture thread has set its timer would make the timing depend on which
  // thread ran first. On a time-out the ASSERT leaves only this helper: the clock stays put and
  // the caller carries on.
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::minutes(1)));
  clock.advance(step);
}

bool wait_finished(CaptureSession& session) {
  return dl::testing::wait_until([&] { return session.finished(); });
}

TEST(SyntheticCapture, PaddedBgraFramesStampedOnTheClock) {
  runtime::VirtualClock clock;
  // A row of pixels takes 1366 * 4 = 5464 bytes, so the padding is 40 bytes and the pitch 5504.
  auto source = make_synthetic_capture({.width = 1366,
                                        .height = 24,
                                        .row_padding = 5504 - 1366 * 4,
                                        .frame_interval = 33ms,
                                        .clock = &clock});
  auto sink = std::make_shared<RecordingSink>();
  // The virtual clock moves only when the test advances it, so the first frame carries exactly
  // this time.
  const runtime::SteadyTime start = clock.now();
  auto session = source->start({}, sink);
  ASSERT_TRUE(session);
  ASSERT_TRUE(sink->wait_frames(1));
  // Each tick follows the arrival of the frame before it. This lockstep puts the frames at exactly
  // 0, 33 and 66 ms.
  tick(clock, 33ms);
  ASSERT_TRUE(sink->wait_frames(2));
  tick(clock, 33ms);
  ASSERT_TRUE(sink->wait_frames(3));
  ASSERT_TRUE((*session)->stop());

  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 3u);
  for (std::size_t index = 0; index < frames.size(); ++index) {
    SCOPED_TRACE(index);
    const SeenFrame& frame = frames[index];
    EXPECT_EQ(frame.width, 1366u);
    EXPECT_EQ(frame.pitch, 5504u);
    EXPECT_EQ(frame.time, start + index * 33ms);
    // Every pixel as synthetic_pixel says (rows 4..19 cross the bar); the
    // padding is not part of them.
    int wrong = 0;
    for (std::uint32_t y = 0; y < 24; ++y) {
      for (std::uint32_t x = 0; x < 1366; ++x) {
        // The source numbers its frames from 1 while index starts at 0. Mismatches are counted, so
        // a bad frame gives one failure instead of up to 32,784.
        const auto expected = synthetic_pixel(index + 1, x, y);
        wrong += std::memcmp(&frame.bytes[y * 5504 + x * 4], expected.data(), 4) != 0;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  // Guards against a picture that stands still from frame to frame.
  EXPECT_NE(frames[0].bytes, frames[1].bytes);
}

TEST(SyntheticCapture, HalfFloatFramesCarryTheSameColours) {
  auto source = make_synthetic_capture({.width = 8, .height = 2, .row_padding = 16});
  auto sink = std::make_shared<RecordingSink>();
  // Halting in the first frame ends the session by itself with exactly one frame, so the test
  // needs no clock of its own.
  sink->halt_at = 1;
  auto session = source->start({.format = PixelFormat::Rgba16F}, sink);
  ASSERT_TRUE(session);
  ASSERT_TRUE(wait_finished(**session));
  ASSERT_TRUE((*session)->stop());
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].format, PixelFormat::Rgba16F);
  // Four half floats make 8 bytes a pixel: 8 * 8 + 16 = 80 bytes a row.
  EXPECT_EQ(frames[0].pitch, 8u * 8 + 16);
  // Decodes a half float with 5 exponent bits (bias 15) and 10 mantissa bits: 0x3800 has exponent
  // 14 and mantissa 0, which gives 0.5. Exponent 0 means a subnormal, scaled by 2^-24. The sign
  // bit is ignored, as the colours expected here run from 0 to 1.
  auto half_to_float = [](std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    if (exponent == 0) return std::ldexp(static_cast<float>(mantissa), -24);
    return std::ldexp(1.0f + mantissa / 1024.0f, exponent - 15);
  };
  for (std::uint32_t x = 0; x < 8; ++x) {
    const auto bgra = synthetic_pixel(1, x, 1);
    std::uint16_t rgba[4];
    // Reads the second row, so the padding has to be stepped over: pixel 2 starts at byte 80 + 16
    // = 96.
    std::memcpy(rgba, &frames[0].bytes[frames[0].pitch + x * 8], 8);
    const int order[4] = {2, 1, 0, 3};  // R, G, B, A from B, G, R, A
    for (int channel = 0; channel < 4; ++channel) {
      // Neighbouring 8-bit levels lie about 0.0039 apart. The tolerance admits the rounding of a
      // half float, whose steps just below 1 are about 0.00049, but not a colour one level off.
      EXPECT_NEAR(half_to_float(rgba[channel]), bgra[order[channel]] / 255.0f, 0.0005)
          << "x " << x << " channel " << channel;
    }
  }
}

TEST(SyntheticCapture, ResizeDropsTheRevealingFrameThenDeliversTheNewSize) {
  runtime::VirtualClock clock;
  // The scripted step takes effect after two frames have come: they arrive at 0 and 10 ms, the
  // resize uses up the tick at 20 ms, and the first 48x16 frame arrives at 30 ms.
  auto source = make_synthetic_capture({.width = 64,
                                        .height = 32,
                                        .frame_interval = 10ms,
                                        .script = {{2, ScriptResize{48, 16}}},
                                        .clock = &clock});
  auto sink = std::make_shared<RecordingSink>();
  auto session = source->start({}, sink);
  ASSERT_TRUE(session);
  ASSERT_TRUE(sink->wait_frames(1));
  tick(clock, 10ms);
  ASSERT_TRUE(sink->wait_frames(2));
  tick(clock, 10ms);  // the resize: nothing handed on
  // No frame marks the end of the resize tick, so there is no wait_frames between the two; tick's
  // own wait for a timer keeps the steps apart.
  tick(clock, 10ms);
  ASSERT_TRUE(sink->wait_frames(3));
  ASSERT_TRUE((*session)->stop());
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].width, 64u);
  EXPECT_EQ(frames[2].width, 48u);
  EXPECT_EQ(frames[2].height, 16u);
  EXPECT_EQ(frames[2].pitch, 48u * 4);
  EXPECT_EQ(frames[2].time - frames[1].time, 20ms);
}

TEST(SyntheticCapture, MinimumUpdateIntervalSpacesFrames) {
  runtime::VirtualClock clock;
  auto source =
      make_synthetic_capture({.width = 4, .height = 4, .frame_interval = 10ms, .clock = &clock});
  auto sink = std::make_shared<RecordingSink>();
  auto session = source->start({.min_update_interval = 33ms}, sink);
  ASSERT_TRUE(session);
  ASSERT_TRUE(sink->wait_frames(1));
  tick(clock, 10ms);
  // 10 + 23 = 33 ms, which is no multiple of the 10 ms frame interval. The second frame is due
  // exactly at the minimum spacing, not at 10 ms and not rounded up to 40 ms.
  tick(clock, 23ms);
  ASSERT_TRUE(sink->wait_frames(2));
  ASSERT_TRUE((*session)->stop());
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].time - frames[0].time, 33ms);
}

// How a session ends: the script closes the "window", the sink fails, the
// sink halts, or the consumer stops it.
TEST(SyntheticCapture, Endings) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    std::optional<std::size_t> fail_at;
    std::optional<std::size_t> halt_at;
    // Frames the sink keeps, including the one in which it fails or halts.
    std::size_t frames;
    // Whether on_closed is expected: only the scripted close calls it, not a sink error or a halt.
    bool closed;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"closed", {{3, ScriptClose{}}}, {}, {}, 3, true, ""},
      {"sink error", {}, 2, {}, 2, false, "Frame handler error: boom"},
      {"halt", {}, {}, 2, 2, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = make_synthetic_capture(
        {.width = 4, .height = 4, .frame_interval = 1ms, .script = c.script});
    auto sink = std::make_shared<RecordingSink>();
    sink->fail_at = c.fail_at;
    sink->halt_at = c.halt_at;
    auto session = source->start({}, sink);
    ASSERT_TRUE(session);
    // Waits for the session to end by itself; an earlier stop() could cut it off before the
    // expected number of frames.
    ASSERT_TRUE(wait_finished(**session));
    auto result = (*session)->stop();
    EXPECT_EQ(sink->frames().size(), c.frames);
    EXPECT_EQ(sink->closed(), c.closed);
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      // The sink's own message, "boom", comes back from stop() behind a prefix.
      EXPECT_EQ(result.error().message, c.error);
    }
    // A second stop gives the same result.
    EXPECT_EQ((*session)->stop().ok(), result.ok());
  }
}

// A sink that holds the capture thread for several intervals gets the next
// frame as soon as it returns and the one after it at the next tick of the
// same grid, not a burst of the missed ones.
TEST(SyntheticCapture, MissedTicksAreSkipped) {
  runtime::VirtualClock clock;
  auto source =
      make_synthetic_capture({.width = 4, .height = 4, .frame_interval = 10ms, .clock = &clock});
  auto sink = std::make_shared<RecordingSink>();
  sink->hold_at = 2;
  auto session = source->start({}, sink);
  ASSERT_TRUE(session);
  const runtime::SteadyTime start = clock.now();
  ASSERT_TRUE(sink->wait_frames(1));
  tick(clock, 10ms);
  ASSERT_TRUE(sink->wait_frames(2));  // frame 2 came; the sink holds the thread in it
  // Advances directly, not through tick: the capture thread is held in the sink and waits on no
  // timer. The clock goes from 10 to 55 ms, past the ticks at 20, 30, 40 and 50.
  clock.advance(45ms);                // four more ticks pass meanwhile
  sink->release();
  ASSERT_TRUE(sink->wait_frames(3));  // released at 55 ms: the next frame comes at once
  // From 55 to 60 ms, the next point of the original grid. If the interval were counted from the
  // late frame, the next would be due at 65 ms and the wait below would time out.
  tick(clock, 5ms);
  ASSERT_TRUE(sink->wait_frames(4));
  ASSERT_TRUE((*session)->stop());
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].time, start + 55ms);
  EXPECT_EQ(frames[3].time, start + 60ms);
}

TEST(SyntheticCapture, StopWhileWaitingEndsAtOnce) {
  runtime::VirtualClock clock;
  auto source =
      make_synthetic_capture({.width = 4, .height = 4, .frame_interval = 1h, .clock = &clock});
  auto sink = std::make_shared<RecordingSink>();
  auto session = source->start({}, sink);
  ASSERT_TRUE(session);
  ASSERT_TRUE(sink->wait_frames(1));
  // Makes sure that the thread is already in its one-hour wait, so that stop() has a wait to
  // interrupt.
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::minutes(1)));
  EXPECT_FALSE((*session)->finished());
  EXPECT_TRUE((*session)->stop());
  EXPECT_TRUE((*session)->finished());
  // Passes the old deadline to show that no frame follows a stop.
  clock.advance(2h);
  EXPECT_EQ(sink->frames().size(), 1u);
}

// On the real clock the session waits for its deadline itself; a stop still
// ends that wait.
TEST(SyntheticCapture, StopEndsAWaitOnTheRealClock) {
  auto source = make_synthetic_capture(
      {.width = 4, .height = 4, .frame_interval = 1h, .clock = &runtime::system_clock()});
  auto sink = std::make_shared<RecordingSink>();
  auto session = source->start({}, sink);
  ASSERT_TRUE(session);
  ASSERT_TRUE(sink->wait_frames(1));
  // Nothing moves this clock along, so a stop that failed to end the wait would hold the test for
  // up to an hour.
  EXPECT_TRUE((*session)->stop());
  EXPECT_TRUE((*session)->finished());
  EXPECT_EQ(sink->frames().size(), 1u);
}

// --- Opaque pixels ---

// Every pixel's fourth byte becomes 255; its colour bytes and the padding
// after each row keep what they held, whatever the width's remainder against
// the blocks the loop works in.
TEST(OpaquePixels, FourthByteSetColoursAndPaddingKept) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t padding;  // bytes after each row
  };
  // Against a block of 8 pixels the widths leave 1, 7, 0, 1, 7, 1, 6 and 0 over, with and without
  // padding, and the first two are shorter than one block.
  const Case cases[] = {{1, 1, 0},   {7, 3, 0},   {8, 2, 0},         {9, 2, 4},
                        {15, 3, 12}, {17, 2, 60}, {1366, 2, 4 * 10}, {1920, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " +" << c.padding);
    const std::size_t pitch = std::size_t{c.width} * 4 + c.padding;
    std::vector<std::uint8_t> before(pitch * c.height);
    for (std::size_t i = 0; i < before.size(); ++i) {
      // 37 is odd, so the values repeat only every 256 bytes. A byte that was moved or overwritten
      // therefore shows up against its neighbours.
      before[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    std::vector<std::uint8_t> after = before;
    detail::make_opaque(after.data(), c.width, c.height, pitch);
    for (std::size_t i = 0; i < after.size(); ++i) {
      const std::size_t column = i % pitch;
      // The first test keeps padding out. With width 9 and padding 4 the pitch is 40: column 35 is
      // the last alpha byte, while column 39 also leaves 3 but must stay unchanged.
      const bool alpha = column < std::size_t{c.width} * 4 && column % 4 == 3;
      ASSERT_EQ(after[i], alpha ? 255 : before[i]) << "byte " << i;
    }
  }
}

// --- X11 ---

class X11Capture : public ::testing::Test {
 protected:
  // One server serves the whole suite, while each test opens its own connection to it.
  static void SetUpTestSuite() { server_ = new dl::testing::XvfbServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_->display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    // The pointer is null when SetUp skipped the test, as TearDown runs even then. Closing the
    // connection also makes the server destroy the windows made on it, so the next test starts
    // without them.
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // A mapped window filled with one colour (0xRRGGBB).
  Window make_window(int width, int height, unsigned long colour) {
    Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, width,
                                        height, 0, 0, colour);
    // Must come before the mapping: without this mask no MapNotify would be sent to this client
    // and the loop below would never end.
    XSelectInput(display_, window, StructureNotifyMask);
    XMapWindow(display_, window);
    for (;;) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MapNotify) break;
    }
    XClearWindow(display_, window);
    // Returns once the server has handled the clear, so a capture started afterwards finds the
    // window painted.
    XSync(display_, False);
    return window;
  }

  // Returns null after a recorded failure, so each caller asserts the result before using it.
  std::unique_ptr<CaptureSource> source() {
    auto made = make_x11_capture({.display = server_->display(), .poll_interval = 5ms});
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? std::move(*made) : nullptr;
  }

  static dl::testing::XvfbServer* server_;
  Display* display_ = nullptr;
};
dl::testing::XvfbServer* X11Capture::server_ = nullptr;

TEST_F(X11Capture, WindowPixelsAsBgra) {
  // The three channels differ, so a wrong byte order cannot pass: red FF, green 80 and blue 00 are
  // expected as 00, 80, FF, then alpha FF.
  Window window = make_window(320, 240, 0xFF8000);
  auto capture = source();
  ASSERT_TRUE(capture);
  auto sink = std::make_shared<RecordingSink>();
  auto session = capture->start({.target = WindowTarget{window}}, sink);
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE(sink->wait_frames(2));
  ASSERT_TRUE((*session)->stop());
  const SeenFrame frame = sink->frames()[1];
  EXPECT_EQ(frame.width, 320u);
  EXPECT_EQ(frame.height, 240u);
  EXPECT_GE(frame.pitch, 320u * 4);
  // First, last and centre pixel. A wrong row pitch leaves (0, 0) correct but shifts the other
  // two.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{319, 239}, std::pair{160, 120}}) {
    const std::uint8_t* pixel = &frame.bytes[y * frame.pitch + x * 4];
    EXPECT_EQ((std::vector<int>{pixel[0], pixel[1], pixel[2], pixel[3]}),
              (std::vector<int>{0x00, 0x80, 0xFF, 0xFF}))
        << x << "," << y;
  }
}

TEST_F(X11Capture, RootWindowIsTheWholeScreen) {
  make_window(100, 100, 0x00FF00);
  auto capture = source();
  ASSERT_TRUE(capture);
  auto sink = std::make_shared<RecordingSink>();
  auto session = capture->start({.target = ScreenTarget{}}, sink);
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE(sink->wait_frames(1));
  ASSERT_TRUE((*session)->stop());
  const SeenFrame frame = sink->frames()[0];
  EXPECT_EQ(frame.width, 1280u);
  EXPECT_EQ(frame.height, 720u);
  // The green window sits at (10, 10).
  const std::uint8_t* pixel = &frame.bytes[50 * frame.pitch + 50 * 4];
  // The window covers 10 to 109 both ways, so (50, 50) lies well inside it.
  EXPECT_EQ((std::vector<int>{pixel[0], pixel[1], pixel[2]}), (std::vector<int>{0, 0xFF, 0}));
}

TEST_F(X11Capture, ResizedWindowComesAtItsNewSize) {
  Window window = make_window(200, 100, 0x0000FF);
  auto capture = source();
  ASSERT_TRUE(capture);
  auto sink = std::make_shared<RecordingSink>();
  auto session = capture->start({.target = WindowTarget{window}}, sink);
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE(sink->wait_frames(1));
  XResizeWindow(display_, window, 120, 80);
  XSync(display_, False);
  // Waits for a width, not a count, as any number of old-size frames may come first. The result is
  // kept so that the session is stopped before an assertion can leave the test.
  const bool resized = sink->wait_frame([](const SeenFrame& frame) { return frame.width == 120; });
  ASSERT_TRUE((*session)->stop());
  ASSERT_TRUE(resized);
  for (const SeenFrame& frame : sink->frames()) {
    // Width and height must change together: a 120x100 frame would mix the two sizes.
    EXPECT_TRUE((frame.width == 200 && frame.height == 100) ||
                (frame.width == 120 && frame.height == 80))
        << frame.width << "x" << frame.height;
  }
}

TEST_F(X11Capture, DestroyedWindowClosesTheSession) {
  Window window = make_window(64, 64, 0xFFFFFF);
  auto capture = source();
  ASSERT_TRUE(capture);
  auto sink = std::make_shared<RecordingSink>();
  auto session = capture->start({.target = WindowTarget{window}}, sink);
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE(sink->wait_frames(1));
  XDestroyWindow(display_, window);
  XSync(display_, False);
  ASSERT_TRUE(sink->wait_closed());
  ASSERT_TRUE(wait_finished(**session));
  // A window that goes away is a normal end, reported through on_closed, so stop() still succeeds.
  EXPECT_TRUE((*session)->stop());
}

TEST_F(X11Capture, RefusedStarts) {
  auto capture = source();
  ASSERT_TRUE(capture);
  auto sink = std::make_shared<RecordingSink>();
  // No window has this id, so start() itself refuses and no session exists.
  auto unknown = capture->start({.target = WindowTarget{0x7FFFFF0}}, sink);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("Window error"), std::string::npos);
  auto half = capture->start({.format = PixelFormat::Rgba16F}, sink);
  ASSERT_FALSE(half);
  EXPECT_NE(half.error().message.find("BGRA8"), std::string::npos);
  // An unusable display name already fails when the source is made, before any start.
  EXPECT_FALSE(make_x11_capture({.display = ":0.bad-display"}));
}

}  // namespace
}  // namespace dl::platform::capture
