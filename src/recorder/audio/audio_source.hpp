// Audio source capture: one detached thread per source of a capture session.
// The thread opens its source (an application through the monitor of what it
// plays, a microphone through its device), turns every packet into 48 kHz
// 16-bit stereo, places it on the session clock and offers it to the mixer
// without waiting. It follows its application across exits and restarts and
// its device across failures until the audio stop flag is set.
//
// Log target "dusklanterns::recorder::audio".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/audio/audio.hpp"
#include "recorder/audio/audio_state.hpp"
#include "recorder/mux/sink_writer.hpp"

namespace dl::recorder {

// What the audio side talks to: the sound system and the sidecar files'
// media platform. Both must outlive every audio thread (the defaults do).
struct AudioEnv {
  platform::audio::AudioSystem* system = nullptr;
  MediaPlatform media;
};
// The sound server and the libav media platform.
AudioEnv default_audio_env();

// --- Process lookups ---

// The program path of `pid`, or none.
std::optional<std::string> process_image_path_of(platform::audio::AudioSystem& system,
                                                 std::uint32_t pid);
// The part of the program path after its last "\" or "/"; none without a path.
std::optional<std::string> process_exe_name(platform::audio::AudioSystem& system,
                                            std::uint32_t pid);
// The first process (ascending pid) whose executable name equals `name`
// after Unicode lower-casing of both; none without a match.
std::optional<std::uint32_t> find_pids_by_exe(platform::audio::AudioSystem& system,
                                              std::string_view name);
// ASCII case folding on equal byte lengths.
bool same_exe_ascii(std::string_view a, std::string_view b);

// --- The pieces of a connection ---

// sqrt(sum((s / 32768)^2) / n) in double precision; 0 without samples.
double chunk_rms(const std::vector<std::int16_t>& samples);

// The noise gate: opens at rms >= threshold, holds open 200 ms after the
// first quiet chunk, and zeroes the samples while closed.
class NoiseGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Applies the gate to `samples` in place; true when they passed.
  bool apply(std::vector<std::int16_t>& samples, float threshold, Clock::time_point now);
  bool open() const { return open_; }

 private:
  bool open_ = false;
  std::optional<Clock::time_point> hold_until_;
};

// The session-clock position of each chunk of one connection. Positions never
// go backwards: a chunk within 960 frames (20 ms) of the expected position is
// appended there; a jump beyond that starts at its candidate.
class ChunkPlacer {
 public:
  // `now_frames`: frames since the session origin now; `device_frames`: the
  // packet's capture time in frames since the origin, when known and sane.
  std::uint64_t place(std::uint64_t frames, std::uint64_t now_frames,
                      std::optional<std::uint64_t> device_frames);

 private:
  std::optional<std::uint64_t> expected_;
};

// Seconds since `origin` at `now` as 48 kHz frames, saturated (0 before it).
std::uint64_t frames_since(SessionOrigin origin, std::chrono::steady_clock::time_point now);

// --- Threads ---

// The arguments a source thread is started with.
struct SourceThreadArgs {
  std::size_t index = 0;
  AudioSource source;
  ChunkSender sender;
  AudioStopFlag stop;
  SessionOrigin origin;
  bool gate_enabled = false;
  float gate_threshold = 0.0f;
  AudioEnv env;
};

// Starts the source thread, unnamed and detached: it ends by itself once the
// stop flag is set. A thread the system refuses is logged and skipped.
void spawn_audio_source_thread(SourceThreadArgs args);

// The thread body: registers for "Pro Audio", runs audio_process_loopback,
// logs WARN "audio source ended: {}" when that returns an error, reverts.
void audio_source_thread_main(SourceThreadArgs args);

// The reconnect loop for either kind of source. None when the stop flag
// ended it; the error text when the very first opening failed.
std::optional<std::string> audio_process_loopback(SourceThreadArgs& args);

// One connection's capture loop. True asks for a reopening (the process
// exited, the stream stopped answering); false: the stop flag was seen.
bool run_audio_source_loop(platform::audio::CaptureStream& stream, SourceThreadArgs& args,
                           std::optional<std::uint32_t> pid);

// The capture device `device_id` (non-empty), or, when it does not exist
// (logged WARN "mic device '{}' unavailable ({}); using default") or none is
// named, the default one.
Result<std::unique_ptr<platform::audio::CaptureStream>, platform::audio::AudioError>
open_capture_device(platform::audio::AudioSystem& system,
                    const std::optional<std::string>& device_id, std::uint32_t buffer_ms);

}  // namespace dl::recorder
