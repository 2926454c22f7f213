#include "recorder/encode/preroll.hpp"

#include <gtest/gtest.h>

namespace dl::recorder {
namespace {

constexpr std::int64_t kSecond = 10'000'000;

TEST(PrerollSizing, WindowAndBudgetByLeadInAndQuality) {
  struct Case {
    std::uint32_t lead_in;
    const char* quality;
    std::int64_t window;
    std::uint64_t budget;
  };
  const Case cases[] = {
      {30, "high", 320'000'000, 128'000'000},
      {30, "lossless", 320'000'000, 400'000'000},
      {5, "medium", 70'000'000, 33'554'432},  // 14,000,000 raised to 32 MiB
      {30, "High", 320'000'000, 33'554'432},  // not a known word: 500,000 per second
      {0, "high", 0, 33'554'432},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lead_in << " s " << c.quality);
    EXPECT_EQ(preroll_window(c.lead_in), c.window);
    EXPECT_EQ(preroll_budget(c.lead_in, c.quality), c.budget);
  }
}

// Samples are ids; the ring keeps them, never their bytes.
using Ring = PrerollRing<int>;

std::vector<int> ids(const Ring& ring) {
  std::vector<int> out;
  for (const auto& entry : ring.video()) out.push_back(entry.sample);
  return out;
}

TEST(PrerollRing, OnlyKeyframeIsNotEvictedForAge) {
  Ring ring(32 * kSecond, 1'000'000'000);
  ring.push_preroll_sample(0, 0, true, 100);
  for (int second = 1; second <= 40; ++second) {
    ring.push_preroll_sample(second, second * kSecond, false, 100);
  }
  EXPECT_EQ(ring.video().size(), 41u);
  EXPECT_EQ(ring.video().front().sample, 0);
  EXPECT_EQ(ring.keyframes(), 1u);
  EXPECT_EQ(ring.resets(), 0u);
  EXPECT_EQ(ring.bytes(), 4100u);
}

TEST(PrerollRing, OldKeyframeGoesUpToTheSecondKeyframeOrTheWindow) {
  struct Case {
    const char* name;
    int second_keyframe_at;  // seconds
    std::vector<int> kept_front;
  };
  // Window 10 s; samples every second from 0; keyframe at 0 and at the given second;
  // the last push is at 20 s, so samples before 10 s are old.
  const Case cases[] = {
      {"second keyframe inside the window: eviction stops at the window", 15, {10, 11}},
      {"second keyframe before the window stops eviction", 6, {6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring(10 * kSecond, 1'000'000'000);
    for (int second = 0; second <= 20; ++second) {
      bool key = second == 0 || second == c.second_keyframe_at;
      ring.push_preroll_sample(second, second * kSecond, key, 10);
    }
    auto kept = ids(ring);
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept[0], c.kept_front[0]);
    EXPECT_EQ(kept[1], c.kept_front[1]);
    EXPECT_EQ(ring.keyframes(), c.second_keyframe_at >= kept[0] ? 1u : 0u);
    EXPECT_EQ(ring.resets(), 0u);
    EXPECT_EQ(ring.bytes(), kept.size() * 10);
  }
}

TEST(PrerollRing, BudgetEvictsTheOnlyKeyframeAndCountsAReset) {
  Ring ring(100 * kSecond, 1000);
  ring.push_preroll_sample(1, 0, true, 600);
  ring.push_preroll_sample(2, kSecond, false, 300);
  ring.push_preroll_sample(3, 2 * kSecond, false, 300);  // 1200 > 1000
  EXPECT_EQ(ids(ring), (std::vector<int>{2, 3}));
  EXPECT_EQ(ring.resets(), 1u);
  EXPECT_EQ(ring.keyframes(), 0u);
  EXPECT_EQ(ring.bytes(), 600u);
}

PrerollAudioChunk chunk(std::int64_t time, std::int64_t duration, std::size_t bytes = 4) {
  return PrerollAudioChunk{std::vector<std::uint8_t>(bytes, 0), time, duration};
}

TEST(PrerollRing, AudioEndingBeforeTheOldestVideoIsTrimmed) {
  Ring ring(10 * kSecond, 1'000'000'000);
  ring.push_audio(chunk(0, kSecond));  // no video yet: dropped at once
  EXPECT_TRUE(ring.audio().empty());
  EXPECT_EQ(ring.bytes(), 0u);

  ring.push_preroll_sample(1, 5 * kSecond, true, 10);
  ring.push_audio(chunk(3 * kSecond, kSecond));      // ends at 4 s: before the video
  ring.push_audio(chunk(4 * kSecond, 2 * kSecond));  // ends at 6 s: overlaps
  ASSERT_EQ(ring.audio().size(), 1u);
  EXPECT_EQ(ring.audio().front().time, 4 * kSecond);
  EXPECT_EQ(ring.bytes(), 14u);
}

TEST(PrerollRing, TakeFromKeepsVideoAtOrAfterStartAndAudioEndingAfterIt) {
  Ring ring(100 * kSecond, 1'000'000'000);
  for (int second = 0; second < 6; ++second) {
    ring.push_preroll_sample(second, second * kSecond, second % 3 == 0, 10);
  }
  ring.push_audio(chunk(1 * kSecond, kSecond));  // ends at 2 s: not after 3 s
  ring.push_audio(chunk(2 * kSecond, kSecond));  // ends at 3 s: not after
  ring.push_audio(chunk(2 * kSecond + 1, kSecond));
  ring.push_audio(chunk(4 * kSecond, kSecond));
  auto taken = ring.take_from(3 * kSecond);
  std::vector<int> video;
  for (const auto& entry : taken.video) video.push_back(entry.sample);
  EXPECT_EQ(video, (std::vector<int>{3, 4, 5}));
  ASSERT_EQ(taken.audio.size(), 2u);
  EXPECT_EQ(taken.audio[0].time, 2 * kSecond + 1);
  EXPECT_TRUE(ring.video().empty());
  EXPECT_TRUE(ring.audio().empty());
  EXPECT_EQ(ring.bytes(), 0u);
  EXPECT_EQ(ring.keyframes(), 0u);
  EXPECT_EQ(ring.window(), 100 * kSecond);
}

}  // namespace
}  // namespace dl::recorder
