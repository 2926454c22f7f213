// WgcRecorder: the recorder backend the application state holds. A standing
// capture session may be kept armed while the game runs, so that a recording
// begins a lead-in before it was asked for; otherwise a recording starts cold
// on a record-backend thread of its own, which picks the GPU or the CPU path
// (select_record_backend). After every stop a fragmented file is rewritten
// into a plain MP4 on the runtime's blocking pool (not for a file that is
// discarded). A start whose folder cannot be written is refused as the
// recording's first refused write.
//
// Locks: `recording` before `armed`, both asynchronous; the cover-slot list
// and the current-file slot are blocking locks held only to copy or replace.
// Log target "dusklanterns::recorder::wgc".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "recorder/capture/preview.hpp"
#include "recorder/session/record_route.hpp"
#include "recorder/session/recorder_backend.hpp"
#include "runtime/clock.hpp"

namespace dl::recorder {

// What the armed session's encode thread answers to a start: the file it
// opened and the lead-in it could give.
struct ArmedStart {
  std::string file_path;
  std::uint64_t lead_in_ms = 0;
};

// The outcome of a stop command sent to the armed session.
struct ArmedStopReply {
  enum class Kind { Finished, Failed, NoAnswer } kind = Kind::NoAnswer;
  std::optional<FinishedRecording> finished;  // Finished
  std::string error;                          // Failed: the encode thread's text
};

// A standing capture session with its pre-roll ring. Every call may block for
// up to the limit it is given; the backend calls them on the blocking pool.
class ArmedSession {
 public:
  virtual ~ArmedSession() = default;
  // The capture thread has not ended.
  virtual bool alive() const = 0;
  // Sends the start command and waits up to `limit` for the reply. Errors:
  // "encode thread is gone", "start recording: {text}", "recording did not start".
  virtual Result<ArmedStart, std::string> start(const std::filesystem::path& folder,
                                                std::uint32_t lead_in_secs,
                                                std::chrono::milliseconds limit) = 0;
  // Sends the stop command and waits up to `limit`; Err("encode thread is gone")
  // when the command could not be sent.
  virtual Result<ArmedStopReply, std::string> stop(std::chrono::milliseconds limit) = 0;
  // A recording the session finished on its own (device loss, end of its
  // encode thread), taken out.
  virtual std::optional<FinishedRecording> claim_finished() = 0;
  // Ends the session and waits for its threads.
  virtual void end() = 0;
};

// Starts an armed session for the settings and lead-in (blocks until its first
// frame, at most 15 s). Err: the text form of why it could not start.
using ArmedSessionStarter = std::function<Result<std::unique_ptr<ArmedSession>, std::string>(
    const config::RecorderConfig& settings, std::uint32_t lead_in_secs)>;

struct WgcRecorderEnv {
  // The settings as read_config gives them ("config.toml" of the data folder).
  std::function<config::AppConfig()> read_settings;
  // The recording paths of a cold start.
  RecordPaths paths;
  // Empty: this build has no armed session; every recording starts cold.
  ArmedSessionStarter arm;
  runtime::Clock* clock = nullptr;  // the waits of start and stop; none: the system clock
  std::chrono::milliseconds armed_start_limit{10'000};
  std::chrono::milliseconds stop_limit{120'000};
  // The live preview: its capture, the stream's port and the origins that
  // get CORS headers.
  PreviewCaptureEnv preview_capture;
  std::uint16_t preview_port = kPreviewPort;
  std::vector<std::string> preview_origins;
  // Raised by the recording paths at a refused write; none: not watched.
  std::shared_ptr<WriteFailure> write_failure;
  // Told (like the recording paths tell it) when a start finds the folder it
  // would write into refused: replaced by a file, on a read-only drive, or
  // closed to this user. Empty: only write_failure is raised.
  std::function<void(const std::string&)> write_refused;
};

class WgcRecorder final : public RecorderBackend {
 public:
  // `initial_cover_slots`: the settings' cover slots at start-up.
  WgcRecorder(WgcRecorderEnv env, std::vector<config::CoverSlot> initial_cover_slots);
  ~WgcRecorder() override;

  boost::asio::awaitable<Result<void, BackendError>> start_recording(
      std::optional<std::string> folder, std::uint32_t lead_in_secs) override;
  boost::asio::awaitable<Result<FinishedRecording, BackendError>> stop_recording() override;
  // As stop_recording, without rewriting the file into a plain MP4.
  boost::asio::awaitable<Result<FinishedRecording, BackendError>> discard_recording() override;
  boost::asio::awaitable<bool> is_recording() override;
  // The address of a fresh preview run (the earlier run is stopped first).
  boost::asio::awaitable<Result<std::string, BackendError>> start_preview() override;
  boost::asio::awaitable<void> stop_preview() override;
  void update_cover_slots(std::vector<config::CoverSlot> slots) override;
  boost::asio::awaitable<void> set_armed(bool armed) override;
  std::optional<std::string> status_text() override;
  std::optional<std::string> write_failure() override;
  std::optional<std::int64_t> video_lead_ms() override;

 private:
  // Stops the running recording; `keep`: a fragmented file is rewritten
  // into a plain MP4.
  boost::asio::awaitable<Result<FinishedRecording, BackendError>> finish(bool keep);

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace dl::recorder
