// Audio of real CPU recordings through a private PulseAudio daemon: players of
// our own named as applications play known tones, a sine source stands in for
// the microphone; tracks are checked with ffprobe and their content by tone.
#include <gtest/gtest.h>

#include <thread>

#include "platform/audio/pulse_fixture.hpp"
#include "platform/capture/capture.hpp"
#include "platform/mp4/fmp4.hpp"
#include "recorder/audio/audio_session.hpp"
#include "recorder/audio/audio_sidecar.hpp"
#include "recorder/session/record_cpu.hpp"
#include "support/audio_probe.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;
namespace capture = platform::capture;
using testing::label_of;
using testing::levels;
using testing::loudest;
using testing::program;
using testing::PulseTest;

struct Recorded {
  Result<FinishedRecording, BackendError> result = Err(BackendError{"not run"});
  std::filesystem::path video;
};

// Records synthetic video with the real audio for `length`; `during` runs
// on another thread meanwhile.
Recorded record(const std::filesystem::path& folder, const config::RecorderConfig& settings,
                std::chrono::milliseconds length, std::function<void()> during = {}) {
  capture::SyntheticOptions options;
  options.width = 64;
  options.height = 64;
  options.frame_interval = 100ms;
  CpuRecordingEnv env;
  env.capture.source =
      std::shared_ptr<capture::CaptureSource>(capture::make_synthetic_capture(options));
  env.media = default_media_platform();
  env.start_audio = cpu_audio_starter();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([stop, length, during] {
    auto end = std::chrono::steady_clock::now() + length;
    if (during) during();
    std::this_thread::sleep_until(end);
    *stop = true;
  });
  Recorded recorded;
  recorded.result =
      cpu_recording_session(stop, folder, settings, std::make_shared<CurrentFileSlot>(), env);
  stopper.join();
  if (recorded.result) recorded.video = recorded.result->file_path;
  return recorded;
}

// Waits until the detached rewrite has made `file` a plain MP4.
void wait_rewritten(const std::filesystem::path& file) {
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       platform::mp4::probe_fmp4(file) && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
  }
}

// The loudest tenth of a second of `frequency` among the last 3 s of a track
// (a loaded machine may leave a short gap in every source at once, even one
// in every half second).
double best_recent(const std::vector<std::int16_t>& stereo, double frequency) {
  auto all = levels(stereo, frequency, 4'800);
  if (all.size() < 30) return 0.0;
  return *std::max_element(all.end() - 30, all.end());
}

// A tone heard at `level`: never louder, and on a starved machine, whose
// players and capture leave gaps in every half second, at least 60 % of it.
void expect_level(double heard, double level) {
  EXPECT_LE(heard, 1.2 * level + 0.01);
  EXPECT_GE(heard, 0.6 * level);
}

TEST_F(PulseTest, ARecordingCarriesTheMixAndOneTrackPerSource) {
  auto game = play(program("ToneA"), 440);
  auto chat = play(program("ToneB"), 660);
  ASSERT_TRUE(wait_playing(game->pid()));
  ASSERT_TRUE(wait_playing(chat->pid()));
  config::RecorderConfig settings;
  settings.fps = 10;
  settings.encoder = "cpu";
  settings.audio_apps = {program("ToneA")};
  settings.record_desktop = true;
  settings.audio_apps_excluded = {program("MicFeed")};
  settings.record_mic = true;
  settings.mic_device_id = "dl_mic";
  settings.mic_gate_db = -60.0f;
  settings.mic_volume = 0.25f;
  Recorded recorded = record(dir_.path(), settings, 7000ms);
  ASSERT_TRUE(recorded.result) << recorded.result.error().text();

  // The video's own audio: one AAC stream at 48 kHz holding every source,
  // the microphone at a quarter.
  ASSERT_TRUE(platform::mp4::defragment_fmp4(recorded.video));
  auto streams = testing::probe_audio_streams(recorded.video);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].codec, "aac");
  EXPECT_EQ(streams[0].sample_rate, 48000u);
  auto mix = testing::decode_audio(recorded.video);
  ASSERT_GT(mix.size(), 2u * 4 * 48000);
  expect_level(best_recent(mix, 440), 0.3);
  expect_level(best_recent(mix, 660), 0.3);
  expect_level(best_recent(mix, 1000), 0.125);

  // One sidecar per source, each with its own tone only, unscaled.
  struct Track {
    std::string label;
    double tone;
    double level;
  };
  const Track tracks[] = {
      {label_of("ToneA"), 440, 0.3}, {label_of("ToneB"), 660, 0.3}, {"mic", 1000, 0.5}};
  for (const Track& track : tracks) {
    SCOPED_TRACE(track.label);
    std::filesystem::path file = sidecar_path(recorded.video, track.label);
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    wait_rewritten(file);
    EXPECT_FALSE(platform::mp4::probe_fmp4(file));
    auto facts = testing::probe_audio_streams(file);
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].codec, "aac");
    EXPECT_EQ(facts[0].sample_rate, 48000u);
    EXPECT_EQ(facts[0].channels, 2u);
    auto samples = testing::decode_audio(file);
    ASSERT_GT(samples.size(), 2u * 4 * 48000);
    for (double other : {440.0, 660.0, 1000.0}) {
      if (other == track.tone) {
        SCOPED_TRACE(other);
        expect_level(best_recent(samples, other), track.level);
      } else {
        EXPECT_LT(loudest(samples, other), 0.01) << other;
      }
    }
  }
}

// Waits until a log line of the audio side is `line`.
bool wait_for_line(testing::LogCapture& logs, const std::string& line) {
  return testing::wait_until([&] {
    for (const auto& m : logs.messages_of("dusklanterns::recorder::audio")) {
      if (m == line) return true;
    }
    return false;
  });
}

// Waits until the track of `label` being written under `folder` holds `wanted`
// half seconds in which `frequency` is heard (a third of the full level).
bool wait_heard(const std::filesystem::path& folder, const std::string& label, double frequency,
                std::size_t wanted) {
  const std::string suffix = "." + label + ".m4a";
  return testing::wait_until([&] {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!it->path().string().ends_with(suffix)) continue;
      const auto heard = levels(testing::decode_audio(it->path()), frequency);
      return static_cast<std::size_t>(std::count_if(heard.begin(), heard.end(), [](double level) {
               return level > 0.1;
             })) >= wanted;
    }
    return false;
  });
}

TEST_F(PulseTest, AnApplicationThatExitsAndComesBackKeepsItsTrack) {
  testing::LogCapture logs;
  auto first = play(program("ToneA"), 440);
  ASSERT_TRUE(wait_playing(first->pid()));
  const pid_t first_pid = first->pid();
  config::RecorderConfig settings;
  settings.fps = 10;
  settings.encoder = "cpu";
  settings.audio_apps = {program("ToneA")};
  settings.record_desktop = false;
  std::unique_ptr<testing::Player> second;
  pid_t second_pid = -1;
  std::atomic<bool> steps_done{false};
  const std::string captured = "audio source '" + label_of("ToneA") + "' = pid ";
  const std::string tail = " (" + program("ToneA") + ") @ 48kHz 16-bit";
  Recorded recorded = record(dir_.path(), settings, 0ms, [&] {
    // Each instance is heard for a while in the track being written: its
    // output first plays what it had rendered ahead, then the monitor delivers.
    if (!wait_for_line(logs, captured + std::to_string(first_pid) + tail)) return;
    if (!wait_heard(dir_.path(), label_of("ToneA"), 440, 4)) return;
    first->kill();
    if (!wait_for_line(logs, "audio '" + label_of("ToneA") + "': process " +
                                 std::to_string(first_pid) + " exited"))
      return;
    second = play(program("ToneA"), 880);
    second_pid = second->pid();
    if (!wait_for_line(logs, captured + std::to_string(second_pid) + tail)) return;
    if (!wait_heard(dir_.path(), label_of("ToneA"), 880, 4)) return;
    steps_done = true;
  });
  ASSERT_TRUE(recorded.result) << recorded.result.error().text();
  ASSERT_TRUE(steps_done.load());
  std::filesystem::path file = sidecar_path(recorded.video, label_of("ToneA"));
  wait_rewritten(file);
  auto samples = testing::decode_audio(file);
  // Half seconds with the first instance's tone come before those with the
  // second's, in the one track of the application.
  auto a = levels(samples, 440), b = levels(samples, 880);
  ASSERT_EQ(a.size(), b.size());
  std::optional<std::size_t> last_a, first_b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A starved player leaves gaps: a third of the full level counts as heard.
    if (a[i] > 0.1 && b[i] < 0.01) last_a = i;
    if (b[i] > 0.1 && a[i] < 0.01 && !first_b) first_b = i;
  }
  ASSERT_TRUE(last_a && first_b) << "no clean half second of one of the tones";
  EXPECT_LT(*last_a, *first_b);
  // The second instance is heard up to the end.
  EXPECT_GT(*std::max_element(b.end() - 3, b.end()), 0.1);
  std::size_t tracks = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    tracks += entry.path().extension() == ".m4a";
  }
  EXPECT_EQ(tracks, 1u);
}

}  // namespace
}  // namespace dl::recorder
