// RecorderBackend: the one recorder object of the application state. The
// orchestrator and the manual recording commands start and stop recordings
// through it, the game poll keeps a capture session armed through it, and the
// preview and cover-slot commands drive the live preview.
//
// The object is shared by reference counting; every operation may be called
// from several tasks at once. Asynchronous operations are awaited on the
// application's runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/records.hpp"
#include "records/pull.hpp"

namespace dl::recorder {

// The error of a backend operation: the failing step and the system's answer.
struct BackendError {
  std::string message;
  // "backend: " followed by the message.
  std::string text() const { return "backend: " + message; }
};

// A recording that produced a file: the finished video and its technical record.
struct FinishedRecording {
  std::string file_path;
  records::RecordingTech tech;
};

// Why the running recording stopped writing: raised by its session's thread
// at the first write the file refused, cleared when the next recording
// starts. Thread-safe.
class WriteFailure {
 public:
  // Keeps the first reason; true when this one was the first.
  bool raise(std::string reason) {
    std::lock_guard lock(mutex_);
    if (reason_) return false;
    reason_ = std::move(reason);
    return true;
  }
  std::optional<std::string> reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    reason_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;  // guarded by mutex_
};

class RecorderBackend {
 public:
  virtual ~RecorderBackend() = default;

  // Starts recording into a new video file in `folder` (relative to the
  // settings' recordings folder; none: the folder itself). An armed backend
  // begins the file at a buffered keyframe `lead_in_secs` back; otherwise the
  // file starts now. Err when a recording runs already or the start failed.
  virtual boost::asio::awaitable<Result<void, BackendError>> start_recording(
      std::optional<std::string> folder, std::uint32_t lead_in_secs) = 0;

  // Stops the running recording and finishes its file. Err when nothing was
  // recording or the file could not be finished.
  virtual boost::asio::awaitable<Result<FinishedRecording, BackendError>> stop_recording() = 0;

  // Stops the running recording whose file is thrown away at once (a pull
  // too short to keep): as stop_recording, without the work only a kept file
  // needs.
  virtual boost::asio::awaitable<Result<FinishedRecording, BackendError>> discard_recording() {
    co_return co_await stop_recording();
  }

  // Whether a recording runs. Never fails.
  virtual boost::asio::awaitable<bool> is_recording() = 0;

  // Starts the live preview; the URL the interface shows, or the failure.
  virtual boost::asio::awaitable<Result<std::string, BackendError>> start_preview() = 0;
  // Stops the live preview, if one runs. Never fails.
  virtual boost::asio::awaitable<void> stop_preview() = 0;

  // Replaces the live cover-slot list used by new capture sessions and the
  // preview. Never fails.
  virtual void update_cover_slots(std::vector<config::CoverSlot> slots) = 0;

  // Keeps a capture session running into the pre-roll ring (true) or ends it
  // (false); does nothing while a recording runs. Never fails.
  virtual boost::asio::awaitable<void> set_armed(bool armed) = 0;

  // The path of the file being recorded, once known; none otherwise.
  virtual std::optional<std::string> status_text() = 0;

  // Why the running recording stopped at a failed write (it records nothing
  // more, and stop_recording finishes what was written); none while it
  // writes, or when nothing records.
  virtual std::optional<std::string> write_failure() { return std::nullopt; }

  // How much video the running recording holds from before its start (the
  // lead-in the armed ring gave; 0 for a cold start), in ms; none while
  // nothing records or the backend cannot tell.
  virtual std::optional<std::int64_t> video_lead_ms() { return std::nullopt; }
};

}  // namespace dl::recorder
