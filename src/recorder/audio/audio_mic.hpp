// The microphone tools of the audio settings and the two audio lists: a level
// meter that emits "mic-level" about every 80 ms, a monitor that plays the
// microphone through the default output with the recordings' noise gate, the
// capture devices and the applications that can be recorded on their own.
// The tools run on threads of their own until their stop flag is set; they
// share nothing with a running recording.
//
// Log target "dusklanterns::recorder::audio".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/app_handle.hpp"
#include "platform/audio/audio.hpp"
#include "recorder/audio/audio_source.hpp"
#include "records/audio.hpp"

namespace dl::recorder {

// A running meter or monitor: the flag its thread polls.
class MicTool {
 public:
  MicTool() : stop_(std::make_shared<std::atomic<bool>>(false)) {}
  const std::shared_ptr<std::atomic<bool>>& flag() const { return stop_; }
  // Asks the thread to end; it does within one polling cycle.
  void stop() { stop_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
};
class MicPreview : public MicTool {};
class MicMonitor : public MicTool {};

// -96 without samples or when the rms is 0, else max(20 * log10(rms), -96),
// in single precision.
float mic_level_dbfs(const std::vector<std::int16_t>& samples);

// The level meter's body: captures the device (a missing named device falls
// back to the default one) and emits "mic-level" with the level as a bare
// number through `app` (none: no events) every 80 ms or more. A device
// failure ends it without a line or an event.
void run_mic_level_meter(std::shared_ptr<std::atomic<bool>> stop,
                         std::optional<std::string> device_id, std::shared_ptr<AppHandle> app,
                         AudioEnv env = default_audio_env());

// The monitor's output step for one gated chunk of 48 kHz stereo: samples
// times 3/2 (truncated, saturated), nearest-sample rate conversion to the
// output's rate, left and right on the first two channels (others 0), in the
// output's sample format.
std::vector<std::uint8_t> monitor_render_bytes(const std::vector<std::int16_t>& samples,
                                               const platform::audio::StreamFormat& out);

// The monitor's body: the device through the gate at `threshold` to the
// default output. A device failure ends it without a line. What waits for
// the output is held to 2 s; beyond, the oldest is dropped.
void run_mic_monitor(std::shared_ptr<std::atomic<bool>> stop, float threshold,
                     std::optional<std::string> device_id, AudioEnv env = default_audio_env());

// The capture devices; a nameless one is "Mikrofon". Never fails.
std::vector<records::MicDevice> list_capture_devices(platform::audio::AudioSystem& system);

// Display names and icons of applications: from the program file when its
// path is known, else from what was seen before. The default gives the
// executable name without ".exe" and no icon.
struct AppIconLookup {
  std::function<std::pair<std::string, std::optional<std::string>>(const std::string& exe,
                                                                   const std::string& path)>
      from_file;
  std::function<std::pair<std::string, std::optional<std::string>>(const std::string& exe)>
      remembered;
};
AppIconLookup default_app_icons();

// The applications playing now (one per executable, ASCII case folded), then
// each `known` name not listed yet (trimmed, empty ones skipped), running
// when a process of it runs. Never fails.
std::vector<records::ProcessInfo> list_audio_apps_worker(const std::vector<std::string>& known,
                                                         platform::audio::AudioSystem& system,
                                                         const AppIconLookup& icons);

}  // namespace dl::recorder
