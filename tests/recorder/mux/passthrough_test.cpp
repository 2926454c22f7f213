// PassthroughMux: real H.264 packets and PCM into a fragmented file that the
// rewrite finishes (also after a crash), and the fallback and failure texts
// on the scripted writer.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "log/subscriber.hpp"
#include "platform/mp4/fmp4.hpp"
#include "platform/mp4/media.hpp"
#include "recorder/mux/passthrough_mux.hpp"

namespace dl::recorder::fmp4_test {
namespace {

namespace enc = platform::encoder;
namespace mp4 = platform::mp4;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;
constexpr std::int64_t kFrame = 10'000'000 / 30;

MediaType h264_type() {
  MediaType type;
  set_encoded_video_type(type, Subtype::H264, kWidth, kHeight, 30, 1'000'000);
  return type;
}

// Collects the log lines of one target.
class LogLines : public log::Subscriber {
 public:
  explicit LogLines(std::vector<std::string>* lines) : lines_(lines) {}
  void on_record(const log::Record& record) override {
    if (record.target != "dusklanterns::recorder::gpu_encoder") return;
    std::lock_guard lock(mutex_);
    lines_->emplace_back(record.message);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string>* lines_;
};

// Encodes `frames` moving-gradient frames with libx264 (a keyframe every 30)
// and, with audio, the matching 440 Hz PCM, into `mux`.
void feed(PassthroughMux& mux, enc::VideoEncoder& encoder, int frames, bool audio) {
  std::vector<std::uint8_t> y(kWidth * kHeight), uv(kWidth * kHeight / 2, 128);
  constexpr std::size_t kPcmFrames = 1600;  // one video frame of 48 kHz audio
  std::vector<std::uint8_t> pcm(kPcmFrames * 4);
  for (int frame = 0; frame < frames; ++frame) {
    for (std::uint32_t row = 0; row < kHeight; ++row) {
      for (std::uint32_t col = 0; col < kWidth; ++col) {
        y[row * kWidth + col] = static_cast<std::uint8_t>(16 + (col + row + frame * 4) % 200);
      }
    }
    auto packets = encoder.encode({y.data(), kWidth, uv.data(), kWidth}, frame * kFrame, kFrame);
    ASSERT_TRUE(packets.ok()) << packets.error().text();
    for (const auto& packet : *packets) {
      auto wrote = mux_write_video_sample(mux, packet);
      ASSERT_TRUE(wrote.ok()) << wrote.error().text();
    }
    if (!audio) continue;
    for (std::size_t i = 0; i < kPcmFrames; ++i) {
      const double t = static_cast<double>(frame * kPcmFrames + i) / 48000.0;
      const auto value = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
      for (int channel = 0; channel < 2; ++channel) {
        pcm[i * 4 + channel * 2] = static_cast<std::uint8_t>(value & 0xFF);
        pcm[i * 4 + channel * 2 + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
      }
    }
    auto wrote = mux_write_audio_pcm(mux, pcm.data(), pcm.size(), frame * kFrame);
    ASSERT_TRUE(wrote.ok()) << wrote.error().text();
  }
}

std::unique_ptr<enc::VideoEncoder> open_x264() {
  enc::VideoSettings settings;
  settings.codec = enc::Codec::H264;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.fps = 30;
  settings.bitrate = 1'000'000;
  settings.keyframe_interval = 30;
  settings.threads = 1;
  auto encoder = enc::libav_factory().open_video(settings);
  EXPECT_TRUE(encoder.ok()) << encoder.error().text();
  return encoder ? std::move(*encoder) : nullptr;
}

using PassthroughTest = TempDir;

TEST_F(PassthroughTest, FinalizedRecordingIsFragmentedAndRewritesToPlayableFile) {
  auto encoder = open_x264();
  ASSERT_TRUE(encoder);
  const fs::path file = dir_ / "recording.mp4";
  auto mux = open_passthrough_mux(file, h264_type(), encoder->codec_config(), true,
                                  default_media_platform());
  ASSERT_TRUE(mux.ok()) << mux.error().text();
  EXPECT_EQ(mux->audio_stream, 1u);
  feed(*mux, *encoder, 60, true);
  auto rest = encoder->flush();
  ASSERT_TRUE(rest.ok());
  for (const auto& packet : *rest) ASSERT_TRUE(mux_write_video_sample(*mux, packet).ok());
  auto done = finalize_passthrough_mux(std::move(*mux));
  ASSERT_TRUE(done.ok()) << done.error().text();

  ASSERT_TRUE(platform::mp4::probe_fmp4(file));
  auto duration = platform::mp4::defragment_fmp4(file);
  ASSERT_TRUE(duration.ok()) << duration.error().text();
  // The longest track: the audio, whose last packet is padded with silence.
  EXPECT_GE(*duration, 20'000'000u);
  EXPECT_LT(*duration, 21'000'000u);
  // The writer's 24-byte ftyp now carries the plain brands.
  const FileBytes head = read_bytes(file);
  ASSERT_GE(head.size(), 24u);
  EXPECT_EQ(FileBytes(head.begin(), head.begin() + 24),
            (FileBytes{0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm',
                       0, 0, 2, 0,  'i', 's', 'o', 'm', 'm', 'p', '4', '2'}));
  ASSERT_TRUE(platform::mp4::coalesce_fmp4(file).ok());

  const Probe probe = ffprobe(file, dir_);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.codecs, (std::vector<std::string>{"h264", "aac"}));
  const auto video = probe.stream(0);
  ASSERT_EQ(video.size(), 60u);
  for (std::size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].key, i % 30 == 0) << i;
  }
  EXPECT_GE(probe.stream(1).size(), 90u);  // 2 s of 1024-frame AAC packets
  EXPECT_EQ(decode_errors(file, dir_), "");
}

TEST_F(PassthroughTest, MuxDroppedWithoutFinalizeLeavesCompleteFragments) {
  auto encoder = open_x264();
  ASSERT_TRUE(encoder);
  const fs::path file = dir_ / "crashed.mp4";
  {
    auto mux = open_passthrough_mux(file, h264_type(), encoder->codec_config(), false,
                                    default_media_platform());
    ASSERT_TRUE(mux.ok()) << mux.error().text();
    feed(*mux, *encoder, 75, false);
  }  // dropped: no file ending, as a crash leaves it
  ASSERT_TRUE(platform::mp4::probe_fmp4(file));
  auto duration = platform::mp4::defragment_fmp4(file);
  ASSERT_TRUE(duration.ok()) << duration.error().text();
  const Probe probe = ffprobe(file, dir_);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_GE(probe.frames, 30u);
  EXPECT_LE(probe.frames, 75u);
  // Frames last 333333 units of 100 ns in the writer's 10 MHz timescale.
  EXPECT_EQ(static_cast<std::uint64_t>(probe.frames) * 333'333, *duration);
  EXPECT_EQ(decode_errors(file, dir_), "");
}

struct MuxHarness {
  explicit MuxHarness(mp4::FakeMp4Script script) : files(script) {}
  MediaPlatform platform() { return {&encoders, &files}; }
  enc::FakeEncoderFactory encoders;
  mp4::FakeMp4WriterFactory files;
};

TEST_F(PassthroughTest, RefusedFragmentedLayoutFallsBackToPlainOnce) {
  std::vector<std::string> lines;
  log::ScopedSubscriber scope(std::make_unique<LogLines>(&lines));
  MuxHarness harness({.refuse_fragmented = true});
  const fs::path file = dir_ / "plain.mp4";
  auto mux = open_passthrough_mux(file, h264_type(), {}, false, harness.platform());
  ASSERT_TRUE(mux.ok()) << mux.error().text();
  EXPECT_EQ(harness.files.log()->layouts, std::vector<mp4::Layout>{mp4::Layout::Plain});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "fragmented mp4 unavailable (backend: MFCreateSinkWriterFromURL: "
                       "fragmented mp4 refused), writing a plain one",
                       "PassthroughMux ready → " + file.string() + " (fragmented: false)"}));
}

TEST_F(PassthroughTest, StepFailuresNameTheStep) {
  struct Case {
    const char* name;
    mp4::FakeMp4Script script;
    const char* error;
  };
  const Case cases[] = {
      {"both layouts refused",
       {.refuse_fragmented = true, .refuse_plain = true},
       "MFCreateSinkWriterFromURL: plain mp4 refused"},
      {"video write", {.failing_samples = {1}}, "WriteSample video: scripted write failure"},
      {"finalize", {.fail_finish = true}, "PassthroughMux Finalize: scripted finish failure"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    MuxHarness harness(test_case.script);
    auto mux = open_passthrough_mux(dir_ / "x.mp4", h264_type(), {}, false, harness.platform());
    std::optional<MfError> failure;
    if (!mux) {
      failure = mux.error();
    } else {
      for (int frame = 0; frame < 3 && !failure; ++frame) {
        auto wrote = mux_write_video_sample(
            *mux, {{1, 2, 3}, frame * kFrame, frame * kFrame, kFrame, frame == 0});
        if (!wrote) failure = wrote.error();
      }
      if (!failure) {
        auto done = finalize_passthrough_mux(std::move(*mux));
        if (!done) failure = done.error();
      }
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, test_case.error);
    EXPECT_EQ(failure->text(), std::string("backend: ") + test_case.error);
  }
}

TEST_F(PassthroughTest, StreamsFollowTheAudioChoice) {
  for (const bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "with audio" : "without audio");
    MuxHarness harness({});
    auto mux = open_passthrough_mux(dir_ / "s.mp4", h264_type(), {}, audio, harness.platform());
    ASSERT_TRUE(mux.ok()) << mux.error().text();
    EXPECT_EQ(mux->has_audio, audio);
    EXPECT_EQ(mux->audio_stream, audio ? 1u : 0u);
    const auto& streams = harness.files.log()->streams.at(0);
    ASSERT_EQ(streams.size(), audio ? 2u : 1u);
    const auto& video = std::get<mp4::VideoStreamInfo>(streams[0]);
    EXPECT_EQ(video.codec, enc::Codec::H264);
    EXPECT_EQ(video.width, kWidth);
    EXPECT_EQ(video.height, kHeight);
    EXPECT_EQ(video.fps, 30u);
    if (audio) {
      const auto& aac = std::get<mp4::AudioStreamInfo>(streams[1]);
      EXPECT_EQ(aac.sample_rate, 48000u);
      EXPECT_EQ(aac.channels, 2u);
      EXPECT_EQ(aac.bitrate, 128000u);
      const std::vector<std::uint8_t> pcm(4 * 1024, 0);
      EXPECT_TRUE(mux_write_audio_pcm(*mux, pcm.data(), pcm.size(), 0).ok());
    } else {
      const std::uint8_t pcm[4] = {};
      auto wrote = mux_write_audio_pcm(*mux, pcm, sizeof pcm, 0);
      ASSERT_FALSE(wrote.ok());
      EXPECT_EQ(wrote.error().message, "WriteSample audio: no audio stream");
    }
    // The compressed samples reach the file unchanged.
    ASSERT_TRUE(mux_write_video_sample(*mux, {{9, 8, 7}, 0, 0, kFrame, true}).ok());
    ASSERT_TRUE(finalize_passthrough_mux(std::move(*mux)).ok());
    const auto& samples = harness.files.log()->samples;
    const auto video_sample =
        std::find_if(samples.begin(), samples.end(), [](const auto& s) { return s.stream == 0; });
    ASSERT_NE(video_sample, samples.end());
    EXPECT_EQ(video_sample->data, (std::vector<std::uint8_t>{9, 8, 7}));
    EXPECT_TRUE(video_sample->keyframe);
    EXPECT_EQ(harness.files.log()->finished, 1u);
  }
}

TEST_F(PassthroughTest, UncompressedVideoTypeIsRefused) {
  MediaType nv12;
  set_nv12_input_type(nv12, kWidth, kHeight, 30);
  MuxHarness harness({});
  auto mux = create_passthrough_mux(dir_ / "n.mp4", nv12, {}, false, true, harness.platform());
  ASSERT_FALSE(mux.ok());
  EXPECT_EQ(mux.error().message, "AddStream video: not a compressed video type");
  EXPECT_TRUE(harness.files.log()->opened.empty());
}

}  // namespace
}  // namespace dl::recorder::fmp4_test
