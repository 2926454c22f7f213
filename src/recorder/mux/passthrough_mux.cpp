// PassthroughMux on the MP4 writer layer: compressed video stored as it
// comes, PCM encoded to AAC.
#include "recorder/mux/passthrough_mux.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace dl::recorder {

namespace {

constexpr const char* kLogTarget = "dusklanterns::recorder::gpu_encoder";

namespace enc = platform::encoder;
namespace mp4 = platform::mp4;

MfError step_error(std::string_view step, std::string_view detail) {
  return MfError{fmt::format("{}: {}", step, detail), std::string(detail)};
}

std::optional<enc::Codec> video_codec(const MediaType& type) {
  if (type.major_type && *type.major_type != MajorType::Video) return std::nullopt;
  if (!type.subtype) return std::nullopt;
  return video_codec_of(*type.subtype);
}

// The AAC output of the audio stream: 48 kHz stereo at 128 kbit/s.
enc::AudioSettings audio_settings() {
  MediaType aac;
  set_aac_audio_type(aac);
  enc::AudioSettings settings;
  settings.sample_rate = aac.audio_samples_per_second.value_or(48000);
  settings.channels = aac.audio_num_channels.value_or(2);
  settings.bitrate = aac.audio_avg_bytes_per_second.value_or(16000) * 8;
  return settings;
}

Result<void, mp4::Mp4Error> write_packets(mp4::Mp4Writer& writer, std::uint32_t stream,
                                          const std::vector<enc::EncodedPacket>& packets) {
  for (const auto& packet : packets) {
    mp4::Sample sample{packet.data.data(), packet.data.size(), packet.pts,
                       packet.dts,         packet.duration,    packet.keyframe};
    auto wrote = writer.write_sample(stream, sample);
    if (!wrote) return wrote;
  }
  return Ok();
}

}  // namespace

Result<PassthroughMux, MfError> create_passthrough_mux(
    const std::filesystem::path& path, const MediaType& video_type,
    std::span<const std::uint8_t> sequence_header, bool has_audio, bool fragmented,
    const MediaPlatform& platform) {
  if (platform.files == nullptr || (has_audio && platform.encoders == nullptr)) {
    return Err(step_error("MFCreateSinkWriterFromURL", "no media platform"));
  }
  const auto codec = video_codec(video_type);
  if (!codec || !video_type.frame_size) {
    return Err(step_error("AddStream video", "not a compressed video type"));
  }
  mp4::VideoStreamInfo video;
  video.codec = *codec;
  video.width = pair_high(*video_type.frame_size);
  video.height = pair_low(*video_type.frame_size);
  if (video_type.frame_rate) {
    const std::uint32_t numerator = pair_high(*video_type.frame_rate);
    const std::uint32_t denominator = std::max<std::uint32_t>(pair_low(*video_type.frame_rate), 1);
    video.fps = std::max<std::uint32_t>(numerator / denominator, 1);
  }
  video.bitrate = video_type.avg_bitrate.value_or(0);
  video.codec_config.assign(sequence_header.begin(), sequence_header.end());
  std::vector<mp4::StreamInfo> streams{video};

  PassthroughMux mux;
  mux.has_audio = has_audio;
  if (has_audio) {
    auto encoder = platform.encoders->open_audio(audio_settings());
    if (!encoder) return Err(step_error("AddStream audio", encoder.error().text()));
    mp4::AudioStreamInfo audio;
    audio.sample_rate = (*encoder)->settings().sample_rate;
    audio.channels = (*encoder)->settings().channels;
    audio.bitrate = (*encoder)->settings().bitrate;
    audio.codec_config = (*encoder)->codec_config();
    streams.emplace_back(std::move(audio));
    mux.audio_encoder = std::move(*encoder);
    mux.audio_stream = 1;
  }

  auto writer = platform.files->open(
      path, fragmented ? mp4::Layout::Fragmented : mp4::Layout::Plain, streams);
  if (!writer) return Err(step_error("MFCreateSinkWriterFromURL", writer.error().text()));
  mux.writer = std::move(*writer);
  mux.video_stream = 0;
  DL_INFO(kLogTarget, "PassthroughMux ready → {} (fragmented: {})", path.string(), fragmented);
  return mux;
}

Result<PassthroughMux, MfError> open_passthrough_mux(const std::filesystem::path& path,
                                                     const MediaType& video_type,
                                                     std::span<const std::uint8_t> sequence_header,
                                                     bool has_audio,
                                                     const MediaPlatform& platform) {
  auto fragmented =
      create_passthrough_mux(path, video_type, sequence_header, has_audio, true, platform);
  if (fragmented) return fragmented;
  DL_INFO(kLogTarget, "fragmented mp4 unavailable ({}), writing a plain one",
          fragmented.error().text());
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return create_passthrough_mux(path, video_type, sequence_header, has_audio, false, platform);
}

Result<void, MfError> mux_write_video_sample(PassthroughMux& mux,
                                             const enc::EncodedPacket& sample) {
  if (!mux.writer) return Err(step_error("WriteSample video", "the mux is finalized"));
  mp4::Sample out{sample.data.data(), sample.data.size(), sample.pts,
                  sample.dts,         sample.duration,    sample.keyframe};
  auto wrote = mux.writer->write_sample(mux.video_stream, out);
  if (!wrote) return Err(step_error("WriteSample video", wrote.error().text()));
  return Ok();
}

Result<void, MfError> mux_write_audio_pcm(PassthroughMux& mux, const std::uint8_t* pcm,
                                          std::size_t bytes, std::int64_t time) {
  if (!mux.writer || !mux.has_audio || !mux.audio_encoder) {
    return Err(step_error("WriteSample audio", "no audio stream"));
  }
  auto packets = mux.audio_encoder->encode(pcm, bytes, time);
  if (!packets) return Err(step_error("WriteSample audio", packets.error().text()));
  auto wrote = write_packets(*mux.writer, mux.audio_stream, *packets);
  if (!wrote) return Err(step_error("WriteSample audio", wrote.error().text()));
  return Ok();
}

Result<void, MfError> finalize_passthrough_mux(PassthroughMux mux) {
  constexpr std::string_view kStep = "PassthroughMux Finalize";
  if (!mux.writer) return Err(step_error(kStep, "the mux is finalized"));
  std::optional<MfError> failure;
  if (mux.audio_encoder) {
    auto rest = mux.audio_encoder->flush();
    if (!rest) {
      failure = step_error(kStep, rest.error().text());
    } else if (auto wrote = write_packets(*mux.writer, mux.audio_stream, *rest); !wrote) {
      failure = step_error(kStep, wrote.error().text());
    }
  }
  auto finished = mux.writer->finish();
  mux.writer.reset();
  mux.audio_encoder.reset();
  if (failure) return Err(std::move(*failure));
  if (!finished) return Err(step_error(kStep, finished.error().text()));
  return Ok();
}

}  // namespace dl::recorder
