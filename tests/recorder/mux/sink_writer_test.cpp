// Media types, bit rates, the sink writer, PCM samples and sidecar writers.
#include "recorder/mux/sink_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "log/subscriber.hpp"
#include "platform/mp4/fmp4.hpp"
#include "support/media_probe.hpp"

namespace dl::recorder {
namespace {

namespace enc = platform::encoder;
namespace mp4 = platform::mp4;

class MfLogLines final : public log::Subscriber {
 public:
  void on_record(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(record.target) + " " + std::string(record.message));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One scoped capture of the log lines.
struct MfLogCapture {
  MfLogLines* lines = new MfLogLines();
  log::ScopedSubscriber guard{std::unique_ptr<log::Subscriber>(lines)};
};

TEST(MfMediaTypes, BuildersSetTheirAttributes) {
  MediaType pcm;
  set_pcm_audio_type(pcm);
  EXPECT_EQ(pcm.major_type, MajorType::Audio);
  EXPECT_EQ(pcm.subtype, Subtype::Pcm);
  EXPECT_EQ(pcm.audio_bits_per_sample, 16u);
  EXPECT_EQ(pcm.audio_samples_per_second, 48000u);
  EXPECT_EQ(pcm.audio_num_channels, 2u);
  EXPECT_EQ(pcm.audio_block_alignment, 4u);
  EXPECT_EQ(pcm.audio_avg_bytes_per_second, 192000u);

  MediaType aac;
  set_aac_audio_type(aac);
  EXPECT_EQ(aac.subtype, Subtype::Aac);
  EXPECT_EQ(aac.audio_avg_bytes_per_second, 16000u);
  EXPECT_EQ(aac.aac_payload_type, 0u);
  EXPECT_FALSE(aac.audio_block_alignment);

  MediaType nv12;
  set_nv12_input_type(nv12, 1280, 720, 30);
  EXPECT_EQ(nv12.subtype, Subtype::Nv12);
  EXPECT_EQ(nv12.interlace_mode, 2u);
  EXPECT_EQ(nv12.frame_size, (std::uint64_t{1280} << 32) | 720);
  EXPECT_EQ(nv12.frame_rate, (std::uint64_t{30} << 32) | 1);
  EXPECT_EQ(nv12.pixel_aspect_ratio, (std::uint64_t{1} << 32) | 1);
  EXPECT_FALSE(nv12.default_stride);

  MediaType rgb;
  set_rgb32_input_type(rgb, 1366, 768, 60);
  EXPECT_EQ(rgb.subtype, Subtype::Rgb32);
  EXPECT_EQ(rgb.default_stride, 1366u * 4);
  EXPECT_EQ(pair_high(*rgb.frame_size), 1366u);
  EXPECT_EQ(pair_low(*rgb.frame_size), 768u);

  MediaType video;
  set_encoded_video_type(video, Subtype::Hevc, 1920, 1080, 60, 16'000'000);
  EXPECT_EQ(video.major_type, MajorType::Video);
  EXPECT_EQ(video.subtype, Subtype::Hevc);
  EXPECT_EQ(video.avg_bitrate, 16'000'000u);
  EXPECT_EQ(pair_high(*video.frame_rate), 60u);
}

TEST(MfMediaTypes, QualityBitrate) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"lossless", 50'000'000}, {"high", 16'000'000}, {"medium", 8'000'000}, {"low", 4'000'000},
      {"High", 4'000'000},      {"", 4'000'000},      {"high ", 4'000'000},
  };
  for (auto [quality, bitrate] : cases) EXPECT_EQ(quality_bitrate(quality), bitrate) << quality;
}

TEST(MfErrors, Texts) {
  EXPECT_EQ(system_error_text("The parameter is incorrect.", 0x80070057),
            "The parameter is incorrect. (0x80070057)");
  EXPECT_EQ(system_error_text("", 0x80004005), "0x80004005");
  const std::pair<MfStep, const char*> cases[] = {
      {MfStep::TransformAsyncUnlock, "MF_TRANSFORM_ASYNC_UNLOCK: x"},
      {MfStep::SetD3dManager, "SET_D3D_MANAGER: x"},
      {MfStep::GetOutputStreamInfo, "GetOutputStreamInfo: x"},
      {MfStep::SetInputType, "SetInputType: x"},
      {MfStep::VideoOut, "vout: x"},
      {MfStep::SetOutputType, "SetOutputType: x"},
      {MfStep::EventGenerator, "event generator: x"},
      {MfStep::CreateDxgiManager, "MFCreateDXGIDeviceManager: x"},
      {MfStep::ResetDevice, "ResetDevice: x"},
      {MfStep::ProcessInput, "ProcessInput: x"},
      {MfStep::SidecarSetInput, "sidecar SetInput: x"},
      {MfStep::SidecarBeginWriting, "sidecar BeginWriting: x"},
  };
  for (auto [step, text] : cases) {
    EXPECT_EQ(mf_error(step, "x").message, text);
    EXPECT_EQ(mf_error(step, "x").text(), std::string("backend: ") + text);
  }
  EXPECT_EQ(mf_null_manager_error().text(), "backend: MFCreateDXGIDeviceManager null");
}

TEST(MfActivation, AdapterVendor) {
  const std::pair<std::optional<std::string>, std::optional<std::uint32_t>> cases[] = {
      {"VEN_10DE", 0x10DE},          {"  VEN_10DE \t", 0x10DE},
      {"VEN_", std::nullopt},        {"PCI\\VEN_1002", std::nullopt},
      {"VEN_VEN_8086", 0x8086},      {"10de&DEV_1234", 0x10DE},
      {"VEN_FFFFFFFF", 0xFFFFFFFFu}, {"VEN_100000000", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, vendor] : cases) {
    EXPECT_EQ(mft_adapter_vendor({text, std::nullopt}), vendor) << text.value_or("(none)");
  }
}

TEST(MfActivation, FriendlyNameFromUtf16) {
  EXPECT_EQ(mft_string_attribute({std::nullopt, u"NVIDIA H.264 Encoder MFT"}),
            "NVIDIA H.264 Encoder MFT");
  EXPECT_EQ(mft_string_attribute({std::nullopt, std::u16string{u'A', 0xD800, u'B'}}),
            "A\xEF\xBF\xBD"
            "B");
  EXPECT_EQ(mft_string_attribute({std::nullopt, std::u16string{0xDC00}}), "\xEF\xBF\xBD");
  EXPECT_EQ(mft_string_attribute({std::nullopt, u"\U0001F600 \u00e9"}),
            "\xF0\x9F\x98\x80 \xC3\xA9");
  EXPECT_EQ(mft_string_attribute({}), std::nullopt);
}

// A sink writer on fake encoders and a fake file.
struct FakeMedia {
  enc::FakeEncoderFactory encoders;
  mp4::FakeMp4WriterFactory files;
  explicit FakeMedia(enc::FakeScript encoder_script = {}, mp4::FakeMp4Script file_script = {})
      : encoders(std::move(encoder_script)), files(std::move(file_script)) {}
  MediaPlatform platform() { return {&encoders, &files}; }
};

std::unique_ptr<SinkWriter> video_writer(const std::filesystem::path& path, MediaPlatform platform,
                                         bool with_audio = false) {
  auto writer = create_sink_writer(path, {.fragmented = true}, platform);
  EXPECT_TRUE(writer);
  MediaType out, in;
  set_encoded_video_type(out, Subtype::H264, 16, 8, 10, 1'000'000);
  EXPECT_EQ(*(*writer)->add_stream(out), 0u);
  set_rgb32_input_type(in, 32, 16, 10);
  EXPECT_TRUE((*writer)->set_input_media_type(0, in));
  if (with_audio) {
    MediaType aout, ain;
    set_aac_audio_type(aout);
    set_pcm_audio_type(ain);
    EXPECT_EQ(*(*writer)->add_stream(aout), 1u);
    EXPECT_TRUE((*writer)->set_input_media_type(1, ain));
  }
  return std::move(*writer);
}

TEST(MfSinkWriter, PcmChunkBecomesOneSampleWithItsTimeAndDuration) {
  const auto dir = test::temp_dir("mf-pcm");
  FakeMedia media;
  auto writer = video_writer(dir / "a.mp4", media.platform(), true);
  ASSERT_TRUE(writer->begin_writing());
  const std::vector<std::uint8_t> pcm(19'200, 0);
  ASSERT_TRUE(write_pcm_sample(*writer, 1, pcm.data(), pcm.size(), 1'234'000, 1'000'000));
  const auto& samples = media.files.log()->samples;
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].stream, 1u);
  EXPECT_EQ(samples[0].pts, 1'234'000);
  EXPECT_EQ(samples[0].duration, 1'000'000);
  EXPECT_EQ(media.encoders.log()->audio_bytes, 19'200u);
  // The fake audio packet holds the sample frame count: 4,800.
  EXPECT_EQ(samples[0].data, (std::vector<std::uint8_t>{0xC0, 0x12, 0, 0}));
}

TEST(MfSinkWriter, RefusedCallsNameTheirStep) {
  const auto dir = test::temp_dir("mf-refused");
  FakeMedia media;
  auto writer = create_sink_writer(dir / "a.mp4", {}, media.platform());
  ASSERT_TRUE(writer);
  const std::uint8_t byte = 0;
  auto early = (*writer)->write_sample(0, &byte, 1, 0, 0);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message.rfind("WriteSample: ", 0), 0u);
  auto nothing = (*writer)->begin_writing();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message.rfind("BeginWriting: ", 0), 0u);

  MediaType pcm;
  set_pcm_audio_type(pcm);
  auto wrong_output = (*writer)->add_stream(pcm);
  ASSERT_FALSE(wrong_output);
  EXPECT_EQ(wrong_output.error().message.rfind("AddStream: ", 0), 0u);

  MediaType out;
  set_encoded_video_type(out, Subtype::H264, 16, 8, 10, 1'000'000);
  ASSERT_TRUE((*writer)->add_stream(out));
  EXPECT_FALSE((*writer)->set_input_media_type(0, pcm));
  MediaType other_size;
  set_nv12_input_type(other_size, 32, 16, 10);
  EXPECT_FALSE((*writer)->set_input_media_type(0, other_size));
  EXPECT_FALSE((*writer)->set_input_media_type(3, other_size));
  auto no_input = (*writer)->begin_writing();
  ASSERT_FALSE(no_input);
  EXPECT_EQ(no_input.error().text().rfind("backend: BeginWriting: ", 0), 0u);

  MediaType nv12;
  set_nv12_input_type(nv12, 16, 8, 10);
  ASSERT_TRUE((*writer)->set_input_media_type(0, nv12));
  ASSERT_TRUE((*writer)->begin_writing());
  EXPECT_FALSE((*writer)->add_stream(out));
  const std::vector<std::uint8_t> short_frame(16 * 8);  // NV12 needs 16 * 8 * 3 / 2
  EXPECT_FALSE((*writer)->write_sample(0, short_frame.data(), short_frame.size(), 0, 1));
  const std::vector<std::uint8_t> frame(16 * 8 * 3 / 2);
  EXPECT_TRUE((*writer)->write_sample(0, frame.data(), frame.size(), 0, 1));
  ASSERT_TRUE((*writer)->finalize());
  EXPECT_EQ(media.files.log()->finished, 1u);
  EXPECT_FALSE((*writer)->finalize());
}

TEST(MfSinkWriter, EncoderFailuresSurfaceAsStepErrors) {
  const auto dir = test::temp_dir("mf-failures");
  {
    FakeMedia media({.fail_open = true});
    auto writer = video_writer(dir / "a.mp4", media.platform());
    auto begun = writer->begin_writing();
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().message, "BeginWriting: scripted open failure");
  }
  {
    FakeMedia media({.failing_frames = {1}}, {.fail_finish = true});
    auto writer = video_writer(dir / "b.mp4", media.platform());
    ASSERT_TRUE(writer->begin_writing());
    const std::vector<std::uint8_t> frame(32 * 16 * 4, 0x80);
    EXPECT_TRUE(writer->write_sample(0, frame.data(), frame.size(), 0, 1'000'000));
    auto failed = writer->write_sample(0, frame.data(), frame.size(), 1'000'000, 1'000'000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "WriteSample: scripted failure");
    // The writer goes on after a lost frame.
    EXPECT_TRUE(writer->write_sample(0, frame.data(), frame.size(), 2'000'000, 1'000'000));
    EXPECT_EQ(media.files.log()->samples.size(), 2u);
    auto finalized = writer->finalize();
    ASSERT_FALSE(finalized);
    EXPECT_EQ(finalized.error().message, "Finalize: scripted finish failure");
  }
}

TEST(MfSinkWriter, CodecApiShapesTheEncoder) {
  const auto dir = test::temp_dir("mf-codecapi");
  MfLogCapture capture;
  FakeMedia media;
  auto writer = video_writer(dir / "a.mp4", media.platform(), true);
  tune_encoder_cbr(*writer);
  CodecApi* api = writer->codec_api(0);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(writer->codec_api(1), nullptr);  // audio
  EXPECT_FALSE(api->set_value(CodecProperty::RateControlMode, 1));
  EXPECT_FALSE(api->set_value(CodecProperty::BPictureCount, 2));
  EXPECT_TRUE(api->set_value(CodecProperty::GopSize, 10));
  ASSERT_TRUE(writer->begin_writing());
  EXPECT_EQ(writer->encoder_name(0), "fake video encoder");
  const std::vector<std::uint8_t> frame(32 * 16 * 4, 0x80);
  ASSERT_TRUE(writer->write_sample(0, frame.data(), frame.size(), 0, 1'000'000));
  ASSERT_TRUE(api->set_value(CodecProperty::ForceKeyFrame, 1));
  ASSERT_TRUE(writer->write_sample(0, frame.data(), frame.size(), 1'000'000, 1'000'000));
  EXPECT_EQ(media.encoders.log()->forced, (std::vector<bool>{false, true}));
  EXPECT_TRUE(capture.lines->lines().empty());
}

TEST(MfSinkWriter, TuningWithoutVideoEncoderWarns) {
  const auto dir = test::temp_dir("mf-tune");
  MfLogCapture capture;
  FakeMedia media;
  auto writer = create_sidecar_writer(dir / "a.m4a", true, media.platform());
  ASSERT_TRUE(writer);
  tune_encoder_cbr(**writer);
  EXPECT_EQ(capture.lines->lines(),
            std::vector<std::string>{
                "dusklanterns::recorder::mf tune_encoder_cbr: GetServiceForStream failed"});
}

// RGB32 frames at the capture size, encoded at a smaller size with AAC
// beside them, read back by ffprobe.
TEST(MfSinkWriter, RgbFramesAndPcmBecomeAPlayableFile) {
  ASSERT_TRUE(test::have_program("ffprobe"));
  const std::pair<Subtype, const char*> codecs[] = {
      {Subtype::H264, "h264"}, {Subtype::Hevc, "hevc"}, {Subtype::Av1, "av1"}};
  const auto dir = test::temp_dir("mf-real");
  for (auto [subtype, name] : codecs) {
    SCOPED_TRACE(name);
    const auto codec = subtype == Subtype::H264   ? enc::Codec::H264
                       : subtype == Subtype::Hevc ? enc::Codec::Hevc
                                                  : enc::Codec::Av1;
    if (!enc::libav_encoder_available(codec)) {
      GTEST_LOG_(INFO) << name << " encoder missing from this libavcodec; skipped";
      continue;
    }
    for (bool fragmented : {true, false}) {
      SCOPED_TRACE(fragmented ? "fragmented" : "plain");
      const auto path = dir / (std::string(name) + (fragmented ? "-f.mp4" : "-p.mp4"));
      auto writer = create_sink_writer(path, {.disable_throttling = true, .fragmented = fragmented},
                                       default_media_platform());
      ASSERT_TRUE(writer);
      MediaType vout, vin, aout, ain;
      set_encoded_video_type(vout, subtype, 320, 180, 30, quality_bitrate("medium"));
      ASSERT_TRUE((*writer)->add_stream(vout));
      set_rgb32_input_type(vin, 640, 360, 30);
      ASSERT_TRUE((*writer)->set_input_media_type(0, vin));
      ASSERT_TRUE((*writer)->codec_api(0)->set_value(CodecProperty::GopSize, 10));
      tune_encoder_cbr(**writer);
      set_aac_audio_type(aout);
      ASSERT_TRUE((*writer)->add_stream(aout));
      set_pcm_audio_type(ain);
      ASSERT_TRUE((*writer)->set_input_media_type(1, ain));
      auto begun = (*writer)->begin_writing();
      ASSERT_TRUE(begun) << begun.error().message;
      std::vector<std::uint8_t> frame(640 * 360 * 4);
      std::vector<std::uint8_t> pcm(6400);  // 1/30 s
      for (int index = 0; index < 30; ++index) {
        for (std::size_t at = 0; at < frame.size(); ++at) {
          frame[at] = static_cast<std::uint8_t>((at / 4 + index * 8) % 251);
        }
        const std::int64_t time = 500'000 + index * 333'333;
        auto written = (*writer)->write_sample(0, frame.data(), frame.size(), time, 333'333);
        ASSERT_TRUE(written) << written.error().message;
        ASSERT_TRUE(
            write_pcm_sample(**writer, 1, pcm.data(), pcm.size(), index * 333'333, 333'333));
      }
      auto finalized = (*writer)->finalize();
      ASSERT_TRUE(finalized) << finalized.error().message;

      auto probe = test::ffprobe(path);
      ASSERT_TRUE(probe);
      ASSERT_EQ(probe->streams.size(), 2u);
      EXPECT_EQ(probe->streams[0].codec_name, name);
      EXPECT_EQ(probe->streams[0].width, 320);
      EXPECT_EQ(probe->streams[0].height, 180);
      EXPECT_EQ(probe->streams[1].codec_name, "aac");
      EXPECT_EQ(probe->video_frames().size(), 30u);
      EXPECT_EQ(probe->video_keyframes(), (std::vector<int>{0, 10, 20}));
      const auto bytes = test::read_file(path);
      ASSERT_GE(bytes.size(), 8u);
      if (fragmented) {
        EXPECT_EQ(bytes[3], 24);  // the 24-byte ftyp
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// What the sink writer leaves while recording is what the in-place rewrite
// takes: after it, and after folding the fragments, the file still plays.
TEST(MfSinkWriter, FragmentedFileTakesTheInPlaceRewrite) {
  ASSERT_TRUE(test::have_program("ffprobe"));
  if (!enc::libav_encoder_available(enc::Codec::H264)) GTEST_SKIP() << "no libx264";
  const auto dir = test::temp_dir("mf-rewrite");
  const auto path = dir / "recording.mp4";
  auto writer = create_sink_writer(path, {.fragmented = true}, default_media_platform());
  ASSERT_TRUE(writer);
  MediaType vout, vin, aout, ain;
  set_encoded_video_type(vout, Subtype::H264, 160, 90, 30, quality_bitrate("low"));
  ASSERT_TRUE((*writer)->add_stream(vout));
  set_rgb32_input_type(vin, 160, 90, 30);
  ASSERT_TRUE((*writer)->set_input_media_type(0, vin));
  ASSERT_TRUE((*writer)->codec_api(0)->set_value(CodecProperty::GopSize, 30));
  set_aac_audio_type(aout);
  ASSERT_TRUE((*writer)->add_stream(aout));
  set_pcm_audio_type(ain);
  ASSERT_TRUE((*writer)->set_input_media_type(1, ain));
  ASSERT_TRUE((*writer)->begin_writing());
  std::vector<std::uint8_t> frame(160 * 90 * 4);
  std::vector<std::uint8_t> pcm(6400);
  for (int index = 0; index < 75; ++index) {
    std::fill(frame.begin(), frame.end(), static_cast<std::uint8_t>(index * 3));
    ASSERT_TRUE((*writer)->write_sample(0, frame.data(), frame.size(), index * 333'333, 333'333));
    ASSERT_TRUE(write_pcm_sample(**writer, 1, pcm.data(), pcm.size(), index * 333'333, 333'333));
  }
  ASSERT_TRUE((*writer)->finalize());

  ASSERT_TRUE(platform::mp4::probe_fmp4(path));
  auto duration = platform::mp4::defragment_fmp4(path);
  ASSERT_TRUE(duration) << duration.error().text();
  EXPECT_NEAR(static_cast<double>(*duration), 2.5e7, 0.1e7);
  EXPECT_FALSE(platform::mp4::probe_fmp4(path));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "rewritten" : "folded");
    auto probe = test::ffprobe(path);
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->streams.size(), 2u);
    EXPECT_EQ(probe->video_frames().size(), 75u);
    EXPECT_EQ(probe->video_keyframes(), (std::vector<int>{0, 30, 60}));
    auto folded = platform::mp4::coalesce_fmp4(path);
    ASSERT_TRUE(folded);
    EXPECT_EQ(*folded, pass == 0);
  }
  std::filesystem::remove_all(dir);
}

TEST(MfSidecar, FragmentedSidecarPlaysAsOneAacStream) {
  ASSERT_TRUE(test::have_program("ffprobe"));
  const auto dir = test::temp_dir("mf-sidecar");
  const auto path = dir / "recording_x.m4a";
  auto writer = open_sidecar_writer(path, default_media_platform());
  ASSERT_TRUE(writer) << writer.error().message;
  // Half a second of a 1 kHz tone in 100 ms chunks.
  for (int chunk = 0; chunk < 5; ++chunk) {
    std::vector<std::uint8_t> pcm(19'200);
    for (int frame = 0; frame < 4800; ++frame) {
      auto value = static_cast<std::int16_t>(
          6000 * std::sin(2 * M_PI * 1000 * (chunk * 4800 + frame) / 48000.0));
      for (int channel = 0; channel < 2; ++channel) {
        pcm[frame * 4 + channel * 2] = static_cast<std::uint8_t>(value & 0xFF);
        pcm[frame * 4 + channel * 2 + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
      }
    }
    ASSERT_TRUE(
        write_pcm_sample(**writer, 0, pcm.data(), pcm.size(), chunk * 1'000'000, 1'000'000));
  }
  ASSERT_TRUE((*writer)->finalize());
  auto probe = test::ffprobe(path);
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->streams.size(), 1u);
  EXPECT_EQ(probe->streams[0].codec_name, "aac");
  EXPECT_EQ(probe->streams[0].sample_rate, 48000);
  EXPECT_EQ(probe->streams[0].channels, 2);
  const auto bytes = test::read_file(path);
  const auto top = test::boxes(bytes, 0, bytes.size());
  ASSERT_GE(top.size(), 3u);
  EXPECT_EQ(top[0].type, "ftyp");
  EXPECT_EQ(top[0].size, 24u);
  EXPECT_EQ(top[2].type, "moof");
  std::filesystem::remove_all(dir);
}

TEST(MfSidecar, FallsBackToPlainOnceAndLogsIt) {
  const auto dir = test::temp_dir("mf-fallback");
  const auto path = dir / "recording_y.m4a";
  {
    MfLogCapture capture;
    FakeMedia media({}, {.refuse_fragmented = true});
    auto writer = open_sidecar_writer(path, media.platform());
    ASSERT_TRUE(writer) << writer.error().message;
    EXPECT_EQ(media.files.log()->layouts, std::vector<mp4::Layout>{mp4::Layout::Plain});
    EXPECT_EQ(capture.lines->lines(),
              std::vector<std::string>{
                  "dusklanterns::recorder::mf fragmented sidecar unavailable (backend: sidecar "
                  "BeginWriting: fragmented mp4 refused), writing a plain one"});
  }
  {
    FakeMedia media({}, {.refuse_fragmented = true, .refuse_plain = true});
    auto writer = open_sidecar_writer(path, media.platform());
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().text(), "backend: sidecar BeginWriting: plain mp4 refused");
    // The refused fragmented attempt left a file; the fallback deleted it.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dl::recorder
