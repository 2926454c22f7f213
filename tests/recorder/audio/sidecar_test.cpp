// Sidecar tracks: what reaches each source's file and when, with scripted
// media to see every written sample, and real files checked with ffprobe.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/mp4/fmp4.hpp"
#include "platform/mp4/media.hpp"
#include "recorder/audio/audio_sidecar.hpp"
#include "support/audio_probe.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;
namespace encoder = platform::encoder;
namespace mp4 = platform::mp4;

using dl::test::TempDir;

AudioChunk chunk_of(std::size_t source, std::uint64_t position, std::size_t frames,
                    std::int16_t value = 100) {
  return AudioChunk{std::vector<std::int16_t>(frames * 2, value), source, position};
}

// A written sample: its time, duration and frame count (the fake encoder's
// packet holds the sample count).
struct Written {
  std::int64_t time, duration;
  std::uint32_t frames;
  bool operator==(const Written&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Written& w) {
  return os << "{" << w.time << ", " << w.duration << ", " << w.frames << "}";
}

// Every sample written, in order (the fake log holds the samples of every
// file in one list).
std::vector<Written> written(const mp4::FakeMp4Log& log) {
  std::vector<Written> out;
  for (const auto& sample : log.samples) {
    std::uint32_t count =
        sample.data[0] | (sample.data[1] << 8) | (sample.data[2] << 16) | (sample.data[3] << 24);
    out.push_back({sample.pts, sample.duration, count});
  }
  return out;
}

constexpr std::int64_t ticks(std::uint64_t frames) { return frames_to_ticks(frames); }

struct Media {
  encoder::FakeEncoderFactory encoders;
  mp4::FakeMp4WriterFactory files;
  MediaPlatform platform() { return {&encoders, &files}; }
};

TEST(WriteSidecarChunk, CutsAtTheStartFillsGapsWithSilenceAndAppendsOverlaps) {
  struct Case {
    const char* name;
    std::vector<AudioChunk> chunks;
    std::vector<Written> expected;
  };
  const std::uint64_t S = 96'000;
  const Case cases[] = {
      {"a chunk from S - 100 is written from its 101st frame at time 0",
       {chunk_of(0, S - 100, 480)},
       {{0, ticks(380), 380}}},
      {"a chunk that ends at the start is not written", {chunk_of(0, S - 480, 480)}, {}},
      {"a first chunk 2 s in starts the file with 2 s of silence",
       {chunk_of(0, S + 96'000, 480)},
       {{0, ticks(48'000), 48'000},
        {ticks(48'000), ticks(48'000), 48'000},
        {ticks(96'000), ticks(480), 480}}},
      {"an overlap of 10 frames is written right after, whole",
       {chunk_of(0, S, 480), chunk_of(0, S + 470, 480)},
       {{0, ticks(480), 480}, {ticks(480), ticks(480), 480}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Media media;
    SidecarSlot slot;
    for (const AudioChunk& chunk : c.chunks) {
      write_sidecar_chunk(slot, "/tmp/x.mic.m4a", chunk, S, media.platform());
    }
    EXPECT_EQ(written(*media.files.log()), c.expected);
  }
}

TEST(WriteSidecarChunk, AFailedWriteKeepsTheCountSoTheNextChunkFillsTheHole) {
  testing::LogCapture logs;
  Media media;
  mp4::FakeMp4WriterFactory files({.failing_samples = {1}});
  MediaPlatform platform{&media.encoders, &files};
  SidecarSlot slot;
  for (std::uint64_t i = 0; i < 3; ++i) {
    write_sidecar_chunk(slot, "/tmp/x.a.m4a", chunk_of(0, i * 480, 480), 0, platform);
  }
  // The second chunk's sample failed: the third is preceded by its silence.
  EXPECT_EQ(written(*files.log()), (std::vector<Written>{{0, ticks(480), 480},
                                                         {ticks(480), ticks(480), 480},
                                                         {ticks(960), ticks(480), 480}}));
  auto lines = logs.messages_of("dusklanterns::recorder::audio");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("sidecar write failed: WriteSample: ", 0), 0u) << lines[0];
}

// A folder that cannot be written: the file is tried once per recording and
// the log says so once, however many chunks come.
TEST(WriteSidecarChunk, AFileThatCannotBeOpenedIsReportedOnceAndNotRetried) {
  TempDir dir;
  const std::filesystem::path blocker = dir.path() / "not-a-folder";
  { std::ofstream(blocker) << "x"; }
  testing::LogCapture logs;
  SidecarSlot slot;
  const MediaPlatform platform = default_media_platform();
  for (std::uint64_t i = 0; i < 500; ++i) {
    write_sidecar_chunk(slot, blocker / "x.mic.m4a", chunk_of(0, i * 480, 480), 0, platform);
  }
  EXPECT_EQ(logs.messages_of("dusklanterns::recorder::audio").size(), 1u);
  EXPECT_FALSE(slot.writer);
  // The next recording tries again.
  std::vector<SidecarSlot> slots(1);
  slots[0] = std::move(slot);
  finalize_sidecar_writers(slots, std::nullopt, {"mic"});
  write_sidecar_chunk(slots[0], dir.path() / "y.mic.m4a", chunk_of(0, 0, 480), 0, platform);
  EXPECT_TRUE(slots[0].writer);
  finalize_sidecar_writers(slots, std::nullopt, {"mic"});
}

TEST(SidecarNames, DuplicateLabelsGetASuffixSoTwoWritersNeverShareAFile) {
  EXPECT_EQ(sidecar_names({"mic", "Game", "mic", "mic-2", "mic"}),
            (std::vector<std::string>{"mic", "Game", "mic-2", "mic-2-2", "mic-3"}));
  EXPECT_EQ(sidecar_path("/r/recording_20250101_203000.mp4", "mic"),
            std::filesystem::path("/r/recording_20250101_203000.mic.m4a"));
}

// The writer thread, fed by the test.
struct WriterRun {
  explicit WriterRun(std::uint64_t preroll, std::vector<std::string> names = {"a", "b"}) {
    labels =
        std::make_shared<runtime::PoisonableRwLock<std::vector<std::string>>>(std::move(names));
    auto [tx, rx] = ChunkChannel::make(0);
    sender = std::move(tx);
    SidecarWriterArgs args{std::move(rx), labels, target, preroll, {nullptr, media.platform()}};
    thread =
        std::thread([args = std::move(args)]() mutable { run_sidecar_writer(std::move(args)); });
  }
  void send(AudioChunk chunk) { ASSERT_FALSE(sender.try_send(std::move(chunk))); }
  void finish() {
    sender.reset();
    thread.join();
  }
  // Returns once the writer has dealt with everything sent so far: a chunk
  // of a source without a label is taken and dropped last.
  void settle() {
    send(chunk_of(99, 0, 1));
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         sender.queued() > 0 && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(1ms);
    }
  }

  Media media;
  SourceLabels labels;
  std::shared_ptr<SidecarTarget> target = std::make_shared<SidecarTarget>();
  ChunkSender sender;
  std::thread thread;
};

TEST(SidecarWriter, PendingChunksAreBoundedAndCutAtTheRecordingStart) {
  TempDir dir;
  // 5 s of lead-in: each queue keeps at most 8 s (384,000 frames).
  WriterRun run(240'000);
  for (std::uint64_t i = 0; i < 100; ++i) run.send(chunk_of(0, i * 4800, 4800));  // 10 s
  run.settle();
  set_audio_start_sample(*run.target, dir.path() / "rec.mp4", 480'000 - 2400);  // at 9.95 s
  run.send(chunk_of(0, 480'000, 4800));
  run.finish();
  auto log = run.media.files.log();
  ASSERT_EQ(log->opened, (std::vector<std::filesystem::path>{dir.path() / "rec.a.m4a"}));
  EXPECT_EQ(log->finished, 1u);
  // Of the queued chunks only those after the start reach the file: the last
  // half chunk, then the new one.
  std::vector<Written> samples = written(*log);
  EXPECT_EQ(samples,
            (std::vector<Written>{{0, ticks(2400), 2400}, {ticks(2400), ticks(4800), 4800}}));
}

TEST(SidecarWriter, PendingQueueDropsTheOldestBeyondTheLimit) {
  TempDir dir;
  WriterRun run(240'000);
  for (std::uint64_t i = 0; i < 100; ++i) run.send(chunk_of(0, i * 4800, 4800));
  run.settle();
  // A start at 0: everything still queued is written, the oldest first.
  set_audio_start_sample(*run.target, dir.path() / "rec.mp4", 0);
  run.send(chunk_of(0, 480'000, 480));
  run.finish();
  // 80 chunks of 4800 frames were kept (384,000 frames); the file starts
  // with the silence of the 20 dropped ones (96,000 frames).
  std::uint64_t silent = 0, total = 0;
  for (const Written& w : written(*run.media.files.log())) {
    if (w.time < ticks(96'000)) silent += w.frames;
    total += w.frames;
  }
  EXPECT_EQ(silent, 96'000u);
  EXPECT_EQ(total, 96'000u + 384'000u + 480u);
}

TEST(SidecarWriter, WithoutLeadInChunksBeforeTheStartAreDiscarded) {
  TempDir dir;
  WriterRun run(0);
  run.send(chunk_of(0, 0, 4800));
  run.settle();
  set_audio_start_sample(*run.target, dir.path() / "rec.mp4", 9600);
  run.send(chunk_of(0, 14'400, 480));
  run.finish();
  // Silence from the start up to the first chunk after it.
  EXPECT_EQ(written(*run.media.files.log()),
            (std::vector<Written>{{0, ticks(4800), 4800}, {ticks(4800), ticks(480), 480}}));
}

TEST(SidecarWriter, EachRecordingGetsItsOwnFilesAndAJoiningSourceStartsWithSilence) {
  TempDir dir;
  WriterRun run(0);
  set_audio_start_sample(*run.target, dir.path() / "one.mp4", 0);
  run.send(chunk_of(0, 0, 480));
  run.send(chunk_of(1, 0, 480));
  // A source joins: its label arrives before its chunks.
  {
    auto labels = run.labels->write();
    (*labels)->push_back("late");
  }
  run.send(chunk_of(2, 48'000, 480));
  run.settle();
  // Closed and a new one opened before the next chunk: one generation change.
  clear_audio_start_sample(*run.target);
  set_audio_start_sample(*run.target, dir.path() / "two.mp4", 96'000);
  run.send(chunk_of(0, 96'000, 480));
  // A chunk of an index that has no label even after a fresh copy is dropped.
  run.send(chunk_of(7, 96'000, 480));
  run.finish();
  auto log = run.media.files.log();
  EXPECT_EQ(log->opened, (std::vector<std::filesystem::path>{
                             dir.path() / "one.a.m4a", dir.path() / "one.b.m4a",
                             dir.path() / "one.late.m4a", dir.path() / "two.a.m4a"}));
  EXPECT_EQ(log->finished, 4u);
  // The late source's file: 1 s of silence, then its chunk.
  std::vector<Written> samples = written(*log);
  ASSERT_EQ(samples.size(), 5u);
  EXPECT_EQ(samples[2], (Written{0, ticks(48'000), 48'000}));
  EXPECT_EQ(samples[3], (Written{ticks(48'000), ticks(480), 480}));
}

TEST(SidecarFiles, RealTracksAreAacAt48kHzStereoAndEndUpAsPlainMp4) {
  if (!testing::have_ffmpeg_tools()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  auto labels = std::make_shared<runtime::PoisonableRwLock<std::vector<std::string>>>(
      std::vector<std::string>{"game", "mic"});
  auto target = std::make_shared<SidecarTarget>();
  const std::filesystem::path video = dir.path() / "recording_20250101_203000.mp4";
  set_audio_start_sample(*target, video, 0);
  auto [tx, rx] = ChunkChannel::make(0);
  std::thread writer(
      [args = SidecarWriterArgs{
           std::move(rx), labels, target, 0, {nullptr, default_media_platform()}}]() mutable {
        run_sidecar_writer(std::move(args));
      });
  // 2 s of 440 Hz on "game" and 1000 Hz on "mic", in 10 ms chunks.
  for (std::uint64_t i = 0; i < 200; ++i) {
    for (std::size_t source = 0; source < 2; ++source) {
      const double frequency = source == 0 ? 440.0 : 1000.0;
      AudioChunk chunk{std::vector<std::int16_t>(960), source, i * 480};
      for (std::size_t f = 0; f < 480; ++f) {
        auto v = static_cast<std::int16_t>(
            12000 * std::sin(2 * M_PI * frequency * (i * 480 + f) / 48000.0));
        chunk.samples[f * 2] = chunk.samples[f * 2 + 1] = v;
      }
      ASSERT_FALSE(tx.try_send(std::move(chunk)));
    }
  }
  tx.reset();
  writer.join();
  for (const auto& [label, frequency, other] :
       {std::tuple{"game", 440.0, 1000.0}, std::tuple{"mic", 1000.0, 440.0}}) {
    SCOPED_TRACE(label);
    const std::filesystem::path file =
        dir.path() / (std::string("recording_20250101_203000.") + label + ".m4a");
    // The rewrite into a plain MP4 with one mdat runs on a thread of its own.
    const std::vector<std::string> folded{"ftyp", "free", "mdat", "moov"};
    const auto layout = [&] {
      return fmp4_test::box_types(fmp4_test::top_level_boxes(fmp4_test::read_bytes(file)));
    };
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         layout() != folded && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(layout(), folded);
    EXPECT_FALSE(platform::mp4::probe_fmp4(file));
    auto streams = testing::probe_audio_streams(file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].codec, "aac");
    EXPECT_EQ(streams[0].sample_rate, 48000u);
    EXPECT_EQ(streams[0].channels, 2u);
    EXPECT_NEAR(streams[0].duration, 2.0, 0.1);
    auto samples = testing::decode_audio(file);
    EXPECT_NEAR(testing::tone_amplitude(samples, frequency, 4800, 86'400), 12000.0 / 32768, 0.05);
    EXPECT_LT(testing::tone_amplitude(samples, other, 4800, 86'400), 0.01);
  }
}

}  // namespace
}  // namespace dl::recorder
