// The scripted fakes behave as their scripts say.
#include <gtest/gtest.h>

#include "platform/encoder/encoder.hpp"

namespace dl::platform {
namespace {

using encoder::FakeEncoderFactory;
using encoder::FakeScript;

struct FakeCase {
  const char* name;
  FakeScript script;
  std::vector<int> forced;          // frames with a keyframe request
  std::vector<bool> expected_keys;  // per packet, in order (after flush)
  std::size_t packets_before_flush;
  std::size_t failures;
};

TEST(FakeVideoEncoder, FollowsItsScript) {
  const FakeCase cases[] = {
      {"interval 3", {.keyframe_interval = 3}, {}, {1, 0, 0, 1, 0, 0}, 6, 0},
      {"first only, one forced", {}, {4}, {1, 0, 0, 0, 1, 0}, 6, 0},
      {"forced restarts the interval", {.keyframe_interval = 3}, {1}, {1, 1, 0, 0, 1, 0}, 6, 0},
      {"no marks",
       {.keyframe_interval = 2, .marks_keyframes = false},
       {3},
       {0, 0, 0, 0, 0, 0},
       6,
       0},
      {"delay 2", {.keyframe_interval = 3, .delay_frames = 2}, {}, {1, 0, 0, 1, 0, 0}, 4, 0},
      {"failing frame lost",
       {.keyframe_interval = 2, .failing_frames = {1}},
       {},
       {1, 0, 1, 0, 1},
       5,
       1},
  };
  for (const FakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEncoderFactory factory(c.script);
    auto video = factory.open_video({encoder::Codec::H264, 16, 16, 10, 1000});
    ASSERT_TRUE(video);
    std::vector<encoder::EncodedPacket> packets;
    std::size_t failures = 0;
    for (int index = 0; index < 6; ++index) {
      if (std::find(c.forced.begin(), c.forced.end(), index) != c.forced.end()) {
        (*video)->request_keyframe();
      }
      auto out = (*video)->encode({}, index * 1'000'000, 1'000'000);
      if (!out) {
        ++failures;
        EXPECT_EQ(out.error().message, "scripted failure");
        continue;
      }
      packets.insert(packets.end(), out->begin(), out->end());
    }
    EXPECT_EQ(packets.size(), c.packets_before_flush);
    auto rest = (*video)->flush();
    ASSERT_TRUE(rest);
    packets.insert(packets.end(), rest->begin(), rest->end());
    EXPECT_EQ(failures, c.failures);
    std::vector<bool> keys;
    for (const auto& packet : packets) keys.push_back(packet.keyframe);
    EXPECT_EQ(keys, c.expected_keys);
    EXPECT_EQ(factory.log()->times.size(), 6u);
    EXPECT_TRUE(factory.log()->flushed);
    EXPECT_FALSE((*video)->encode({}, 9'000'000, 1'000'000));
  }
}

TEST(FakeVideoEncoder, OpenFailure) {
  FakeEncoderFactory factory({.fail_open = true});
  auto video = factory.open_video({encoder::Codec::H264, 16, 16, 10, 1000});
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error().message, "scripted open failure");
}

}  // namespace
}  // namespace dl::platform
