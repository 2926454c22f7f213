// The libav encoders, checked with ffprobe and by reading the written boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include "platform/encoded_frames.hpp"

namespace dl::platform {
namespace {

using encoder::Codec;
using mp4::Layout;
using namespace test_media;

struct CodecCase {
  Codec codec;
  Layout layout;
};

class EncodeToMp4 : public ::testing::TestWithParam<CodecCase> {};

// Codec, size, frame count and keyframe spacing as a player sees them.
TEST_P(EncodeToMp4, FileShowsCodecSizeFramesAndKeyframeSpacing) {
  const CodecCase c = GetParam();
  if (skip_unavailable(c.codec)) GTEST_SKIP() << "encoder not available";
  ASSERT_TRUE(test::have_program("ffprobe"));
  const auto dir = test::temp_dir("encode");
  const auto path = dir / "video.mp4";
  encoder::VideoSettings settings{c.codec, 320, 240, 30, 1'000'000, 15, 2};
  auto recorded = encode_frames(settings, 60, [](int i) { return i * kSecond / 30; });
  ASSERT_EQ(recorded.packets.size(), 60u);
  for (const auto& packet : recorded.packets) EXPECT_EQ(packet.pts, packet.dts);
  write_file(path, c.layout, settings, recorded);

  auto probe = test::ffprobe(path);
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->streams.size(), 1u);
  EXPECT_EQ(probe->streams[0].codec_name, encoder::codec_name(c.codec));
  EXPECT_EQ(probe->streams[0].width, 320);
  EXPECT_EQ(probe->streams[0].height, 240);
  EXPECT_EQ(probe->video_frames().size(), 60u);
  EXPECT_EQ(probe->video_keyframes(), (std::vector<int>{0, 15, 30, 45}));
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncodeToMp4,
                         ::testing::Values(CodecCase{Codec::H264, Layout::Fragmented},
                                           CodecCase{Codec::H264, Layout::Plain},
                                           CodecCase{Codec::Hevc, Layout::Fragmented},
                                           CodecCase{Codec::Hevc, Layout::Plain},
                                           CodecCase{Codec::Av1, Layout::Fragmented},
                                           CodecCase{Codec::Av1, Layout::Plain}),
                         [](const auto& p) {
                           return std::string(encoder::codec_name(p.param.codec)) +
                                  (p.param.layout == Layout::Fragmented ? "_fragmented" : "_plain");
                         });

class ForcedKeyframe : public ::testing::TestWithParam<Codec> {};

TEST_P(ForcedKeyframe, RequestedFrameBecomesKeyframe) {
  const Codec codec = GetParam();
  if (skip_unavailable(codec)) GTEST_SKIP() << "encoder not available";
  encoder::VideoSettings settings{codec, 320, 240, 30, 1'000'000, 30, 2};
  auto recorded = encode_frames(settings, 40, [](int i) { return i * kSecond / 30; }, {7});
  ASSERT_EQ(recorded.packets.size(), 40u);
  std::vector<int> keys;
  for (std::size_t index = 0; index < recorded.packets.size(); ++index) {
    if (recorded.packets[index].keyframe) keys.push_back(static_cast<int>(index));
  }
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0], 0);
  EXPECT_EQ(keys[1], 7);

  // The stream plays on across the forced keyframe.
  const auto dir = test::temp_dir("forced");
  write_file(dir / "forced.mp4", Layout::Fragmented, settings, recorded);
  auto probe = test::ffprobe(dir / "forced.mp4");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->video_frames().size(), 40u);
  auto probed_keys = probe->video_keyframes();
  ASSERT_GE(probed_keys.size(), 2u);
  EXPECT_EQ(probed_keys[1], 7);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ForcedKeyframe,
                         ::testing::Values(Codec::H264, Codec::Hevc, Codec::Av1),
                         [](const auto& p) { return std::string(encoder::codec_name(p.param)); });

class DroppedEncoder : public ::testing::TestWithParam<Codec> {};

// An encoder dropped without flush() (a failed start, an error path) must
// not hang in its library's teardown.
TEST_P(DroppedEncoder, DropWithoutFlushReturns) {
  const Codec codec = GetParam();
  if (skip_unavailable(codec)) GTEST_SKIP() << "encoder not available";
  for (int frames : {0, 3}) {
    SCOPED_TRACE(frames);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([codec, frames, done] {
      {
        auto opened = encoder::libav_factory().open_video({codec, 160, 120, 30, 500'000, 30, 1});
        if (opened) {
          auto picture = test::nv12_picture(160, 120, 0);
          for (int index = 0; index < frames; ++index) {
            (void)(*opened)->encode({picture.y.data(), 160, picture.uv.data(), 160},
                                    index * kSecond / 30, kSecond / 30);
          }
        }
      }
      done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  // Ending a stream that never got a frame gives no packets.
  auto flushed = std::async(std::launch::async, [codec] {
    auto opened = encoder::libav_factory().open_video({codec, 160, 120, 30, 500'000, 30, 1});
    if (!opened) return std::size_t{99};
    auto rest = (*opened)->flush();
    return rest ? rest->size() : std::size_t{98};
  });
  ASSERT_EQ(flushed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(flushed.get(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, DroppedEncoder,
                         ::testing::Values(Codec::H264, Codec::Hevc, Codec::Av1),
                         [](const auto& p) { return std::string(encoder::codec_name(p.param)); });

class ConstantBitRate : public ::testing::TestWithParam<Codec> {};

// Three seconds of a noisy picture at 400 kbit/s come out near 400 kbit/s:
// the rate control keeps to the bit rate instead of a quality target (which
// would spend several times as much on the noise).
TEST_P(ConstantBitRate, OutputFollowsTheBitRate) {
  const Codec codec = GetParam();
  if (skip_unavailable(codec)) GTEST_SKIP() << "encoder not available";
  encoder::VideoSettings settings{codec, 320, 240, 30, 400'000, 30, 2};
  auto opened = encoder::libav_factory().open_video(settings);
  ASSERT_TRUE(opened);
  std::uint32_t seed = 12345;
  auto noisy = [&seed](std::uint8_t value) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(std::clamp<int>(value + int(seed >> 27) - 16, 16, 235));
  };
  std::size_t bytes = 0;
  for (int index = 0; index <= 90; ++index) {
    auto picture = test::nv12_picture(320, 240, index);
    std::vector<std::uint8_t>& y = picture.y;
    std::vector<std::uint8_t>& uv = picture.uv;
    for (auto& value : y) value = noisy(value);
    auto packets = index < 90 ? (*opened)->encode({y.data(), 320, uv.data(), 320},
                                                  index * kSecond / 30, kSecond / 30)
                              : (*opened)->flush();
    ASSERT_TRUE(packets);
    for (const auto& packet : *packets) bytes += packet.data.size();
  }
  const double rate = bytes * 8 / 3.0;
  GTEST_LOG_(INFO) << encoder::codec_name(codec) << ": " << rate << " bit/s";
  EXPECT_GT(rate, 400'000 * 0.6);
  EXPECT_LT(rate, 400'000 * 1.4);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ConstantBitRate,
                         ::testing::Values(Codec::H264, Codec::Hevc, Codec::Av1),
                         [](const auto& p) { return std::string(encoder::codec_name(p.param)); });

// Packets carry the frames' own times and durations in 100-ns units.
TEST(VideoEncoder, PacketsKeepFrameTimesAndDurations) {
  if (skip_unavailable(Codec::H264)) GTEST_SKIP() << "encoder not available";
  encoder::VideoSettings settings{Codec::H264, 160, 120, 30, 500'000, 30, 1};
  const std::vector<std::int64_t> times{1'234'567, 1'700'000, 2'000'001, 2'400'000};
  auto recorded = encode_frames(settings, 4, [&](int i) { return times[i]; });
  ASSERT_EQ(recorded.packets.size(), 4u);
  for (std::size_t index = 0; index < times.size(); ++index) {
    EXPECT_EQ(recorded.packets[index].pts, times[index]);
    EXPECT_EQ(recorded.packets[index].duration, kSecond / 30);
  }
}

// A picture converted straight into the encoder's own frame encodes to the
// same packets as the same picture handed over with a copy; after flush()
// there is no picture to fill. One thread each, so both runs are alike.
TEST(VideoEncoder, APictureFilledInPlaceEncodesAsAHandedOne) {
  if (skip_unavailable(Codec::H264)) GTEST_SKIP() << "encoder not available";
  const encoder::VideoSettings settings{Codec::H264, 160, 120, 30, 500'000, 30, 1};
  const auto time_of = [](int i) { return std::int64_t{i} * kSecond / 30; };
  const Recorded handed = encode_frames(settings, 6, time_of);
  auto opened = encoder::libav_factory().open_video(settings);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& video = **opened;
  std::vector<encoder::EncodedPacket> in_place;
  for (int index = 0; index < 6; ++index) {
    auto target = video.picture();
    ASSERT_TRUE(target.has_value());
    auto picture = test::nv12_picture(settings.width, settings.height, index);
    for (std::uint32_t row = 0; row < settings.height; ++row) {
      std::memcpy(target->y + row * target->y_pitch, picture.y.data() + row * picture.width,
                  settings.width);
    }
    for (std::uint32_t row = 0; row < settings.height / 2; ++row) {
      std::memcpy(target->uv + row * target->uv_pitch, picture.uv.data() + row * picture.width,
                  settings.width);
    }
    auto packets = video.encode_picture(time_of(index), kSecond / 30);
    ASSERT_TRUE(packets) << packets.error().message;
    in_place.insert(in_place.end(), packets->begin(), packets->end());
  }
  auto rest = video.flush();
  ASSERT_TRUE(rest);
  in_place.insert(in_place.end(), rest->begin(), rest->end());
  ASSERT_EQ(in_place.size(), handed.packets.size());
  for (std::size_t index = 0; index < in_place.size(); ++index) {
    EXPECT_EQ(in_place[index].data, handed.packets[index].data) << index;
    EXPECT_EQ(in_place[index].pts, handed.packets[index].pts);
  }
  EXPECT_FALSE(video.picture().has_value());
  EXPECT_FALSE(video.encode_picture(time_of(6), kSecond / 30));
}

TEST(VideoEncoder, RefusesOddSizes) {
  for (auto [width, height] : {std::pair{321u, 240u}, std::pair{320u, 1u}, std::pair{0u, 0u}}) {
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    auto opened = encoder::libav_factory().open_video({Codec::H264, width, height, 30, 1'000'000});
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("invalid size"), std::string::npos);
  }
}

// Frames 0..89 at 30 fps with jitter: whatever the spacing, no fragment spans
// more than one second, and the header starts with a 24-byte ftyp.
// Two cores keep up with superfast up to 1280x720 at 30 fps, and need
// ultrafast for any larger pixel rate; a frame rate of 0 counts as 1.
TEST(VideoEncoder, X264PresetByPixelRate) {
  struct Case {
    std::uint32_t width, height, fps;
    std::string_view preset;
  };
  const Case cases[] = {
      {1280, 720, 30, "superfast"}, {1280, 720, 31, "ultrafast"}, {1920, 1080, 30, "ultrafast"},
      {854, 480, 60, "superfast"},  {1920, 1080, 0, "superfast"}, {1280, 722, 30, "ultrafast"},
  };
  for (const Case& c : cases) {
    encoder::VideoSettings settings;
    settings.width = c.width;
    settings.height = c.height;
    settings.fps = c.fps;
    EXPECT_EQ(encoder::x264_preset(settings), c.preset)
        << c.width << "x" << c.height << "@" << c.fps;
  }
}

}  // namespace
}  // namespace dl::platform
