// After the first frame of a size, composing a frame allocates nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "helpers.hpp"
#include "recorder/compose/compositor.hpp"
#include "recorder/compose/tonemap.hpp"

namespace {
// Atomic because an allocation may come from any thread. Relaxed order is enough, since the number
// alone is read and it guards no other data.
std::atomic<long> g_allocations{0};
}  // namespace

// Replaces the program-wide allocator, so allocations by vectors, strings and maps are counted
// too. The standard array form forwards here by default. A size of 0 asks malloc for 1 byte,
// because malloc(0) may return null and would then look like a failure.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both forms must release with free, to match the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace dl::recorder {
namespace {

using test::blur;
using test::colour;
using test::slot;

TEST(CompositorAllocations, SteadyFramesAllocateNothing) {
  test::TempDir dir;
  const auto path = (dir.path() / "a.gif").string();
  test::write_gif(path, 2, 2, {{0, 0, 2, 2, {1, 2, 3, 0}, 10}, {0, 0, 2, 2, {3, 2, 1, 0}, 10}});
  // A long path: a key copied per frame would allocate.
  const std::vector<config::CoverSlot> slots = {
      slot(0, 60, 25, 35, colour(0, 0, 0)),
      slot(40, 2, 20, 8, test::picture(path)),
      slot(70, 70, 20, 20, config::CoverFill{config::CoverFill::Default{}}),
      slot(10, 10, 30, 30, blur(4)),
  };
  struct Case {
    const char* what;
    std::uint32_t sw, sh, ow, oh;
    SourceFormat format;
  };
  for (const Case& c : {Case{"same size", 320, 180, 320, 180, SourceFormat::Bgra8},
                        Case{"scaled", 333, 211, 160, 90, SourceFormat::Bgra8},
                        Case{"scRGB scaled", 320, 180, 161, 91, SourceFormat::Rgba16F}}) {
    SCOPED_TRACE(c.what);
    const std::size_t bpp = c.format == SourceFormat::Bgra8 ? 4 : 8;
    std::vector<std::uint8_t> px(c.sw * bpp * c.sh, 60);
    const SourceFrame frame{px.data(), c.sw, c.sh, c.sw * bpp, c.format};
    auto state = new_compositor_state(slots);
    ASSERT_TRUE(compose_frame(state, frame, c.ow, c.oh, 0));
    // Times are in 100 ns units, so this is 100 ms, one GIF frame length after the start. The
    // counted frames fall at 140, 210, 280 and 350 ms of a 200 ms loop, so the animation changes
    // picture while the count runs.
    ASSERT_TRUE(compose_frame(state, frame, c.ow, c.oh, 1'000'000));
    const long before = g_allocations.load();
    for (std::int64_t i = 2; i < 6; ++i) {
      auto r = compose_frame(state, frame, c.ow, c.oh, i * 700'000);
      ASSERT_TRUE(r);
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
  }
}

}  // namespace
}  // namespace dl::recorder
