#include "recorder/session/live_paths.hpp"

#include <memory>

#include "log/log.hpp"
#include "platform/capture/window_lookup.hpp"
#include "platform/display/display.hpp"
#include "recorder/audio/audio_session.hpp"

namespace dl::recorder {
namespace {
constexpr const char* kTarget = "dusklanterns::recorder::record_cpu";
}

RecordPaths live_record_paths(LivePathsEnv env) {
  auto shared = std::make_shared<LivePathsEnv>(std::move(env));
  RecordPaths paths;
  paths.gpu =
      [shared](std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& folder,
               const config::RecorderConfig& settings,
               std::shared_ptr<CurrentFileSlot> slot) -> Result<FinishedRecording, BackendError> {
    const GpuSessionEnv session = live_gpu_session_env(*shared);
    if (!session.source) return Err(BackendError{"gpu capture did not deliver a frame"});
    return run_gpu_recording(std::move(stop), folder, settings, std::move(slot), session);
  };
  paths.cpu =
      [shared](std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& folder,
               const config::RecorderConfig& settings,
               std::shared_ptr<CurrentFileSlot> slot) -> Result<FinishedRecording, BackendError> {
    CpuRecordingEnv session;
    session.media = default_media_platform();
    session.start_audio = shared->start_audio;
    session.write_failed = shared->write_failed;
    auto source = platform::capture::make_x11_capture({.display = shared->display});
    if (source) {
      session.capture.source =
          std::shared_ptr<platform::capture::CaptureSource>(std::move(*source));
      const std::optional<int> pid = shared->game_pid ? shared->game_pid() : std::nullopt;
      const auto window = platform::capture::find_game_window(shared->display, pid);
      session.capture.display_hdr = [display = shared->display, window] {
        return platform::display::query_display_hdr(
                   platform::display::find_game_monitor_name(display, window))
            .hdr;
      };
      if (window) {
        DL_INFO(kTarget, "capturing the game window 0x{:x}", *window);
        session.capture.target = platform::capture::WindowTarget{*window};
      } else {
        DL_INFO(kTarget, "no game window found — capturing the whole screen");
        session.capture.target = platform::capture::ScreenTarget{};
      }
    } else {
      DL_WARN(kTarget, "cpu capture failed to start: {}", source.error().text());
    }
    return cpu_recording_session(std::move(stop), folder, settings, std::move(slot), session);
  };
  return paths;
}

GpuSessionEnv live_gpu_session_env(const LivePathsEnv& env) {
  GpuSessionEnv session;
  auto source = platform::capture::make_x11_capture({.display = env.display});
  if (!source) {
    DL_WARN(kTarget, "gpu capture failed to start: {}", source.error().text());
    return session;
  }
  session.source = std::shared_ptr<platform::capture::CaptureSource>(std::move(*source));
  session.write_failed = env.write_failed;
  session.target = [display = env.display,
                    game_pid = env.game_pid]() -> platform::capture::CaptureTarget {
    const std::optional<int> pid = game_pid ? game_pid() : std::nullopt;
    if (auto window = platform::capture::find_game_window(display, pid)) {
      return platform::capture::WindowTarget{*window};
    }
    return platform::capture::ScreenTarget{};
  };
  if (env.start_audio) {
    session.start_audio = [](const config::RecorderConfig& settings,
                             std::shared_ptr<SidecarTarget> target, std::uint64_t preroll_frames,
                             AudioStopFlag stop, SessionOrigin origin, GpuBlockOutput output) {
      return start_gpu_audio(settings, std::move(target), preroll_frames, std::move(stop), origin,
                             std::move(output));
    };
  }
  return session;
}

}  // namespace dl::recorder
