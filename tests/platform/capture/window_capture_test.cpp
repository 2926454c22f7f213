// X11 window capture against a stand-in game: a window that repaints a known
// pattern the way a game draws its frames, under Xvfb servers with and
// without the Composite extension (and without MIT-SHM, read by XGetImage).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/capture.hpp"
#include "runtime/clock.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

// Xlib's macros (Bool, Status, None) clash with later headers: last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace dl::platform::capture {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;
constexpr unsigned long kCoverColour = 0xFF00FF;

// The stand-in game's picture at (x, y) as 0xRRGGBB; `variant` tells two
// pictures apart. Never the cover's magenta, never plain black.
unsigned long pattern(int x, int y, int variant) {
  const unsigned long red = static_cast<unsigned long>(x * 3 + variant * 97) & 0x7F;
  const unsigned long green = 0x40 + (static_cast<unsigned long>(y * 5) & 0x7F);
  const unsigned long blue = static_cast<unsigned long>((x ^ y) + variant * 31) & 0xFF;
  return red << 16 | green << 8 | blue;
}

struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t pitch = 0;
  std::vector<std::uint8_t> bytes;

  // Pixels that differ from the pattern (as B, G, R, 255).
  std::size_t mismatches(int variant) const {
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = &bytes[y * pitch + x * 4];
        const unsigned long want = pattern(static_cast<int>(x), static_cast<int>(y), variant);
        wrong += p[0] != (want & 0xFF) || p[1] != ((want >> 8) & 0xFF) ||
                 p[2] != ((want >> 16) & 0xFF) || p[3] != 0xFF;
      }
    }
    return wrong;
  }
};

// Counts frames and keeps the latest, so that long captures stay small.
class LatestFrameSink final : public CaptureSink {
 public:
  Result<void, CaptureError> on_frame(const CapturedFrame& frame, CaptureControl&) override {
    std::lock_guard lock(mutex_);
    latest_ = Frame{frame.width,
                    frame.height,
                    frame.row_pitch,
                    {frame.data, frame.data + frame.row_pitch * frame.height}};
    ++count_;
    sizes_.emplace_back(frame.width, frame.height);
    changed_.notify_all();
    return Ok();
  }

  // Waits (real time, generously) for a frame, newer than the `after`-th,
  // that `wanted` accepts; that frame, or none on time-out.
  std::optional<Frame> wait_for(const std::function<bool(const Frame&)>& wanted,
                                std::size_t after = 0, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    const bool seen = changed_.wait_for(
        lock, limit, [&] { return count_ > after && latest_ && wanted(*latest_); });
    return seen ? latest_ : std::nullopt;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Frame> latest_;
  std::size_t count_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes_;
};

// A window that redraws the pattern every few milliseconds on a connection
// of its own, as a game does; drawing what is covered or off screen is the
// X server's business.
class StandInGame {
 public:
  StandInGame(const std::string& display_name, int x, int y, int width, int height)
      : display_(XOpenDisplay(display_name.c_str())) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0,
                                  0x000000);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    for (int variant = 0; variant < 2; ++variant) pictures_[variant] = make_picture(variant);
    XSync(display_, False);
    painter_ = std::thread([this] {
      while (!stop_) {
        XPutImage(display_, window_, gc_, pictures_[variant_.load()], 0, 0, 0, 0, kScreenWidth,
                  kScreenHeight);
        XSync(display_, False);
        ++paints_;
        std::this_thread::sleep_for(5ms);  // the game's frame pace
      }
    });
  }
  ~StandInGame() {
    stop_ = true;
    painter_.join();
    for (XImage* picture : pictures_) XDestroyImage(picture);
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  Window window() const { return window_; }
  void show_variant(int variant) { variant_ = variant; }
  // Pictures the server has taken in whole since the start.
  std::uint64_t paints() const { return paints_.load(); }

 private:
  XImage* make_picture(int variant) {
    Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
    XImage* image =
        XCreateImage(display_, visual, 24, ZPixmap, 0, nullptr, kScreenWidth, kScreenHeight, 32, 0);
    image->data = static_cast<char*>(
        std::malloc(static_cast<std::size_t>(image->bytes_per_line) * kScreenHeight));
    for (int y = 0; y < kScreenHeight; ++y) {
      for (int x = 0; x < kScreenWidth; ++x) XPutPixel(image, x, y, pattern(x, y, variant));
    }
    return image;
  }

  Display* display_;
  Window window_ = 0;
  GC gc_ = nullptr;
  XImage* pictures_[2] = {nullptr, nullptr};
  std::atomic<int> variant_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> paints_{0};
  std::thread painter_;
};

struct ServerKind {
  const char* name;
  std::vector<std::string> args;
};

class WindowCapture : public ::testing::TestWithParam<ServerKind> {
 public:
  void SetUp() override {
    server_.emplace(kScreenWidth, kScreenHeight, GetParam().args);
    if (server_->display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // Maps `window` and waits until the server has done so.
  void map(Window window) {
    XSelectInput(display_, window, StructureNotifyMask);
    XMapRaised(display_, window);
    wait_event(window, MapNotify);
  }
  void unmap(Window window) {
    XSelectInput(display_, window, StructureNotifyMask);
    XUnmapWindow(display_, window);
    wait_event(window, UnmapNotify);
  }
  void wait_event(Window window, int type) {
    XEvent event;
    do {
      XWindowEvent(display_, window, StructureNotifyMask, &event);
    } while (event.type != type);
    XSync(display_, False);
  }
  Window cover(int x, int y, int width, int height) {
    Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y,
                                        static_cast<unsigned>(width), static_cast<unsigned>(height),
                                        0, 0, kCoverColour);
    map(window);
    return window;
  }

  std::unique_ptr<CaptureSource> source(runtime::Clock* clock = nullptr) {
    auto made =
        make_x11_capture({.display = server_->display(), .poll_interval = 10ms, .clock = clock});
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? std::move(*made) : nullptr;
  }

  std::optional<dl::testing::XvfbServer> server_;
  Display* display_ = nullptr;
};

bool matches(const Frame& frame, int variant) { return frame.mismatches(variant) == 0; }

// What keeps parts of the game window off the screen: the window comes whole.
struct Obstruction {
  const char* name;
  int x;
  int y;
  std::function<void(WindowCapture&)> place;
};

TEST_P(WindowCapture, TheWindowComesWholeWhateverHidesIt) {
  const Obstruction cases[] = {
      {"a window over its right half", 100, 100,
       [](WindowCapture& test) { test.cover(100 + 160, 80, 400, 400); }},
      {"its right half past the screen's edge", kScreenWidth - 160, 100, [](WindowCapture&) {}},
      {"a window over all of it", 100, 100,
       [](WindowCapture& test) { test.cover(0, 0, kScreenWidth, kScreenHeight); }},
  };
  for (const Obstruction& obstruction : cases) {
    SCOPED_TRACE(obstruction.name);
    StandInGame game(server_->display(), obstruction.x, obstruction.y, 320, 240);
    map(game.window());
    obstruction.place(*this);
    auto capture = source();
    ASSERT_TRUE(capture);
    auto sink = std::make_shared<LatestFrameSink>();
    auto session = capture->start({.target = WindowTarget{game.window()}}, sink);
    ASSERT_TRUE(session) << session.error().message;
    const auto first = sink->wait_for([](const Frame& frame) { return matches(frame, 0); });
    // Later frames stay whole: nothing of the cover, no black.
    const auto later = sink->wait_for([](const Frame&) { return true; }, sink->count() + 3);
    ASSERT_TRUE((*session)->stop());
    ASSERT_TRUE(first) << "no frame showed the window's own picture";
    ASSERT_TRUE(later);
    EXPECT_EQ(later->width, 320u);
    EXPECT_EQ(later->height, 240u);
    EXPECT_EQ(later->mismatches(0), 0u);
  }
}

// Hidden by an unmap of the window itself, or of the frame that holds it (a
// window manager's way: the window goes into a frame of its own after the
// capture started, and stays mapped inside it while the frame is hidden).
TEST_P(WindowCapture, FramesResumeFromTheWindowMappedAgain) {
  for (const bool in_frame : {false, true}) {
    SCOPED_TRACE(in_frame ? "its frame unmapped" : "the window unmapped");
    StandInGame game(server_->display(), 50, 50, 160, 120);
    map(game.window());
    runtime::VirtualClock clock;
    auto capture = source(&clock);
    ASSERT_TRUE(capture);
    auto sink = std::make_shared<LatestFrameSink>();
    auto session = capture->start({.target = WindowTarget{game.window()}}, sink);
    ASSERT_TRUE(session) << session.error().message;
    // One capture tick: the loop has run its body once the next wait is set.
    auto tick = [&] {
      clock.advance(10ms);
      return clock.wait_for_timers(1, 60s);
    };
    // Ticks until a frame newer than the last one seen shows `variant`;
    // before each tick the painter has put a whole picture on the server
    // since the last one.
    auto tick_until = [&](int variant) {
      const std::size_t seen = sink->count();
      for (int attempt = 0; attempt < 2000; ++attempt) {
        const std::uint64_t painted = game.paints();
        if (!dl::testing::wait_until([&] { return game.paints() >= painted + 2; })) return false;
        if (!tick()) return false;
        if (sink->wait_for([&](const Frame& frame) { return matches(frame, variant); }, seen, 0ms))
          return true;
      }
      return false;
    };
    ASSERT_TRUE(clock.wait_for_timers(1, 60s));
    ASSERT_TRUE(tick_until(0));

    Window hidden = game.window();
    if (in_frame) {
      hidden = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 40, 40, 200, 160, 0, 0,
                                   kCoverColour);
      map(hidden);
      XReparentWindow(display_, game.window(), hidden, 5, 5);
      XSync(display_, False);
      ASSERT_TRUE(tick_until(0)) << "no frame from the window in its frame";
    }
    unmap(hidden);
    game.show_variant(1);
    const std::size_t before = sink->count();
    for (int step = 0; step < 5; ++step) ASSERT_TRUE(tick());
    EXPECT_EQ(sink->count(), before) << "frames came from a window that is not viewable";

    // Mapped again, it is drawn anew: its new picture comes, not the last one
    // from before the unmap.
    map(hidden);
    EXPECT_TRUE(tick_until(1));
    EXPECT_GT(sink->count(), before);
    ASSERT_TRUE((*session)->stop());
    if (in_frame) XDestroyWindow(display_, hidden);
  }
}

TEST_P(WindowCapture, ResizedWindowComesWholeAtItsNewSize) {
  struct Resize {
    const char* name;
    unsigned width;
    unsigned height;
  };
  for (const Resize& resize : {Resize{"smaller", 120, 90}, Resize{"larger", 400, 300}}) {
    SCOPED_TRACE(resize.name);
    StandInGame game(server_->display(), 40, 40, 200, 150);
    map(game.window());
    cover(40 + 100, 0, 600, 600);  // over its right half, at both sizes
    auto capture = source();
    ASSERT_TRUE(capture);
    auto sink = std::make_shared<LatestFrameSink>();
    auto session = capture->start({.target = WindowTarget{game.window()}}, sink);
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(sink->wait_for([](const Frame& frame) { return matches(frame, 0); }));
    XResizeWindow(display_, game.window(), resize.width, resize.height);
    XSync(display_, False);
    const auto resized = sink->wait_for(
        [&](const Frame& frame) { return frame.width == resize.width && matches(frame, 0); });
    ASSERT_TRUE((*session)->stop());
    ASSERT_TRUE(resized) << "no whole frame at the new size";
    EXPECT_EQ(resized->height, resize.height);
    // Every frame is at the old size or the new one; once the new size came,
    // the old does not come back.
    bool new_size_seen = false;
    for (const auto& [width, height] : sink->sizes()) {
      const bool is_new = width == resize.width && height == resize.height;
      EXPECT_TRUE(is_new || (width == 200 && height == 150 && !new_size_seen))
          << width << "x" << height;
      new_size_seen |= is_new;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(X11, WindowCapture,
                         ::testing::Values(ServerKind{"Shm", {}},
                                           ServerKind{"NoShm", {"-extension", "MIT-SHM"}}),
                         [](const ::testing::TestParamInfo<ServerKind>& kind) {
                           return std::string(kind.param.name);
                         });

// A server without Composite: the window is read from the screen.
class ScreenAreaCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(kScreenWidth, kScreenHeight,
                    std::vector<std::string>{"-extension", "Composite"});
    if (server_->display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  std::optional<dl::testing::XvfbServer> server_;
  Display* display_ = nullptr;
};

TEST_F(ScreenAreaCapture, ServersTellHowWindowsAreRead) {
  dl::testing::XvfbServer with_composite(640, 480);
  if (with_composite.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  auto without = x11_window_read(server_->display());
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_EQ(*without, X11WindowRead::ScreenArea);
  auto with = x11_window_read(with_composite.display());
  ASSERT_TRUE(with) << with.error().message;
  EXPECT_EQ(*with, X11WindowRead::Composite);
  EXPECT_FALSE(x11_window_read(":0.bad-display"));
}

TEST_F(ScreenAreaCapture, VisiblePartOfTheWindowComesFromTheScreen) {
  StandInGame game(server_->display(), kScreenWidth - 50, kScreenHeight - 40, 200, 100);
  XMapWindow(display_, game.window());
  XSync(display_, False);
  auto capture = make_x11_capture({.display = server_->display(), .poll_interval = 10ms});
  ASSERT_TRUE(capture) << capture.error().message;
  auto sink = std::make_shared<LatestFrameSink>();
  auto session = (*capture)->start({.target = WindowTarget{game.window()}}, sink);
  ASSERT_TRUE(session) << session.error().message;
  // 50 x 40 on screen show the picture; the rest, off screen, is black.
  const auto frame = sink->wait_for([](const Frame& seen) {
    const std::uint8_t* p = &seen.bytes[39 * seen.pitch + 49 * 4];
    const unsigned long want = pattern(49, 39, 0);
    return p[0] == (want & 0xFF) && p[2] == ((want >> 16) & 0xFF);
  });
  ASSERT_TRUE((*session)->stop());
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width, 200u);
  ASSERT_EQ(frame->height, 100u);
  auto pixel = [&](int x, int y) {
    const std::uint8_t* p = &frame->bytes[y * frame->pitch + x * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const unsigned long on_screen = pattern(10, 10, 0);
  EXPECT_EQ(pixel(10, 10), (std::vector<int>{static_cast<int>(on_screen & 0xFF),
                                             static_cast<int>((on_screen >> 8) & 0xFF),
                                             static_cast<int>(on_screen >> 16), 0xFF}));
  EXPECT_EQ(pixel(50, 10), (std::vector<int>{0, 0, 0, 0xFF}));
  EXPECT_EQ(pixel(10, 40), (std::vector<int>{0, 0, 0, 0xFF}));
}

}  // namespace
}  // namespace dl::platform::capture
