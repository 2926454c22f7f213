// A recorder backend without capture: a start creates a small placeholder
// video file under the recordings folder, a stop finishes it and answers with
// its path, its technical record and (in the call log) its length. For tests
// and for replaying combat logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/session/recorder_backend.hpp"
#include "runtime/clock.hpp"

namespace dl::orchestrator {

class FakeRecorder final : public recorder::RecorderBackend {
 public:
  // Files go below `recordings_dir`; times come from `clock`, which must
  // outlive the object.
  FakeRecorder(std::filesystem::path recordings_dir, runtime::Clock& clock);

  // Creates "<folder>/recording_<local time>.mp4" (a numbered name when taken).
  // Err when a recording runs, when failing starts were asked for, or when the
  // file cannot be created; a folder that cannot be made counts as the
  // recording's refused write (write_failure) until the next start.
  boost::asio::awaitable<Result<void, recorder::BackendError>> start_recording(
      std::optional<std::string> folder, std::uint32_t lead_in_secs) override;
  // The file of the running recording, with first_frame_epoch_ms = start time
  // minus the lead-in while armed. Err when nothing runs.
  boost::asio::awaitable<Result<recorder::FinishedRecording, recorder::BackendError>>
  stop_recording() override;
  // As stop_recording; the call log says "discard".
  boost::asio::awaitable<Result<recorder::FinishedRecording, recorder::BackendError>>
  discard_recording() override;
  boost::asio::awaitable<bool> is_recording() override;
  boost::asio::awaitable<Result<std::string, recorder::BackendError>> start_preview() override;
  boost::asio::awaitable<void> stop_preview() override;
  void update_cover_slots(std::vector<config::CoverSlot> slots) override;
  boost::asio::awaitable<void> set_armed(bool armed) override;
  std::optional<std::string> status_text() override;
  // The scripted write failure while a recording runs.
  std::optional<std::string> write_failure() override;
  // The lead-in while armed, 0 for a cold start, none while nothing runs.
  std::optional<std::int64_t> video_lead_ms() override;

  // Test controls.
  void fail_starts(bool fail);
  // From now on the running recording counts as stopped at a failed write
  // with `reason`; the next start clears it.
  void fail_writes(std::string reason);
  // "start <path>", "stop <path> <length ms>", "discard <path> <length ms>",
  // "armed <0|1>" in call order.
  std::vector<std::string> calls() const;

 private:
  struct Running {
    std::string path;
    std::int64_t started_ms = 0;
    std::uint32_t lead_in_secs = 0;
    bool armed = false;
  };
  static std::int64_t lead_of(const Running& r) { return r.armed ? r.lead_in_secs * 1000LL : 0; }
  Result<recorder::FinishedRecording, recorder::BackendError> finish(std::string_view call);

  const std::filesystem::path recordings_dir_;
  runtime::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<Running> running_;  // guarded by mutex_
  bool armed_ = true;               // guarded by mutex_
  bool fail_starts_ = false;        // guarded by mutex_
  std::optional<std::string> write_failure_;  // guarded by mutex_
  bool refused_start_ = false;                // guarded by mutex_
  std::vector<std::string> calls_;  // guarded by mutex_
};

}  // namespace dl::orchestrator
