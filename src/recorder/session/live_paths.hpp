// The recording paths of this build, over the X11 capture of the game's
// window (found from the game process through _NET_WM_PID), else of the root
// window: the hardware path (shader composition, a hardware encoder else
// libx264; record_gpu.hpp) and the CPU session. The same hardware session,
// kept armed, gives the backend its lead-in.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "recorder/session/record_cpu.hpp"
#include "recorder/session/record_gpu.hpp"
#include "recorder/session/record_route.hpp"

namespace dl::recorder {

struct LivePathsEnv {
  std::string display;                           // X display; empty: $DISPLAY
  std::function<std::optional<int>()> game_pid;  // the running game, none when it is not
  CpuAudioStarter start_audio;                   // empty: video only
  // Told of a write the recording's file refused (the recording ends there).
  std::function<void(const std::string&)> write_failed;
};

RecordPaths live_record_paths(LivePathsEnv env);

// The hardware session's capture and audio over the same environment.
GpuSessionEnv live_gpu_session_env(const LivePathsEnv& env);

}  // namespace dl::recorder
