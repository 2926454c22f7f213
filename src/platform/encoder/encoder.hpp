// Video and audio encoders: libavcodec (libx264, libx265, libsvtav1, aac) and
// scripted fakes, behind one interface.
//
//   auto encoder = dl::platform::encoder::libav_factory().open_video(
//       {.codec = Codec::H264, .width = 1280, .height = 720, .fps = 30,
//        .bitrate = 8'000'000, .keyframe_interval = 30});
//   auto packets = (*encoder)->encode(image, time, duration);   // 0..n packets
//   ...
//   auto rest = (*encoder)->flush();                             // the delayed ones
//
// Times are 100-ns units throughout. Video is constant bit rate without
// B-frames, so packets come out in input order with dts == pts (pipelined
// libx264's up to three frames after their picture went in).
// An encoder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dl::platform::encoder {

// A failed encoder call: the step and the library's message, e.g.
// "avcodec_open2 libx264: Invalid argument (0xFFFFFFEA)".
struct EncoderError {
  std::string message;
  const std::string& text() const { return message; }
};

enum class Codec { H264, Hevc, Av1 };

// "h264", "hevc", "av1": the codec names ffprobe reports.
std::string_view codec_name(Codec codec) noexcept;
// "libx264", "libx265", "libsvtav1": the libavcodec encoders used.
std::string_view libav_encoder_name(Codec codec) noexcept;
// Whether this libavcodec build has the codec's encoder.
bool libav_encoder_available(Codec codec) noexcept;

struct VideoSettings {
  Codec codec = Codec::H264;
  std::uint32_t width = 0;    // even, at least 2
  std::uint32_t height = 0;   // even, at least 2
  std::uint32_t fps = 30;     // at least 1
  std::uint32_t bitrate = 0;  // bit/s, constant
  // Frames from one keyframe to the next; 0 leaves the encoder's default.
  std::uint32_t keyframe_interval = 0;
  // Encoder threads; 0 lets the library decide.
  std::uint32_t threads = 0;
  // A picture may be encoded while the caller prepares the next one, its
  // packets coming a few calls later (libx264's frame threads); otherwise
  // each call returns its own picture's packets where the encoder can.
  bool pipelined = false;
};

// The libx264 preset for these settings: "superfast" up to 1280x720 at 30
// fps (by pixel rate), "ultrafast" above, so that two cores keep up.
std::string_view x264_preset(const VideoSettings& settings) noexcept;

// One NV12 picture (BT.709 limited range): a Y plane of width x height and an
// interleaved UV plane of width x height/2 bytes. Only read during encode().
struct Nv12Image {
  const std::uint8_t* y = nullptr;
  std::size_t y_pitch = 0;
  const std::uint8_t* uv = nullptr;
  std::size_t uv_pitch = 0;
};

// A picture to be written: the same planes as Nv12Image, writable.
struct Nv12Target {
  std::uint8_t* y = nullptr;
  std::size_t y_pitch = 0;
  std::uint8_t* uv = nullptr;
  std::size_t uv_pitch = 0;
};

struct EncodedPacket {
  std::vector<std::uint8_t> data;
  std::int64_t pts = 0;  // 100 ns
  std::int64_t dts = 0;  // 100 ns
  std::int64_t duration = 0;
  bool keyframe = false;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual const VideoSettings& settings() const = 0;
  // Label of the encoder, e.g. "libx264".
  virtual std::string name() const = 0;
  // The codec's global headers (SPS/PPS, VPS/SPS/PPS or the AV1 sequence
  // header), for the MP4 sample description. Available right after opening.
  virtual const std::vector<std::uint8_t>& codec_config() const = 0;
  // The next encoded frame becomes a keyframe (an IDR picture).
  virtual void request_keyframe() = 0;
  // Encodes one picture of the configured size stamped `time` (100 ns, rising)
  // and returns the packets the encoder gives back now (possibly none, as the
  // encoder may hold frames back). Error: the frame is lost; the encoder stays
  // usable.
  virtual Result<std::vector<EncodedPacket>, EncoderError> encode(const Nv12Image& image,
                                                                  std::int64_t time,
                                                                  std::int64_t duration) = 0;
  // The encoder's own input picture, to be filled in place and then encoded
  // by encode_picture() without a copy; none where the encoder takes only
  // encode() (another pixel layout, a fake). Valid until the next call.
  virtual std::optional<Nv12Target> picture() { return std::nullopt; }
  // Encodes the picture filled through picture(), as encode() does.
  virtual Result<std::vector<EncodedPacket>, EncoderError> encode_picture(std::int64_t time,
                                                                          std::int64_t duration) {
    (void)time;
    (void)duration;
    return Err(EncoderError{"encode_picture: the encoder has no picture of its own"});
  }
  // Ends the stream and returns every packet still held. Afterwards encode()
  // and flush() fail.
  virtual Result<std::vector<EncodedPacket>, EncoderError> flush() = 0;
};

struct AudioSettings {
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t bitrate = 128000;
};

// AAC-LC from interleaved signed 16-bit PCM.
class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  virtual const AudioSettings& settings() const = 0;
  // The AudioSpecificConfig, for the MP4 sample description.
  virtual const std::vector<std::uint8_t>& codec_config() const = 0;
  // Takes a chunk of whole sample frames (a trailing partial frame is
  // dropped). The first chunk's `time` (100 ns) anchors the stream; later
  // packets are timed by the samples counted since. Returns the packets
  // completed by this chunk (1024 sample frames each).
  virtual Result<std::vector<EncodedPacket>, EncoderError> encode(const std::uint8_t* pcm,
                                                                  std::size_t bytes,
                                                                  std::int64_t time) = 0;
  // Pads the last partial frame with silence and returns the rest.
  virtual Result<std::vector<EncodedPacket>, EncoderError> flush() = 0;
};

// Opens encoders; the libav one or a fake.
class EncoderFactory {
 public:
  virtual ~EncoderFactory() = default;
  virtual Result<std::unique_ptr<VideoEncoder>, EncoderError> open_video(
      const VideoSettings& settings) = 0;
  virtual Result<std::unique_ptr<AudioEncoder>, EncoderError> open_audio(
      const AudioSettings& settings) = 0;
};

// A hardware video encoder that may exist here, opened on demand: libavcodec's
// VA-API encoder on one DRM render node (NV12 pictures uploaded into device
// surfaces), or its NVENC encoder (NV12 pictures as they are). Opening fails
// when the device does not answer or refuses the settings.
struct HardwareEncoderOption {
  std::string name;  // e.g. "VA-API h264_vaapi on renderD128", "NVENC h264_nvenc"
  std::function<Result<std::unique_ptr<VideoEncoder>, EncoderError>(const VideoSettings&)> open;
};

// The VA-API options of `codec` (one per render node in /dev/dri), then the
// NVENC one, each listed when this libavcodec build has the encoder. Cheap:
// nothing is opened.
std::vector<HardwareEncoderOption> hardware_video_encoders(Codec codec);

// The libavcodec encoders. Opening fails when the codec's encoder is missing
// ("encoder libx265 not available") or refuses the settings.
EncoderFactory& libav_factory();

// Scales and converts BGRA pictures (rows top-down, alpha ignored) to BT.709
// limited-range NV12 of a fixed output size, with bilinear scaling.
class Nv12Converter {
 public:
  virtual ~Nv12Converter() = default;
  // Converts one picture of the input size; the result stays valid until the
  // next call. Error: a pitch shorter than a row, or the library failed.
  virtual Result<Nv12Image, EncoderError> convert(const std::uint8_t* bgra, std::size_t pitch) = 0;
  // Converts one picture into `target` (planes of the output size) instead.
  virtual Result<void, EncoderError> convert_into(const std::uint8_t* bgra, std::size_t pitch,
                                                  const Nv12Target& target) = 0;
};

// Error: a size below 2 or odd output sizes. Without scaling the conversion
// is bgra_to_nv12's.
Result<std::unique_ptr<Nv12Converter>, EncoderError> make_nv12_converter(std::uint32_t in_width,
                                                                         std::uint32_t in_height,
                                                                         std::uint32_t out_width,
                                                                         std::uint32_t out_height);

// Full-range BGRA (alpha ignored) to BT.709 limited-range NV12 of the same
// size, 16-bit fixed point: each Y from its own pixel, each UV pair from the
// sum of its 2×2 block (an odd last row or column pairs with itself). The UV
// plane holds (height + 1) / 2 rows of (width + 1) / 2 pairs.
void bgra_to_nv12(const std::uint8_t* bgra, std::size_t pitch, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::size_t y_pitch, std::uint8_t* uv,
                  std::size_t uv_pitch) noexcept;

// --- Scripted fake ---

struct FakeScript {
  // Keyframes every this many frames (0: only the first frame), plus every
  // requested one.
  std::uint32_t keyframe_interval = 0;
  // Whether packets carry the keyframe mark at all.
  bool marks_keyframes = true;
  // Frames held back before their packet comes out (released by flush()).
  std::uint32_t delay_frames = 0;
  // 0-based indices of encode() calls that fail with "scripted failure".
  std::vector<std::uint64_t> failing_frames;
  // Opening fails with "scripted open failure".
  bool fail_open = false;
  // flush() fails with "scripted flush failure"; the frames held are lost.
  bool fail_flush = false;
};

// What a fake encoder saw, shared with the test.
struct FakeLog {
  std::vector<std::int64_t> times;  // encode() times, in order
  std::vector<bool> forced;         // whether a keyframe was requested for it
  std::uint64_t audio_bytes = 0;    // PCM bytes given to fake audio encoders
  bool flushed = false;
};

// Video packets hold 8 bytes: the frame index, little-endian. Audio packets
// hold the 4 bytes of their sample count; one packet per chunk.
class FakeEncoderFactory final : public EncoderFactory {
 public:
  explicit FakeEncoderFactory(FakeScript script = {});
  Result<std::unique_ptr<VideoEncoder>, EncoderError> open_video(
      const VideoSettings& settings) override;
  Result<std::unique_ptr<AudioEncoder>, EncoderError> open_audio(
      const AudioSettings& settings) override;
  // The log of the encoders opened by this factory (shared by all of them).
  std::shared_ptr<FakeLog> log() const { return log_; }

 private:
  FakeScript script_;
  std::shared_ptr<FakeLog> log_;
};

}  // namespace dl::platform::encoder
