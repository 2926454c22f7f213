// A scripted audio system for tests: processes and capture devices that the
// test sets up, each playing a sine tone in real time in 10 ms packets
// stamped with their capture time, with failures on request. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio.hpp"

namespace dl::platform::audio {

struct FakeTone {
  double frequency = 440.0;
  double amplitude = 0.5;  // of full scale
};

struct FakeDevice {
  std::string id;
  std::string name;
  StreamFormat format{48000, 2, 16, false};
  FakeTone tone;
};

struct FakeProcess {
  std::uint32_t pid = 0;
  std::uint32_t parent = 1;
  std::string image_path;
  bool plays = true;  // has a playback stream
  FakeTone tone;
};

class FakeAudioSystem final : public AudioSystem {
 public:
  FakeAudioSystem();
  ~FakeAudioSystem() override;

  // The first device added is the default one.
  void add_device(FakeDevice device);
  void add_process(FakeProcess process);
  // The process ends: its streams stop delivering and it no longer runs.
  void end_process(std::uint32_t pid);
  // The next `count` opens of any stream fail with `stage`.
  void fail_opens(int count, AudioStage stage);
  // While set, every packet query of an open capture fails.
  void fail_queries(bool failing);
  // How many capture opens succeeded so far.
  int capture_opens() const;
  // This program's pid in the fake process list (default 100).
  void set_own_pid(std::uint32_t pid);

  Result<std::unique_ptr<CaptureStream>, AudioError> open_process_capture(
      std::uint32_t pid, std::uint32_t buffer_ms) override;
  Result<std::unique_ptr<CaptureStream>, AudioError> open_device_capture(
      const std::optional<std::string>& device_id, std::uint32_t buffer_ms) override;
  Result<std::unique_ptr<RenderStream>, AudioError> open_default_render(
      std::uint32_t buffer_ms) override;
  Result<std::vector<std::uint32_t>, AudioError> list_playback_processes() override;
  Result<std::vector<CaptureDevice>, AudioError> list_capture_devices() override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;
  bool process_running(std::uint32_t pid) override;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> process_parents() override;
  std::uint32_t own_pid() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dl::platform::audio
