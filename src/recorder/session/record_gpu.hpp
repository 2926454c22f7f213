// The hardware recording path: a capture session whose frames go through a
// latest-frame mailbox to the encode thread "recorder-encode", which, once per
// tick of its frame-rate clock, composes the newest frame (shaders on the GPU,
// or the CPU compositor), encodes it (a hardware encoder where the device
// answers, else libx264) and routes the packets: into the pre-roll ring while
// no file is open, into the recording's MP4 while one is.
//
// An armed session runs while the game runs; each recording is opened with a
// start command that begins the file at a buffered keyframe up to the
// lead-in before the call, and closed with a stop command. A cold recording
// (run_gpu_recording) runs one session for exactly one recording. When the
// mailbox keeps dropping frames (the encode thread cannot keep up), the
// session goes on at half the frame rate until a recording ends and says so,
// in the log and to the windows, when it does and for a recording that opens
// at it; the next recording starts at the full rate again.
//
//   auto session = spawn_gpu_capture(settings, 10, env);      // first frame in, pipeline built
//   auto started = request_start_recording(**session, folder, 10);   // reply: file, lead-in
//   auto finished = request_stop_recording(**session);                // reply: the recording
//   await_capture_session_end(std::move(*session));
//
// Threads: "recorder-capture" starts, watches and stops the capture; the
// capture source's own thread runs the frame callback; "recorder-encode";
// the audio side's threads. Log target "dusklanterns::recorder::record_gpu".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "config/records.hpp"
#include "platform/capture/capture.hpp"
#include "platform/encoder/encoder.hpp"
#include "recorder/audio/audio_state.hpp"
#include "recorder/mux/sink_writer.hpp"
#include "recorder/session/game_recorder.hpp"
#include "recorder/session/record_cpu.hpp"
#include "recorder/session/recorder_backend.hpp"
#include "runtime/clock.hpp"

namespace dl::recorder {

// The answer to a start: the MP4 file opened and the lead-in it holds.
struct StartedRecording {
  std::string file_path;
  std::uint64_t lead_in_ms = 0;
};

// Replies: the value, or the encode thread's error text. A reply whose
// sender went away without answering reads as a broken promise.
using StartReply = Result<StartedRecording, std::string>;
using StopReply = Result<FinishedRecording, std::string>;

// How the encode thread composes.
enum class ComposeRoute {
  Shader,  // OpenGL ES shaders on the GPU device (llvmpipe without one)
  Cpu,     // the CPU compositor
};

// A video encoder the session may open, tried in list order.
struct VideoEncoderCandidate {
  std::string name;  // e.g. "Intel VA-API H.264 encoder", "libx264"
  std::function<Result<std::unique_ptr<platform::encoder::VideoEncoder>,
                       platform::encoder::EncoderError>(const platform::encoder::VideoSettings&)>
      open;
};

// The hardware encoders of `codec` that may exist here (VA-API on each render
// node, then NVENC), followed by libx264.
std::vector<VideoEncoderCandidate> default_video_encoders(platform::encoder::Codec codec);

// Starts a session's audio side (see start_gpu_audio); false: no source.
using GpuAudioStarter = std::function<bool(
    const config::RecorderConfig& settings, std::shared_ptr<SidecarTarget> target,
    std::uint64_t preroll_frames, AudioStopFlag stop, SessionOrigin origin, GpuBlockOutput output)>;

struct GpuSessionEnv {
  // What is captured; none: no frame ever comes.
  std::shared_ptr<platform::capture::CaptureSource> source;
  // Asked when the capture starts; empty: the whole screen.
  std::function<platform::capture::CaptureTarget()> target;
  // The encode clock, the capture's pacing and the keyframe wait; none: the
  // system clock.
  runtime::Clock* clock = nullptr;
  ComposeRoute compose = ComposeRoute::Shader;
  // The encoders for a codec; empty: default_video_encoders.
  std::function<std::vector<VideoEncoderCandidate>(platform::encoder::Codec)> encoders;
  MediaPlatform media;          // the MP4 files and the AAC encoder; empty: the libav ones
  GpuAudioStarter start_audio;  // empty: video only
  std::chrono::milliseconds first_frame_limit{15'000};
  // Asked at the 30th failed frame whether the GPU device is lost; empty:
  // the device itself is asked (the CPU compositor never is lost).
  std::function<bool()> device_lost;
  // Called once per recording, on the encode thread, when its file refuses a
  // write: the recording is finished there with what it holds. The text
  // names the file and the system's reason.
  std::function<void(const std::string&)> write_failed;
  AppHandle* app = nullptr;  // events to the windows; none: the process's handle
};

// The codec of an `encoder` setting (exact): "av1" AV1, "hevc" or "h265"
// HEVC, anything else H.264.
platform::encoder::Codec gpu_codec_of(std::string_view encoder_setting);

// The encoded size of a w × h source: scaled to fit out_w × out_h, never
// enlarged, each side rounded half away from zero, below 3 → 2, else even.
EncodeSize gpu_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t out_w,
                           std::uint32_t out_h);

struct GpuSessionShared;

// One running session. Moved, never copied; dropping a session that was not
// ended sets its stop flags and lets its threads finish on their own.
class GpuCaptureSession {
 public:
  explicit GpuCaptureSession(std::shared_ptr<GpuSessionShared> shared);
  ~GpuCaptureSession();
  GpuCaptureSession(const GpuCaptureSession&) = delete;
  GpuCaptureSession& operator=(const GpuCaptureSession&) = delete;

  // The capture thread has not ended.
  bool alive() const;
  // Whether a recording file is open.
  bool recording_active() const;

  std::shared_ptr<GpuSessionShared> shared;
};

// Starts a session for the settings with `lead_in_secs` of pre-roll (0:
// none) and waits until its first frame has built the pipeline (at most
// env.first_frame_limit). Errors: "gpu capture did not deliver a frame",
// "gpu capture: {reason}" (e.g. "init: backend: ...", "capture ended").
Result<std::unique_ptr<GpuCaptureSession>, BackendError> spawn_gpu_capture(
    const config::RecorderConfig& settings, std::uint32_t lead_in_secs, const GpuSessionEnv& env);

// Send a command without waiting for its reply. Error "encode thread is gone".
Result<std::future<StartReply>, BackendError> request_start_recording(
    GpuCaptureSession& session, const std::filesystem::path& folder, std::uint32_t lead_in_secs);
Result<std::future<StopReply>, BackendError> request_stop_recording(GpuCaptureSession& session);

// Takes a recording the session finished without a stop command.
std::optional<FinishedRecording> claim_finished_recording(GpuCaptureSession& session);

// Ends the session, waits for its threads (bounded) and its result, logs it.
void await_capture_session_end(std::unique_ptr<GpuCaptureSession> session);

// The cold recording: one session without lead-in for one recording, until
// `stop_request` is set or the capture ends by itself.
Result<FinishedRecording, BackendError> run_gpu_recording(
    std::shared_ptr<std::atomic<bool>> stop_request, const std::filesystem::path& folder,
    const config::RecorderConfig& settings, std::shared_ptr<CurrentFileSlot> current_file,
    const GpuSessionEnv& env);

// The backend's armed sessions over this path.
ArmedSessionStarter gpu_armed_session_starter(GpuSessionEnv env);

}  // namespace dl::recorder
