// Media helpers of the recorder on the encoder and MP4 layers.
#include "recorder/mux/sink_writer.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "platform/mp4/fmp4.hpp"

namespace dl::recorder {
namespace {

constexpr const char* kLog = "dusklanterns::recorder::mf";

namespace enc = platform::encoder;
namespace mp4 = platform::mp4;

std::string_view step_prefix(MfStep step) {
  switch (step) {
    case MfStep::TransformAsyncUnlock:
      return "MF_TRANSFORM_ASYNC_UNLOCK";
    case MfStep::SetD3dManager:
      return "SET_D3D_MANAGER";
    case MfStep::GetOutputStreamInfo:
      return "GetOutputStreamInfo";
    case MfStep::SetInputType:
      return "SetInputType";
    case MfStep::VideoOut:
      return "vout";
    case MfStep::SetOutputType:
      return "SetOutputType";
    case MfStep::EventGenerator:
      return "event generator";
    case MfStep::CreateDxgiManager:
      return "MFCreateDXGIDeviceManager";
    case MfStep::ResetDevice:
      return "ResetDevice";
    case MfStep::ProcessInput:
      return "ProcessInput";
    case MfStep::SidecarSetInput:
      return "sidecar SetInput";
    case MfStep::SidecarBeginWriting:
      return "sidecar BeginWriting";
  }
  return "media";
}

MfError step_error(std::string_view step, std::string_view detail) {
  return MfError{fmt::format("{}: {}", step, detail), std::string(detail)};
}

// HRESULT-like codes for the refusals this layer makes itself.
constexpr std::uint32_t kInvalidArgument = 0x80070057;
constexpr std::uint32_t kInvalidRequest = 0xC00D36B2;  // the call is not valid in this state
constexpr std::uint32_t kInvalidMediaType = 0xC00D36B4;
constexpr std::uint32_t kInvalidStream = 0xC00D36B3;

}  // namespace

std::optional<enc::Codec> video_codec_of(Subtype subtype) {
  switch (subtype) {
    case Subtype::H264:
      return enc::Codec::H264;
    case Subtype::Hevc:
      return enc::Codec::Hevc;
    case Subtype::Av1:
      return enc::Codec::Av1;
    default:
      return std::nullopt;
  }
}

std::string system_error_text(std::string_view message, std::uint32_t code) {
  if (message.empty()) return fmt::format("0x{:08X}", code);
  return fmt::format("{} (0x{:08X})", message, code);
}

MfError mf_error(MfStep step, std::string_view system_text) {
  return step_error(step_prefix(step), system_text);
}

MfError mf_null_manager_error() { return MfError{"MFCreateDXGIDeviceManager null", ""}; }

// --- Media types ---

std::uint64_t pack_pair(std::uint32_t high, std::uint32_t low) noexcept {
  return (std::uint64_t{high} << 32) | low;
}
std::uint32_t pair_high(std::uint64_t packed) noexcept {
  return static_cast<std::uint32_t>(packed >> 32);
}
std::uint32_t pair_low(std::uint64_t packed) noexcept {
  return static_cast<std::uint32_t>(packed & 0xFFFFFFFFu);
}

void set_pcm_audio_type(MediaType& type) {
  type.major_type = MajorType::Audio;
  type.subtype = Subtype::Pcm;
  type.audio_bits_per_sample = 16;
  type.audio_samples_per_second = 48000;
  type.audio_num_channels = 2;
  type.audio_block_alignment = 4;
  type.audio_avg_bytes_per_second = 192000;
}

void set_aac_audio_type(MediaType& type) {
  type.major_type = MajorType::Audio;
  type.subtype = Subtype::Aac;
  type.audio_bits_per_sample = 16;
  type.audio_samples_per_second = 48000;
  type.audio_num_channels = 2;
  type.audio_avg_bytes_per_second = 16000;
  type.aac_payload_type = 0;
}

void set_nv12_input_type(MediaType& type, std::uint32_t width, std::uint32_t height,
                         std::uint32_t fps) {
  type.major_type = MajorType::Video;
  type.subtype = Subtype::Nv12;
  type.interlace_mode = 2;
  type.frame_size = pack_pair(width, height);
  type.frame_rate = pack_pair(fps, 1);
  type.pixel_aspect_ratio = pack_pair(1, 1);
}

void set_rgb32_input_type(MediaType& type, std::uint32_t width, std::uint32_t height,
                          std::uint32_t fps) {
  type.major_type = MajorType::Video;
  type.subtype = Subtype::Rgb32;
  type.interlace_mode = 2;
  type.default_stride = width * 4;
  type.frame_size = pack_pair(width, height);
  type.frame_rate = pack_pair(fps, 1);
  type.pixel_aspect_ratio = pack_pair(1, 1);
}

void set_encoded_video_type(MediaType& type, Subtype subtype, std::uint32_t width,
                            std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate) {
  type.major_type = MajorType::Video;
  type.subtype = subtype;
  type.interlace_mode = 2;
  type.avg_bitrate = bitrate;
  type.frame_size = pack_pair(width, height);
  type.frame_rate = pack_pair(fps, 1);
  type.pixel_aspect_ratio = pack_pair(1, 1);
}

std::uint32_t quality_bitrate(std::string_view quality) noexcept {
  if (quality == "lossless") return 50'000'000;
  if (quality == "high") return 16'000'000;
  if (quality == "medium") return 8'000'000;
  return 4'000'000;
}

MediaPlatform default_media_platform() {
  return MediaPlatform{&enc::libav_factory(), &mp4::libav_mp4_factory()};
}

// --- Sink writer ---

struct SinkStream {
  MediaType output;
  std::optional<MediaType> input;
  bool video = false;
  // Video output.
  enc::Codec codec = enc::Codec::H264;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t gop = 0;
  bool keyframe_pending = false;
  // Video input.
  std::uint32_t in_width = 0;
  std::uint32_t in_height = 0;
  bool rgb_input = false;
  std::unique_ptr<enc::Nv12Converter> converter;
  std::unique_ptr<enc::VideoEncoder> video_encoder;
  std::unique_ptr<enc::AudioEncoder> audio_encoder;
  std::unique_ptr<CodecApi> api;
  std::uint64_t samples_written = 0;  // encoded samples the file took
};

struct SinkWriter::State {
  std::filesystem::path path;
  SinkWriterAttributes attributes;
  MediaPlatform platform;
  std::vector<SinkStream> streams;
  std::unique_ptr<mp4::Mp4Writer> file;
  bool writing = false;
  bool finalized = false;
};

SinkWriter::SinkWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
SinkWriter::~SinkWriter() = default;

Result<std::unique_ptr<SinkWriter>, MfError> create_sink_writer(
    const std::filesystem::path& path, const SinkWriterAttributes& attributes,
    const MediaPlatform& platform) {
  if (platform.encoders == nullptr || platform.files == nullptr) {
    return Err(step_error("sink writer", system_error_text("no media platform", kInvalidArgument)));
  }
  auto state = std::make_unique<SinkWriter::State>();
  state->path = path;
  state->attributes = attributes;
  state->platform = platform;
  return std::unique_ptr<SinkWriter>(new SinkWriter(std::move(state)));
}

Result<std::uint32_t, MfError> SinkWriter::add_stream(const MediaType& output) {
  if (state_->writing || state_->finalized) {
    return Err(step_error("AddStream", system_error_text("writing has begun", kInvalidRequest)));
  }
  SinkStream stream;
  stream.output = output;
  if (output.major_type == MajorType::Video && output.subtype) {
    auto codec = video_codec_of(*output.subtype);
    if (!codec || !output.frame_size || !output.frame_rate) {
      return Err(step_error("AddStream",
                            system_error_text("unsupported video output type", kInvalidMediaType)));
    }
    stream.video = true;
    stream.codec = *codec;
    stream.width = pair_high(*output.frame_size);
    stream.height = pair_low(*output.frame_size);
    const std::uint32_t denominator = std::max(1u, pair_low(*output.frame_rate));
    stream.fps = std::max(1u, pair_high(*output.frame_rate) / denominator);
    stream.bitrate = output.avg_bitrate.value_or(quality_bitrate(""));
  } else if (output.major_type == MajorType::Audio && output.subtype == Subtype::Aac) {
    stream.video = false;
  } else {
    return Err(
        step_error("AddStream", system_error_text("unsupported output type", kInvalidMediaType)));
  }
  const auto index = static_cast<std::uint32_t>(state_->streams.size());
  if (stream.video) stream.api.reset(new CodecApi(this, index));
  state_->streams.push_back(std::move(stream));
  return index;
}

Result<void, MfError> SinkWriter::set_input_media_type(std::uint32_t index,
                                                       const MediaType& input) {
  constexpr std::string_view kStep = "SetInputMediaType";
  if (index >= state_->streams.size()) {
    return Err(step_error(kStep, system_error_text("no such stream", kInvalidStream)));
  }
  if (state_->writing || state_->finalized) {
    return Err(step_error(kStep, system_error_text("writing has begun", kInvalidRequest)));
  }
  SinkStream& stream = state_->streams[index];
  if (stream.video) {
    const bool rgb = input.subtype == Subtype::Rgb32;
    const bool nv12 = input.subtype == Subtype::Nv12;
    if (input.major_type != MajorType::Video || (!rgb && !nv12) || !input.frame_size) {
      return Err(
          step_error(kStep, system_error_text("unsupported video input type", kInvalidMediaType)));
    }
    const std::uint32_t width = pair_high(*input.frame_size);
    const std::uint32_t height = pair_low(*input.frame_size);
    if (width < 2 || height < 2 || (nv12 && (width != stream.width || height != stream.height))) {
      return Err(step_error(
          kStep, system_error_text(fmt::format("input size {}x{} not accepted", width, height),
                                   kInvalidMediaType)));
    }
    stream.in_width = width;
    stream.in_height = height;
    stream.rgb_input = rgb;
  } else {
    const bool pcm = input.major_type == MajorType::Audio && input.subtype == Subtype::Pcm &&
                     input.audio_bits_per_sample.value_or(16) == 16 &&
                     input.audio_num_channels.value_or(2) == 2 &&
                     input.audio_samples_per_second.value_or(48000) == 48000;
    if (!pcm) {
      return Err(
          step_error(kStep, system_error_text("unsupported audio input type", kInvalidMediaType)));
    }
  }
  stream.input = input;
  return Ok();
}

CodecApi* SinkWriter::codec_api(std::uint32_t index) {
  if (index >= state_->streams.size()) return nullptr;
  return state_->streams[index].api.get();
}

Result<void, std::string> CodecApi::set_value(CodecProperty property, std::uint32_t value) {
  SinkStream& stream = writer_->state_->streams[stream_];
  const bool writing = writer_->state_->writing;
  switch (property) {
    case CodecProperty::RateControlMode:
      if (value != 0) return Err(system_error_text("only constant bit rate", kInvalidArgument));
      return Ok();
    case CodecProperty::BPictureCount:
      if (value != 0) return Err(system_error_text("B-frames are not offered", kInvalidArgument));
      return Ok();
    case CodecProperty::MeanBitRate:
      if (value == 0) return Err(system_error_text("bit rate 0", kInvalidArgument));
      if (!writing) stream.bitrate = value;
      return Ok();
    case CodecProperty::GopSize:
      if (!writing) stream.gop = value;
      return Ok();
    case CodecProperty::ForceKeyFrame:
      if (value == 1) {
        if (stream.video_encoder) {
          stream.video_encoder->request_keyframe();
        } else {
          stream.keyframe_pending = true;
        }
      }
      return Ok();
  }
  return Err(system_error_text("unknown property", kInvalidArgument));
}

Result<void, MfError> SinkWriter::begin_writing() {
  constexpr std::string_view kStep = "BeginWriting";
  State& state = *state_;
  if (state.writing || state.finalized) {
    return Err(step_error(kStep, system_error_text("writing has begun", kInvalidRequest)));
  }
  if (state.streams.empty()) {
    return Err(step_error(kStep, system_error_text("no streams", kInvalidRequest)));
  }
  std::vector<mp4::StreamInfo> infos;
  for (SinkStream& stream : state.streams) {
    if (!stream.input) {
      return Err(
          step_error(kStep, system_error_text("a stream has no input type", kInvalidMediaType)));
    }
    if (stream.video) {
      // Encoders take even sizes; an odd one loses its last row or column.
      const std::uint32_t width = std::max(2u, stream.width & ~1u);
      const std::uint32_t height = std::max(2u, stream.height & ~1u);
      stream.width = width;
      stream.height = height;
      auto encoder = state.platform.encoders->open_video(
          {stream.codec, width, height, stream.fps, stream.bitrate, stream.gop, 0});
      if (!encoder) return Err(step_error(kStep, encoder.error().message));
      stream.video_encoder = std::move(*encoder);
      if (stream.keyframe_pending) stream.video_encoder->request_keyframe();
      if (stream.rgb_input) {
        auto converter = enc::make_nv12_converter(stream.in_width, stream.in_height, width, height);
        if (!converter) return Err(step_error(kStep, converter.error().message));
        stream.converter = std::move(*converter);
      }
      infos.push_back(mp4::VideoStreamInfo{stream.codec, width, height, stream.fps, stream.bitrate,
                                           stream.video_encoder->codec_config()});
    } else {
      auto encoder = state.platform.encoders->open_audio({48000, 2, 128000});
      if (!encoder) return Err(step_error(kStep, encoder.error().message));
      stream.audio_encoder = std::move(*encoder);
      infos.push_back(mp4::AudioStreamInfo{48000, 2, 128000, stream.audio_encoder->codec_config()});
    }
  }
  const auto layout = state.attributes.fragmented ? mp4::Layout::Fragmented : mp4::Layout::Plain;
  auto file = state.platform.files->open(state.path, layout, infos);
  if (!file) return Err(step_error(kStep, file.error().message));
  state.file = std::move(*file);
  state.writing = true;
  return Ok();
}

namespace {

Result<void, MfError> write_packets(SinkStream& stream, mp4::Mp4Writer& file, std::uint32_t index,
                                    const std::vector<enc::EncodedPacket>& packets,
                                    std::string_view step) {
  for (const enc::EncodedPacket& packet : packets) {
    auto written = file.write_sample(index, {packet.data.data(), packet.data.size(), packet.pts,
                                             packet.dts, packet.duration, packet.keyframe});
    if (!written) {
      MfError error = step_error(step, written.error().message);
      error.file_write = true;
      return Err(std::move(error));
    }
    ++stream.samples_written;
  }
  return Ok();
}

}  // namespace

Result<void, MfError> SinkWriter::write_sample(std::uint32_t index, const std::uint8_t* bytes,
                                               std::size_t size, std::int64_t time,
                                               std::int64_t duration) {
  constexpr std::string_view kStep = "WriteSample";
  State& state = *state_;
  if (!state.writing) {
    return Err(step_error(kStep, system_error_text("not writing", kInvalidRequest)));
  }
  if (index >= state.streams.size()) {
    return Err(step_error(kStep, system_error_text("no such stream", kInvalidStream)));
  }
  SinkStream& stream = state.streams[index];
  if (!stream.video) {
    auto packets = stream.audio_encoder->encode(bytes, size, time);
    if (!packets) return Err(step_error(kStep, packets.error().message));
    return write_packets(stream, *state.file, index, *packets, kStep);
  }
  const std::size_t bpp_bytes = stream.rgb_input
                                    ? std::size_t{stream.in_width} * stream.in_height * 4
                                    : std::size_t{stream.width} * stream.height * 3 / 2;
  if (size < bpp_bytes) {
    return Err(step_error(
        kStep, system_error_text(fmt::format("buffer of {} bytes, {} needed", size, bpp_bytes),
                                 kInvalidArgument)));
  }
  Result<std::vector<enc::EncodedPacket>, enc::EncoderError> packets =
      std::vector<enc::EncodedPacket>{};
  if (!stream.rgb_input) {
    const enc::Nv12Image image{bytes, stream.width,
                               bytes + std::size_t{stream.width} * stream.height, stream.width};
    packets = stream.video_encoder->encode(image, time, duration);
  } else if (auto target = stream.video_encoder->picture()) {
    // Converted straight into the encoder's picture: no copy between.
    auto converted =
        stream.converter->convert_into(bytes, std::size_t{stream.in_width} * 4, *target);
    if (!converted) return Err(step_error(kStep, converted.error().message));
    packets = stream.video_encoder->encode_picture(time, duration);
  } else {
    auto converted = stream.converter->convert(bytes, std::size_t{stream.in_width} * 4);
    if (!converted) return Err(step_error(kStep, converted.error().message));
    packets = stream.video_encoder->encode(*converted, time, duration);
  }
  if (!packets) return Err(step_error(kStep, packets.error().message));
  return write_packets(stream, *state.file, index, *packets, kStep);
}

Result<void, MfError> SinkWriter::finalize() {
  constexpr std::string_view kStep = "Finalize";
  State& state = *state_;
  if (!state.writing) {
    return Err(step_error(kStep, system_error_text("not writing", kInvalidRequest)));
  }
  state.writing = false;
  state.finalized = true;
  std::optional<MfError> first;
  for (std::uint32_t index = 0; index < state.streams.size(); ++index) {
    SinkStream& stream = state.streams[index];
    auto rest = stream.video ? stream.video_encoder->flush() : stream.audio_encoder->flush();
    if (!rest) {
      if (!first) first = step_error(kStep, rest.error().message);
      continue;
    }
    auto written = write_packets(stream, *state.file, index, *rest, kStep);
    if (!written && !first) first = written.error();
  }
  auto finished = state.file->finish();
  if (!finished && !first) first = step_error(kStep, finished.error().message);
  if (first) return Err(*first);
  return Ok();
}

std::uint64_t SinkWriter::samples_written(std::uint32_t index) const {
  if (index >= state_->streams.size()) return 0;
  return state_->streams[index].samples_written;
}

std::optional<std::string> SinkWriter::encoder_name(std::uint32_t index) const {
  if (index >= state_->streams.size()) return std::nullopt;
  const SinkStream& stream = state_->streams[index];
  if (!stream.video_encoder) return std::nullopt;
  return stream.video_encoder->name();
}

void tune_encoder_cbr(SinkWriter& writer) {
  CodecApi* api = writer.codec_api(0);
  if (api == nullptr) {
    DL_WARN(kLog, "tune_encoder_cbr: GetServiceForStream failed");
    return;
  }
  if (auto set = api->set_value(CodecProperty::RateControlMode, 0); !set) {
    DL_WARN(kLog, "tune_encoder_cbr: set CBR mode failed: {}", set.error());
  }
  if (auto set = api->set_value(CodecProperty::BPictureCount, 0); !set) {
    DL_WARN(kLog, "tune_encoder_cbr: set no-B-frames failed: {}", set.error());
  }
}

Result<void, MfError> write_pcm_sample(SinkWriter& writer, std::uint32_t stream,
                                       const std::uint8_t* pcm, std::size_t size, std::int64_t time,
                                       std::int64_t duration) {
  return writer.write_sample(stream, pcm, size, time, duration);
}

Result<std::unique_ptr<SinkWriter>, MfError> create_sidecar_writer(
    const std::filesystem::path& path, bool fragmented, const MediaPlatform& platform) {
  auto writer =
      create_sink_writer(path, {.disable_throttling = false, .fragmented = fragmented}, platform);
  if (!writer) return Err(step_error("sidecar writer", writer.error().detail));
  MediaType out;
  set_aac_audio_type(out);
  auto stream = (*writer)->add_stream(out);
  if (!stream) return Err(step_error("sidecar AddStream", stream.error().detail));
  MediaType in;
  set_pcm_audio_type(in);
  if (auto set = (*writer)->set_input_media_type(*stream, in); !set) {
    return Err(mf_error(MfStep::SidecarSetInput, set.error().detail));
  }
  if (auto begun = (*writer)->begin_writing(); !begun) {
    return Err(mf_error(MfStep::SidecarBeginWriting, begun.error().detail));
  }
  return std::move(*writer);
}

Result<std::unique_ptr<SinkWriter>, MfError> open_sidecar_writer(const std::filesystem::path& path,
                                                                 const MediaPlatform& platform) {
  auto fragmented = create_sidecar_writer(path, true, platform);
  if (fragmented) return fragmented;
  DL_INFO(kLog, "fragmented sidecar unavailable ({}), writing a plain one",
          fragmented.error().text());
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return create_sidecar_writer(path, false, platform);
}

bool keep_written_fragments(const std::filesystem::path& file, std::string_view failure) {
  if (!platform::mp4::probe_fmp4(file)) return false;
  auto kept = platform::mp4::trim_fmp4(file);
  if (!kept) {
    DL_WARN(kLog, "{} — nothing playable is left in {} ({})", failure, file.string(),
            kept.error().text());
    return false;
  }
  DL_WARN(kLog, "{} — kept the {:.1f} s written before it in {}", failure,
          static_cast<double>(*kept) / 1e7, file.string());
  return true;
}

// --- Encoder activation attributes ---

std::optional<std::uint32_t> mft_adapter_vendor(const EncoderActivation& activation) {
  if (!activation.hardware_vendor_id) return std::nullopt;
  std::string_view text = trim_ascii(*activation.hardware_vendor_id);
  while (text.substr(0, 4) == "VEN_") text.remove_prefix(4);
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0) break;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> mft_string_attribute(const EncoderActivation& activation) {
  if (!activation.friendly_name) return std::nullopt;
  return utf16_to_utf8(*activation.friendly_name);
}

}  // namespace dl::recorder
