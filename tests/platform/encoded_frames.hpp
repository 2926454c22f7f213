// Pictures encoded by the libav encoders and written with the MP4 writer:
// the helpers of the encoder and MP4 writer tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/encoder/encoder.hpp"
#include "platform/mp4/mp4_writer.hpp"
#include "support/media_probe.hpp"

namespace dl::platform::test_media {

using encoder::Codec;
using mp4::Layout;

inline constexpr std::int64_t kSecond = 10'000'000;

struct Recorded {
  std::vector<encoder::EncodedPacket> packets;
  std::vector<std::uint8_t> config;
};

// Encodes `frames` pictures at `fps`, frame i stamped by `time_of(i)`;
// keyframes are requested before the frames listed in `forced`.
template <typename TimeOf>
Recorded encode_frames(const encoder::VideoSettings& settings, int frames, TimeOf time_of,
                       const std::vector<int>& forced = {}) {
  Recorded out;
  auto opened = encoder::libav_factory().open_video(settings);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
  if (!opened) return out;
  auto& video = **opened;
  out.config = video.codec_config();
  for (int index = 0; index < frames; ++index) {
    auto picture = test::nv12_picture(settings.width, settings.height, index);
    if (std::find(forced.begin(), forced.end(), index) != forced.end()) video.request_keyframe();
    auto packets = video.encode({picture.y.data(), picture.width, picture.uv.data(), picture.width},
                                time_of(index), kSecond / settings.fps);
    EXPECT_TRUE(packets) << (packets ? "" : packets.error().message);
    if (packets) out.packets.insert(out.packets.end(), packets->begin(), packets->end());
  }
  auto rest = video.flush();
  EXPECT_TRUE(rest);
  if (rest) out.packets.insert(out.packets.end(), rest->begin(), rest->end());
  return out;
}

inline void write_file(const std::filesystem::path& path, Layout layout,
                       const encoder::VideoSettings& settings, const Recorded& recorded) {
  mp4::VideoStreamInfo info{settings.codec, settings.width,   settings.height,
                            settings.fps,   settings.bitrate, recorded.config};
  auto writer = mp4::libav_mp4_factory().open(path, layout, {info});
  ASSERT_TRUE(writer) << writer.error().message;
  for (const auto& packet : recorded.packets) {
    auto written = (*writer)->write_sample(0, {packet.data.data(), packet.data.size(), packet.pts,
                                               packet.dts, packet.duration, packet.keyframe});
    ASSERT_TRUE(written) << written.error().message;
  }
  auto finished = (*writer)->finish();
  ASSERT_TRUE(finished) << finished.error().message;
}

inline bool skip_unavailable(Codec codec) {
  if (encoder::libav_encoder_available(codec)) return false;
  GTEST_LOG_(INFO) << "encoder " << encoder::libav_encoder_name(codec)
                   << " is not in this libavcodec build; skipped";
  return true;
}

}  // namespace dl::platform::test_media
