#include "recorder/session/record_gpu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "recorder/session/record_gpu_session.hpp"

namespace dl::recorder {

namespace fs = std::filesystem;
namespace enc = platform::encoder;

using gpu_session::EncodeCommand;
using gpu_session::kTarget;
using gpu_session::SessionResult;

// --- Session handle ---

GpuCaptureSession::GpuCaptureSession(std::shared_ptr<GpuSessionShared> s) : shared(std::move(s)) {}

GpuCaptureSession::~GpuCaptureSession() {
  if (!shared) return;
  shared->stop->store(true);
  shared->metrics_stop->store(true);
  if (shared->capture_thread.joinable()) shared->capture_thread.detach();
  if (shared->metrics_thread.joinable()) shared->metrics_thread.detach();
}

bool GpuCaptureSession::alive() const {
  return shared && shared->capture_thread.joinable() && !shared->capture_done.load();
}

bool GpuCaptureSession::recording_active() const {
  return shared && shared->recording_active.load();
}

enc::Codec gpu_codec_of(std::string_view encoder_setting) {
  if (encoder_setting == "av1") return enc::Codec::Av1;
  if (encoder_setting == "hevc" || encoder_setting == "h265") return enc::Codec::Hevc;
  return enc::Codec::H264;
}

EncodeSize gpu_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t out_w,
                           std::uint32_t out_h) {
  double scale = static_cast<double>(out_w) / w;
  const double other = static_cast<double>(out_h) / h;
  if (std::isnan(scale) || other < scale) scale = other;
  if (!(scale < 1.0)) scale = 1.0;
  auto side = [scale](std::uint32_t v) {
    const double rounded = std::round(v * scale);
    const double clamped =
        std::clamp(rounded, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    auto value = static_cast<std::uint32_t>(clamped);
    return value < 3 ? 2u : value & ~1u;
  };
  return EncodeSize{side(w), side(h)};
}

std::vector<VideoEncoderCandidate> default_video_encoders(enc::Codec codec) {
  std::vector<VideoEncoderCandidate> list;
  for (enc::HardwareEncoderOption& option : enc::hardware_video_encoders(codec)) {
    list.push_back(VideoEncoderCandidate{option.name, std::move(option.open)});
  }
  list.push_back(VideoEncoderCandidate{"libx264", [](const enc::VideoSettings& settings) {
                                         enc::VideoSettings software = settings;
                                         software.codec = enc::Codec::H264;
                                         return enc::libav_factory().open_video(software);
                                       }});
  return list;
}

Result<std::future<StartReply>, BackendError> request_start_recording(GpuCaptureSession& session,
                                                                      const fs::path& folder,
                                                                      std::uint32_t lead_in_secs) {
  EncodeCommand command;
  command.kind = EncodeCommand::Kind::Start;
  command.folder = folder;
  command.lead_in_secs = lead_in_secs;
  std::future<StartReply> reply = command.start_reply.get_future();
  if (!session.shared->control->send(std::move(command))) {
    return Err(BackendError{"encode thread is gone"});
  }
  return reply;
}

Result<std::future<StopReply>, BackendError> request_stop_recording(GpuCaptureSession& session) {
  EncodeCommand command;
  command.kind = EncodeCommand::Kind::Stop;
  std::future<StopReply> reply = command.stop_reply.get_future();
  if (!session.shared->control->send(std::move(command))) {
    return Err(BackendError{"encode thread is gone"});
  }
  return reply;
}

std::optional<FinishedRecording> claim_finished_recording(GpuCaptureSession& session) {
  std::optional<FinishedRecording> taken;
  {
    std::lock_guard lock(session.shared->finished_mutex);
    taken = std::exchange(session.shared->finished_slot, std::nullopt);
  }
  if (taken) DL_INFO(kTarget, "claimed a recording the capture session finalized on its own");
  return taken;
}

void await_capture_session_end(std::unique_ptr<GpuCaptureSession> session) {
  if (!session || !session->shared) return;
  std::shared_ptr<GpuSessionShared> shared = std::move(session->shared);
  session.reset();
  if (shared->recording_active.load()) {
    DL_WARN(kTarget, "capture session shut down with a recording still open");
  }
  shared->stop->store(true);
  if (shared->capture_thread.joinable()) (void)shared->capture_thread.join();
  shared->metrics_stop->store(true);
  if (shared->metrics_thread.joinable()) (void)shared->metrics_thread.join();
  std::future<SessionResult>& result = shared->result.receiver;
  std::optional<SessionResult> answer;
  if (result.valid() && result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    try {
      answer = result.get();
    } catch (const std::future_error&) {
    }
  }
  if (!answer) {
    DL_WARN(kTarget, "capture session did not report a result");
  } else if (*answer) {
    DL_INFO(kTarget, "capture session ended after {} frames", **answer);
  } else {
    DL_WARN(kTarget, "capture session ended: {}", answer->error());
  }
}

Result<FinishedRecording, BackendError> run_gpu_recording(
    std::shared_ptr<std::atomic<bool>> stop_request, const fs::path& folder,
    const config::RecorderConfig& settings, std::shared_ptr<CurrentFileSlot> current_file,
    const GpuSessionEnv& env) {
  auto spawned = spawn_gpu_capture(settings, 0, env);
  if (!spawned) return Err(spawned.error());
  std::unique_ptr<GpuCaptureSession> session = std::move(*spawned);

  auto requested = request_start_recording(*session, folder, 0);
  std::optional<BackendError> failure;
  if (!requested) {
    failure = requested.error();
  } else {
    try {
      StartReply reply = requested->get();
      if (reply) {
        if (current_file) {
          if (auto guard = current_file->lock()) **guard = utf8_lossy(reply->file_path);
        }
      } else {
        failure = BackendError{"start recording: " + reply.error()};
      }
    } catch (const std::future_error&) {
      failure = BackendError{"recording did not start"};
    }
  }
  if (failure) {
    await_capture_session_end(std::move(session));
    return Err(std::move(*failure));
  }

  while (!stop_request->load() && session->alive()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Result<FinishedRecording, BackendError> outcome = Err(BackendError{"encode thread is gone"});
  auto stopping = request_stop_recording(*session);
  if (stopping) {
    try {
      StopReply reply = stopping->get();
      if (reply) {
        outcome = std::move(*reply);
      } else {
        outcome = Err(BackendError{"stop recording: " + reply.error()});
      }
    } catch (const std::future_error&) {
      outcome = Err(BackendError{"recording did not finish"});
    }
  }
  if (!outcome) {
    if (auto claimed = claim_finished_recording(*session)) outcome = std::move(*claimed);
  }
  await_capture_session_end(std::move(session));
  return outcome;
}

namespace {

class GpuArmedSession final : public ArmedSession {
 public:
  explicit GpuArmedSession(std::unique_ptr<GpuCaptureSession> session)
      : session_(std::move(session)) {}
  ~GpuArmedSession() override {
    if (session_) await_capture_session_end(std::move(session_));
  }

  bool alive() const override { return session_ && session_->alive(); }

  Result<ArmedStart, std::string> start(const fs::path& folder, std::uint32_t lead_in_secs,
                                        std::chrono::milliseconds limit) override {
    auto requested = request_start_recording(*session_, folder, lead_in_secs);
    if (!requested) return Err(requested.error().message);
    if (requested->wait_for(limit) != std::future_status::ready) {
      return Err(std::string("recording did not start"));
    }
    try {
      StartReply reply = requested->get();
      if (!reply) return Err("start recording: " + reply.error());
      return ArmedStart{reply->file_path, reply->lead_in_ms};
    } catch (const std::future_error&) {
      return Err(std::string("recording did not start"));
    }
  }

  Result<ArmedStopReply, std::string> stop(std::chrono::milliseconds limit) override {
    auto requested = request_stop_recording(*session_);
    if (!requested) return Err(requested.error().message);
    ArmedStopReply answer;
    if (requested->wait_for(limit) != std::future_status::ready) return answer;
    try {
      StopReply reply = requested->get();
      if (reply) {
        answer.kind = ArmedStopReply::Kind::Finished;
        answer.finished = std::move(*reply);
      } else {
        answer.kind = ArmedStopReply::Kind::Failed;
        answer.error = reply.error();
      }
    } catch (const std::future_error&) {
    }
    return answer;
  }

  std::optional<FinishedRecording> claim_finished() override {
    return claim_finished_recording(*session_);
  }

  void end() override { await_capture_session_end(std::move(session_)); }

 private:
  std::unique_ptr<GpuCaptureSession> session_;
};

}  // namespace

ArmedSessionStarter gpu_armed_session_starter(GpuSessionEnv env) {
  return [env = std::move(env)](
             const config::RecorderConfig& settings,
             std::uint32_t lead_in_secs) -> Result<std::unique_ptr<ArmedSession>, std::string> {
    auto session = spawn_gpu_capture(settings, lead_in_secs, env);
    if (!session) return Err(session.error().message);
    return std::unique_ptr<ArmedSession>(std::make_unique<GpuArmedSession>(std::move(*session)));
  };
}

}  // namespace dl::recorder
