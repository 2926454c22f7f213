// A private PulseAudio daemon for a test: its own runtime folder and socket,
// a 48 kHz null sink as the default output, anonymous access. Never the
// user's daemon. Also players of our own: copies of pacat under a chosen
// program name, started outside this process's tree, playing a tone file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dl::testing {

class PulseDaemon {
 public:
  // Starts pulseaudio with the null sink, the native protocol and the given
  // further modules (each "module-name arg=value ..."), and waits (up to
  // 60 s) until it answers. running() is false when it did not come up.
  explicit PulseDaemon(std::vector<std::string> modules = {});
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool running() const { return pid_ > 0; }
  // "unix:<socket>".
  const std::string& server() const { return server_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Points this process's PulseAudio clients (PULSE_SERVER and the cookie,
  // runtime and state paths) at the daemon.
  void use_in_this_process() const;
  // Runs pactl against the daemon; its standard output.
  std::string pactl(const std::string& args) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path folder_;
  std::string server_;
};

// Modules that make a microphone of a null sink: the source "dl_mic"
// ("TestMic") hears what is played on the sink "dl_mic_feed".
std::vector<std::string> test_microphone_modules();

// Writes `seconds` of a sine tone as raw 48 kHz 16-bit stereo.
void write_tone_file(const std::filesystem::path& path, double frequency, double seconds,
                     double amplitude = 0.5);

// A player: a copy of pacat named `program` (e.g. "ToneA.exe") in `folder`,
// playing `raw_file` (48 kHz s16 stereo) to `server`, on `sink` (empty: the
// default output). It is started through a second fork, so it is not a
// descendant of the test process.
class Player {
 public:
  Player(const std::filesystem::path& folder, const std::string& program,
         const std::filesystem::path& raw_file, const std::string& server,
         const std::string& sink = "");
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  pid_t pid() const { return pid_; }
  // Kills it (SIGKILL) and waits until it no longer runs.
  void kill();

 private:
  pid_t pid_ = -1;
};

}  // namespace dl::testing
