// The CPU recording path: a capture thread reads each frame into memory as
// packed BGRA, paces it to the frame rate and sends it over a packet channel;
// the session draws the cover slots onto the pixels and hands them to a sink
// writer (scaling, NV12, software encoder, fragmented MP4), together with the
// audio chunks of an optional audio side.
//
//   auto finished = cpu_recording_session(stop, folder, settings, slot, env);
//   // blocks until `stop` is set and the capture and audio have ended
//
// Log target "dusklanterns::recorder::record_cpu".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "config/records.hpp"
#include "platform/capture/capture.hpp"
#include "recorder/audio/audio_session.hpp"
#include "recorder/mux/packets.hpp"
#include "recorder/mux/sink_writer.hpp"
#include "recorder/session/frame_account.hpp"
#include "recorder/session/recorder_backend.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"

namespace dl::recorder {

// The path of the file being recorded, shared between the backend and the
// path that records.
using CurrentFileSlot = runtime::PoisonableMutex<std::optional<std::string>>;

struct EncodeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const EncodeSize&) const = default;
};

// The encoded size of a w × h capture: scaled down (never up) to fit
// out_w × out_h, each side rounded, at least 2 and even.
EncodeSize cpu_encode_size(std::uint32_t w, std::uint32_t h, std::uint32_t out_w,
                           std::uint32_t out_h);

// Paces frames to the grid of frame intervals that starts at the first frame
// taken. A frame fills the interval it falls in, or, up to one interval
// early, the next one still empty: a source whose frames come early or late
// by less than an interval loses none, and no interval gets two frames.
// Times are 100-ns units, not falling.
class FramePacer {
 public:
  explicit FramePacer(std::uint32_t fps) noexcept;  // 0 counts as 1
  // Takes a frame at `time` and gives the intervals left without a frame
  // since the last one taken (0 for the first); none when the frame is not
  // needed: every interval it could fill has one.
  std::optional<std::uint64_t> take(std::int64_t time) noexcept;
  // The empty intervals after the last frame taken and before the one
  // `time` rounds to (an end at `time`); 0 before the first frame.
  std::uint64_t missing_at(std::int64_t time) const noexcept;
  // From the next frame on, each frame taken leaves `step` - 1 intervals
  // after its own to it (a lower rate). At least 1.
  void set_step(std::uint32_t step) noexcept;
  std::uint32_t step() const noexcept { return static_cast<std::uint32_t>(step_); }

 private:
  // The interval a frame at `time` fills; none when it is not needed.
  std::optional<std::uint64_t> slot_of(std::int64_t time) const noexcept;

  std::uint64_t fps_;
  std::uint64_t step_ = 1;
  std::optional<std::int64_t> origin_;
  std::uint64_t last_ = 0;  // the interval the last frame filled
  std::uint64_t next_ = 0;  // the first interval the next frame may fill
};

// Shared between the capture sink and the session.
struct CpuFrameCounters {
  std::atomic<std::uint64_t> queued_frames{0};  // sent and not yet taken out
  // Turned away at 8 queued, or by a session that takes no more.
  std::atomic<std::uint64_t> dropped_frames{0};
  // Frame intervals between two accepted frames, and after the last up to
  // the end, left without a frame: the pacing had turned a frame away in the
  // gap (paced out), or none came.
  std::atomic<std::uint64_t> paced_out{0};
  std::atomic<std::uint64_t> capture_missed{0};
};

// --- Capture ---

// The consumer of the CPU path's capture session: paces frames to `fps`,
// drops a frame while 8 wait, packs the accepted ones and sends them (one the
// session no longer takes counts as dropped too). Counts the frame intervals
// left empty between two accepted frames, and after the last one up to the
// end of the capture (paced out or missed by the capture). When the full
// queue turns away a tenth of a second's frames (at least 2) in each of two
// seconds in a row (seconds of the recording), the encoder cannot keep up:
// the sink halves its frame rate for the rest of the recording (frames of
// twice the duration; the skipped intervals count as paced out) and says so
// once (report_encoder_rate_lowered). At 1 fps there is nothing to halve: the
// first drop is reported as it is (report_encoder_behind).
class CpuCaptureSink final : public platform::capture::CaptureSink {
 public:
  // `session_over`, when given, halts the capture like the stop flag: the
  // session has ended early.
  CpuCaptureSink(CpuPacketSender sender, runtime::SteadyTime start,
                 std::shared_ptr<std::atomic<bool>> recording_stop,
                 std::shared_ptr<CpuFrameCounters> counters, std::uint32_t fps,
                 runtime::Clock& clock, AppHandle* app = nullptr,
                 std::shared_ptr<std::atomic<bool>> session_over = nullptr);

  // handle_cpu_frame: the recording's stop flag set halts the capture.
  // Never fails: the frame is already in memory.
  Result<void, platform::capture::CaptureError> on_frame(
      const platform::capture::CapturedFrame& frame,
      platform::capture::CaptureControl& control) override;
  // The window went away: the recording ends here.
  void on_closed() override;
  // The capture has ended, at `at` or at the end the sink saw first (a frame
  // that found the stop flag, the window's close): counts the frame
  // intervals from the last accepted frame up to the end. Capture thread
  // only, once no frame comes any more.
  void count_trailing_gap(runtime::SteadyTime at);
  // Drops the sink's sender. Capture thread only.
  void release_sender();

 private:
  // Counts `missing` empty intervals before a frame (or the end) by reason.
  void count_gap(std::uint64_t missing);

  CpuPacketSender sender_;
  runtime::SteadyTime start_;
  FramePacer pacer_;
  std::uint64_t ignored_since_accepted_ = 0;
  std::shared_ptr<std::atomic<bool>> recording_stop_;
  std::shared_ptr<std::atomic<bool>> session_over_;
  std::optional<runtime::SteadyTime> ended_;  // the first end the sink saw
  std::shared_ptr<CpuFrameCounters> counters_;
  std::uint32_t fps_;       // the recording's frame rate: the grid frames are counted on
  std::uint32_t pace_fps_;  // the rate frames are taken at: fps_, or half after falling behind
  runtime::Clock& clock_;
  AppHandle* app_;                // the "recorder-behind" event; none: the process's handle
  bool behind_reported_ = false;  // falling behind has been reported
  BehindWatch behind_;            // the full-queue drops by second of the recording
};

// What the capture thread captures and on which clock. The capture thread
// shares the source; a given clock must outlive it (until the recording's stop
// flag is set, plus about 100 ms).
struct CpuCaptureSetup {
  std::shared_ptr<platform::capture::CaptureSource> source;  // none: no frames
  platform::capture::CaptureTarget target = platform::capture::ScreenTarget{};
  runtime::Clock* clock = nullptr;  // none: the system clock
  AppHandle* app = nullptr;         // events to the windows; none: the process's handle
  // Whether the monitor that shows the game is in HDR; none: never.
  std::function<bool()> display_hdr;
};

// The capture thread's body: warns when the display is HDR (WARN "capture:
// display is HDR but this is the CPU path — …"), starts the capture (a failure logs WARN "cpu
// capture failed to start: {}" and ends), polls every 100 ms until the
// recording's stop flag is set, the session is over (`session_over`, when
// given) or the capture ended by itself, stops it, counts the frame
// intervals after the last frame (CpuCaptureSink::count_trailing_gap) and
// drops the last capture-side sender.
void run_cpu_capture_thread(CpuPacketSender sender, runtime::SteadyTime start,
                            std::shared_ptr<std::atomic<bool>> recording_stop,
                            std::shared_ptr<CpuFrameCounters> counters, std::uint32_t fps,
                            CpuCaptureSetup setup,
                            std::shared_ptr<std::atomic<bool>> session_over = nullptr);

// --- Session ---

struct CpuRecordingEnv {
  CpuCaptureSetup capture;
  MediaPlatform media;                    // encoders and MP4 files
  Subtype video_subtype = Subtype::H264;  // the software encoder's codec
  CpuAudioStarter start_audio;            // empty: no audio source
  // Called once, on the session's thread, when the file refuses a write: the
  // recording ends there. The text names the file and the system's reason.
  std::function<void(const std::string&)> write_failed;
};

// Sink writer for one CPU recording: video stream 0 (`subtype` at the encode
// size, RGB32 input at the capture size, constant bit rate of `quality`, one
// keyframe per second), AAC stream 1 with PCM input when `with_audio`;
// already writing. Errors name the failed step ("AddStream video: ...",
// "BeginWriting: ...").
Result<std::unique_ptr<SinkWriter>, BackendError> create_cpu_sink_writer(
    const std::filesystem::path& path, std::uint32_t capture_width, std::uint32_t capture_height,
    std::uint32_t encode_width, std::uint32_t encode_height, std::uint32_t fps,
    std::string_view quality, bool with_audio, bool fragmented, const MediaPlatform& media,
    Subtype subtype = Subtype::H264);

// Records "recording_<stamp>/recording_<stamp>.mp4" in `folder` (stamp: local
// start time "%Y%m%d_%H%M%S"), storing the path in `slot`, until `stop` is
// set and every producer has ended, or the capture size changes (the file up
// to there is kept). Returns the file and its technical record. Errors:
// "recording produced no video frames — nothing was written" when no frame
// came (or no writer could be made), "Finalize: ..." when the file could not
// be completed. REQUIRES: settings.fps >= 1 (0 is treated as 1).
Result<FinishedRecording, BackendError> cpu_recording_session(
    std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& folder,
    const config::RecorderConfig& settings, std::shared_ptr<CurrentFileSlot> slot,
    const CpuRecordingEnv& env);

}  // namespace dl::recorder
