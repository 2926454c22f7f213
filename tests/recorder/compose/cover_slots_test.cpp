/*
 * Exercises cover slots from the percentage rectangle to the finished pixels of a CPU BGRA frame.
 * The first tests call the steps directly: slot_rect turns percentages into pixels,
 * select_overlay_frame picks a picture by elapsed ticks, and blend_image_bgra scales and mixes
 * RGBA into BGRA. The drawing tests then go through new_compositor_state and apply_cover_slots,
 * where the state carries the slot list and the image cache from one call to the next. The rest
 * check load_overlay_image on real files in a temporary directory, including the log lines it
 * emits. Elapsed times, frame starts and loop lengths are in ticks of 100 ns, so 10'000 ticks make
 * a millisecond.
 */
#include "recorder/compose/cover_slots.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "helpers.hpp"
#include "recorder/compose/compositor.hpp"

namespace dl::recorder {
namespace {

using test::blur;
using test::colour;
using test::LogCapture;
using test::picture;
using test::slot;
using test::TempDir;

// A tightly packed BGRA frame in memory, as the CPU paths draw on.
struct Frame {
  // The constructor sizes px from w and h, so the three must stay in step: at() computes offsets
  // from w alone and checks no bounds.
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
  Frame(std::uint32_t width, std::uint32_t height, std::uint8_t value = 0)
      : w(width), h(height), px(static_cast<std::size_t>(width) * height * 4, value) {}
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return px.data() + (y * w + x) * 4; }
  // Widened to int so that the bytes compare directly with plain integer lists and a failed
  // expectation prints numbers rather than characters.
  std::vector<int> bgra(std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = at(x, y);
    return {p[0], p[1], p[2], p[3]};
  }
};

// Origins are truncated and sizes rounded up, so a visible slot covers at least one pixel. What
// passes the right or bottom edge is cut off, and nothing left to draw gives nullopt instead of an
// empty rectangle.
TEST(CoverSlotRect, PercentagesToPixels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    float x, y, w, h;
    std::uint32_t fw, fh;
    std::optional<SlotRect> rect;
  };
  // For example, x 90 of 1920 is 1728 and w 20 is 384, cut to the 192 columns that remain. A width
  // of 0.01 % is 0.192 pixels and becomes 1. A negative origin moves to 0 without shortening the
  // slot: -20 with size 25 still gives 25 pixels, not 5. In single precision 30 % of 100 lands
  // just above 30, so rounding up gives 31; a change of the arithmetic or its precision would show
  // here.
  const Case cases[] = {
      {"clipped at the right edge", 90, 0, 20, 10, 1920, 1080, SlotRect{1728, 0, 192, 108}},
      {"a width that rounds up", 10, 10, 0.01f, 0.01f, 1920, 1080, SlotRect{192, 108, 1, 1}},
      {"the whole frame", 0, 0, 100, 100, 7, 3, SlotRect{0, 0, 7, 3}},
      {"truncated origin", 33.4f, 50, 10, 10, 10, 3, SlotRect{3, 1, 1, 1}},
      {"x at 100", 100, 0, 10, 10, 1920, 1080, std::nullopt},
      {"x beyond 100", 150, 0, 10, 10, 1920, 1080, std::nullopt},
      {"negative size", 10, 10, -5, 10, 1920, 1080, std::nullopt},
      {"zero width", 10, 10, 0, 10, 1920, 1080, std::nullopt},
      {"negative origin is 0", -20, -20, 25, 25, 100, 100, SlotRect{0, 0, 25, 25}},
      {"float rounding can add a pixel", 0, 0, 30, 30, 100, 100, SlotRect{0, 0, 31, 31}},
      {"NaN origin is 0", nan, 0, 10, 10, 100, 100, SlotRect{0, 0, 10, 10}},
      {"NaN size is empty", 0, 0, nan, 10, 100, 100, std::nullopt},
      {"huge origin and size do not wrap", 1e30f, 0, 1e30f, 10, 100, 100, std::nullopt},
      {"huge size clips", 0, 0, 1e30f, 1e30f, 100, 50, SlotRect{0, 0, 100, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(slot_rect(slot(c.x, c.y, c.w, c.h, colour(0, 0, 0)), c.fw, c.fh), c.rect);
  }
}

// The elapsed time is taken modulo the loop length, and the last frame whose start has been
// reached is shown.
TEST(CoverSlotFrames, SelectByElapsedTicks) {
  OverlayImage gif;
  gif.frames.resize(2);
  // Frame 0 lasts 100 ms and frame 1 the remaining 50 ms, up to the loop length of 150 ms.
  gif.frames[1].start = 1'000'000;
  gif.loop_length = 1'500'000;
  OverlayImage still;
  still.frames.resize(1);
  struct Case {
    const OverlayImage* image;
    std::int64_t elapsed;
    std::size_t frame;
  };
  // 999'999 and 1'000'000 sit on both sides of the frame change, which belongs to the later frame.
  // 1'600'000 wraps to 100'000, frame 0, and 4'400'000 wraps to 1'400'000, frame 1. A negative
  // time shows frame 0 and is not wrapped from the end, which would turn -300'000 into 1'200'000
  // and select frame 1.
  for (const Case& c :
       {Case{&still, 0, 0}, Case{&still, 123'456'789, 0}, Case{&gif, 0, 0}, Case{&gif, 999'999, 0},
        Case{&gif, 1'000'000, 1}, Case{&gif, 1'200'000, 1}, Case{&gif, 1'600'000, 0},
        Case{&gif, 4'400'000, 1}, Case{&gif, -300'000, 0}}) {
    SCOPED_TRACE(c.elapsed);
    EXPECT_EQ(select_overlay_frame(*c.image, c.elapsed), c.frame);
  }
}

TEST(CoverSlotBlend, AlphaCases) {
  struct Case {
    const char* what;
    std::uint8_t a;
    std::vector<int> result;  // B, G, R, A over the destination (10, 20, 30, 40)
  };
  // Alpha 0 leaves even the destination alpha at 40, while the other two cases set it to 255. The
  // half blend gives blue 20470 / 255 = 80, green 60 and red 40, with one division after the sum;
  // dividing each product separately could lose another unit.
  const Case cases[] = {
      {"transparent keeps the destination", 0, {10, 20, 30, 40}},
      {"opaque replaces the colour", 255, {150, 100, 50, 255}},
      {"half blends",
       128,
       {(128 * 150 + 127 * 10) / 255, (128 * 100 + 127 * 20) / 255, (128 * 50 + 127 * 30) / 255,
        255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame frame(1, 1);
    const std::uint8_t dst[4] = {10, 20, 30, 40};
    std::memcpy(frame.px.data(), dst, 4);
    // The source is in R, G, B, A order and the frame in B, G, R, A, so unequal colour values are
    // needed to reveal a missing swap.
    const std::uint8_t rgba[4] = {50, 100, 150, c.a};
    blend_image_bgra(frame.px.data(), 1, 0, 0, 1, 1, rgba, 1, 1);
    EXPECT_EQ(frame.bgra(0, 0), c.result);
  }
  // Over black, a half-transparent pixel gives floor(128 × value / 255).
  Frame black(1, 1);
  // Red stays 128, green becomes 25600 / 255 = 100, and blue, 128 / 255, rounds down to 0.
  const std::uint8_t rgba[4] = {255, 200, 1, 128};
  blend_image_bgra(black.px.data(), 1, 0, 0, 1, 1, rgba, 1, 1);
  EXPECT_EQ(black.bgra(0, 0), (std::vector<int>{0, 128 * 200 / 255, 128, 255}));
}

TEST(CoverSlotBlend, NearestNeighbourIntoTheRectangle) {
  // A 2×2 picture scaled into a 3×3 rectangle at (1, 1) of a 5×5 frame:
  // source column ⌊j·2/3⌋ gives 0, 0, 1.
  const std::uint8_t rgba[16] = {1, 0, 0, 255, 2, 0, 0, 255, 3, 0, 0, 255, 4, 0, 0, 255};
  // The background value 9 differs from the four source reds, so a write outside the rectangle or
  // a wrong row stride shows up in the list.
  Frame frame(5, 5, 9);
  blend_image_bgra(frame.px.data(), 5, 1, 1, 3, 3, rgba, 2, 2);
  std::vector<int> reds;
  for (std::uint32_t y = 0; y < 5; ++y)
    for (std::uint32_t x = 0; x < 5; ++x) reds.push_back(frame.at(x, y)[2]);
  EXPECT_EQ(reds, (std::vector<int>{9, 9, 9, 9, 9,  //
                                    9, 1, 1, 2, 9,  //
                                    9, 1, 1, 2, 9,  //
                                    9, 3, 3, 4, 9,  //
                                    9, 9, 9, 9, 9}));
}

TEST(CoverSlotDraw, ColourFillsOnlyItsRectangle) {
  // On the 4×2 frame these percentages give the rectangle at (1, 1), two pixels wide and one high.
  auto state = new_compositor_state({slot(25, 50, 50, 50, colour(10, 20, 30))});
  Frame frame(4, 2, 7);
  apply_cover_slots(state, frame.px, 4, 2, 0);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      const bool inside = y == 1 && (x == 1 || x == 2);
      const std::vector<int> want =
          inside ? std::vector<int>{30, 20, 10, 255} : std::vector<int>{7, 7, 7, 7};
      EXPECT_EQ(frame.bgra(x, y), want);
    }
  }
}

// The blur is a mean over the radius on both sides, first along rows and then along columns. Only
// pixels inside the rectangle count, and the divisor is the number of pixels actually in the
// window.
TEST(CoverSlotDraw, BoxBlur) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::vector<int> values;  // one channel of the rectangle, row by row
    std::uint8_t radius;
    std::vector<int> blurred;
  };
  // With radius 1 the first pixel of 255, 0, 0 has two values in its window, 255 / 2 = 127, and
  // the second has three, 255 / 3 = 85. In the 2×2 case the row pass gives 127, 127 above 0, 0,
  // and the column pass then gives 127 / 2 = 63 everywhere.
  const Case cases[] = {
      {"radius 0 changes nothing", 3, 1, {0, 255, 0}, 0, {0, 255, 0}},
      {"a spike spreads", 5, 1, {0, 0, 255, 0, 0}, 1, {0, 85, 85, 85, 0}},
      {"the window shrinks at the edges", 3, 1, {255, 0, 0}, 1, {127, 85, 0}},
      {"a radius beyond the rectangle averages all", 3, 1, {30, 60, 90}, 9, {60, 60, 60}},
      {"a 1-pixel-wide column: vertical neighbours only", 1, 3, {255, 0, 0}, 1, {127, 85, 0}},
      {"rows then columns, rounding down each time", 2, 2, {255, 0, 0, 0}, 1, {63, 63, 63, 63}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rectangle sits at (1, 1) of a frame one pixel larger on every side.
    Frame frame(c.w + 2, c.h + 2, 200);
    // The border keeps 200, so a window that read past the rectangle would pull the edge results
    // up.
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x) {
        std::uint8_t* p = frame.at(x + 1, y + 1);
        const auto v = static_cast<std::uint8_t>(c.values[y * c.w + x]);
        // Equal bytes in all four channels let one list of values describe the result, and any
        // channel treated differently breaks the equality checked below.
        p[0] = p[1] = p[2] = p[3] = v;
      }
    const float fw = static_cast<float>(c.w + 2);
    const float fh = static_cast<float>(c.h + 2);
    // Percentages that give exactly the inner rectangle.
    auto s = slot(100.0f / fw + 1e-4f, 100.0f / fh + 1e-4f, 100.0f * c.w / fw - 1e-3f,
                  100.0f * c.h / fh - 1e-3f, blur(c.radius));
    // The origin is nudged up against truncation and the size down against rounding up. For a
    // width of 3 in a frame of 5, 20.0001 % gives column 1 and 59.999 % gives 2.99995, rounded up
    // to 3. This assertion stops the test if the nudges ever miss, since the blur expectations
    // would then mean nothing.
    ASSERT_EQ(slot_rect(s, c.w + 2, c.h + 2), (SlotRect{1, 1, c.w, c.h}));
    auto state = new_compositor_state({s});
    apply_cover_slots(state, frame.px, c.w + 2, c.h + 2, 0);
    std::vector<int> got;
    for (std::uint32_t y = 0; y < c.h + 2; ++y) {
      for (std::uint32_t x = 0; x < c.w + 2; ++x) {
        const auto p = frame.bgra(x, y);
        EXPECT_TRUE(p[0] == p[1] && p[1] == p[2] && p[2] == p[3]);  // alpha averaged too
        const bool inside = x >= 1 && y >= 1 && x <= c.w && y <= c.h;
        if (inside) {
          got.push_back(p[0]);
        } else {
          EXPECT_EQ(p[0], 200) << "outside pixel " << x << "," << y;
        }
      }
    }
    EXPECT_EQ(got, c.blurred);
  }
}

TEST(CoverSlotDraw, ListOrderAndDisabledSlots) {
  auto state = new_compositor_state({
      slot(0, 0, 100, 100, colour(255, 0, 0)),
      slot(50, 0, 50, 100, colour(0, 0, 255)),         // paints over the first
      slot(0, 0, 100, 100, colour(0, 255, 0), false),  // never drawn
      slot(0, 0, 100, 100, blur(1)),                   // blurs what is drawn above
  });
  Frame frame(4, 1);
  // Slots are drawn in list order, so the blur works on the pixels that the two fills have just
  // written.
  apply_cover_slots(state, frame.px, 4, 1, 0);
  // Red channel 255, 255, 0, 0 and blue 0, 0, 255, 255 before the blur.
  EXPECT_EQ(frame.bgra(0, 0), (std::vector<int>{0, 0, 255, 255}));
  // The window of pixel 1 holds red 255, 255, 0 and blue 0, 0, 255, hence 170 and 85. Green stays
  // 0, which also shows that the disabled slot left no trace.
  EXPECT_EQ(frame.bgra(1, 0), (std::vector<int>{85, 0, 170, 255}));
  EXPECT_EQ(frame.bgra(2, 0), (std::vector<int>{170, 0, 85, 255}));
  EXPECT_EQ(frame.bgra(3, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(state.slots.size(), 4u);  // the list is put back
}

// A failed load is remembered in the cache as an empty entry. Without it each drawn frame would
// try the file again and repeat the warning.
TEST(CoverSlotPictures, MissingFileWarnsOnce) {
  LogCapture logs;
  TempDir dir;
  const std::string path = (dir.path() / "missing.png").string();
  auto state = new_compositor_state({slot(0, 0, 100, 100, picture(path))});
  Frame frame(2, 2, 5);
  // All three calls share one state, because the memory of the failure lives there.
  for (int i = 0; i < 3; ++i) apply_cover_slots(state, frame.px, 2, 2, i);
  EXPECT_EQ(frame.px, std::vector<std::uint8_t>(16, 5));
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"compositor: cannot read image " + path +
                                      ": No such file or directory (os error 2)"}));
  EXPECT_EQ(logs.levels(), (std::vector<log::Level>{log::Level::Warn}));
  EXPECT_EQ(logs.targets(), (std::vector<std::string>{"dusklanterns::recorder::compositor"}));
  // The key must be present with an empty value: absent would mean not yet tried.
  ASSERT_EQ(state.image_cache.count(path), 1u);
  EXPECT_FALSE(state.image_cache.find(path)->second);
}

TEST(CoverSlotPictures, EmptyRectangleDecodesNothing) {
  TempDir dir;
  const std::string path = (dir.path() / "p.png").string();
  test::write_png(path, 1, 1, {1, 2, 3, 255});
  // The file is valid and even a failed load would leave a cache entry, so an empty cache proves
  // that neither the slot without a rectangle nor the disabled one reached the loader.
  auto state = new_compositor_state(
      {slot(100, 0, 10, 10, picture(path)), slot(0, 0, 10, 10, picture(path), false)});
  Frame frame(4, 4);
  apply_cover_slots(state, frame.px, 4, 4, 0);
  EXPECT_TRUE(state.image_cache.empty());
}

TEST(CoverSlotPictures, StillFormats) {
  TempDir dir;
  // PNG with straight alpha kept.
  const auto png = dir.path() / "a.png";
  test::write_png(png, 2, 1, {255, 0, 0, 255, 0, 0, 255, 64});
  auto image = load_overlay_image(png);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->frames.size(), 1u);
  EXPECT_EQ(image->loop_length, 0);
  EXPECT_EQ(image->frames[0].width, 2u);
  EXPECT_EQ(image->frames[0].pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 64}));

  // JPEG: opaque, colours within the codec's error.
  const auto jpeg = dir.path() / "b.jpg";
  std::vector<std::uint8_t> rgb;
  // A single flat colour keeps the JPEG loss small enough for the tolerance of 3.
  for (int i = 0; i < 16 * 8; ++i) rgb.insert(rgb.end(), {200, 100, 50});
  test::write_jpeg(jpeg, 16, 8, rgb);
  image = load_overlay_image(jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->frames[0].width, 16u);
  EXPECT_EQ(image->frames[0].height, 8u);
  const auto& px = image->frames[0].pixels;
  EXPECT_NEAR(px[0], 200, 3);
  EXPECT_NEAR(px[1], 100, 3);
  EXPECT_NEAR(px[2], 50, 3);
  EXPECT_EQ(px[3], 255);

  // A GIF under another extension is recognised by its content: first frame only.
  const auto gif = dir.path() / "c.png";
  // Both frames have a delay, yet the result is a still with loop length 0: the name decides
  // whether a GIF is animated, the content only which decoder reads it.
  test::write_gif(gif, 1, 1, {{0, 0, 1, 1, {1}, 10}, {0, 0, 1, 1, {2}, 10}});
  image = load_overlay_image(gif);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->frames.size(), 1u);
  EXPECT_EQ(image->loop_length, 0);
  EXPECT_EQ(image->frames[0].pixels, (std::vector<std::uint8_t>{255, 0, 0, 255}));
}

TEST(CoverSlotPictures, BrokenFilesWarn) {
  TempDir dir;
  auto write = [&](const char* name, std::string bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to the loader.
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string prefix;
  };
  // The lengths are passed explicitly because the data contains zero bytes, at which a plain
  // literal would end. The .gif name selects the GIF reader and its own messages: text fails at
  // the header, while the cut file has a complete 1×1 header and ends at the first image marker,
  // so it fails while reading frames.
  const Case cases[] = {
      {"text.png", "not a picture", "compositor: cannot decode "},
      {"cut.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "compositor: cannot decode "},
      {"cut.jpg", std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10), "compositor: cannot decode "},
      {"text.gif", "not a gif", "compositor: GIF decode error "},
      {"cut.gif", std::string("GIF89a\x01\0\x01\0\0\0\0,", 14), "compositor: GIF frames error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto path = write(c.name, c.bytes);
    EXPECT_FALSE(load_overlay_image(path));
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 1u);
    // rfind from position 0 tests only for the prefix, since the words after the path come from
    // the decoder.
    EXPECT_EQ(messages[0].rfind(c.prefix + path.string() + ": ", 0), 0u) << messages[0];
    EXPECT_EQ(logs.levels()[0], log::Level::Warn);
  }
}

TEST(CoverSlotPictures, OversizedPicturesAreRefused) {
  TempDir dir;
  // 16385 is one pixel past the permitted side. In the GIFs every frame covers a single pixel, so
  // the refusal must come from the canvas size: 8192 × 8192 × 4 bytes is 256 MiB per frame, and
  // four of them reach 1 GiB, which is already refused.
  test::write_png(dir.path() / "wide.png", 16385, 1, std::vector<std::uint8_t>(16385 * 4, 255));
  test::write_gif(dir.path() / "wide.gif", 20000, 1, {{0, 0, 1, 1, {1}, 10}});
  // Four frames of a 8192×8192 canvas would take 1 GiB.
  test::write_gif(
      dir.path() / "long.gif", 8192, 8192,
      {{0, 0, 1, 1, {1}, 10}, {0, 0, 1, 1, {2}, 10}, {0, 0, 1, 1, {3}, 10}, {0, 0, 1, 1, {1}, 10}});
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"wide.png", "compositor: cannot decode {}: picture of 16385×1 exceeds 16384 pixels a side"},
      {"wide.gif",
       "compositor: GIF frames error {}: picture of 20000×1 exceeds 16384 pixels a side"},
      {"long.gif",
       "compositor: GIF frames error {}: 4 frames of 8192×8192 exceed the 1 GiB decoding limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto path = dir.path() / c.name;
    EXPECT_FALSE(load_overlay_image(path));
    std::string want = c.message;
    want.replace(want.find("{}"), 2, path.string());
    EXPECT_EQ(logs.messages(), std::vector<std::string>{want});
  }
}

TEST(CoverSlotPictures, AnimatedGifTimingAndComposition) {
  TempDir dir;
  const auto path = dir.path() / "anim.GIF";  // the extension in any case
  // 2×1 screen. Frame 0: red, blue (100 ms). Frame 1: only the right pixel,
  // green (50 ms), drawn over frame 0. Frame 2: delay 0, transparent index
  // over the left pixel, disposed to background afterwards. Frame 3: the
  // right pixel red again over the cleared canvas.
  test::write_gif(path, 2, 1,
                  {
                      {0, 0, 2, 1, {1, 3}, 10},
                      {1, 0, 1, 1, {2}, 5},
                      {0, 0, 2, 1, {0, 3}, 0, 0, DISPOSE_BACKGROUND},
                      {1, 0, 1, 1, {1}, 7},
                  });
  LogCapture logs;
  auto image = load_overlay_image(path);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->frames.size(), 4u);
  std::vector<std::int64_t> starts;
  for (const auto& frame : image->frames) starts.push_back(frame.start);
  // A delay of 0 counts as 200 ticks, so frame 3 starts at 1'500'200. Its own 70 ms bring the loop
  // to 2'200'200 ticks, logged as 220 ms.
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1'000'000, 1'500'000, 1'500'200}));
  EXPECT_EQ(image->loop_length, 2'200'200);
  using Px = std::vector<std::uint8_t>;
  EXPECT_EQ(image->frames[0].pixels, (Px{255, 0, 0, 255, 0, 0, 255, 255}));
  EXPECT_EQ(image->frames[1].pixels, (Px{255, 0, 0, 255, 0, 255, 0, 255}));
  // The transparent index lets the red of the earlier frames through on the left.
  EXPECT_EQ(image->frames[2].pixels, (Px{255, 0, 0, 255, 0, 0, 255, 255}));
  // Disposal clears the rectangle of frame 2 to fully transparent, not to a palette colour, so the
  // left pixel has alpha 0.
  EXPECT_EQ(image->frames[3].pixels, (Px{0, 0, 0, 0, 255, 0, 0, 255}));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"compositor: loaded animated GIF " +
                                                       path.string() + " — 4 frames, 220ms loop"}));
  EXPECT_EQ(logs.levels(), (std::vector<log::Level>{log::Level::Info}));
}

TEST(CoverSlotPictures, ZeroDelayGifReportsWholeMilliseconds) {
  TempDir dir;
  const auto path = dir.path() / "fast.gif";
  test::write_gif(path, 1, 1, {{0, 0, 1, 1, {1}, 0}, {0, 0, 1, 1, {2}, 0}});
  LogCapture logs;
  auto image = load_overlay_image(path);
  ASSERT_TRUE(image);
  // Two delays of 0 give 2 × 200 ticks. The loop stays longer than zero, which would mark a still,
  // although the log rounds it down to 0 ms.
  EXPECT_EQ(image->loop_length, 400);
  EXPECT_EQ(image->frames[1].start, 200);
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"compositor: loaded animated GIF " +
                                                       path.string() + " — 2 frames, 0ms loop"}));
}

TEST(CoverSlotPictures, AnimatedSlotFollowsTheElapsedTicks) {
  TempDir dir;
  const auto path = (dir.path() / "a.gif").string();
  test::write_gif(path, 1, 1, {{0, 0, 1, 1, {1}, 10}, {0, 0, 1, 1, {2}, 5}});
  // One state serves all steps, so the choice of frame has to follow the time passed to each call
  // and not the picture shown before.
  auto state = new_compositor_state({slot(0, 0, 100, 100, picture(path))});
  struct Step {
    std::int64_t elapsed;
    std::vector<int> bgra;
  };
  for (const Step& s : {Step{0, {0, 0, 255, 255}}, Step{1'200'000, {0, 255, 0, 255}},
                        Step{1'600'000, {0, 0, 255, 255}}}) {
    SCOPED_TRACE(s.elapsed);
    Frame frame(1, 1);
    apply_cover_slots(state, frame.px, 1, 1, s.elapsed);
    EXPECT_EQ(frame.bgra(0, 0), s.bgra);
  }
}

TEST(CoverSlotPictures, BuiltInPictureIsOpaque) {
  auto state =
      new_compositor_state({slot(0, 0, 100, 100, config::CoverFill{config::CoverFill::Default{}})});
  Frame frame(64, 32);
  apply_cover_slots(state, frame.px, 64, 32, 0);
  // The built-in picture shares the cache with files, under a fixed key in place of a path.
  ASSERT_EQ(state.image_cache.count("__default__"), 1u);
  const auto& image = state.image_cache.find("__default__")->second;
  ASSERT_TRUE(image);
  EXPECT_EQ(image->frames.size(), 1u);
  for (std::size_t i = 3; i < image->frames[0].pixels.size(); i += 4) {
    ASSERT_EQ(image->frames[0].pixels[i], 255);
  }
  // The frame starts with alpha 0, so 255 throughout also shows that the picture covers every
  // pixel.
  for (std::size_t i = 3; i < frame.px.size(); i += 4) ASSERT_EQ(frame.px[i], 255);
  // keep_aspect_ratio changes nothing in the drawing.
  auto kept = state.slots;
  kept[0].keep_aspect_ratio = true;
  auto other = new_compositor_state(kept);
  Frame frame2(64, 32);
  apply_cover_slots(other, frame2.px, 64, 32, 0);
  EXPECT_EQ(frame2.px, frame.px);
}

}  // namespace
}  // namespace dl::recorder
