// The CPU recording session end to end: synthetic capture, cover drawing,
// sink writer, MP4 file. Scripted encoders and files show the session's own
// decisions; real recordings are checked with ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "json/read.hpp"
#include "log/subscriber.hpp"
#include "platform/mp4/fmp4.hpp"
#include "platform/mp4/media.hpp"
#include "recorder/session/counting_encoders.hpp"
#include "recorder/session/record_cpu.hpp"
#include "runtime/clock.hpp"
#include "support/log_capture.hpp"
#include "support/sent_events.hpp"
#include "support/temp_dir.hpp"

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;
namespace capture = platform::capture;
namespace encoder = platform::encoder;
namespace mp4 = platform::mp4;

class Lines : public log::Subscriber {
 public:
  void on_record(const log::Record& record) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(record.message));
  }
  bool has_line(std::string_view text) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  bool has(std::string_view text) {
    std::lock_guard lock(mutex);
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

using dl::test::SentEvents;
using dl::test::TempDir;

struct SessionRun {
  Result<FinishedRecording, BackendError> result = Err(BackendError{"not run"});
  std::shared_ptr<CurrentFileSlot> slot = std::make_shared<CurrentFileSlot>();
};

std::shared_ptr<capture::CaptureSource> synthetic(std::uint32_t w, std::uint32_t h,
                                                  std::vector<capture::ScriptStep> script,
                                                  runtime::Clock* clock) {
  capture::SyntheticOptions options;
  options.clock = clock;
  options.width = w;
  options.height = h;
  options.row_padding = 12;
  // Well above the 30 ms pacing threshold of 30 fps, so no frame is paced away by jitter.
  options.frame_interval = std::chrono::milliseconds(50);
  options.script = std::move(script);
  return std::shared_ptr<capture::CaptureSource>(capture::make_synthetic_capture(options));
}

config::RecorderConfig settings_at(std::uint32_t fps, std::uint32_t out_w, std::uint32_t out_h) {
  config::RecorderConfig settings;
  settings.fps = fps;
  settings.output_width = out_w;
  settings.output_height = out_h;
  settings.encoder = "cpu";
  return settings;
}

// A source handing its frames on through a sink that counts them.
class CountingSource final : public capture::CaptureSource {
 public:
  explicit CountingSource(std::shared_ptr<capture::CaptureSource> inner)
      : inner_(std::move(inner)) {}
  Result<std::unique_ptr<capture::CaptureSession>, capture::CaptureError> start(
      const capture::CaptureRequest& request, std::shared_ptr<capture::CaptureSink> sink) override {
    return inner_->start(request, std::make_shared<Counting>(std::move(sink), handed));
  }
  std::shared_ptr<std::atomic<std::uint64_t>> handed =
      std::make_shared<std::atomic<std::uint64_t>>(0);

 private:
  class Counting final : public capture::CaptureSink {
   public:
    Counting(std::shared_ptr<capture::CaptureSink> inner,
             std::shared_ptr<std::atomic<std::uint64_t>> count)
        : inner_(std::move(inner)), count_(std::move(count)) {}
    Result<void, capture::CaptureError> on_frame(const capture::CapturedFrame& frame,
                                                 capture::CaptureControl& control) override {
      auto result = inner_->on_frame(frame, control);
      count_->fetch_add(1);
      return result;
    }
    void on_closed() override { inner_->on_closed(); }

   private:
    std::shared_ptr<capture::CaptureSink> inner_;
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
  };
  std::shared_ptr<capture::CaptureSource> inner_;
};

// Moves `clock` one frame interval at a time while the session runs, and only
// once the source waits for its next frame (the only timer on the clock) and
// the encoder has had every frame the source handed on: no frame is paced away
// or dropped however slow the machine is.
class FrameDriver {
 public:
  FrameDriver(runtime::VirtualClock& clock, const std::atomic<std::uint64_t>& handed,
              const std::atomic<std::uint64_t>& encoded)
      : thread_([this, &clock, &handed, &encoded] {
          while (!done_) {
            // Once the source sleeps, its count for this tick is final.
            if (!clock.wait_for_timers(1, 20ms) || encoded.load() < handed.load()) {
              std::this_thread::sleep_for(1ms);
              continue;
            }
            clock.advance(50ms);
          }
        }) {}
  ~FrameDriver() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::shared_ptr<capture::CaptureSource> synthetic(std::uint32_t w, std::uint32_t h,
                                                  std::vector<capture::ScriptStep> script,
                                                  runtime::Clock* clock);

// Records a synthetic source of w x h with `script` (null: no source) on a
// virtual clock until the session ends by itself; the stop flag is only set if
// it has not ended after a minute.
SessionRun record(std::optional<std::vector<capture::ScriptStep>> script, std::uint32_t w,
                  std::uint32_t h, config::RecorderConfig settings,
                  const std::filesystem::path& folder, MediaPlatform media,
                  CpuAudioStarter audio = {}, Subtype subtype = Subtype::H264,
                  runtime::VirtualClock* shared_clock = nullptr,
                  std::function<void(const std::string&)> write_failed = {}) {
  runtime::VirtualClock own_clock;
  runtime::VirtualClock& clock = shared_clock != nullptr ? *shared_clock : own_clock;
  CountingEncoders encoders(*media.encoders);
  SessionRun run;
  CpuRecordingEnv env;
  auto handed = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (script) {
    auto source = std::make_shared<CountingSource>(synthetic(w, h, std::move(*script), &clock));
    handed = source->handed;
    env.capture.source = std::move(source);
  }
  env.capture.clock = &clock;
  env.media = MediaPlatform{&encoders, media.files};
  env.video_subtype = subtype;
  env.start_audio = std::move(audio);
  env.write_failed = std::move(write_failed);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, 60s, [&] { return finished; })) *stop = true;
  });
  {
    FrameDriver driver(clock, *handed, *encoders.encoded);
    run.result = cpu_recording_session(stop, folder, settings, run.slot, env);
  }
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  ended.notify_all();
  guard.join();
  EXPECT_FALSE(stop->load()) << "the session did not end by itself";
  return run;
}

// The same with the real encoders and files, for a source that closes after
// `frames` frames.
SessionRun record_until_closed(std::uint32_t w, std::uint32_t h, std::uint64_t frames,
                               config::RecorderConfig settings, const std::filesystem::path& folder,
                               Subtype subtype = Subtype::H264,
                               std::function<void(const std::string&)> write_failed = {}) {
  return record(std::vector<capture::ScriptStep>{{frames, capture::ScriptClose{}}}, w, h, settings,
                folder, default_media_platform(), {}, subtype, nullptr, std::move(write_failed));
}

std::vector<mp4::FakeSample> samples_of(const mp4::FakeMp4Log& log, std::uint32_t stream) {
  std::vector<mp4::FakeSample> out;
  for (const auto& s : log.samples) {
    if (s.stream == stream) out.push_back(s);
  }
  return out;
}

// A session that ends early (the capture changed size) stops its capture and
// waits for the capture thread, although nobody has asked for the stop: nothing
// of the recording runs on once it has returned.
TEST(CpuSession, EarlyEndLeavesNoCaptureRunning) {
  TempDir dir;
  encoder::FakeEncoderFactory encoders;
  mp4::FakeMp4WriterFactory files;
  auto source = synthetic(320, 240, {{3, capture::ScriptResize{400, 240}}}, nullptr);
  CpuRecordingEnv env;
  env.capture.source = source;
  env.media = {&encoders, &files};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto result = cpu_recording_session(stop, dir.path(), settings_at(30, 1920, 1080),
                                      std::make_shared<CurrentFileSlot>(), env);
  ASSERT_TRUE(result.ok()) << result.error().text();
  env.capture.source.reset();
  EXPECT_EQ(source.use_count(), 1);  // the capture thread has let go of it
  EXPECT_FALSE(stop->load());
}

TEST(CpuSession, GeometryChangeEndsTheRecordingAndKeepsTheFile) {
  auto lines = std::make_unique<Lines>();
  Lines* seen = lines.get();
  log::ScopedSubscriber scoped(std::move(lines));
  TempDir dir;
  encoder::FakeEncoderFactory encoders;
  mp4::FakeMp4WriterFactory files;
  SessionRun run = record({{{6, capture::ScriptResize{400, 240}}}}, 320, 240,
                          settings_at(30, 1920, 1080), dir.path(), {&encoders, &files});
  ASSERT_TRUE(run.result.ok()) << run.result.error().text();
  auto log = files.log();
  ASSERT_EQ(log->opened.size(), 1u);
  EXPECT_EQ(log->layouts, std::vector<mp4::Layout>{mp4::Layout::Fragmented});
  EXPECT_EQ(log->finished, 1u);
  EXPECT_EQ(samples_of(*log, 0).size(), 6u);
  EXPECT_TRUE(seen->has("capture geometry changed 320×240 → 400×240 — ending the cpu recording"));
  EXPECT_TRUE(seen->has("cpu recording closed early because the capture geometry changed"));
  // The frame of the new size is thrown away with the recording's end; the
  // frame the resize swallowed and a source of 20 frames a second leave
  // intervals without a frame.
  ASSERT_TRUE(run.result->tech.frames.has_value());
  EXPECT_EQ(*run.result->tech.frames, (records::FrameAccount{11, 6, 0, 4, 0, 1, 0}));
  // Without audio sources: one stream and the word "no".
  ASSERT_EQ(log->streams.size(), 1u);
  EXPECT_EQ(log->streams[0].size(), 1u);
  EXPECT_TRUE(seen->has("recording (cpu) 320x240→320x240, no audio source(s) → "));

  // The file is recording_<stamp>/recording_<stamp>.mp4 and the slot names it.
  std::filesystem::path file = run.result->file_path;
  EXPECT_EQ(file.parent_path().parent_path(), dir.path());
  EXPECT_EQ(file.stem(), file.parent_path().filename());
  EXPECT_EQ(file.extension(), ".mp4");
  EXPECT_EQ(file.stem().string().rfind("recording_", 0), 0u);
  EXPECT_EQ(file.stem().string().size(), std::string("recording_20261215_060000").size());
  EXPECT_EQ(**run.slot->lock(), std::optional<std::string>(file.string()));

  const records::RecordingTech& tech = run.result->tech;
  EXPECT_EQ(tech.encoder, "cpu");
  EXPECT_EQ(tech.path, "cpu");
  EXPECT_EQ(tech.width, 320u);
  EXPECT_EQ(tech.height, 240u);
  EXPECT_EQ(tech.fps, 30u);
  EXPECT_FALSE(tech.vfr);
  EXPECT_EQ(tech.quality, "high");
  EXPECT_TRUE(tech.first_frame_epoch_ms.has_value());
}

TEST(CpuSession, FirstVideoSampleCarriesTheDelaySinceTheStart) {
  TempDir dir;
  encoder::FakeEncoderFactory encoders;
  mp4::FakeMp4WriterFactory files;
  // The clock moves 20 ms between the session's start and the capture's
  // (the audio step comes in between and finds no source).
  runtime::VirtualClock clock;
  CpuAudioStarter no_audio = [&clock](const config::RecorderConfig&, const std::filesystem::path&,
                                      std::shared_ptr<std::atomic<bool>>, runtime::SteadyTime,
                                      CpuPacketSender) {
    clock.advance(20ms);
    return false;
  };
  SessionRun run = record({{{3, capture::ScriptClose{}}}}, 64, 64, settings_at(30, 1920, 1080),
                          dir.path(), {&encoders, &files}, no_audio, Subtype::H264, &clock);
  ASSERT_TRUE(run.result.ok()) << run.result.error().text();
  auto video = samples_of(*files.log(), 0);
  ASSERT_EQ(video.size(), 3u);
  EXPECT_GT(video[0].pts, 0);
  EXPECT_LT(video[0].pts, video[1].pts);
  EXPECT_EQ(video[0].duration, 333'333);
}

TEST(CpuSession, RefusedFragmentedFileFallsBackToAPlainOne) {
  auto lines = std::make_unique<Lines>();
  Lines* seen = lines.get();
  log::ScopedSubscriber scoped(std::move(lines));
  TempDir dir;
  encoder::FakeEncoderFactory encoders;
  mp4::FakeMp4WriterFactory files({.refuse_fragmented = true});
  SessionRun run = record({{{4, capture::ScriptClose{}}}}, 64, 64, settings_at(30, 1920, 1080),
                          dir.path(), {&encoders, &files});
  ASSERT_TRUE(run.result.ok()) << run.result.error().text();
  EXPECT_EQ(files.log()->layouts, std::vector<mp4::Layout>{mp4::Layout::Plain});
  EXPECT_TRUE(seen->has("fragmented mp4 unavailable ("));
  EXPECT_TRUE(seen->has(", writing a plain one"));
}

// The first sample the file refuses ends the recording: nothing more is
// written, and it is said once, with the file and the file's reason; the
// summary line follows all the same, with the refused frame.
TEST(CpuSession, TheFirstRefusedWriteEndsTheRecording) {
  auto lines = std::make_unique<Lines>();
  Lines* seen = lines.get();
  log::ScopedSubscriber scoped(std::move(lines));
  TempDir dir;
  encoder::FakeEncoderFactory encoders;
  mp4::FakeMp4WriterFactory files({.failing_samples = {1, 2}});
  std::vector<std::string> told;
  SessionRun run = record({{{5, capture::ScriptClose{}}}}, 64, 64, settings_at(30, 1920, 1080),
                          dir.path(), {&encoders, &files}, {}, Subtype::H264, nullptr,
                          [&](const std::string& reason) { told.push_back(reason); });
  ASSERT_TRUE(run.result.ok()) << run.result.error().text();
  EXPECT_EQ(samples_of(*files.log(), 0).size(), 1u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("cannot write " + run.result->file_path + ": ")) << told[0];
  EXPECT_TRUE(seen->has("recording stopped at its first failed write: " + told[0]));
  EXPECT_FALSE(seen->has("WriteSample (error #"));
  std::lock_guard lock(seen->mutex);
  std::vector<std::string> summaries;
  std::copy_if(seen->lines.begin(), seen->lines.end(), std::back_inserter(summaries),
               [](const std::string& line) { return line.starts_with("recording wrote "); });
  ASSERT_EQ(summaries.size(), 1u);
  // The refused frame is a write error, and so is every frame the capture had
  // queued behind it by then (how many depends on the machine's pace).
  std::smatch parts;
  const std::regex summary(R"(recording wrote 1 of \d+ video frames \((.*, )?(\d+) write errors?\))");
  ASSERT_TRUE(std::regex_match(summaries[0], parts, summary)) << summaries[0];
  EXPECT_GE(std::stoi(parts[2].str()), 1) << summaries[0];
}

// The summary line and the technical record say how many frames the file
// should hold and why the others are missing: a source of 20 frames a second
// leaves two empty intervals per frame at 60 fps, one in three at 30 fps, and
// its window, closing 50 ms after the last frame, two or one more; at 20 fps
// it fills every one.
TEST(CpuSession, SummaryAndRecordCountEveryMissingFrame) {
  struct Case {
    std::uint32_t fps;
    records::FrameAccount account;
    const char* summary;
  };
  const Case cases[] = {
      {30, {8, 5, 0, 3, 0, 0, 0}, "recording wrote 5 of 8 video frames (3 missed by the capture)"},
      {60,
       {15, 5, 0, 10, 0, 0, 0},
       "recording wrote 5 of 15 video frames (10 missed by the capture)"},
      {20, {5, 5, 0, 0, 0, 0, 0}, "recording wrote 5 of 5 video frames without missing frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    auto lines = std::make_unique<Lines>();
    Lines* seen = lines.get();
    log::ScopedSubscriber scoped(std::move(lines));
    TempDir dir;
    encoder::FakeEncoderFactory encoders;
    mp4::FakeMp4WriterFactory files;
    SessionRun run = record({{{5, capture::ScriptClose{}}}}, 64, 64,
                            settings_at(c.fps, 1920, 1080), dir.path(), {&encoders, &files});
    ASSERT_TRUE(run.result.ok()) << run.result.error().text();
    ASSERT_TRUE(run.result->tech.frames.has_value());
    EXPECT_EQ(*run.result->tech.frames, c.account);
    EXPECT_TRUE(seen->has_line(c.summary));
  }
}

// The end of a recording in two lines at their levels: what was written
// (errors first, then drops), then the frame summary, WARN only when frames
// were lost.
TEST(CpuSession, TheEndSaysWhatWasWrittenThenTheFrameSummary) {
  struct Case {
    const char* name;
    std::uint32_t fps;
    mp4::FakeMp4Script files;
    encoder::FakeScript encoders;
    bool ok;
    std::vector<std::pair<log::Level, std::string>> end;
  };
  const Case cases[] = {
      {"every frame",
       20,
       {},
       {},
       true,
       {{log::Level::Info, "recording wrote 5 video frames without errors"},
        {log::Level::Info, "recording wrote 5 of 5 video frames without missing frames"}}},
      {"frames missed by the capture",
       30,
       {},
       {},
       true,
       {{log::Level::Info, "recording wrote 5 video frames without errors"},
        {log::Level::Warn, "recording wrote 5 of 8 video frames (3 missed by the capture)"}}},
      {"a refused write",
       30,
       {.failing_samples = {4}},
       {.delay_frames = 1},
       false,
       {{log::Level::Error,
         "recording finished with write errors: video 1/5 frames, audio 0, 0 frames dropped "
         "(encoder backpressure)"},
        {log::Level::Error,
         "recording wrote 4 of 8 video frames (3 missed by the capture, 1 write error)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dl::testing::LogCapture logs;
    TempDir dir;
    encoder::FakeEncoderFactory encoders(c.encoders);
    mp4::FakeMp4WriterFactory files(c.files);
    SessionRun run = record({{{5, capture::ScriptClose{}}}}, 64, 64, settings_at(c.fps, 1920, 1080),
                            dir.path(), {&encoders, &files});
    EXPECT_EQ(run.result.ok(), c.ok);
    std::vector<std::pair<log::Level, std::string>> end;
    for (const auto& record : logs.records_of("dusklanterns::recorder::record_cpu")) {
      if (record.message.starts_with("recording wrote ") ||
          record.message.starts_with("recording finished with write errors")) {
        end.emplace_back(record.level, record.message);
      }
    }
    EXPECT_EQ(end, c.end);
  }
}

// A frame the encoder held until the end, whose write the file then refused,
// is a write error and not a written frame.
TEST(CpuSession, ADrainedFrameTheFileRefusedIsAWriteError) {
  auto lines = std::make_unique<Lines>();
  Lines* seen = lines.get();
  log::ScopedSubscriber scoped(std::move(lines));
  TempDir dir;
  encoder::FakeEncoderFactory encoders({.delay_frames = 1});
  mp4::FakeMp4WriterFactory files({.failing_samples = {4}});
  SessionRun run = record({{{5, capture::ScriptClose{}}}}, 64, 64, settings_at(30, 1920, 1080),
                          dir.path(), {&encoders, &files});
  // The refused last write fails the finish; the fake file keeps no fragment.
  ASSERT_FALSE(run.result.ok());
  EXPECT_TRUE(run.result.error().text().find("Finalize: ") != std::string::npos)
      << run.result.error().text();
  EXPECT_TRUE(seen->has_line(
      "recording wrote 4 of 8 video frames (3 missed by the capture, 1 write error)"));
}

TEST(CpuSession, NoWriterOrNoFrameGivesTheNoFramesError) {
  struct Case {
    const char* name;
    mp4::FakeMp4Script files;
    std::uint64_t close_at;  // frames before the capture closes; 0: at once
    bool has_source = true;
  };
  const Case cases[] = {
      {"no frame captured", {}, 0},
      {"no capture source", {}, 0, false},
      {"neither layout can be written", {.refuse_fragmented = true, .refuse_plain = true}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    encoder::FakeEncoderFactory encoders;
    mp4::FakeMp4WriterFactory files(c.files);
    std::optional<std::vector<capture::ScriptStep>> script;
    if (c.has_source) script = {{c.close_at, capture::ScriptClose{}}};
    SessionRun run =
        record(script, 64, 64, settings_at(30, 1920, 1080), dir.path(), {&encoders, &files});
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().text(),
              "backend: recording produced no video frames — nothing was written");
    // The recording's folder exists, without a file in it.
    std::filesystem::path folder = std::filesystem::path(***run.slot->lock()).parent_path();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

TEST(CpuSession, AudioBeforeTheFirstFrameIsWrittenOnceTheWriterExists) {
  auto lines = std::make_unique<Lines>();
  Lines* seen = lines.get();
  log::ScopedSubscriber scoped(std::move(lines));
  TempDir dir;
  encoder::FakeEncoderFactory encoders;
  mp4::FakeMp4WriterFactory files;
  // Two chunks at once, before any frame; the source then ends by itself.
  std::filesystem::path base;
  CpuAudioStarter audio =
      [&base](const config::RecorderConfig&, const std::filesystem::path& sidecar_base,
              std::shared_ptr<std::atomic<bool>>, runtime::SteadyTime, CpuPacketSender sender) {
        base = sidecar_base;
        sender.send(CpuAudioChunk{std::vector<std::uint8_t>(4 * 480, 0), 0, 100'000});
        sender.send(CpuAudioChunk{std::vector<std::uint8_t>(4 * 480, 0), 100'000, 100'000});
        return true;
      };
  SessionRun run = record({{{3, capture::ScriptClose{}}}}, 64, 64, settings_at(30, 1920, 1080),
                          dir.path(), {&encoders, &files}, audio);
  ASSERT_TRUE(run.result.ok()) << run.result.error().text();
  auto log = files.log();
  ASSERT_EQ(log->streams.size(), 1u);
  EXPECT_EQ(log->streams[0].size(), 2u);  // video and AAC
  EXPECT_EQ(encoders.log()->audio_bytes, 2u * 4 * 480);
  EXPECT_TRUE(seen->has("with audio source(s)"));
  std::filesystem::path file = run.result->file_path;
  EXPECT_EQ(base, file.parent_path() / file.stem());
}

// --- Real encoders, checked with ffprobe ---

bool have_ffprobe() { return std::system("ffprobe -version > /dev/null 2>&1") == 0; }

json::Value ffprobe(const std::filesystem::path& file) {
  std::string command =
      "ffprobe -v error -show_streams -show_frames -of json '" + file.string() + "' 2>/dev/null";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
  }
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text.substr(0, 200);
  return parsed ? std::move(*parsed) : json::Value();
}

struct VideoFacts {
  std::string codec;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::size_t> keyframes;  // indices of the video frames
  std::size_t frames = 0;
};

VideoFacts video_facts(const json::Value& probe) {
  VideoFacts facts;
  if (const json::Value* streams = probe.find("streams")) {
    for (const auto& stream : streams->as_array()) {
      if (stream.find("codec_type")->as_string() != "video") continue;
      facts.codec = stream.find("codec_name")->as_string();
      facts.width = stream.find("width")->as_u64();
      facts.height = stream.find("height")->as_u64();
    }
  }
  if (const json::Value* frames = probe.find("frames")) {
    for (const auto& frame : frames->as_array()) {
      if (frame.find("media_type")->as_string() != "video") continue;
      if (frame.find("key_frame")->as_u64() == 1) facts.keyframes.push_back(facts.frames);
      ++facts.frames;
    }
  }
  return facts;
}

TEST(CpuSessionFile, SyntheticRecordingHasTheCodecSizeFramesAndKeyframeSpacing) {
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe is not installed";
  TempDir dir;
  // 65 frames at 30 fps: a keyframe every 30 frames, at frames 0, 30 and 60.
  SessionRun run = record_until_closed(640, 360, 65, settings_at(30, 1920, 1080), dir.path());
  ASSERT_TRUE(run.result.ok()) << run.result.error().text();
  std::filesystem::path file = run.result->file_path;
  ASSERT_TRUE(platform::mp4::probe_fmp4(file));  // written fragmented

  ASSERT_TRUE(platform::mp4::defragment_fmp4(file).ok());
  EXPECT_FALSE(platform::mp4::probe_fmp4(file));
  VideoFacts facts = video_facts(ffprobe(file));
  EXPECT_EQ(facts.codec, "h264");
  EXPECT_EQ(facts.width, 640u);
  EXPECT_EQ(facts.height, 360u);
  EXPECT_EQ(facts.frames, 65u);
  EXPECT_EQ(facts.keyframes, (std::vector<std::size_t>{0, 30, 60}));
  EXPECT_EQ(run.result->tech.width, 640u);
}

// An encoder that cannot keep up (it holds its first frame until the queue
// has overflowed for two seconds): the recording goes on at half the frame rate, said once in
// the log and to the windows, and the file stays one valid stream whose
// frames after the switch are two intervals apart.
TEST(CpuSessionFile, ASlowEncoderHalvesTheFrameRateAndTheFileStaysValid) {
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe is not installed";
  auto lines = std::make_unique<Lines>();
  Lines* seen = lines.get();
  log::ScopedSubscriber scoped(std::move(lines));
  TempDir dir;
  runtime::VirtualClock clock;
  CountingEncoders encoders;
  *encoders.held = true;
  capture::SyntheticOptions options;
  options.clock = &clock;
  options.width = 160;
  options.height = 96;
  options.frame_interval = std::chrono::nanoseconds(33'333'333);
  options.script = {{120, capture::ScriptClose{}}};
  SentEvents app;
  CpuRecordingEnv env;
  env.capture.source =
      std::shared_ptr<capture::CaptureSource>(capture::make_synthetic_capture(options));
  env.capture.clock = &clock;
  env.capture.app = &app;
  env.media = MediaPlatform{&encoders, default_media_platform().files};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> done{false};
  // One frame interval at a time once the source waits; the encoder is let
  // go once the switch was said, and from then on each picture is encoded
  // before the clock moves on, as far as a short wait shows.
  std::thread driver([&] {
    while (!done) {
      if (!clock.wait_for_timers(1, 20ms)) continue;
      if (*encoders.held && !app.lines().empty()) *encoders.held = false;
      if (!*encoders.held) std::this_thread::sleep_for(2ms);
      clock.advance(std::chrono::nanoseconds(33'333'333));
    }
  });
  auto slot = std::make_shared<CurrentFileSlot>();
  auto result = cpu_recording_session(stop, dir.path(), settings_at(30, 1920, 1080), slot, env);
  done = true;
  driver.join();
  ASSERT_TRUE(result.ok()) << result.error().text();
  ASSERT_EQ(app.lines().size(), 1u);
  EXPECT_TRUE(app.lines()[0].starts_with("recorder-behind {\"dropped\":") &&
              app.lines()[0].ends_with(",\"fps\":15}"))
      << app.lines()[0];
  EXPECT_TRUE(seen->has("dropped so far; the recording goes on at 15 fps"));

  std::filesystem::path file = result->file_path;
  ASSERT_TRUE(platform::mp4::defragment_fmp4(file).ok());
  const json::Value probe = ffprobe(file);
  std::vector<double> times;
  if (const json::Value* frames = probe.find("frames")) {
    for (const auto& frame : frames->as_array()) {
      if (frame.find("media_type")->as_string() != "video") continue;
      times.push_back(std::stod(frame.find("pts_time")->as_string()));
    }
  }
  ASSERT_TRUE(result->tech.frames.has_value());
  EXPECT_EQ(times.size(), result->tech.frames->written);
  // Frame 0 and the 7 or 8 the queue held (as the session took frame 0 before
  // the queue filled or not) come one interval apart ...
  ASSERT_GT(times.size(), 20u);
  for (std::size_t i = 1; i < 8; ++i) EXPECT_NEAR(times[i] - times[i - 1], 1.0 / 30, 0.002) << i;
  // ... the last ten at least two apart.
  for (std::size_t i = times.size() - 10; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 2.0 / 30 - 0.002) << i;
  }
  EXPECT_GT(result->tech.frames->paced_out, 0u);
  EXPECT_GE(result->tech.frames->queue_dropped, 3u);
  // Frames the full queue turned away are said at the end.
  EXPECT_TRUE(seen->has(" video frames, dropped " +
                        std::to_string(result->tech.frames->queue_dropped) +
                        " (software encoder couldn't keep up — capped queue to protect memory)"));
}

// A disk that fills in the middle of the recording: the first write the
// kernel refuses ends the recording, said once in the log and once to the
// environment with the file and the reason; the file, cut behind its last
// complete one-second fragment, stays playable.
TEST(CpuSessionFile, ADiskThatFillsKeepsTheCompleteFragmentsPlayable) {
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe is not installed";
  auto lines = std::make_unique<Lines>();
  Lines* seen = lines.get();
  log::ScopedSubscriber scoped(std::move(lines));
  std::vector<std::string> told;
  std::mutex told_mutex;
  const auto write_failed = [&](const std::string& reason) {
    std::lock_guard lock(told_mutex);
    told.push_back(reason);
  };
  std::uint64_t whole = 0;
  {
    TempDir room;
    SessionRun run = record_until_closed(640, 360, 65, settings_at(30, 1920, 1080), room.path());
    ASSERT_TRUE(run.result.ok()) << run.result.error().text();
    whole = std::filesystem::file_size(run.result->file_path);
  }
  {
    std::lock_guard lock(seen->mutex);
    seen->lines.clear();
  }
  TempDir dir;
  std::optional<SessionRun> run;
  const std::uint64_t limit = whole * 7 / 10;
  {
    fmp4_test::FileSizeLimit full(limit);
    run = record_until_closed(640, 360, 65, settings_at(30, 1920, 1080), dir.path(),
                              Subtype::H264, write_failed);
  }
  ASSERT_TRUE(run->result.ok()) << run->result.error().text();
  const std::filesystem::path file = run->result->file_path;
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("cannot write " + file.string() + ": ")) << told[0];
  EXPECT_NE(told[0].find("File too large"), std::string::npos) << told[0];
  {
    std::lock_guard lock(seen->mutex);
    const auto count = [&](std::string_view text) {
      return std::count_if(seen->lines.begin(), seen->lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
      });
    };
    EXPECT_EQ(count("recording stopped at its first failed write: " + told[0]), 1);
    EXPECT_EQ(count("WriteSample"), 0) << "no line per refused frame";
    EXPECT_EQ(count("recording wrote "), 1);
    EXPECT_EQ(count("without missing frames"), 0) << "no summary that claims a whole recording";
  }
  const auto boxes = fmp4_test::top_level_boxes(fmp4_test::read_bytes(file));
  ASSERT_GE(boxes.size(), 4u);
  EXPECT_EQ(boxes.back().type, "mdat");
  EXPECT_EQ(boxes.back().offset + boxes.back().size, std::filesystem::file_size(file));
  EXPECT_LT(std::filesystem::file_size(file), limit);
  EXPECT_TRUE(platform::mp4::probe_fmp4(file));
  VideoFacts facts = video_facts(ffprobe(file));
  EXPECT_EQ(facts.codec, "h264");
  EXPECT_GE(facts.frames, 30u);
  EXPECT_LT(facts.frames, 65u);
  EXPECT_EQ(facts.frames % 30, 0u);
}

TEST(CpuSessionFile, EncodedSizeFollowsTheOutputRules) {
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe is not installed";
  struct Case {
    std::uint32_t w, h, out_w, out_h;
    std::uint64_t encoded_w, encoded_h;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720, 1280, 720},
      {1365, 768, 1920, 1080, 1364, 768},
      {3840, 1600, 1920, 1080, 1920, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    TempDir dir;
    SessionRun run =
        record_until_closed(c.w, c.h, 4, settings_at(30, c.out_w, c.out_h), dir.path());
    ASSERT_TRUE(run.result.ok()) << run.result.error().text();
    VideoFacts facts = video_facts(ffprobe(run.result->file_path));
    EXPECT_EQ(facts.width, c.encoded_w);
    EXPECT_EQ(facts.height, c.encoded_h);
    EXPECT_EQ(facts.frames, 4u);
    EXPECT_EQ(run.result->tech.width, c.encoded_w);
    EXPECT_EQ(run.result->tech.height, c.encoded_h);
  }
}

TEST(CpuSessionFile, EachCodecOfTheEncoderLayerGivesItsStream) {
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe is not installed";
  struct Case {
    Subtype subtype;
    encoder::Codec codec;
    const char* name;
  };
  const Case cases[] = {
      {Subtype::H264, encoder::Codec::H264, "h264"},
      {Subtype::Hevc, encoder::Codec::Hevc, "hevc"},
      {Subtype::Av1, encoder::Codec::Av1, "av1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!encoder::libav_encoder_available(c.codec)) {
      ADD_FAILURE() << encoder::libav_encoder_name(c.codec) << " is missing from libavcodec";
      continue;
    }
    TempDir dir;
    SessionRun run =
        record_until_closed(320, 240, 4, settings_at(30, 1920, 1080), dir.path(), c.subtype);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text();
    VideoFacts facts = video_facts(ffprobe(run.result->file_path));
    EXPECT_EQ(facts.codec, c.name);
    EXPECT_EQ(facts.frames, 4u);
    EXPECT_EQ(facts.keyframes, std::vector<std::size_t>{0});
  }
}

}  // namespace
}  // namespace dl::recorder
