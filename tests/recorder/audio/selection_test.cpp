// Source selection, desktop discovery, the watcher and the session start on
// a scripted sound system.
#include <gtest/gtest.h>

#include <thread>

#include "platform/audio/fake_audio.hpp"
#include "recorder/audio/audio_session.hpp"
#include "recorder/audio/audio_sources.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;

std::vector<std::string> labels_of(const std::vector<AudioSource>& sources) {
  std::vector<std::string> labels;
  for (const auto& s : sources) labels.push_back(s.label);
  return labels;
}

TEST(ResolveAudioSources, ConfiguredThenDesktopThenMicWithoutDuplicates) {
  pa::FakeAudioSystem system;
  system.set_own_pid(10);
  system.add_process({.pid = 20, .parent = 1, .image_path = "/bin/wow.exe"});
  system.add_process({.pid = 21, .parent = 1, .image_path = "/bin/browser"});
  system.add_process({.pid = 22, .parent = 1, .image_path = "/bin/browser"});
  system.add_process({.pid = 23, .parent = 1, .image_path = "/bin/Spotify.exe"});
  system.add_process({.pid = 24, .parent = 10, .image_path = "/bin/webview"});  // our child
  system.add_process({.pid = 25, .parent = 24, .image_path = "/bin/ffmpeg"});   // its child
  system.add_process({.pid = 26, .parent = 1, .image_path = "/bin/quiet", .plays = false});

  config::RecorderConfig settings;
  settings.audio_apps = {"  WoW.exe ", "wow.EXE", "", "Discord.exe"};
  settings.audio_apps_excluded = {" SPOTIFY.exe  "};
  settings.record_desktop = true;
  settings.record_mic = true;
  settings.mic_device_id = "";
  KnownExecutables known;
  auto sources = resolve_audio_sources(settings, known, system);
  EXPECT_EQ(labels_of(sources), (std::vector<std::string>{"WoW", "Discord", "browser", "mic"}));
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0].exe, "WoW.exe");  // trimmed, the first spelling
  EXPECT_EQ(sources[0].pid, std::nullopt);
  EXPECT_EQ(sources[2].pid, 21u);  // the first of the three browser processes
  EXPECT_EQ(sources[3].kind, AudioSourceKind::Device);
  EXPECT_EQ(sources[3].device_id, std::nullopt);  // empty id: the default device
  EXPECT_EQ(known, (KnownExecutables{"wow.exe", "discord.exe", "browser"}));

  settings.record_desktop = false;
  settings.record_mic = false;
  KnownExecutables fresh;
  EXPECT_EQ(labels_of(resolve_audio_sources(settings, fresh, system)),
            (std::vector<std::string>{"WoW", "Discord"}));
}

TEST(ListAudioSessionProcesses, SkipsOwnProcessesRepeatsAndUnnamedOnes) {
  pa::FakeAudioSystem system;
  system.set_own_pid(10);
  system.add_process({.pid = 10, .parent = 1, .image_path = "/bin/dusklanterns"});
  system.add_process({.pid = 30, .parent = 1, .image_path = "/bin/a"});
  system.add_process({.pid = 31, .parent = 10, .image_path = "/bin/b"});
  EXPECT_EQ(list_audio_session_processes(system), (std::vector<SessionProcess>{{30, "a"}}));
}

TEST(SessionStart, NoSourceStartsNothingAndReleasesTheOutput) {
  pa::FakeAudioSystem system;
  config::RecorderConfig settings;
  settings.record_desktop = false;
  auto [sender, receiver] = cpu_packet_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  bool started =
      start_cpu_audio(settings, std::make_shared<SidecarTarget>(), 0, stop,
                      std::chrono::steady_clock::now(), std::move(sender), AudioEnv{&system, {}});
  EXPECT_FALSE(started);
  EXPECT_FALSE(receiver.recv());  // no sender is left
  EXPECT_FLOAT_EQ(gate_threshold(-40.0f), 0.01f);
  EXPECT_FLOAT_EQ(gate_threshold(0.0f), 1.0f);
}

TEST(SessionStart, TheWatcherAddsAnApplicationThatStartsPlayingLater) {
  testing::LogCapture logs;
  pa::FakeAudioSystem system;
  system.add_device({.id = "mic0", .name = "Mic", .tone = {.frequency = 500, .amplitude = 0.5}});
  config::RecorderConfig settings;
  settings.record_desktop = true;
  settings.record_mic = true;
  settings.mic_gate_db = -100.0f;
  settings.mic_volume = 0.5f;
  auto [sender, receiver] = cpu_packet_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(start_cpu_audio(settings, std::make_shared<SidecarTarget>(), 0, stop,
                              std::chrono::steady_clock::now(), std::move(sender),
                              AudioEnv{&system, {}}));
  system.add_process({.pid = 70, .parent = 1, .image_path = "/bin/Player.exe"});
  EXPECT_TRUE(testing::wait_until([&] {
    for (const auto& m : logs.messages_of("dusklanterns::recorder::audio")) {
      if (m == "audio: 'Player' joined the session") return true;
    }
    return false;
  }));
  // Audio reaches the video side as blocks: the first one, then the stop
  // ends the stream (at the latest when the limit passes).
  std::uint64_t bytes = 0;
  {
    testing::Watchdog limit(60s, [stop] { *stop = true; });
    while (bytes == 0) {
      auto packet = receiver.recv();
      if (!packet) break;
      if (auto* audio = std::get_if<CpuAudioChunk>(&*packet)) bytes += audio->pcm.size();
    }
    *stop = true;
  }
  while (auto packet = receiver.recv()) {
    if (auto* audio = std::get_if<CpuAudioChunk>(&*packet)) bytes += audio->pcm.size();
  }
  EXPECT_GT(bytes, 0u);
}

}  // namespace
}  // namespace dl::recorder
