// The hardware recording session end to end on a virtual clock: a source
// that burns its frame counter into the picture, the shader compositor on
// llvmpipe, libx264, and the files read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/mp4/fmp4.hpp"
#include "platform/mp4/media.hpp"
#include "recorder/session/counter_source.hpp"
#include "recorder/session/record_gpu.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/sent_events.hpp"

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fmp4_test::ffprobe;
using fmp4_test::run;

constexpr std::uint32_t kFps = 10;
constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;

VideoEncoderCandidate libx264() {
  return {"libx264", [](const platform::encoder::VideoSettings& settings) {
            return platform::encoder::libav_factory().open_video(settings);
          }};
}

VideoEncoderCandidate refusing(std::string name) {
  return {std::move(name),
          [](const platform::encoder::VideoSettings&)
              -> Result<std::unique_ptr<platform::encoder::VideoEncoder>,
                        platform::encoder::EncoderError> {
            return Err(platform::encoder::EncoderError{"device not answering"});
          }};
}

// Waits (real time, generously) until `done` holds.
template <typename F>
bool eventually(F done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The frame counters of every decoded picture of a file, in order.
std::vector<std::uint64_t> decoded_counters(const fs::path& file, const fs::path& scratch) {
  const fs::path raw = scratch / "frames.gray";
  const auto result = run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-fps_mode",
                           "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-y", raw.string()},
                          scratch);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto bytes = fmp4_test::read_bytes(raw);
  std::vector<std::uint64_t> counters;
  const std::size_t picture = std::size_t{kWidth} * kHeight;
  for (std::size_t at = 0; at + picture <= bytes.size(); at += picture) {
    std::vector<std::uint8_t> grey(bytes.begin() + at, bytes.begin() + at + picture);
    counters.push_back(test::read_counter(grey, kWidth, kHeight));
  }
  return counters;
}

TEST(GpuSessionSizes, OutputSizeFitsNeverEnlargesAndStaysEven) {
  struct Case {
    std::uint32_t w, h, ow, oh;
    EncodeSize expected;
  };
  const Case cases[] = {
      {2560, 1440, 1920, 1080, {1920, 1080}},
      {1280, 720, 1920, 1080, {1280, 720}},
      {3440, 1440, 1920, 1080, {1920, 804}},
      {2560, 1080, 1920, 1080, {1920, 810}},
      {1920, 1200, 1920, 1080, {1728, 1080}},
      {2, 2, 1920, 1080, {2, 2}},
      {1, 1, 1920, 1080, {2, 2}},
      {641, 481, 1920, 1080, {640, 480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(gpu_output_size(c.w, c.h, c.ow, c.oh), c.expected);
  }
}

TEST(GpuSessionSizes, CodecFollowsTheEncoderSettingExactly) {
  using platform::encoder::Codec;
  const std::pair<const char*, Codec> cases[] = {{"av1", Codec::Av1},   {"hevc", Codec::Hevc},
                                                 {"h265", Codec::Hevc}, {"HEVC", Codec::H264},
                                                 {"auto", Codec::H264}, {"h264", Codec::H264}};
  for (const auto& [setting, codec] : cases) EXPECT_EQ(gpu_codec_of(setting), codec) << setting;
}

class GpuSession : public fmp4_test::TempDir {
 protected:
  void SetUp() override {
    fmp4_test::TempDir::SetUp();
    settings.fps = kFps;
    settings.output_width = kWidth;
    settings.output_height = kHeight;
    settings.quality = "high";
    settings.encoder = "auto";
    env.clock = &clock;
    env.app = &app;
    env.compose = ComposeRoute::Shader;
    env.encoders = [this](platform::encoder::Codec) { return encoders; };
  }

  void use_source(test::CounterOptions options = {},
                  std::chrono::nanoseconds interval = std::chrono::nanoseconds(1'000'000'000 /
                                                                               kFps)) {
    options.clock = &clock;
    options.width = kWidth;
    options.height = kHeight;
    options.interval = interval;
    source = std::make_shared<test::CounterSource>(options);
    env.source = source;
  }

  fs::path dir() const { return dir_; }

  runtime::VirtualClock clock;
  // Moves the clock a frame at a time once the capture and encode threads wait.
  test::Ticker ticker{clock, std::chrono::nanoseconds(1'000'000'000 / kFps), 2};
  config::RecorderConfig settings;
  dl::test::SentEvents app;
  GpuSessionEnv env;
  std::vector<VideoEncoderCandidate> encoders{libx264()};
  std::shared_ptr<test::CounterSource> source;
};

TEST_F(GpuSession, ArmedStartOpensTheFileAtTheKeyframeTheLeadInAsks) {
  use_source();
  // Until the start has taken the lead-in, each tick has its frame.
  ticker.set_patient(true);
  auto spawned = spawn_gpu_capture(settings, 2, env);
  ASSERT_TRUE(spawned) << spawned.error().text();
  std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
  ASSERT_TRUE(session->alive());

  // Six seconds of pre-roll, then the start.
  ASSERT_TRUE(eventually([&] { return source->delivered() >= 60; }));
  const std::uint64_t asked_at = source->delivered();
  auto requested = request_start_recording(*session, dir(), 2);
  ASSERT_TRUE(requested) << requested.error().text();
  ASSERT_EQ(requested->wait_for(60s), std::future_status::ready);
  const StartReply started = requested->get();
  const std::uint64_t answered_at = source->delivered();
  ticker.set_patient(false);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(session->recording_active());
  // A keyframe every ten frames: the lead-in asked, within one keyframe
  // interval (a little more when a loaded machine left ticks without a frame).
  EXPECT_GE(started->lead_in_ms, 1000u);
  EXPECT_LE(started->lead_in_ms, 3600u);
  EXPECT_EQ(fs::path(started->file_path).parent_path().parent_path(), dir());
  EXPECT_TRUE(fs::path(started->file_path).filename().string().starts_with("recording_"));

  ASSERT_TRUE(eventually([&] { return source->delivered() >= answered_at + 20; }));
  auto stopping = request_stop_recording(*session);
  ASSERT_TRUE(stopping);
  ASSERT_EQ(stopping->wait_for(60s), std::future_status::ready);
  const StopReply finished = stopping->get();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->file_path, started->file_path);
  EXPECT_EQ(finished->tech.width, kWidth);
  EXPECT_EQ(finished->tech.fps, kFps);
  EXPECT_FALSE(session->recording_active());
  // The session stays armed after the recording.
  EXPECT_TRUE(session->alive());
  await_capture_session_end(std::move(session));

  const auto probe = ffprobe(finished->file_path, dir(), false);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_FALSE(probe.codecs.empty());
  EXPECT_EQ(probe.codecs[0], "h264");
  const auto video = probe.stream(0);
  ASSERT_FALSE(video.empty());
  EXPECT_TRUE(video.front().key);
  EXPECT_EQ(video.front().pts, 0);
  // The record counts the frames the file holds, buffered ones included, and
  // puts every missing one down to a reason.
  ASSERT_TRUE(finished->tech.frames.has_value());
  const records::FrameAccount& frames = *finished->tech.frames;
  EXPECT_EQ(frames.written, video.size());
  EXPECT_EQ(frames.expected, frames.written + frames.paced_out + frames.mailbox_dropped +
                                 frames.capture_missed + frames.write_errors);
  EXPECT_EQ(frames.queue_dropped, 0u);

  // A loaded machine loses frames (the account above says why), so only a
  // floor of frames is asked for the order check.
  const auto counters = decoded_counters(finished->file_path, dir());
  EXPECT_EQ(counters.size(), frames.written);
  ASSERT_GE(counters.size(), 10u);
  std::string listed;
  for (auto c : counters) listed += std::to_string(c) + " ";
  SCOPED_TRACE(listed);
  // Every frame once, in order: the buffered part joins the live part.
  EXPECT_TRUE(std::is_sorted(counters.begin(), counters.end()) &&
              std::adjacent_find(counters.begin(), counters.end()) == counters.end());
  // The first picture is the one the lead-in asks for, within one keyframe interval.
  const double trigger = (asked_at + answered_at) / 2.0;
  const double asked = trigger - 2.0 * kFps;
  EXPECT_NEAR(static_cast<double>(counters.front()), asked, kFps + 6.0)
      << "trigger near frame " << trigger;
  // And the one the reply's lead-in names.
  EXPECT_NEAR(static_cast<double>(counters.front()), trigger - started->lead_in_ms * kFps / 1000.0,
              4.0);
}

TEST_F(GpuSession, ColdRecordingForcesAKeyframeAndStartsThere) {
  use_source();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<CurrentFileSlot>();
  std::optional<Result<FinishedRecording, BackendError>> outcome;
  const std::uint64_t asked = source->delivered();
  std::thread recorder([&] { outcome = run_gpu_recording(stop, dir(), settings, slot, env); });
  ASSERT_TRUE(eventually([&] {
    auto guard = slot->lock();
    return guard && (*guard)->has_value();
  }));
  const std::uint64_t began = source->delivered();
  ASSERT_TRUE(eventually([&] { return source->delivered() >= began + 25; }));
  *stop = true;
  recorder.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(*outcome) << outcome->error().text();
  EXPECT_EQ((*outcome)->file_path, **slot->lock());

  const auto probe = ffprobe((*outcome)->file_path, dir(), false);
  ASSERT_TRUE(probe.ok) << probe.error;
  const auto video = probe.stream(0);
  ASSERT_FALSE(video.empty());
  EXPECT_TRUE(video.front().key);
  // A loaded machine loses frames; a floor is enough to see where it begins.
  const auto counters = decoded_counters((*outcome)->file_path, dir());
  ASSERT_GE(counters.size(), 10u);
  // Without a lead-in the file begins between the start call and the moment
  // its file was seen (a loaded machine may be slow to show it), give or take
  // a few frames.
  EXPECT_GE(static_cast<double>(counters.front()) + 4.0, static_cast<double>(asked));
  EXPECT_LE(static_cast<double>(counters.front()), static_cast<double>(began) + 4.0);
}

// libx264 behind a hook that runs before each encode() call (0-based).
struct HookedEncoder final : platform::encoder::VideoEncoder {
  std::unique_ptr<platform::encoder::VideoEncoder> inner;
  std::function<void(std::uint64_t call)> before;
  std::uint64_t calls = 0;
  const platform::encoder::VideoSettings& settings() const override { return inner->settings(); }
  std::string name() const override { return inner->name(); }
  const std::vector<std::uint8_t>& codec_config() const override { return inner->codec_config(); }
  void request_keyframe() override { inner->request_keyframe(); }
  Result<std::vector<platform::encoder::EncodedPacket>, platform::encoder::EncoderError> encode(
      const platform::encoder::Nv12Image& image, std::int64_t time,
      std::int64_t duration) override {
    before(calls++);
    return inner->encode(image, time, duration);
  }
  Result<std::vector<platform::encoder::EncodedPacket>, platform::encoder::EncoderError> flush()
      override {
    return inner->flush();
  }
};

VideoEncoderCandidate hooked(VideoEncoderCandidate inner,
                             std::function<void(std::uint64_t call)> before) {
  return {inner.name,
          [open = inner.open, before](const platform::encoder::VideoSettings& video)
              -> Result<std::unique_ptr<platform::encoder::VideoEncoder>,
                        platform::encoder::EncoderError> {
            auto opened = open(video);
            if (!opened) return Err(opened.error());
            auto hooked = std::make_unique<HookedEncoder>();
            hooked->inner = std::move(*opened);
            hooked->before = before;
            return std::unique_ptr<platform::encoder::VideoEncoder>(std::move(hooked));
          }};
}

VideoEncoderCandidate hooked_libx264(std::function<void(std::uint64_t call)> before) {
  return hooked(libx264(), std::move(before));
}

// An encoder that once takes three frame intervals: the frames published
// meanwhile replace each other in the mailbox, and the record and the summary
// line put the frames the file lacks down to the mailbox. One stall is no
// sign of an encoder that cannot keep up: it is not said (what a loaded
// machine may make the session say names the losses of two seconds, at least
// 2 each at 10 fps, more than this stall's).
TEST_F(GpuSession, FramesASlowEncoderMissesAreCountedAsMailboxDrops) {
  use_source();
  std::atomic<bool> stalled{false};
  encoders = {hooked_libx264([this, &stalled](std::uint64_t call) {
    if (call != 14) return;
    // Three frames arrive while this frame is encoded.
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t before = source->delivered();
      clock.advance(std::chrono::nanoseconds(1'000'000'000 / kFps));
      EXPECT_TRUE(eventually([&] { return source->delivered() > before; }));
    }
    stalled = true;
  })};
  dl::testing::LogCapture logs;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<CurrentFileSlot>();
  std::optional<Result<FinishedRecording, BackendError>> outcome;
  std::thread recorder([&] { outcome = run_gpu_recording(stop, dir(), settings, slot, env); });
  ASSERT_TRUE(eventually([&] { return stalled.load(); }));
  const std::uint64_t after = source->delivered();
  ASSERT_TRUE(eventually([&] { return source->delivered() >= after + 10; }));
  *stop = true;
  recorder.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(*outcome) << outcome->error().text();
  ASSERT_TRUE((*outcome)->tech.frames.has_value());
  const records::FrameAccount& frames = *(*outcome)->tech.frames;
  EXPECT_GE(frames.mailbox_dropped, 2u);
  EXPECT_EQ(frames.expected, frames.written + frames.paced_out + frames.mailbox_dropped +
                                 frames.capture_missed + frames.write_errors);

  const auto probe = ffprobe((*outcome)->file_path, dir(), false);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.stream(0).size(), frames.written);
  // The dropped frames are the ones missing from the file.
  const auto counters = decoded_counters((*outcome)->file_path, dir());
  ASSERT_FALSE(counters.empty());
  EXPECT_GE(counters.back() - counters.front() + 1 - counters.size(), 2u);
  const auto lines = logs.messages_of("dusklanterns::recorder::record_gpu");
  const auto summary = [](const std::string& line) { return line.starts_with("recording wrote "); };
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(), summary), 1);
  const std::string line = *std::find_if(lines.begin(), lines.end(), summary);
  EXPECT_TRUE(line.starts_with("recording wrote " + std::to_string(frames.written) + " of " +
                               std::to_string(frames.expected) + " video frames ("))
      << line;
  EXPECT_NE(line.find(" dropped in the mailbox"), std::string::npos) << line;
  EXPECT_NE(line.find(") → " + (*outcome)->file_path + " (finalize "), std::string::npos) << line;
  for (const std::string& event : app.lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(event, m, std::regex(R"(^recorder-behind \{"dropped":(\d+))")))
        << event;
    EXPECT_GE(std::stoull(m[1]), 4u) << event;
  }
}

// An encoder that takes three frame intervals a frame for a few seconds: the
// mailbox keeps dropping frames, so the recording goes on at half the frame
// rate, says so once in the log and to the windows, and stays one stream
// whose account of the frames adds up, the ticks left out as paced out.
TEST_F(GpuSession, PersistentMailboxDropsHalveTheFrameRateOnce) {
  use_source();
  std::atomic<std::uint64_t> stalls{0};
  encoders = {hooked_libx264([this, &stalls](std::uint64_t call) {
    if (call < 10 || call >= 40) return;
    // Two frames arrive while this one is encoded: one replaces the other.
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t before = source->delivered();
      clock.advance(std::chrono::nanoseconds(1'000'000'000 / kFps));
      EXPECT_TRUE(eventually([&] { return source->delivered() > before; }));
    }
    ++stalls;
  })};
  dl::testing::LogCapture logs;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<CurrentFileSlot>();
  std::optional<Result<FinishedRecording, BackendError>> outcome;
  std::thread recorder([&] { outcome = run_gpu_recording(stop, dir(), settings, slot, env); });
  ASSERT_TRUE(eventually([&] { return stalls.load() >= 30; }));
  const std::uint64_t after = source->delivered();
  ASSERT_TRUE(eventually([&] { return source->delivered() >= after + 30; }));
  *stop = true;
  recorder.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(*outcome) << outcome->error().text();

  const auto lines = logs.messages_of("dusklanterns::recorder::record_gpu");
  const auto behind = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("the encoder can't keep up — ");
  });
  ASSERT_NE(behind, lines.end());
  EXPECT_TRUE(behind->ends_with(" video frame(s) dropped so far; the recording goes on at 5 fps"))
      << *behind;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("the encoder can't keep up — ");
                          }),
            1);
  const auto events = app.lines();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("recorder-behind {\"dropped\":")) << events[0];
  EXPECT_TRUE(events[0].ends_with(",\"fps\":5}")) << events[0];

  ASSERT_TRUE((*outcome)->tech.frames.has_value());
  const records::FrameAccount& frames = *(*outcome)->tech.frames;
  EXPECT_GE(frames.mailbox_dropped, 4u);
  EXPECT_GE(frames.paced_out, 10u);
  EXPECT_EQ(frames.expected, frames.written + frames.paced_out + frames.mailbox_dropped +
                                 frames.capture_missed + frames.write_errors);
  const auto probe = ffprobe((*outcome)->file_path, dir(), false);
  ASSERT_TRUE(probe.ok) << probe.error;
  const auto video = probe.stream(0);
  EXPECT_EQ(video.size(), frames.written);
  // After the stalls, a frame every second interval (the first frame lasts
  // one), none a single interval after the one before it; a loaded machine
  // may leave a tick without a frame.
  ASSERT_GE(video.size(), 12u);
  const std::int64_t interval = video.front().duration;
  std::size_t halved = 0;
  for (std::size_t i = video.size() - 8; i < video.size(); ++i) {
    EXPECT_NE(video[i].pts - video[i - 1].pts, interval) << "frame " << i;
    if (video[i].pts - video[i - 1].pts == 2 * interval) ++halved;
  }
  EXPECT_GE(halved, 4u);
  const auto counters = decoded_counters((*outcome)->file_path, dir());
  EXPECT_TRUE(std::is_sorted(counters.begin(), counters.end()) &&
              std::adjacent_find(counters.begin(), counters.end()) == counters.end());
}

// A source that delivers twice a tick, a quarter interval either side of the
// ticks, and pauses for three ticks every second: the frames each tick's
// newer one superseded cost nothing, the ticks the pauses leave without a
// frame are missed by the capture, and the session keeps its rate.
TEST_F(GpuSession, PausesOfASourceFasterThanTheTicksAreMissedByTheCapture) {
  const std::chrono::nanoseconds quarter(1'000'000'000 / (4 * kFps));
  ticker.set_step(quarter);
  test::CounterOptions options;
  options.skip = [](std::uint64_t counter) { return counter % 20 >= 14; };
  options.offset = quarter;
  use_source(options, 2 * quarter);
  dl::testing::LogCapture logs;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<CurrentFileSlot>();
  std::optional<Result<FinishedRecording, BackendError>> outcome;
  std::thread recorder([&] { outcome = run_gpu_recording(stop, dir(), settings, slot, env); });
  ASSERT_TRUE(eventually([&] {
    auto guard = slot->lock();
    return guard && (*guard)->has_value();
  }));
  // Four seconds, with a pause in each.
  const std::uint64_t began = source->delivered();
  ASSERT_TRUE(eventually([&] { return source->delivered() >= began + 4 * 14; }));
  *stop = true;
  recorder.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(*outcome) << outcome->error().text();

  ASSERT_TRUE((*outcome)->tech.frames.has_value());
  const records::FrameAccount& frames = *(*outcome)->tech.frames;
  EXPECT_EQ(frames.mailbox_dropped, 0u);
  EXPECT_EQ(frames.paced_out, 0u);
  EXPECT_GE(frames.capture_missed, 3u * 2);
  EXPECT_EQ(frames.expected, frames.written + frames.paced_out + frames.mailbox_dropped +
                                 frames.capture_missed + frames.write_errors);
  const auto lines = logs.messages_of("dusklanterns::recorder::record_gpu");
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("the encoder can't keep up");
  }));
  EXPECT_TRUE(app.events().empty());
  const auto probe = ffprobe((*outcome)->file_path, dir(), false);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.stream(0).size(), frames.written);
}

VideoEncoderCandidate scripted(platform::encoder::FakeEncoderFactory& fake) {
  return {"scripted encoder", [&fake](const platform::encoder::VideoSettings& video) {
            return fake.open_video(video);
          }};
}

// A pause of the capture of six intervals: right before a recording's first
// frame it lies outside the file; right before the stop the intervals up to
// the stop are missed by the capture. The start or the stop is asked for in
// the pause; the clock moves a quarter interval at a time, so the ticks (half
// an interval after the frames) and the frames keep their order.
TEST_F(GpuSession, APauseOfTheCaptureCountsOnlyWithinTheRecording) {
  struct Case {
    const char* name;
    std::uint64_t pause;  // the first frame of the pause
    bool before_start;
  };
  for (const Case& c :
       {Case{"before the first frame", 20, true}, Case{"before the stop", 40, false}}) {
    SCOPED_TRACE(c.name);
    dl::testing::LogCapture logs;
    ticker.set_step(std::chrono::nanoseconds(1'000'000'000 / (4 * kFps)));
    // Keyframes only when asked for, no frame held back: the first frame
    // comes after the pause, a stop closes at once.
    platform::encoder::FakeEncoderFactory fake;
    platform::mp4::FakeMp4WriterFactory files;
    encoders = {scripted(fake)};
    env.media = MediaPlatform{&fake, &files};
    std::atomic<GpuCaptureSession*> live{nullptr};
    std::promise<std::future<StartReply>> start;
    std::promise<std::future<StopReply>> stop;
    test::CounterOptions options;
    options.skip = [&c](std::uint64_t counter) {
      return counter >= c.pause && counter < c.pause + 6;
    };
    options.due = [&](std::uint64_t counter) {
      // The clock waits while this thread does.
      if (counter >= 20) {
        EXPECT_TRUE(eventually([&] { return live.load() != nullptr; }));
      }
      if (counter == c.pause + 3 && c.before_start) {
        auto requested = request_start_recording(*live.load(), dir(), 0);
        if (requested) start.set_value(std::move(*requested));
      }
      if (counter == 20 && !c.before_start) {
        auto requested = request_start_recording(*live.load(), dir(), 0);
        if (requested) start.set_value(std::move(*requested));
      }
      if (counter == c.pause + 5 && !c.before_start) {
        auto requested = request_stop_recording(*live.load());
        if (requested) stop.set_value(std::move(*requested));
      }
    };
    use_source(options);
    auto spawned = spawn_gpu_capture(settings, 0, env);
    ASSERT_TRUE(spawned) << spawned.error().text();
    std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
    live = session.get();
    auto started = start.get_future().get().get();
    ASSERT_TRUE(started) << started.error();
    std::future<StopReply> stopping;
    if (c.before_start) {
      ASSERT_TRUE(eventually([&] { return source->delivered() >= 40; }));
      auto requested = request_stop_recording(*session);
      ASSERT_TRUE(requested);
      stopping = std::move(*requested);
    } else {
      stopping = stop.get_future().get();
    }
    const StopReply finished = stopping.get();
    ASSERT_TRUE(finished) << finished.error();
    await_capture_session_end(std::move(session));

    ASSERT_TRUE(finished->tech.frames.has_value());
    const records::FrameAccount& frames = *finished->tech.frames;
    const auto video =
        std::count_if(files.log()->samples.begin(), files.log()->samples.end(),
                      [](const platform::mp4::FakeSample& sample) { return sample.stream == 0; });
    EXPECT_EQ(frames.written, static_cast<std::uint64_t>(video));
    EXPECT_EQ(frames.mailbox_dropped, 0u);
    EXPECT_EQ(frames.capture_missed, c.before_start ? 0u : 5u);
    EXPECT_EQ(frames.expected, frames.written + frames.capture_missed);
    const std::string summary =
        "recording wrote " + std::to_string(frames.written) + " of " +
        std::to_string(frames.expected) + " video frames " +
        (c.before_start ? "without missing frames" : "(5 missed by the capture)") + " → " +
        finished->file_path + " (finalize ";
    const auto lines = logs.messages_of("dusklanterns::recorder::record_gpu");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(summary); }),
              1)
        << summary;
    // The saved line comes first, at info level.
    const std::string saved = "recording saved: " + std::to_string(frames.written) + " frames → " +
                              finished->file_path + " (finalize ";
    const auto records = logs.records_of("dusklanterns::recorder::record_gpu");
    const auto saved_at = std::find_if(records.begin(), records.end(), [&](const auto& record) {
      return record.message.starts_with(saved);
    });
    ASSERT_NE(saved_at, records.end()) << saved;
    EXPECT_EQ(saved_at->level, log::Level::Info);
    ASSERT_NE(saved_at + 1, records.end());
    EXPECT_TRUE((saved_at + 1)->message.starts_with(summary)) << (saved_at + 1)->message;
    EXPECT_EQ((saved_at + 1)->level, c.before_start ? log::Level::Info : log::Level::Warn);
  }
}

// An encoder that gives its packets back three at a time, a keyframe first.
struct BatchingEncoder final : platform::encoder::VideoEncoder {
  std::unique_ptr<platform::encoder::VideoEncoder> inner;
  std::vector<platform::encoder::EncodedPacket> held;
  const platform::encoder::VideoSettings& settings() const override { return inner->settings(); }
  std::string name() const override { return inner->name(); }
  const std::vector<std::uint8_t>& codec_config() const override { return inner->codec_config(); }
  void request_keyframe() override { inner->request_keyframe(); }
  Result<std::vector<platform::encoder::EncodedPacket>, platform::encoder::EncoderError> encode(
      const platform::encoder::Nv12Image& image, std::int64_t time,
      std::int64_t duration) override {
    auto packets = inner->encode(image, time, duration);
    if (!packets) return packets;
    std::vector<platform::encoder::EncodedPacket> ready;
    for (auto& packet : *packets) {
      if (packet.keyframe) std::move(held.begin(), held.end(), std::back_inserter(ready));
      if (packet.keyframe) held.clear();
      held.push_back(std::move(packet));
      if (held.size() < 3) continue;
      std::move(held.begin(), held.end(), std::back_inserter(ready));
      held.clear();
    }
    return ready;
  }
  Result<std::vector<platform::encoder::EncodedPacket>, platform::encoder::EncoderError> flush()
      override {
    auto rest = inner->flush();
    if (rest) rest->insert(rest->begin(), held.begin(), held.end());
    return rest;
  }
};

// The file refuses the fifth frame, the second of a batch: the third, which
// came with it, failed as well.
TEST_F(GpuSession, PacketsBehindARefusedWriteInTheirBatchAreWriteErrors) {
  platform::encoder::FakeEncoderFactory fake;
  platform::mp4::FakeMp4Script script;
  for (std::uint64_t sample = 4; sample < 1'000; ++sample) script.failing_samples.push_back(sample);
  platform::mp4::FakeMp4WriterFactory files(script);
  encoders = {{"batching encoder",
               [&fake](const platform::encoder::VideoSettings& video)
                   -> Result<std::unique_ptr<platform::encoder::VideoEncoder>,
                             platform::encoder::EncoderError> {
                 auto opened = fake.open_video(video);
                 if (!opened) return Err(opened.error());
                 auto batching = std::make_unique<BatchingEncoder>();
                 batching->inner = std::move(*opened);
                 return std::unique_ptr<platform::encoder::VideoEncoder>(std::move(batching));
               }}};
  env.media = MediaPlatform{&fake, &files};
  std::atomic<int> told{0};
  env.write_failed = [&](const std::string&) { ++told; };
  use_source();
  auto spawned = spawn_gpu_capture(settings, 0, env);
  ASSERT_TRUE(spawned) << spawned.error().text();
  std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
  ASSERT_TRUE(eventually([&] { return source->delivered() >= 10; }));
  auto requested = request_start_recording(*session, dir(), 0);
  ASSERT_TRUE(requested);
  const StartReply started = requested->get();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return told.load() == 1; }));
  const auto claimed = claim_finished_recording(*session);
  await_capture_session_end(std::move(session));
  ASSERT_TRUE(claimed.has_value());
  ASSERT_TRUE(claimed->tech.frames.has_value());
  const records::FrameAccount& frames = *claimed->tech.frames;
  EXPECT_EQ(frames.written, 4u);
  EXPECT_EQ(frames.write_errors, 2u);
  EXPECT_EQ(frames.expected, frames.written + frames.paced_out + frames.mailbox_dropped +
                                 frames.capture_missed + frames.write_errors);
}

// Losses that persist halve the rate of the armed session's recording they
// come in, said once; the next recording starts at the full rate again and
// says nothing, unless its own losses persist as well. The clock moves a
// quarter interval at a time, so that the ticks and the frames keep their
// order.
TEST_F(GpuSession, EachRecordingStartsAtTheFullRate) {
  ticker.set_step(std::chrono::nanoseconds(1'000'000'000 / (4 * kFps)));
  platform::encoder::FakeEncoderFactory fake;
  platform::mp4::FakeMp4WriterFactory files;
  std::atomic<bool> stalling{false};
  std::atomic<std::uint64_t> stalls{0};
  encoders = {hooked(scripted(fake), [this, &stalling, &stalls](std::uint64_t) {
    if (!stalling) return;
    // Two frames arrive while this one is encoded: one replaces the other.
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t before = source->delivered();
      clock.advance(std::chrono::nanoseconds(1'000'000'000 / kFps));
      EXPECT_TRUE(eventually([&] { return source->delivered() > before; }));
    }
    ++stalls;
  })};
  env.media = MediaPlatform{&fake, &files};
  use_source();
  dl::testing::LogCapture logs;
  auto spawned = spawn_gpu_capture(settings, 0, env);
  ASSERT_TRUE(spawned) << spawned.error().text();
  std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
  const auto said = [&] {
    const auto lines = logs.messages_of("dusklanterns::recorder::record_gpu");
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("the encoder can't keep up — ");
    });
  };
  struct Case {
    const char* name;
    bool stall;
    std::int64_t said;  // times the lower rate was said so far
  };
  const Case cases[] = {
      {"losses that persist", true, 1},
      {"the next recording, without losses", false, 1},
      {"a later one whose losses persist again", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t first = files.log()->samples.size();
    auto requested = request_start_recording(*session, dir(), 0);
    ASSERT_TRUE(requested);
    const StartReply started = requested->get();
    ASSERT_TRUE(started) << started.error();
    if (c.stall) {
      const std::uint64_t before = stalls.load();
      stalling = true;
      ASSERT_TRUE(eventually([&] { return stalls.load() >= before + 30; }));
      stalling = false;
    }
    const std::uint64_t at = source->delivered();
    ASSERT_TRUE(eventually([&] { return source->delivered() >= at + 30; }));
    auto stopping = request_stop_recording(*session);
    ASSERT_TRUE(stopping);
    const StopReply finished = stopping->get();
    ASSERT_TRUE(finished) << finished.error();

    EXPECT_EQ(said(), c.said);
    EXPECT_EQ(static_cast<std::int64_t>(app.events().size()), c.said);
    ASSERT_TRUE(finished->tech.frames.has_value());
    const records::FrameAccount& frames = *finished->tech.frames;
    std::vector<std::int64_t> pts;
    for (std::size_t i = first; i < files.log()->samples.size(); ++i) {
      pts.push_back(files.log()->samples[i].pts);
    }
    ASSERT_EQ(pts.size(), frames.written);
    ASSERT_GE(pts.size(), 20u);
    // The last frames of the recording: two intervals apart after a switch,
    // one without.
    const std::int64_t interval = 10'000'000 / kFps;
    for (std::size_t i = pts.size() - 8; i < pts.size(); ++i) {
      EXPECT_EQ(pts[i] - pts[i - 1], c.stall ? 2 * interval : interval) << "frame " << i;
    }
    if (c.stall) {
      EXPECT_GE(frames.mailbox_dropped, 4u);
      EXPECT_GE(frames.paced_out, 10u);
    } else {
      EXPECT_EQ(frames.paced_out, 0u);
      EXPECT_EQ(frames.mailbox_dropped, 0u);
    }
  }
  await_capture_session_end(std::move(session));
}

// An encoder that gives each frame back two frames later: a stop waits for
// the frames it held, so the file ends with the last frame encoded before
// the stop, and the session goes on armed.
TEST_F(GpuSession, AStopTakesTheFramesTheEncoderStillHolds) {
  platform::encoder::FakeScript script;
  script.keyframe_interval = 10;
  script.delay_frames = 2;
  platform::encoder::FakeEncoderFactory fake(script);
  platform::mp4::FakeMp4WriterFactory files;
  env.media = MediaPlatform{&fake, &files};
  std::atomic<GpuCaptureSession*> live{nullptr};
  std::promise<std::future<StopReply>> asked;
  auto stopping = asked.get_future();
  // The stop comes while frame 40 is encoded.
  encoders = {hooked(
      {"scripted encoder",
       [&fake](const platform::encoder::VideoSettings& video) { return fake.open_video(video); }},
      [&](std::uint64_t call) {
        if (call != 40) return;
        auto requested = request_stop_recording(*live.load());
        ASSERT_TRUE(requested);
        asked.set_value(std::move(*requested));
      })};
  use_source();
  auto spawned = spawn_gpu_capture(settings, 0, env);
  ASSERT_TRUE(spawned) << spawned.error().text();
  std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
  live = session.get();
  ASSERT_TRUE(eventually([&] { return source->delivered() >= 10; }));
  auto requested = request_start_recording(*session, dir(), 0);
  ASSERT_TRUE(requested);
  const StartReply started = requested->get();
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
  auto reply = stopping.get();
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  const StopReply finished = reply.get();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(session->alive());
  await_capture_session_end(std::move(session));

  std::vector<platform::mp4::FakeSample> video;
  for (const auto& sample : files.log()->samples) {
    if (sample.stream == 0) video.push_back(sample);
  }
  ASSERT_FALSE(video.empty());
  ASSERT_EQ(video.back().data.size(), 8u);
  EXPECT_EQ(video.back().data[0], 40);
  ASSERT_TRUE(finished->tech.frames.has_value());
  EXPECT_EQ(finished->tech.frames->written, video.size());
}

TEST_F(GpuSession, EncoderFallsBackWhenTheHardwareEncoderCannotOpen) {
  struct Case {
    std::vector<VideoEncoderCandidate> list;
    bool starts;
  };
  std::vector<Case> cases;
  cases.push_back({{refusing("scripted VA-API"), refusing("scripted NVENC"), libx264()}, true});
  cases.push_back({{refusing("scripted VA-API")}, false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.list.size());
    dl::testing::LogCapture logs;
    encoders = c.list;
    use_source();
    auto spawned = spawn_gpu_capture(settings, 1, env);
    const auto lines = logs.messages_of("dusklanterns::recorder::record_gpu");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "encoder [auto] #0: 'scripted VA-API' did not open: device not answering"),
              lines.end());
    if (!c.starts) {
      ASSERT_FALSE(spawned);
      EXPECT_EQ(spawned.error().text(),
                "backend: gpu capture: init: backend: no video encoder opened: device not "
                "answering");
      continue;
    }
    ASSERT_TRUE(spawned) << spawned.error().text();
    std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
    ASSERT_TRUE(eventually([&] { return source->delivered() >= 15; }));
    auto requested = request_start_recording(*session, dir(), 1);
    ASSERT_TRUE(requested);
    const StartReply started = requested->get();
    ASSERT_TRUE(started) << started.error();
    const std::uint64_t at = source->delivered();
    ASSERT_TRUE(eventually([&] { return source->delivered() >= at + 10; }));
    auto stopping = request_stop_recording(*session);
    ASSERT_TRUE(stopping);
    const StopReply finished = stopping->get();
    ASSERT_TRUE(finished) << finished.error();
    await_capture_session_end(std::move(session));
    const auto probe = ffprobe(finished->file_path, dir(), false);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.codecs.at(0), "h264");
    EXPECT_NE(std::find(logs.messages_of("dusklanterns::recorder::record_gpu").begin(),
                        logs.messages_of("dusklanterns::recorder::record_gpu").end(),
                        "video encoder ready (auto→libx264): 320×240"),
              logs.messages_of("dusklanterns::recorder::record_gpu").end());
  }
}

TEST_F(GpuSession, GameExitWhileRecordingFinishesTheFileAndEndsTheSession) {
  test::CounterOptions options;
  options.close_after = 60;
  use_source(options);
  dl::testing::LogCapture logs;
  auto spawned = spawn_gpu_capture(settings, 2, env);
  ASSERT_TRUE(spawned) << spawned.error().text();
  std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
  ASSERT_TRUE(eventually([&] { return source->delivered() >= 35; }));
  auto requested = request_start_recording(*session, dir(), 2);
  ASSERT_TRUE(requested);
  const StartReply started = requested->get();
  ASSERT_TRUE(started) << started.error();

  // The window closes at frame 60: the session ends by itself.
  ASSERT_TRUE(eventually([&] { return !session->alive(); }));
  auto stopping = request_stop_recording(*session);
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error().text(), "backend: encode thread is gone");
  const auto claimed = claim_finished_recording(*session);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->file_path, started->file_path);
  EXPECT_FALSE(claim_finished_recording(*session).has_value());
  await_capture_session_end(std::move(session));

  const auto lines = logs.messages_of("dusklanterns::recorder::record_gpu");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("capture session ended after ");
  }));
  const auto probe = ffprobe(claimed->file_path, dir(), false);
  ASSERT_TRUE(probe.ok) << probe.error;
  const auto counters = decoded_counters(claimed->file_path, dir());
  ASSERT_FALSE(counters.empty());
  EXPECT_GE(counters.back(), 55u);
  EXPECT_LT(counters.back(), 60u);
}

// Frames the encoder still held when the session ended and that never
// reached the file count as failed frames of the recording, not as written
// ones, and the failure is logged.
TEST_F(GpuSession, FramesLostInTheLastDrainAreCountedAsFailed) {
  platform::encoder::FakeScript script;
  script.keyframe_interval = 10;
  script.delay_frames = 2;
  script.fail_flush = true;
  platform::encoder::FakeEncoderFactory fake(script);
  platform::mp4::FakeMp4WriterFactory files;
  encoders = {{"scripted encoder", [&fake](const platform::encoder::VideoSettings& video) {
                 return fake.open_video(video);
               }}};
  env.media = MediaPlatform{&fake, &files};
  test::CounterOptions options;
  options.close_after = 60;
  use_source(options);
  dl::testing::LogCapture logs;
  auto spawned = spawn_gpu_capture(settings, 2, env);
  ASSERT_TRUE(spawned) << spawned.error().text();
  std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
  ASSERT_TRUE(eventually([&] { return source->delivered() >= 35; }));
  auto requested = request_start_recording(*session, dir(), 2);
  ASSERT_TRUE(requested);
  const StartReply started = requested->get();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return !session->alive(); }));
  const auto claimed = claim_finished_recording(*session);
  ASSERT_TRUE(claimed.has_value());
  await_capture_session_end(std::move(session));

  ASSERT_TRUE(claimed->tech.frames.has_value());
  const records::FrameAccount& frames = *claimed->tech.frames;
  EXPECT_EQ(frames.write_errors, 2u);
  const auto video_samples =
      std::count_if(files.log()->samples.begin(), files.log()->samples.end(),
                    [](const platform::mp4::FakeSample& sample) { return sample.stream == 0; });
  EXPECT_EQ(frames.written, static_cast<std::uint64_t>(video_samples));
  const auto lines = logs.messages_of("dusklanterns::recorder::record_gpu");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("video frame (error #") && line.ends_with("scripted flush failure");
  }));
}

// The first write the full disk refuses finishes the recording on the encode
// thread, said once in the log and once to the environment; the session
// stays armed and a stop finds nothing recording.
TEST_F(GpuSession, ADiskThatFillsDuringTheRecordingKeepsThePartWrittenPlayable) {
  use_source();
  dl::testing::LogCapture logs;
  std::mutex told_mutex;
  std::vector<std::string> told;
  env.write_failed = [&](const std::string& reason) {
    std::lock_guard lock(told_mutex);
    told.push_back(reason);
  };
  const auto told_count = [&] {
    std::lock_guard lock(told_mutex);
    return told.size();
  };
  auto spawned = spawn_gpu_capture(settings, 2, env);
  ASSERT_TRUE(spawned) << spawned.error().text();
  std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
  ASSERT_TRUE(eventually([&] { return source->delivered() >= 30; }));
  auto requested = request_start_recording(*session, dir(), 2);
  ASSERT_TRUE(requested);
  const StartReply started = requested->get();
  ASSERT_TRUE(started) << started.error();
  const fs::path file = started->file_path;
  // A few whole fragments (one a second) reach the file, then the disk is full.
  const std::uint64_t answered_at = source->delivered();
  ASSERT_TRUE(eventually([&] { return source->delivered() >= answered_at + 30; }));
  fmp4_test::FileSizeLimit full(fs::file_size(file) + 1);
  const std::uint64_t full_at = source->delivered();
  ASSERT_TRUE(eventually([&] { return told_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return source->delivered() >= full_at + 30; }));
  const auto claimed = claim_finished_recording(*session);
  full.lift();
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->file_path, started->file_path);
  EXPECT_TRUE(session->alive()) << "the session stays armed";
  auto stopping = request_stop_recording(*session);
  ASSERT_TRUE(stopping);
  ASSERT_EQ(stopping->wait_for(60s), std::future_status::ready);
  const StopReply finished = stopping->get();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "not recording");
  await_capture_session_end(std::move(session));

  ASSERT_EQ(told_count(), 1u);
  EXPECT_TRUE(told[0].starts_with("cannot write " + file.string() + ": ")) << told[0];
  EXPECT_NE(told[0].find("File too large"), std::string::npos) << told[0];
  const auto lines = logs.messages_of("dusklanterns::recorder::mf");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("kept the ") != std::string::npos;
  }));
  const auto encode_lines = logs.messages_of("dusklanterns::recorder::record_gpu");
  EXPECT_EQ(std::count_if(encode_lines.begin(), encode_lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("recording stopped at its first failed write: ");
                          }),
            1);
  EXPECT_EQ(std::count_if(encode_lines.begin(), encode_lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("video frame (error #");
                          }),
            0);
  const auto probe = ffprobe(file, dir(), false);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_TRUE(platform::mp4::probe_fmp4(file));
  const auto counters = decoded_counters(file, dir());
  // Whole fragments up to the moment the disk filled, each frame once, none
  // after it (a loaded machine may leave a fragment short of ten frames).
  ASSERT_GE(counters.size(), 10u);
  EXPECT_TRUE(std::is_sorted(counters.begin(), counters.end()) &&
              std::adjacent_find(counters.begin(), counters.end()) == counters.end());
  EXPECT_LE(counters.back(), full_at + 2);
}

// Frames of another size are dropped; five in a row end the session so that
// its owner can build one for the new size.
TEST_F(GpuSession, ASizeChangeOfFiveFramesEndsTheSessionAShorterOneOnlyDropsFrames) {
  struct Case {
    std::uint64_t frames;
    bool ends;
  };
  for (const Case& c : {Case{4, false}, Case{5, true}}) {
    SCOPED_TRACE(c.frames);
    test::CounterOptions options;
    options.resize_from = 20;
    options.resize_frames = c.frames;
    use_source(options);
    dl::testing::LogCapture logs;
    auto spawned = spawn_gpu_capture(settings, 2, env);
    ASSERT_TRUE(spawned) << spawned.error().text();
    std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
    if (c.ends) {
      ASSERT_TRUE(eventually([&] { return !session->alive(); }));
    } else {
      ASSERT_TRUE(eventually([&] { return source->delivered() >= 40; }));
      EXPECT_TRUE(session->alive());
    }
    await_capture_session_end(std::move(session));
    const auto lines = logs.messages_of("dusklanterns::recorder::record_gpu");
    auto has = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("frame size changed 320×240 → 640×240"));
    EXPECT_EQ(has("capture geometry changed for 5 frames — ending the session so it can be "
                  "rebuilt at 640×240"),
              c.ends);
    EXPECT_EQ(has("gpu recording: 5 frames skipped on size change"), c.ends);
  }
}

// Frames that keep failing: at the 30th the device is asked whether it was
// lost; a lost one salvages the open recording and ends the session.
TEST_F(GpuSession, ThirtyFailedFramesOnALostDeviceSalvageTheRecording) {
  for (const bool lost : {true, false}) {
    SCOPED_TRACE(lost);
    platform::encoder::FakeScript script;
    script.keyframe_interval = 10;
    for (std::uint64_t frame = 25; frame < 2'000; ++frame) script.failing_frames.push_back(frame);
    platform::encoder::FakeEncoderFactory fake(script);
    platform::mp4::FakeMp4WriterFactory files;
    encoders = {{"scripted encoder", [&fake](const platform::encoder::VideoSettings& video) {
                   return fake.open_video(video);
                 }}};
    env.media = MediaPlatform{&fake, &files};
    // Asked from the encode thread.
    std::atomic<int> asked = 0;
    env.device_lost = [&] {
      ++asked;
      return lost;
    };
    use_source();
    dl::testing::LogCapture logs;
    auto spawned = spawn_gpu_capture(settings, 2, env);
    ASSERT_TRUE(spawned) << spawned.error().text();
    std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
    ASSERT_TRUE(eventually([&] { return source->delivered() >= 20; }));
    auto requested = request_start_recording(*session, dir(), 2);
    ASSERT_TRUE(requested);
    const StartReply started = requested->get();
    ASSERT_TRUE(started) << started.error();
    if (lost) {
      ASSERT_TRUE(eventually([&] { return !session->alive(); }));
      const auto claimed = claim_finished_recording(*session);
      ASSERT_TRUE(claimed.has_value());
      EXPECT_EQ(claimed->file_path, started->file_path);
      EXPECT_EQ(files.log()->finished, 1u);
    } else {
      // The 30th failed frame asks the device; a device that answers keeps the session.
      ASSERT_TRUE(eventually([&] { return asked.load() >= 1; }));
      EXPECT_TRUE(session->alive());
      EXPECT_TRUE(session->recording_active());
    }
    await_capture_session_end(std::move(session));
    EXPECT_EQ(asked.load(), 1);
    const auto lines = logs.messages_of("dusklanterns::recorder::record_gpu");
    const auto count = [&](std::string_view prefix) {
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.starts_with(prefix); });
    };
    EXPECT_EQ(count("video frame (error #1): "), 1);
    EXPECT_EQ(count("salvaged " + started->file_path + " after device loss"), lost ? 1 : 0);
  }
}

// A capture that runs and never hands over a frame.
class SilentSource final : public platform::capture::CaptureSource {
 public:
  Result<std::unique_ptr<platform::capture::CaptureSession>, platform::capture::CaptureError> start(
      const platform::capture::CaptureRequest&,
      std::shared_ptr<platform::capture::CaptureSink>) override {
    return std::unique_ptr<platform::capture::CaptureSession>(std::make_unique<Session>());
  }

 private:
  struct Session final : platform::capture::CaptureSession {
    bool finished() const override { return false; }
    Result<void, platform::capture::CaptureError> stop() override { return Ok(); }
    std::mutex& sink_mutex() override { return mutex; }
    std::mutex mutex;
  };
};

TEST_F(GpuSession, AStartWithoutAFirstFrameFailsAndTheEndedSessionSaysWhy) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* error;
    const char* ended;  // the session's own last line, or "" for none
  };
  const Case cases[] = {
      {"nothing to capture", [this] { env.source = nullptr; },
       "backend: gpu capture did not deliver a frame", "capture session did not report a result"},
      {"the window closes at once",
       [this] {
         test::CounterOptions options;
         options.close_after = 0;
         use_source(options);
       },
       "backend: gpu capture: capture ended", "capture session ended: no frames arrived"},
      {"no frame within the limit",
       [this] {
         env.source = std::make_shared<SilentSource>();
         env.first_frame_limit = 300ms;
       },
       "backend: gpu capture did not deliver a frame", "capture session ended: no frames arrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    dl::testing::LogCapture logs;
    auto spawned = spawn_gpu_capture(settings, 2, env);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().text(), c.error);
    const auto lines = logs.messages_of("dusklanterns::recorder::record_gpu");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.ended);
  }
}

// A scripted audio side: one 100 ms block every 100 ms of
// the session clock, until the session's stop flag is set.
TEST_F(GpuSession, MixedAudioFollowsTheVideoIntoTheRingAndTheFile) {
  use_source();
  // The files and the AAC encoder are fakes that log what they are given.
  platform::encoder::FakeEncoderFactory audio_encoders;
  platform::mp4::FakeMp4WriterFactory files;
  env.media = MediaPlatform{&audio_encoders, &files};
  std::thread audio;
  env.start_audio = [&](const config::RecorderConfig&, std::shared_ptr<SidecarTarget>,
                        std::uint64_t preroll_frames, AudioStopFlag stop, SessionOrigin,
                        GpuBlockOutput output) {
    EXPECT_EQ(preroll_frames, 2u * 48'000);
    audio = std::thread([this, stop, output = std::move(output)]() mutable {
      const runtime::SteadyTime origin = clock.now();
      for (std::int64_t block = 0; !*stop; ++block) {
        const runtime::SteadyTime due = origin + block * 100ms;
        if (clock.now() < due) clock.block_until(due);
        MixBlock mix;
        mix.pcm.assign(4800 * 4, 0);
        mix.start = block * 1'000'000;
        mix.duration = 1'000'000;
        (void)output.blocks.try_send(std::move(mix));
      }
    });
    return true;
  };
  {
    // The audio thread waits on the clock too.
    ticker.set_waiters(3);
    auto spawned = spawn_gpu_capture(settings, 2, env);
    ASSERT_TRUE(spawned) << spawned.error().text();
    std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
    ASSERT_TRUE(eventually([&] { return source->delivered() >= 40; }));
    auto requested = request_start_recording(*session, dir(), 2);
    ASSERT_TRUE(requested);
    const StartReply started = requested->get();
    ASSERT_TRUE(started) << started.error();
    const std::uint64_t at = source->delivered();
    ASSERT_TRUE(eventually([&] { return source->delivered() >= at + 20; }));
    auto stopping = request_stop_recording(*session);
    ASSERT_TRUE(stopping);
    const StopReply finished = stopping->get();
    ASSERT_TRUE(finished) << finished.error();
    await_capture_session_end(std::move(session));
    audio.join();

    // Every chunk once, in order and without a gap where the buffered part
    // meets the live part, from the file's start to its end.
    ASSERT_EQ(files.log()->opened.size(), 1u);
    std::vector<platform::mp4::FakeSample> video, sound;
    for (const auto& sample : files.log()->samples) {
      (sample.stream == 0 ? video : sound).push_back(sample);
    }
    ASSERT_FALSE(video.empty());
    ASSERT_GE(sound.size(), 20u);
    EXPECT_EQ(video.front().pts, 0);
    EXPECT_LT(sound.front().pts, 1'000'000);
    for (std::size_t i = 1; i < sound.size(); ++i) {
      EXPECT_EQ(sound[i].pts, sound[i - 1].pts + 1'000'000) << "chunk " << i;
    }
    const std::int64_t video_end = video.back().pts + video.back().duration;
    const std::int64_t audio_end = sound.back().pts + sound.back().duration;
    EXPECT_LE(std::abs(audio_end - video_end), 3'000'000)
        << "audio ends at " << audio_end << ", video at " << video_end;
  }
}

// The lead-in goes into the file a slice a tick; a stop that comes before
// the last slice still finds all of it in the file, ahead of the live frames.
TEST_F(GpuSession, AStopRightAfterTheStartStillWritesTheWholeLeadIn) {
  use_source();
  platform::encoder::FakeEncoderFactory audio_encoders;
  platform::mp4::FakeMp4WriterFactory files;
  env.media = MediaPlatform{&audio_encoders, &files};
  dl::testing::LogCapture logs;
  // Until the start has taken the lead-in, each tick has its frame.
  ticker.set_patient(true);
  auto spawned = spawn_gpu_capture(settings, 2, env);
  ASSERT_TRUE(spawned) << spawned.error().text();
  std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);
  ASSERT_TRUE(eventually([&] { return source->delivered() >= 40; }));
  auto requested = request_start_recording(*session, dir(), 2);
  auto stopping = request_stop_recording(*session);
  ASSERT_TRUE(requested);
  ASSERT_TRUE(stopping);
  const StartReply started = requested->get();
  ticker.set_patient(false);
  const StopReply finished = stopping->get();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(finished) << finished.error();
  await_capture_session_end(std::move(session));

  std::uint64_t buffered = 0;
  for (const auto& line : logs.messages_of("dusklanterns::recorder::record_gpu")) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(from (\d+) buffered frames)"))) {
      buffered = std::stoull(m[1]);
    }
  }
  // A 2 s lead-in at 10 fps (fewer frames where a loaded machine left ticks
  // without one).
  EXPECT_GE(buffered, 10u);
  std::vector<platform::mp4::FakeSample> video;
  for (const auto& sample : files.log()->samples) {
    if (sample.stream == 0) video.push_back(sample);
  }
  ASSERT_GE(video.size(), buffered);
  EXPECT_EQ(video.front().pts, 0);
  EXPECT_TRUE(video.front().keyframe);
  for (std::size_t i = 1; i < video.size(); ++i) {
    EXPECT_GT(video[i].dts, video[i - 1].dts) << "sample " << i;
  }
  ASSERT_TRUE(finished->tech.frames.has_value());
  const records::FrameAccount& frames = *finished->tech.frames;
  EXPECT_EQ(frames.written, video.size());
  EXPECT_EQ(frames.expected, frames.written + frames.paced_out + frames.mailbox_dropped +
                                 frames.capture_missed + frames.write_errors);
}

// The backend with its armed session on this path: arming while the game
// runs, a recording with its lead-in, and disarming at the game's exit.
TEST_F(GpuSession, BackendArmsRecordsWithTheLeadInAndDisarms) {
  use_source();
  auto runtime = std::move(*runtime::Runtime::start({.worker_threads = 2}));
  config::AppConfig app;
  app.recordings_dir = dir();
  app.recorder = settings;
  app.recorder.lead_in_secs = 2;
  WgcRecorderEnv backend_env;
  backend_env.read_settings = [app] { return app; };
  backend_env.arm = gpu_armed_session_starter(env);
  backend_env.paths.cpu = [](auto, const auto&, const auto&,
                             auto) -> Result<FinishedRecording, BackendError> {
    return Err(BackendError{"no cpu here"});
  };
  backend_env.paths.gpu = backend_env.paths.cpu;
  dl::testing::LogCapture logs;
  {
    WgcRecorder recorder(backend_env, {});
    runtime->block_on([&]() -> runtime::Task<void> { co_await recorder.set_armed(true); }());
    auto wgc = logs.messages_of("dusklanterns::recorder::wgc");
    ASSERT_NE(std::find(wgc.begin(), wgc.end(), "capture armed with a 2 s lead-in"), wgc.end());

    ASSERT_TRUE(eventually([&] { return source->delivered() >= 40; }));
    // The start takes effect somewhere between these two frame counts.
    const std::uint64_t before = source->delivered();
    auto started = runtime->block_on([&]() -> runtime::Task<Result<void, BackendError>> {
      co_return co_await recorder.start_recording("Raid/2026-01-01", 2);
    }());
    ASSERT_TRUE(started) << started.error().text();
    const auto file = recorder.status_text();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(fs::path(*file).parent_path().parent_path(), dir() / "Raid/2026-01-01");
    const std::uint64_t at = source->delivered();
    ASSERT_TRUE(eventually([&] { return source->delivered() >= at + 10; }));
    auto finished =
        runtime->block_on([&]() -> runtime::Task<Result<FinishedRecording, BackendError>> {
          co_return co_await recorder.stop_recording();
        }());
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(finished->file_path, *file);

    // The game exits: the poll disarms, which ends the session and its threads.
    runtime->block_on([&]() -> runtime::Task<void> { co_await recorder.set_armed(false); }());
    wgc = logs.messages_of("dusklanterns::recorder::wgc");
    EXPECT_NE(std::find(wgc.begin(), wgc.end(), "capture disarmed"), wgc.end());
    const auto gpu = logs.messages_of("dusklanterns::recorder::record_gpu");
    EXPECT_TRUE(std::any_of(gpu.begin(), gpu.end(), [](const std::string& line) {
      return line.starts_with("capture session ended after ");
    }));

    const auto probe = ffprobe(finished->file_path, dir(), false);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_FALSE(probe.stream(0).empty());
    EXPECT_TRUE(probe.stream(0).front().key);
    const auto counters = decoded_counters(finished->file_path, dir());
    ASSERT_FALSE(counters.empty());
    // The first kept frame is the one 2 s before the start.
    const double first = static_cast<double>(counters.front());
    EXPECT_GE(first, static_cast<double>(before) - 2.0 * kFps - (kFps + 6.0));
    EXPECT_LE(first, static_cast<double>(at) - 2.0 * kFps + (kFps + 6.0));
  }
  runtime->shutdown();
}

}  // namespace
}  // namespace dl::recorder
