// A 60-second 1280×720 30 fps CPU recording of the synthetic source through
// the recording session. Reports the frames written, the frames dropped by the
// session's queue cap and the process CPU time. Run it on two cores:
//   taskset -c 0,1 bench_record
//
// BM_SinkWriter1080p: 300 1920×1080 BGRA frames through the CPU path's sink
// writer (conversion and libx264), CPU per frame, with the picture converted
// straight into the encoder's frame (in_place) and through a copy (copied).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "recorder/mux/sink_writer.hpp"
#include "recorder/session/record_cpu.hpp"
#include "session_lines.hpp"

namespace {

namespace capture = dl::platform::capture;

// Runs the blocking recording session on this thread while a second thread raises the stop flag
// after range(0) seconds. The frame counts come from the summary line that the session logs,
// caught by the subscriber, and not from the session's return value.
void BM_CpuRecording(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  auto summary = dl::bench::cpu_summary_lines();
  // Taken before the move below empties summary. It is read after each session, so scoped has to
  // keep the object alive until then.
  dl::bench::LastLines* seen = summary.get();
  dl::log::ScopedSubscriber scoped(std::move(summary));

  // A writable array, because mkdtemp replaces the X characters in place.
  char name[] = "/tmp/dl_bench_record_XXXXXX";
  std::filesystem::path dir = mkdtemp(name);

  for (auto _ : state) {
    capture::SyntheticOptions options;
    options.width = 1280;
    options.height = 720;
    dl::recorder::CpuRecordingEnv env;
    env.capture.source =
        std::shared_ptr<capture::CaptureSource>(capture::make_synthetic_capture(options));
    env.media = dl::recorder::default_media_platform();
    dl::config::RecorderConfig settings;
    settings.encoder = "cpu";
    settings.fps = 30;
    // The output has the size of the source, so the measured cost includes no resizing.
    settings.output_width = 1280;
    settings.output_height = 720;

    // Held by shared_ptr, as the stopper thread and the session both use the flag.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([stop, seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      *stop = true;
    });
    // CPU time of the whole process, so the session's worker threads count too.
    double cpu_before = dl::bench::process_cpu_seconds();
    auto finished = dl::recorder::cpu_recording_session(
        stop, dir, settings, std::make_shared<dl::recorder::CurrentFileSlot>(), env);
    double cpu_used = dl::bench::process_cpu_seconds() - cpu_before;
    // Joined before the result is checked, because destroying a joinable std::thread ends the
    // program. A session that fails early therefore still waits here until the sleep is over.
    stopper.join();
    if (!finished) {
      state.SkipWithError(finished.error().text().c_str());
      break;
    }

    const dl::bench::FrameCounts counts = dl::bench::frame_counts(seen->line(0));
    const double frames = counts.frames;
    const double expected = counts.expected;
    const double dropped = counts.dropped;
    state.counters["frames"] = frames;
    state.counters["expected"] = expected;
    state.counters["dropped"] = dropped;
    state.counters["cpu_s"] = cpu_used;
    // For example, 36 s of CPU over 1,800 frames gives 20 ms. Without the guard, a run that wrote
    // no frame would divide by zero.
    state.counters["cpu_per_frame_ms"] = frames > 0 ? cpu_used * 1000 / frames : 0;
  }
  // The overload with an error code doesn't throw, so a failed clean-up can't spoil the result.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// One iteration is already a full 60 s recording. The reported time is the wall clock, mostly the
// recording's own length; the cost is in the cpu counters.
BENCHMARK(BM_CpuRecording)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

namespace enc = dl::platform::encoder;

// The libav encoders without their own picture: the sink writer converts
// into its own planes and the encoder copies them.
class CopyingEncoders final : public enc::EncoderFactory {
 public:
  // Opens the real libav encoder and wraps it, passing an open error on unchanged.
  dl::Result<std::unique_ptr<enc::VideoEncoder>, enc::EncoderError> open_video(
      const enc::VideoSettings& settings) override {
    auto opened = enc::libav_factory().open_video(settings);
    if (!opened) return dl::Err(opened.error());
    return std::unique_ptr<enc::VideoEncoder>(new Copying(std::move(*opened)));
  }
  dl::Result<std::unique_ptr<enc::AudioEncoder>, enc::EncoderError> open_audio(
      const enc::AudioSettings& settings) override {
    // Audio is not wrapped, so the two cases of BM_SinkWriter1080p differ in video alone.
    return enc::libav_factory().open_audio(settings);
  }

 private:
  // Forwards the calls below to the real encoder and overrides nothing that would lend out the
  // encoder's own picture. Keep it so: forwarding such a call would make the copied case measure
  // the in-place path.
  class Copying final : public enc::VideoEncoder {
   public:
    explicit Copying(std::unique_ptr<enc::VideoEncoder> inner) : inner_(std::move(inner)) {}
    const enc::VideoSettings& settings() const override { return inner_->settings(); }
    std::string name() const override { return inner_->name(); }
    const std::vector<std::uint8_t>& codec_config() const override {
      return inner_->codec_config();
    }
    void request_keyframe() override { inner_->request_keyframe(); }
    dl::Result<std::vector<enc::EncodedPacket>, enc::EncoderError> encode(
        const enc::Nv12Image& image, std::int64_t time, std::int64_t duration) override {
      return inner_->encode(image, time, duration);
    }
    dl::Result<std::vector<enc::EncodedPacket>, enc::EncoderError> flush() override {
      return inner_->flush();
    }

   private:
    // Owns the real encoder. The references that settings() and codec_config() hand out come from
    // it, so they must not be kept beyond this wrapper.
    std::unique_ptr<enc::VideoEncoder> inner_;
  };
};

// Each iteration writes 300 frames through a new sink writer and finalizes the file. range(0)
// picks the path: 1 keeps the default encoders, 0 puts CopyingEncoders in their place.
void BM_SinkWriter1080p(benchmark::State& state) {
  const bool in_place = state.range(0) == 1;
  constexpr std::uint32_t kWidth = 1920;
  constexpr std::uint32_t kHeight = 1080;
  constexpr int kFrames = 300;
  char name[] = "/tmp/dl_bench_sink_XXXXXX";
  std::filesystem::path dir = mkdtemp(name);
  CopyingEncoders copying;
  dl::recorder::MediaPlatform media = dl::recorder::default_media_platform();
  // A plain pointer that owns nothing: copying has to outlive media and the writers made from it,
  // which is why it is declared before the loop.
  if (!in_place) media.encoders = &copying;
  // A moving gradient, so that the encoder has work like a game's.
  std::vector<std::vector<std::uint8_t>> pictures(4);
  // The four pictures, about 8.3 MB each, are built up front so that drawing them is not charged
  // to the writer.
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    auto& picture = pictures[k];
    picture.resize(std::size_t{kWidth} * kHeight * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = picture.data() + (std::size_t{y} * kWidth + x) * 4;
        // The offsets shift each channel by a different amount per picture and wrap at 256: x =
        // 250 in picture 3 gives 271 mod 256 = 15.
        p[0] = static_cast<std::uint8_t>(x + 7 * k);
        p[1] = static_cast<std::uint8_t>(y + 5 * k);
        p[2] = static_cast<std::uint8_t>((x ^ y) + 3 * k);
        p[3] = 255;
      }
    }
  }
  for (auto _ : state) {
    auto writer = dl::recorder::create_cpu_sink_writer(dir / "sink.mp4", kWidth, kHeight, kWidth,
                                                       kHeight, 30, "high", false, true, media);
    if (!writer) {
      state.SkipWithError(writer.error().text().c_str());
      break;
    }
    // Read after the writer is created, so opening the encoder and the file stays out of the CPU
    // figure, though it is in the wall time.
    double cpu_before = dl::bench::process_cpu_seconds();
    for (int i = 0; i < kFrames; ++i) {
      // Cycles through the pictures, so frame 5 shows picture 1 and no two frames in a row are
      // alike.
      const auto& picture = pictures[static_cast<std::size_t>(i) % pictures.size()];
      // Times are in 100 ns units, 333,333 to a frame at 30 fps. The last frame, 299, starts at
      // 99,666,567, and the file lasts about ten seconds.
      auto written = (*writer)->write_sample(0, picture.data(), picture.size(),
                                             std::int64_t{i} * 333'333, 333'333);
      if (!written) {
        state.SkipWithError(written.error().text().c_str());
        break;
      }
    }
    (void)(*writer)->finalize();
    // Read after finalize, so that work left until the end of the file counts as well.
    double cpu_used = dl::bench::process_cpu_seconds() - cpu_before;
    // Assigned and not summed, so the figure reported is that of the last iteration. 3 s of CPU
    // over the 300 frames would give 10 ms.
    state.counters["cpu_per_frame_ms"] = cpu_used * 1000 / kFrames;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Runs the in-place case first, then the copied one, three iterations each. The time shown is for
// a whole 300-frame file; the cost of one frame is in the counter.
BENCHMARK(BM_SinkWriter1080p)
    ->ArgName("in_place")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
