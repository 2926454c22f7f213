// The scripted fakes behave as their scripts say.
#include <gtest/gtest.h>

#include "platform/encoder/encoder.hpp"
#include "platform/mp4/mp4_writer.hpp"
#include "platform/video/probe.hpp"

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

TEST(FakeMp4Writer, RecordsAndRefusesAsScripted) {
  const auto dir = test::temp_dir("fake-mp4");
  mp4::VideoStreamInfo info{encoder::Codec::H264, 16, 16, 10, 1000, {}};
  {
    mp4::FakeMp4WriterFactory factory({.refuse_fragmented = true});
    auto refused = factory.open(dir / "a.mp4", mp4::Layout::Fragmented, {info});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "fragmented mp4 refused");
    EXPECT_TRUE(factory.open(dir / "a.mp4", mp4::Layout::Plain, {info}));
    EXPECT_EQ(factory.log()->layouts, std::vector<mp4::Layout>{mp4::Layout::Plain});
  }
  {
    mp4::FakeMp4WriterFactory factory({.failing_samples = {1}, .fail_finish = true});
    auto writer = factory.open(dir / "b.mp4", mp4::Layout::Fragmented, {info});
    ASSERT_TRUE(writer);
    EXPECT_TRUE(std::filesystem::exists(dir / "b.mp4"));
    const std::uint8_t bytes[] = {7, 8};
    EXPECT_TRUE((*writer)->write_sample(0, {bytes, 2, 10, 10, 5, true}));
    EXPECT_FALSE((*writer)->write_sample(0, {bytes, 2, 15, 15, 5, false}));
    EXPECT_TRUE((*writer)->write_sample(0, {bytes, 1, 20, 20, 5, false}));
    EXPECT_FALSE((*writer)->write_sample(1, {bytes, 1, 25, 25, 5, false}));
    ASSERT_EQ(factory.log()->samples.size(), 2u);
    EXPECT_EQ(factory.log()->samples[1].data, std::vector<std::uint8_t>{7});
    EXPECT_EQ(factory.log()->samples[1].pts, 20);
    EXPECT_FALSE((*writer)->finish());
    EXPECT_EQ(factory.log()->finished, 0u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dl::platform
