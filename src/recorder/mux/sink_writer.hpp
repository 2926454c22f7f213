// Media helpers of the recorder: media types, the quality bit rates, the sink
// writer (encoders + MP4 file, the shape of a Media Foundation sink writer),
// encoder tuning, PCM samples, audio sidecar writers, encoder activation
// attributes and the recorder's media error texts.
//
//   auto writer = create_sink_writer(path, {.fragmented = true}, default_media_platform());
//   MediaType out, in;
//   set_encoded_video_type(out, Subtype::H264, 1280, 720, 30, quality_bitrate("high"));
//   auto stream = (*writer)->add_stream(out);
//   set_rgb32_input_type(in, 1920, 1080, 30);
//   (*writer)->set_input_media_type(*stream, in);
//   tune_encoder_cbr(**writer);
//   (*writer)->begin_writing();
//   (*writer)->write_sample(*stream, pixels, size, time, duration);   // 100-ns units
//   (*writer)->finalize();
//
// Log lines use the target "dusklanterns::recorder::mf". Everything runs on
// the caller's thread; a SinkWriter is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/encoder/encoder.hpp"
#include "platform/mp4/mp4_writer.hpp"

namespace dl::recorder {

// A recorder media failure: a backend error whose message names the failed
// step ("BeginWriting: ..."). text() is the application error's form.
struct MfError {
  std::string message;
  std::string detail;  // the failure's own text, without the step
  // The file refused the write (a full or vanished drive), not an encoder.
  bool file_write = false;
  std::string text() const { return "backend: " + message; }
};

// The system's rendering of a failed call: its message followed by the code
// as " (0x" + eight upper-case hex digits + ")", or the code alone.
std::string system_error_text(std::string_view message, std::uint32_t code);

// The fixed-prefix error constructors: prefix + ": " + the system text.
enum class MfStep {
  TransformAsyncUnlock,  // "MF_TRANSFORM_ASYNC_UNLOCK"
  SetD3dManager,         // "SET_D3D_MANAGER"
  GetOutputStreamInfo,   // "GetOutputStreamInfo"
  SetInputType,          // "SetInputType"
  VideoOut,              // "vout"
  SetOutputType,         // "SetOutputType"
  EventGenerator,        // "event generator"
  CreateDxgiManager,     // "MFCreateDXGIDeviceManager"
  ResetDevice,           // "ResetDevice"
  ProcessInput,          // "ProcessInput"
  SidecarSetInput,       // "sidecar SetInput"
  SidecarBeginWriting,   // "sidecar BeginWriting"
};
MfError mf_error(MfStep step, std::string_view system_text);
// "MFCreateDXGIDeviceManager null": the call returned no manager.
MfError mf_null_manager_error();

// --- Media types ---

enum class MajorType { Audio, Video };
enum class Subtype { Pcm, Aac, Nv12, Rgb32, H264, Hevc, Av1 };

// The encoder codec of a compressed video subtype; none for the others.
std::optional<platform::encoder::Codec> video_codec_of(Subtype subtype);

// An attribute store describing one stream's format. Pairs (frame size,
// frame rate, pixel aspect ratio) are packed with the first number in the
// upper 32 bits.
struct MediaType {
  std::optional<MajorType> major_type;
  std::optional<Subtype> subtype;
  std::optional<std::uint32_t> audio_bits_per_sample;
  std::optional<std::uint32_t> audio_samples_per_second;
  std::optional<std::uint32_t> audio_num_channels;
  std::optional<std::uint32_t> audio_block_alignment;
  std::optional<std::uint32_t> audio_avg_bytes_per_second;
  std::optional<std::uint32_t> aac_payload_type;
  std::optional<std::uint32_t> interlace_mode;  // 2: progressive
  std::optional<std::uint32_t> default_stride;
  std::optional<std::uint32_t> avg_bitrate;
  std::optional<std::uint64_t> frame_size;
  std::optional<std::uint64_t> frame_rate;
  std::optional<std::uint64_t> pixel_aspect_ratio;
};

std::uint64_t pack_pair(std::uint32_t high, std::uint32_t low) noexcept;
std::uint32_t pair_high(std::uint64_t packed) noexcept;
std::uint32_t pair_low(std::uint64_t packed) noexcept;

// The builders set their attributes on `type` and never fail.
void set_pcm_audio_type(MediaType& type);  // 16-bit stereo 48 kHz PCM
void set_aac_audio_type(MediaType& type);  // AAC 128 kbit/s, raw payload
void set_nv12_input_type(MediaType& type, std::uint32_t width, std::uint32_t height,
                         std::uint32_t fps);
void set_rgb32_input_type(MediaType& type, std::uint32_t width, std::uint32_t height,
                          std::uint32_t fps);
// `subtype` is H264, Hevc or Av1.
void set_encoded_video_type(MediaType& type, Subtype subtype, std::uint32_t width,
                            std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);

// "lossless" 50 Mbit/s, "high" 16, "medium" 8, anything else 4 (exact,
// case-sensitive).
std::uint32_t quality_bitrate(std::string_view quality) noexcept;

// --- Sink writer ---

// Where a sink writer gets its encoders and files; tests pass fakes.
struct MediaPlatform {
  platform::encoder::EncoderFactory* encoders = nullptr;
  platform::mp4::Mp4WriterFactory* files = nullptr;
};
// The libavcodec encoders and the libavformat MP4 writer.
MediaPlatform default_media_platform();

struct SinkWriterAttributes {
  bool disable_throttling = false;  // accepted; writes never wait here
  bool fragmented = false;          // fragmented MP4 instead of plain
};

// Encoder properties reachable through SinkWriter::codec_api.
enum class CodecProperty {
  RateControlMode,  // 0: constant bit rate (the only mode offered)
  MeanBitRate,      // bit/s
  BPictureCount,    // 0 (the only count offered)
  GopSize,          // frames between keyframes
  ForceKeyFrame,    // 1: the next frame becomes a keyframe
};

class SinkWriter;

// The encoder of one video stream. Values set before begin_writing shape
// the encoder; afterwards only ForceKeyFrame has an effect.
class CodecApi {
 public:
  // Error: the system text of the refusal (a value the encoder does not offer).
  Result<void, std::string> set_value(CodecProperty property, std::uint32_t value);

 private:
  friend class SinkWriter;
  explicit CodecApi(SinkWriter* writer, std::uint32_t stream) : writer_(writer), stream_(stream) {}
  SinkWriter* writer_;
  std::uint32_t stream_;
};

// Encodes the samples of its streams and writes them into one MP4 file.
// Video streams take RGB32 (BGRA rows top-down, width * 4 bytes each; scaled
// and converted to BT.709 limited-range NV12) or NV12 of the output size;
// audio streams take 16-bit stereo 48 kHz PCM and write AAC. The file is
// created by begin_writing. Stream indices count from 0 in add_stream order.
class SinkWriter {
 public:
  ~SinkWriter();
  SinkWriter(const SinkWriter&) = delete;
  SinkWriter& operator=(const SinkWriter&) = delete;

  // Adds a stream with its output (encoded) type: H264/Hevc/Av1 video with
  // frame size, frame rate and bit rate, or AAC audio. Error "AddStream: ..."
  // for another type or after begin_writing.
  Result<std::uint32_t, MfError> add_stream(const MediaType& output);
  // Sets the input type of a stream: RGB32 or NV12 for video, PCM for audio.
  // Error "SetInputMediaType: ..." for a type the stream cannot take.
  Result<void, MfError> set_input_media_type(std::uint32_t stream, const MediaType& input);
  // The encoder of a video stream; none for audio streams or unknown ones.
  CodecApi* codec_api(std::uint32_t stream);
  // Opens the encoders and creates the file. Error "BeginWriting: ..." when a
  // stream lacks its input type, an encoder cannot be opened or the file
  // cannot be created (e.g. a refused fragmented layout).
  Result<void, MfError> begin_writing();
  // Encodes one sample (time and duration in 100-ns units) and writes what
  // the encoder gives back. Error "WriteSample: ..."; the sample is lost and
  // the writer stays usable.
  Result<void, MfError> write_sample(std::uint32_t stream, const std::uint8_t* bytes,
                                     std::size_t size, std::int64_t time, std::int64_t duration);
  // Drains the encoders and completes the file. Error "Finalize: ...".
  Result<void, MfError> finalize();
  // The encoded samples of a stream the file took so far, those drained by
  // finalize included; 0 for an unknown stream.
  std::uint64_t samples_written(std::uint32_t stream) const;
  // The name of the encoder behind a stream ("libx264"), once writing began.
  std::optional<std::string> encoder_name(std::uint32_t stream) const;

  struct State;

 private:
  friend class CodecApi;
  friend Result<std::unique_ptr<SinkWriter>, MfError> create_sink_writer(
      const std::filesystem::path&, const SinkWriterAttributes&, const MediaPlatform&);
  explicit SinkWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A writer for `path` without streams. Error "sink writer: ..." when the
// platform lacks a factory.
Result<std::unique_ptr<SinkWriter>, MfError> create_sink_writer(
    const std::filesystem::path& path, const SinkWriterAttributes& attributes,
    const MediaPlatform& platform);

// Constant bit rate and no B-frames on the encoder of stream 0, best effort:
// failures only log warnings.
void tune_encoder_cbr(SinkWriter& writer);

// Writes one PCM chunk to `stream` as a sample of `time` and `duration`
// (100 ns). Error "WriteSample: ...".
Result<void, MfError> write_pcm_sample(SinkWriter& writer, std::uint32_t stream,
                                       const std::uint8_t* pcm, std::size_t size, std::int64_t time,
                                       std::int64_t duration);

// An audio sidecar: one AAC stream (index 0) fed with PCM, fragmented or
// plain, already writing. Errors name the step ("sidecar AddStream: ...",
// "sidecar SetInput: ...", "sidecar BeginWriting: ...").
Result<std::unique_ptr<SinkWriter>, MfError> create_sidecar_writer(
    const std::filesystem::path& path, bool fragmented, const MediaPlatform& platform);
// Fragmented first; when that fails, logs "fragmented sidecar unavailable
// ({}), writing a plain one", deletes the file and returns the plain attempt.
Result<std::unique_ptr<SinkWriter>, MfError> open_sidecar_writer(const std::filesystem::path& path,
                                                                 const MediaPlatform& platform);

// After a finish that failed (a full disk, say): cuts a fragmented file
// behind its last complete fragment and keeps it when any is left, with a
// WARN naming `failure`; true when the file is kept. A plain file or one
// without a complete fragment gives false and is left as it is.
bool keep_written_fragments(const std::filesystem::path& file, std::string_view failure);

// --- Encoder activation attributes ---

struct EncoderActivation {
  std::optional<std::string> hardware_vendor_id;  // e.g. "VEN_10DE"
  std::optional<std::u16string> friendly_name;
};

// The PCI vendor id from "VEN_xxxx" (white space trimmed, every leading
// "VEN_" removed, leading hex digits parsed); none without digits or above
// 32 bits.
std::optional<std::uint32_t> mft_adapter_vendor(const EncoderActivation& activation);
// The friendly name as UTF-8, unpaired surrogates replaced by U+FFFD.
std::optional<std::string> mft_string_attribute(const EncoderActivation& activation);

}  // namespace dl::recorder
