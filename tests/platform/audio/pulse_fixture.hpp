// A private PulseAudio daemon per test with a microphone that hears 1000 Hz,
// players of our own named as applications, and the level of a tone in
// what was captured. For the platform's sound-server tests and the
// recorder's recordings on it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio.hpp"
#include "support/audio_probe.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace dl::testing {

// Program names are matched across the whole machine: each test process
// names its players apart from those of tests running beside it.
inline std::string label_of(const std::string& base) { return base + std::to_string(::getpid()); }
inline std::string program(const std::string& base) { return label_of(base) + ".exe"; }

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ffmpeg_tools()) GTEST_SKIP() << "ffmpeg is not installed";
    daemon_ = std::make_unique<PulseDaemon>(test_microphone_modules());
    ASSERT_TRUE(daemon_->running()) << "pulseaudio did not start";
    daemon_->use_in_this_process();
    // The microphone hears 1000 Hz.
    auto file = dir_.path() / "mic-1000.raw";
    write_tone_file(file, 1000, 60, 0.5);
    mic_feed_ = std::make_unique<Player>(dir_.path(), program("MicFeed"), file, daemon_->server(),
                                         "dl_mic_feed");
    ASSERT_TRUE(wait_playing(mic_feed_->pid()));
  }
  // A player of `seconds` of `frequency`, named `program`.
  std::unique_ptr<Player> play(const std::string& program, double frequency, double seconds = 30) {
    auto file =
        dir_.path() / (program + "-" + std::to_string(static_cast<int>(frequency)) + ".raw");
    if (!std::filesystem::exists(file)) write_tone_file(file, frequency, seconds, 0.3);
    auto player = std::make_unique<Player>(dir_.path(), program, file, daemon_->server());
    EXPECT_GT(player->pid(), 0);
    return player;
  }
  // Waits until the server lists a playback stream of `pid`.
  bool wait_playing(pid_t pid) {
    using namespace std::chrono_literals;
    auto& system = platform::audio::default_audio_system();
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < give_up;) {
      auto pids = system.list_playback_processes();
      if (pids &&
          std::find(pids->begin(), pids->end(), static_cast<std::uint32_t>(pid)) != pids->end()) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  dl::test::TempDir dir_;
  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<Player> mic_feed_;
};

// The level of `frequency` in each stretch of `window` frames (half a second
// unless said) of a track.
inline std::vector<double> levels(const std::vector<std::int16_t>& stereo, double frequency,
                                  std::size_t window = 24'000) {
  std::vector<double> out;
  for (std::size_t begin = 0; begin + window <= stereo.size() / 2; begin += window) {
    out.push_back(tone_amplitude(stereo, frequency, begin, begin + window));
  }
  return out;
}

// The loudest stretch of `frequency` in a track.
inline double loudest(const std::vector<std::int16_t>& stereo, double frequency,
                      std::size_t window = 24'000) {
  auto all = levels(stereo, frequency, window);
  return all.empty() ? 0.0 : *std::max_element(all.begin(), all.end());
}

}  // namespace dl::testing
