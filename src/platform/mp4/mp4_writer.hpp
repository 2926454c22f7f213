// MP4 file writer on libavformat, and a recording fake.
//
//   std::vector<StreamInfo> streams{VideoStreamInfo{...}, AudioStreamInfo{...}};
//   auto writer = dl::platform::mp4::libav_mp4_factory().open(path, Layout::Fragmented, streams);
//   (*writer)->write_sample(0, sample);   // stream indices follow `streams`
//   (*writer)->finish();
//
// Fragmented layout: a 24-byte ftyp, a moov with mvex, then moof/mdat
// fragments of at most one second each, written as the samples come, so a
// crash leaves every complete fragment readable. Plain layout: ftyp, mdat,
// moov written by finish(). Times are 100-ns units; tracks use a 10 MHz
// (video) or sample-rate (audio) timescale. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "platform/encoder/encoder.hpp"

namespace dl::platform::mp4 {

// A failed writer call: the step and the library's message.
struct Mp4Error {
  std::string message;
  const std::string& text() const { return message; }
};

enum class Layout { Fragmented, Plain };

struct VideoStreamInfo {
  encoder::Codec codec = encoder::Codec::H264;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 0;
  std::vector<std::uint8_t> codec_config;  // VideoEncoder::codec_config()
};

struct AudioStreamInfo {  // AAC
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t bitrate = 128000;
  std::vector<std::uint8_t> codec_config;  // AudioEncoder::codec_config()
};

using StreamInfo = std::variant<VideoStreamInfo, AudioStreamInfo>;

// One encoded sample; `data` is only read during write_sample.
struct Sample {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::int64_t pts = 0;  // 100 ns
  std::int64_t dts = 0;  // 100 ns, not decreasing per stream
  std::int64_t duration = 0;
  bool keyframe = false;
};

class Mp4Writer {
 public:
  virtual ~Mp4Writer() = default;
  // Appends a sample to stream `stream`. Error: the sample is not written;
  // an unknown stream or a decreasing dts is refused the same way.
  virtual Result<void, Mp4Error> write_sample(std::uint32_t stream, const Sample& sample) = 0;
  // Writes the rest (last fragment, or the moov of a plain file) and closes
  // the file. Once called, later writes fail. Dropping an unfinished writer
  // closes the file without its ending, as a crash would leave it.
  virtual Result<void, Mp4Error> finish() = 0;
};

class Mp4WriterFactory {
 public:
  virtual ~Mp4WriterFactory() = default;
  // Creates (truncates) the file at `path` and writes its header. Fails when
  // the file cannot be created, the stream list is empty, or a layout or
  // codec is refused.
  virtual Result<std::unique_ptr<Mp4Writer>, Mp4Error> open(
      const std::filesystem::path& path, Layout layout, const std::vector<StreamInfo>& streams) = 0;
};

// The libavformat writer.
Mp4WriterFactory& libav_mp4_factory();

// --- Fake ---

struct FakeSample {
  std::uint32_t stream = 0;
  std::vector<std::uint8_t> data;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  bool keyframe = false;
};

// What fake writers were asked to do, shared with the test.
struct FakeMp4Log {
  std::vector<std::filesystem::path> opened;  // successful opens, in order
  std::vector<Layout> layouts;
  std::vector<std::vector<StreamInfo>> streams;
  std::vector<FakeSample> samples;
  std::uint32_t finished = 0;
};

struct FakeMp4Script {
  // open(Fragmented) fails with "fragmented mp4 refused", leaving an empty
  // file behind (when touch_files), as a failed real attempt may.
  bool refuse_fragmented = false;
  bool refuse_plain = false;  // open(Plain) fails with "plain mp4 refused"
  // 0-based indices (over all streams) of write_sample calls that fail with
  // "scripted write failure".
  std::vector<std::uint64_t> failing_samples;
  bool fail_finish = false;  // finish() fails with "scripted finish failure"
  // Whether open() creates an empty file at the path (for code that looks).
  bool touch_files = true;
};

class FakeMp4WriterFactory final : public Mp4WriterFactory {
 public:
  explicit FakeMp4WriterFactory(FakeMp4Script script = {});
  Result<std::unique_ptr<Mp4Writer>, Mp4Error> open(
      const std::filesystem::path& path, Layout layout,
      const std::vector<StreamInfo>& streams) override;
  std::shared_ptr<FakeMp4Log> log() const { return log_; }

 private:
  FakeMp4Script script_;
  std::shared_ptr<FakeMp4Log> log_;
};

}  // namespace dl::platform::mp4
