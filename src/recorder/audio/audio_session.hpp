// Start of a capture session's audio: resolves the sources from the settings,
// starts one source thread each, the desktop-audio watcher when desktop audio
// is on, and the mixer (which starts the sidecar writer). All threads are
// detached and end on the audio stop flag; nobody waits for them, except that
// the block output's receiver sees the mixer's sender go once it has ended.
//
//   auto target = std::make_shared<SidecarTarget>();
//   set_audio_start_sample(*target, video_path, 0);
//   bool audio = start_cpu_audio(settings, target, 0, stop, origin, sender);
//
// Log target "dusklanterns::recorder::audio".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "config/records.hpp"
#include "recorder/audio/audio_source.hpp"
#include "recorder/audio/audio_state.hpp"
#include "recorder/mux/packets.hpp"
#include "runtime/clock.hpp"

namespace dl::recorder {

// The audio side of a CPU recording: starts its sources, which send audio
// chunks through `sender` (times from `start`) until `stop` is set and then
// drop their senders. `sidecar_base` is the recording's path without its
// extension, after which the audio names its sidecar tracks (start position
// 0). Returns whether any source exists.
using CpuAudioStarter = std::function<bool(
    const config::RecorderConfig& settings, const std::filesystem::path& sidecar_base,
    std::shared_ptr<std::atomic<bool>> stop, runtime::SteadyTime start, CpuPacketSender sender)>;

// 10^(mic_gate_db / 20) in single precision.
float gate_threshold(float gate_db);

// Starts the audio of a GPU capture session; `preroll_frames` is the lead-in
// kept for the sidecars of an armed session (0 for a cold one). False (and
// nothing started, the output released) when there is no source.
bool start_gpu_audio(const config::RecorderConfig& settings, std::shared_ptr<SidecarTarget> target,
                     std::uint64_t preroll_frames, AudioStopFlag stop, SessionOrigin origin,
                     GpuBlockOutput output, AudioEnv env = default_audio_env());

// The same for the CPU recording session, whose blocks travel as audio
// messages on its packet channel.
bool start_cpu_audio(const config::RecorderConfig& settings, std::shared_ptr<SidecarTarget> target,
                     std::uint64_t preroll_frames, AudioStopFlag stop, SessionOrigin origin,
                     CpuPacketSender output, AudioEnv env = default_audio_env());

// The CPU session's audio starter: sets the sidecar target to the recording's
// video (start frame 0) and starts the audio with no lead-in.
CpuAudioStarter cpu_audio_starter(AudioEnv env = default_audio_env());

}  // namespace dl::recorder
