// The MP4 writer on packets of the libav encoders (checked with ffprobe and by
// reading the written boxes), and its scripted fake.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/encoded_frames.hpp"

namespace dl::platform {
namespace {

using encoder::Codec;
using mp4::Layout;
using namespace test_media;

TEST(FragmentedMp4, TwentyFourByteFtypAndFragmentsOfAtMostOneSecond) {
  if (skip_unavailable(Codec::H264)) GTEST_SKIP() << "encoder not available";
  const auto dir = test::temp_dir("fragments");
  const auto path = dir / "jitter.mp4";
  encoder::VideoSettings settings{Codec::H264, 160, 120, 30, 500'000, 45, 1};
  // Every 7th frame comes 20 ms late; keyframes only every 1.5 s.
  auto recorded = encode_frames(
      settings, 90, [](int i) { return i * kSecond / 30 + (i % 7 == 6 ? 200'000 : 0); });
  write_file(path, Layout::Fragmented, settings, recorded);

  const auto bytes = test::read_file(path);
  ASSERT_GE(bytes.size(), 32u);
  // 00 00 00 18 'ftyp'
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<std::uint8_t>{0, 0, 0, 24, 'f', 't', 'y', 'p'}));
  const auto top = test::boxes(bytes, 0, bytes.size());
  ASSERT_GE(top.size(), 4u);
  EXPECT_EQ(top[0].size, 24u);
  EXPECT_EQ(top[1].type, "moov");
  EXPECT_EQ(top[2].type, "moof");
  EXPECT_EQ(top.back().offset + top.back().size, bytes.size());

  const auto fragments = test::fragment_durations(bytes);
  ASSERT_GE(fragments.size(), 3u);
  double total = 0;
  for (const auto& fragment : fragments) {
    ASSERT_EQ(fragment.size(), 1u);
    EXPECT_LE(fragment[0], 1.0 + 1e-9);
    EXPECT_GT(fragment[0], 0.0);
    total += fragment[0];
  }
  EXPECT_NEAR(total, 3.0, 0.05);

  auto probe = test::ffprobe(path);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->video_frames().size(), 90u);
  std::filesystem::remove_all(dir);
}

// A fragmented file whose writer went away without finish() (a crash) still
// holds every complete fragment.
TEST(FragmentedMp4, UnfinishedFileKeepsCompleteFragments) {
  if (skip_unavailable(Codec::H264)) GTEST_SKIP() << "encoder not available";
  const auto dir = test::temp_dir("unfinished");
  const auto path = dir / "cut.mp4";
  encoder::VideoSettings settings{Codec::H264, 160, 120, 30, 500'000, 30, 1};
  auto recorded = encode_frames(settings, 75, [](int i) { return i * kSecond / 30; });
  {
    mp4::VideoStreamInfo info{Codec::H264, 160, 120, 30, 500'000, recorded.config};
    auto writer = mp4::libav_mp4_factory().open(path, Layout::Fragmented, {info});
    ASSERT_TRUE(writer);
    for (const auto& packet : recorded.packets) {
      ASSERT_TRUE((*writer)->write_sample(0, {packet.data.data(), packet.data.size(), packet.pts,
                                              packet.dts, packet.duration, packet.keyframe}));
    }
  }
  auto probe = test::ffprobe(path);
  ASSERT_TRUE(probe);
  // Two whole seconds are on disk; the last half second was still buffered.
  EXPECT_EQ(probe->video_frames().size(), 60u);
  std::filesystem::remove_all(dir);
}

TEST(Mp4Writer, AacTrackBesideVideo) {
  if (skip_unavailable(Codec::H264)) GTEST_SKIP() << "encoder not available";
  const auto dir = test::temp_dir("aac");
  const auto path = dir / "av.mp4";
  encoder::VideoSettings settings{Codec::H264, 160, 120, 30, 500'000, 30, 1};
  auto video = encode_frames(settings, 30, [](int i) { return i * kSecond / 30; });
  auto audio = encoder::libav_factory().open_audio({});
  ASSERT_TRUE(audio) << audio.error().message;
  // One second of a 440 Hz tone in ten chunks of 100 ms (19,200 bytes each).
  std::vector<encoder::EncodedPacket> audio_packets;
  for (int chunk = 0; chunk < 10; ++chunk) {
    std::vector<std::uint8_t> pcm(19'200);
    for (int frame = 0; frame < 4800; ++frame) {
      const double t = (chunk * 4800 + frame) / 48000.0;
      auto value = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
      for (int channel = 0; channel < 2; ++channel) {
        pcm[frame * 4 + channel * 2] = static_cast<std::uint8_t>(value & 0xFF);
        pcm[frame * 4 + channel * 2 + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
      }
    }
    auto packets = (*audio)->encode(pcm.data(), pcm.size(), chunk * kSecond / 10);
    ASSERT_TRUE(packets);
    audio_packets.insert(audio_packets.end(), packets->begin(), packets->end());
  }
  auto rest = (*audio)->flush();
  ASSERT_TRUE(rest);
  audio_packets.insert(audio_packets.end(), rest->begin(), rest->end());
  EXPECT_GE(audio_packets.size(), 47u);  // 48,000 / 1024 frames, plus the encoder's delay

  for (Layout layout : {Layout::Fragmented, Layout::Plain}) {
    SCOPED_TRACE(layout == Layout::Fragmented ? "fragmented" : "plain");
    auto writer = mp4::libav_mp4_factory().open(
        path, layout,
        {mp4::VideoStreamInfo{Codec::H264, 160, 120, 30, 500'000, video.config},
         mp4::AudioStreamInfo{48000, 2, 128000, (*audio)->codec_config()}});
    ASSERT_TRUE(writer) << writer.error().message;
    std::size_t a = 0;
    for (const auto& packet : video.packets) {
      while (a < audio_packets.size() && audio_packets[a].dts <= packet.dts) {
        const auto& sample = audio_packets[a++];
        ASSERT_TRUE((*writer)->write_sample(1, {sample.data.data(), sample.data.size(), sample.pts,
                                                sample.dts, sample.duration, true}));
      }
      ASSERT_TRUE((*writer)->write_sample(0, {packet.data.data(), packet.data.size(), packet.pts,
                                              packet.dts, packet.duration, packet.keyframe}));
    }
    for (; a < audio_packets.size(); ++a) {
      const auto& sample = audio_packets[a];
      ASSERT_TRUE((*writer)->write_sample(1, {sample.data.data(), sample.data.size(), sample.pts,
                                              sample.dts, sample.duration, true}));
    }
    ASSERT_TRUE((*writer)->finish());
    auto probe = test::ffprobe(path);
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->streams.size(), 2u);
    EXPECT_EQ(probe->streams[1].codec_name, "aac");
    EXPECT_EQ(probe->streams[1].sample_rate, 48000);
    EXPECT_EQ(probe->streams[1].channels, 2);
    EXPECT_EQ(probe->video_frames().size(), 30u);
  }
  std::filesystem::remove_all(dir);
}

TEST(Mp4Writer, RefusedCalls) {
  const auto dir = test::temp_dir("refused");
  mp4::VideoStreamInfo info{Codec::H264, 160, 120, 30, 500'000, {}};
  EXPECT_FALSE(
      mp4::libav_mp4_factory().open(dir / "missing" / "x.mp4", Layout::Fragmented, {info}));
  EXPECT_FALSE(mp4::libav_mp4_factory().open(dir / "missing" / "x.mp4", Layout::Plain, {info}));
  EXPECT_FALSE(mp4::libav_mp4_factory().open(dir / "none.mp4", Layout::Plain, {}));

  auto writer = mp4::libav_mp4_factory().open(dir / "x.mp4", Layout::Fragmented, {info});
  ASSERT_TRUE(writer) << writer.error().message;
  const std::uint8_t byte = 0;
  EXPECT_FALSE((*writer)->write_sample(1, {&byte, 1, 0, 0, 333'333, true}));
  ASSERT_TRUE((*writer)->write_sample(0, {&byte, 1, 1000, 1000, 333'333, true}));
  auto backwards = (*writer)->write_sample(0, {&byte, 1, 999, 999, 333'333, false});
  ASSERT_FALSE(backwards);
  EXPECT_NE(backwards.error().message.find("before"), std::string::npos);
  ASSERT_TRUE((*writer)->finish());
  EXPECT_FALSE((*writer)->write_sample(0, {&byte, 1, 5000, 5000, 333'333, false}));
  EXPECT_FALSE((*writer)->finish());
  std::filesystem::remove_all(dir);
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
