// dlctl record --source synthetic|x11[:WINDOW] --seconds N --encoder cpu|h264|hevc|av1 --out DIR
//              [--size WxH] [--fps N] [--speed N] [--quality low|medium|high|lossless]
//
// Records through the recording session: the record backend selection runs
// the chosen path for N seconds, the fragmented file is rewritten into a
// plain MP4, and the technical record is printed as JSON. For the synthetic
// source, --size sets its frame size, --fps the recording's frame rate, --quality its bit rate and
// --speed runs the session's clock N times faster than real time, so that a
// long recording is made in a fraction of its length. This machine has no
// adapter encoder, so "h264", "hevc" and "av1" run the memory path with the
// libavcodec encoder of that codec.
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "log/subscriber.hpp"
#include "platform/mp4/fmp4.hpp"
#include "recorder/session/record_cpu.hpp"
#include "recorder/session/record_route.hpp"
#include "records/pull.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

namespace capture = dl::platform::capture;
using dl::recorder::Subtype;

int usage() {
  std::fprintf(stderr,
               "usage: dlctl record --source synthetic|x11[:WINDOW] --seconds N "
               "--encoder cpu|h264|hevc|av1 --out DIR [--size WxH] [--fps N] [--speed N] "
               "[--quality low|medium|high|lossless]\n");
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// The defaults double as marks for "not given". parse() refuses a result whose source, seconds,
// encoder or output folder is still at its default; the others may stay so. Width and height are
// set together, so testing one is enough.
struct Options {
  std::string source;
  std::uint32_t seconds = 0;
  std::string encoder;
  std::string out;
  std::uint32_t width = 0;  // 0: the synthetic source's own size
  std::uint32_t height = 0;
  std::uint32_t fps = 0;    // 0: the settings' default
  std::uint32_t speed = 1;
  std::string quality;  // empty: the settings' default
};

// The system clock sped up `speed` times from the moment it is made: its
// timers and sleeps fall due that much earlier in real time.
class FastClock final : public dl::runtime::Clock {
 public:
  // The origin is taken once, here, so the fast clock and the system clock agree at this moment
  // and drift apart from then on.
  explicit FastClock(std::uint32_t speed)
      : speed_(speed), origin_(dl::runtime::system_clock().now()) {}
  dl::runtime::SteadyTime now() const override {
    // Stretches the real time passed since the origin: at speed 10, 3 real seconds after it, this
    // returns the origin plus 30 seconds.
    return origin_ + (dl::runtime::system_clock().now() - origin_) * speed_;
  }
  // Wall time is not sped up, so dates and times of day taken from this clock stay real.
  dl::runtime::WallTime wall_now() const override {
    return dl::runtime::system_clock().wall_now();
  }
  dl::runtime::TimerId schedule(dl::runtime::SteadyTime deadline,
                                std::function<void()> on_due) override {
    // Callers give deadlines in fast time, but the system clock's timers run in real time. Without
    // the conversion, a timer set 30 fast seconds ahead at speed 10 would take 30 real seconds
    // instead of 3.
    return dl::runtime::system_clock().schedule(real(deadline), std::move(on_due));
  }
  // The identifiers come straight from the system clock, so no mapping is needed to cancel one.
  bool cancel(dl::runtime::TimerId id) override { return dl::runtime::system_clock().cancel(id); }
  void block_until(dl::runtime::SteadyTime deadline) override {
    dl::runtime::system_clock().block_until(real(deadline));
  }

 private:
  // The inverse of now(): at speed 10, the origin plus 30 seconds becomes the origin plus 3. The
  // division requires a speed other than 0, which parse() ensures by accepting 1 to 1000.
  dl::runtime::SteadyTime real(dl::runtime::SteadyTime deadline) const {
    // A deadline at or before the origin has already passed on both clocks, so it needs no
    // scaling.
    if (deadline <= origin_) return deadline;
    return origin_ + (deadline - origin_) / speed_;
  }
  std::int64_t speed_;
  dl::runtime::SteadyTime origin_;
};

// Accepts the whole text or nothing. Base 0 lets the prefix choose the notation, so "0x20" is 32
// but "010" is octal and gives 8. The minus test is needed because stoull would wrap a negative
// number instead of refusing it. Overflow throws and becomes false.
bool parse_uint(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text[0] == '-') return false;
  try {
    std::size_t used = 0;
    value = std::stoull(text, &used, 0);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<Options> parse(const dlctl::Args& args) {
  Options options;
  // Walks the options as name and value pairs, and a repeated option overwrites the earlier one.
  // The bound keeps the value index inside the list; a leftover name without a value is caught by
  // the odd-count test after the loop.
  for (std::size_t arg_idx = 0; arg_idx + 1 < args.size(); arg_idx += 2) {
    const std::string& key = args[arg_idx];
    const std::string& value = args[arg_idx + 1];
    if (key == "--source") {
      options.source = value;
    } else if (key == "--seconds") {
      std::uint64_t n = 0;
      // Limits a recording to between 1 and 86400 seconds, one day. That also makes the narrowing
      // to 32 bits lossless.
      if (!parse_uint(value, n) || n == 0 || n > 24 * 3600) return std::nullopt;
      options.seconds = static_cast<std::uint32_t>(n);
    } else if (key == "--encoder") {
      options.encoder = value;
    } else if (key == "--out") {
      options.out = value;
    } else if (key == "--size") {
      const auto cross = value.find('x');
      std::uint64_t w = 0;
      std::uint64_t h = 0;
      // "1280x720" splits at index 4 into 1280 and 720. The first "x" is the separator, so a
      // hexadecimal width cannot be given: "0x500x720" splits after the 0 and is refused as too
      // small. Both sides must be even and lie between 16x16 and 7680x4320.
      if (cross == std::string::npos || !parse_uint(value.substr(0, cross), w) ||
          !parse_uint(value.substr(cross + 1), h) || w < 16 || h < 16 || w > 7680 || h > 4320 ||
          w % 2 != 0 || h % 2 != 0) {
        return std::nullopt;
      }
      options.width = static_cast<std::uint32_t>(w);
      options.height = static_cast<std::uint32_t>(h);
    } else if (key == "--quality") {
      if (value != "low" && value != "medium" && value != "high" && value != "lossless") {
        return std::nullopt;
      }
      options.quality = value;
    } else if (key == "--fps" || key == "--speed") {
      std::uint64_t n = 0;
      // Both options share the range 1 to 1000. Refusing 0 matters for --speed, which is later
      // used as a divisor in the clock and in the recording wait.
      if (!parse_uint(value, n) || n == 0 || n > 1000) return std::nullopt;
      (key == "--fps" ? options.fps : options.speed) = static_cast<std::uint32_t>(n);
    } else {
      return std::nullopt;
    }
  }
  if (args.size() % 2 != 0 || options.source.empty() || options.seconds == 0 ||
      options.out.empty()) {
    return std::nullopt;
  }
  // This also makes --encoder mandatory, since an empty name matches none of the four.
  if (options.encoder != "cpu" && options.encoder != "h264" && options.encoder != "hevc" &&
      options.encoder != "av1") {
    return std::nullopt;
  }
  return options;
}

// The capture source and target named by --source.
dl::Result<dl::recorder::CpuCaptureSetup, std::string> capture_setup(const Options& options,
                                                                      dl::runtime::Clock* clock) {
  const std::string& source = options.source;
  dl::recorder::CpuCaptureSetup setup;
  if (source == "synthetic") {
    capture::SyntheticOptions synthetic;
    if (options.width > 0) {
      synthetic.width = options.width;
      synthetic.height = options.height;
    }
    // The same clock goes to the source and to the setup, so frames and session share one time
    // scale. It is null at normal speed.
    synthetic.clock = clock;
    setup.source =
        std::shared_ptr<capture::CaptureSource>(capture::make_synthetic_capture(synthetic));
    setup.clock = clock;
    return setup;
  }
  // The fast clock and the frame size are wired up in the synthetic branch alone, so asking for
  // them with another source is an error instead of being silently ignored.
  if (options.width > 0 || options.speed > 1) {
    return dl::Err(std::string("--size and --speed need the synthetic source"));
  }
  // rfind with position 0 tests for a prefix without searching further. Both "x11" and "x11:"
  // leave the target at its default; longer text after the colon is read as a window number, and
  // hexadecimal such as "x11:0x20" works.
  if (source == "x11" || source.rfind("x11:", 0) == 0) {
    if (source.size() > 4) {
      std::uint64_t window = 0;
      if (!parse_uint(source.substr(4), window)) return dl::Err(std::string("bad window id"));
      setup.target = capture::WindowTarget{window};
    }
    auto x11 = capture::make_x11_capture({});
    if (!x11) return dl::Err("x11 capture: " + x11.error().text());
    setup.source = std::shared_ptr<capture::CaptureSource>(std::move(*x11));
    return setup;
  }
  return dl::Err(std::string("unknown source"));
}

// Both "h264" and "cpu" end up at H264. Unknown names cannot arrive here, because parse() has
// refused them.
Subtype subtype_of(const std::string& encoder) {
  if (encoder == "hevc") return Subtype::Hevc;
  if (encoder == "av1") return Subtype::Av1;
  return Subtype::H264;
}

int record_command(const dlctl::Args& args) {
  auto options = parse(args);
  if (!options) return usage();
  // The session's lines (writer set-up, the summary with dropped frames) on standard error.
  dl::log::ScopedSubscriber lines(dl::log::make_standard_subscriber(stderr, false, nullptr));
  // Ownership stays in this function, while capture_setup passes on a raw pointer. At speed 1 no
  // object is made and that pointer is null.
  std::unique_ptr<FastClock> fast;
  if (options->speed > 1) fast = std::make_unique<FastClock>(options->speed);
  auto setup = capture_setup(*options, fast.get());
  if (!setup) return fail("record: " + setup.error());

  dl::recorder::CpuRecordingEnv cpu_env;
  cpu_env.capture = *setup;
  cpu_env.media = dl::recorder::default_media_platform();
  // Copied after the capture and media fields are filled, so the two environments use the same
  // source and differ just in the codec set on the next line.
  dl::recorder::CpuRecordingEnv codec_env = cpu_env;
  codec_env.video_subtype = subtype_of(options->encoder);

  dl::recorder::RecordPaths paths;
  paths.cpu = [cpu_env](auto stop, const auto& folder, const auto& settings, auto slot) {
    return dl::recorder::cpu_recording_session(stop, folder, settings, slot, cpu_env);
  };
  paths.gpu = [codec_env](auto stop, const auto& folder, const auto& settings, auto slot) {
    return dl::recorder::cpu_recording_session(stop, folder, settings, slot, codec_env);
  };

  dl::recorder::RecordJob job;
  job.settings.encoder = options->encoder;
  // Overrides only what was given on the command line, so the settings' own defaults stand
  // otherwise.
  if (options->fps > 0) job.settings.fps = options->fps;
  if (!options->quality.empty()) job.settings.quality = options->quality;
  job.folder = options->out;
  job.stop = std::make_shared<std::atomic<bool>>(false);
  job.slot = std::make_shared<dl::recorder::CurrentFileSlot>();
  // The stop flag and the future have to be taken before the job is moved away below; after that,
  // they are this thread's only links to the recording.
  auto stop = job.stop;
  auto outcome = job.result.get_future();
  // The job holds a promise, which cannot be copied. Keeping it behind a shared pointer leaves the
  // lambda below copyable.
  auto shared_job = std::make_shared<dl::recorder::RecordJob>(std::move(job));
  auto body = [shared_job, paths] {
    // Moves the job out of the shared pointer, so this body can run just once.
    dl::recorder::select_record_backend(std::move(*shared_job), paths);
  };
  auto thread = dl::runtime::spawn_thread({.name = "dlctl-record"}, std::move(body));
  if (!thread) return fail("record: " + thread.error().text());

  // Waits in real time for the shortened length: 60 seconds at speed 10 is 60000 ms / 10, so 6
  // seconds. Multiplying up to milliseconds first matters, because 1 second at speed 1000 is still
  // 1 ms, where whole seconds would divide to 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000) * options->seconds / options->speed);
  *stop = true;
  if (outcome.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    return fail("record: the recording did not stop within 120 s");
  }
  (void)thread->join();
  dl::recorder::RecordOutcome finished = outcome.get();
  if (!finished) return fail("record: " + finished.error());

  std::filesystem::path file = finished->file_path;
  // Only a fragmented file is rewritten; another is left as it is. Both steps work on the same
  // path, and a failure in either returns before the path is printed, so a printed path means the
  // rewriting succeeded.
  if (dl::platform::mp4::probe_fmp4(file)) {
    auto rewritten = dl::platform::mp4::defragment_fmp4(file);
    if (!rewritten) return fail("record: " + rewritten.error().text());
    auto coalesced = dl::platform::mp4::coalesce_fmp4(file);
    if (!coalesced) return fail("record: " + coalesced.error().text());
  }
  std::string tech;
  dl::records::write_recording_tech_json(tech, finished->tech);
  // Two lines for scripts to read: the file path first, then the technical record as JSON.
  std::printf("%s\n%s\n", finished->file_path.c_str(), tech.c_str());
  return 0;
}

const dlctl::Registrar kRecord{
    "record", "record the synthetic source or an X11 window into an MP4 file", record_command};

}  // namespace
