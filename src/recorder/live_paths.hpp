// The recording paths a cold start runs in this build: the CPU session over
// the X11 capture of the game's window (found from the game process through
// _NET_WM_PID), else of the root window. The hardware path is not built yet:
// it fails before any file exists, so that the automatic mode falls back to
// the CPU path.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "recorder/record_backend.hpp"
#include "recorder/record_cpu.hpp"

namespace dl::recorder {

struct LivePathsEnv {
  std::string display;                           // X display; empty: $DISPLAY
  std::function<std::optional<int>()> game_pid;  // the running game, none when it is not
  CpuAudioStarter start_audio;                   // empty: video only
};

// The failure text of the hardware path.
inline constexpr const char* kNoHardwarePathText =
    "the hardware recording path is not part of this build";

RecordPaths live_record_paths(LivePathsEnv env);

}  // namespace dl::recorder
