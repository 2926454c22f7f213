// The audio commands: track listing and remix on real files (checked with
// ffprobe and by tone), and the device lists and microphone tools against a
// private PulseAudio daemon.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/helpers.hpp"
#include "commands/library_cell.hpp"
#include "json/record.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "platform/audio/audio.hpp"
#include "recorder/audio/audio_convert.hpp"
#include "recorder/audio/audio_mic.hpp"
#include "support/audio_probe.hpp"
#include "support/pulse_daemon.hpp"
#include "support/wait.hpp"

namespace dl::commands {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::DispatcherFixture;

bool ffmpeg(const std::string& args) {
  return std::system(("ffmpeg -v error -y " + args + " > /dev/null 2>&1").c_str()) == 0;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Program names are matched across the whole machine: each test process
// names its players apart from those of tests running beside it.
std::string label_of(const std::string& base) { return base + std::to_string(::getpid()); }
std::string program(const std::string& base) { return label_of(base) + ".exe"; }

class RemixCommands : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    if (!dl::testing::have_ffmpeg_tools()) GTEST_SKIP() << "ffmpeg is not installed";
    auto library = open_library_cell(data_ / "library.db");
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
    manage();
    folder_ = data_ / "recording_20250101_203000";
    std::filesystem::create_directories(folder_);
    video_ = folder_ / "recording_20250101_203000.mp4";
    // A video with audio of its own (300 Hz), and two sidecars.
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i testsrc=size=64x64:rate=10 -f lavfi -i sine=frequency=300 -t 3 "
               "-c:v libx264 -c:a aac '" +
               video_.string() + "'"));
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i sine=frequency=440 -t 3 -c:a aac '" + track("game").string() + "'"));
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i sine=frequency=1000 -t 3 -c:a aac '" + track("mic").string() + "'"));
    auto guard = state_->db->lock();
    library::ActiveRecording row;
    row.id = "rec-1";
    row.content_type = "manual";
    row.title = "Manuelle Aufnahme";
    ASSERT_TRUE(library::insert_recording(**guard, row));
    library::FinishArgs finish;
    finish.id = "rec-1";
    finish.file_path = video_.string();
    ASSERT_TRUE(library::finish_recording(**guard, finish));
  }
  std::filesystem::path track(const std::string& label) const {
    return folder_ / ("recording_20250101_203000." + label + ".m4a");
  }
  std::string tracks_json() {
    auto answer = call("get_audio_tracks",
                       R"({"filePath":)" + json::write_text(video_.string()).value() + "}");
    EXPECT_TRUE(answer && answer->ok);
    return answer ? answer->json : "";
  }
  std::string remix(const std::string& tracks) {
    auto answer = call("remix_audio", R"({"recordingId":"rec-1","tracks":)" + tracks + "}");
    EXPECT_TRUE(answer);
    return answer ? (answer->ok ? "" : "error ") + answer->json : "no answer";
  }
  std::string entry(const std::string& label, double volume) {
    return R"({"path":)" + json::write_text(track(label).string()).value() + R"(,"volume":)" +
           std::to_string(volume) + "}";
  }

  std::filesystem::path folder_, video_;
};

TEST_F(RemixCommands, TracksAreListedByLabelWithTheirLastVolumes) {
  // Names that are not tracks of this video, or give no label.
  for (const char* name : {"recording_20250101_203000.m4a", "recording_20250101_203000..m4a",
                           "recording_20250101_203000.MIC.M4A", "other.mic.m4a"}) {
    std::ofstream(folder_ / name) << "x";
  }
  std::ofstream(folder_ / "recording_20250101_203000..voice.m4a") << "x";
  const std::string listed = tracks_json();
  auto expected = [&](double game, double mic, double voice) {
    auto one = [&](const char* label, const std::filesystem::path& path, double volume) {
      return R"({"label":")" + std::string(label) + R"(","path":)" +
             json::write_text(path.string()).value() + R"(,"volume":)" +
             json::format_f32(static_cast<float>(volume)) + "}";
    };
    return "[" + one("game", track("game"), game) + "," + one("mic", track("mic"), mic) + "," +
           one("voice", folder_ / "recording_20250101_203000..voice.m4a", voice) + "]";
  };
  EXPECT_EQ(listed, expected(1, 1, 1));
  // A mix file with a value beyond the clamp, a label without a track, then
  // an unreadable one.
  std::ofstream(folder_ / "recording_20250101_203000.audiomix.json") << R"({"mic":7.5,"gone":0.1})";
  EXPECT_EQ(tracks_json(), expected(1, 7.5, 1));
  std::ofstream(folder_ / "recording_20250101_203000.audiomix.json") << R"({"mic":"loud"})";
  EXPECT_EQ(tracks_json(), expected(1, 1, 1));
  EXPECT_EQ(call("get_audio_tracks", R"({"filePath":"/nowhere/x.mp4"})"), (Answer{true, "[]"}));
}

TEST_F(RemixCommands, RemixReplacesTheAudioWithTheChosenTracksAtTheirVolumes) {
  const std::string answer = remix("[" + entry("game", 1.0) + "," + entry("mic", 0.5) + "]");
  ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
  const auto size = std::filesystem::file_size(video_);
  EXPECT_EQ(answer, std::to_string(size));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "recording_20250101_203000.remix.tmp.mp4"));
  {
    auto guard = state_->db->lock();
    auto row = library::get_recording_row(**guard, "rec-1");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row).file_size, static_cast<std::int64_t>(size));
  }
  auto streams = dl::testing::probe_audio_streams(video_);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].codec, "aac");
  auto samples = dl::testing::decode_audio(video_);
  const double game = dl::testing::tone_amplitude(samples, 440, 4800, 120'000);
  const double mic = dl::testing::tone_amplitude(samples, 1000, 4800, 120'000);
  EXPECT_GT(game, 0.05);
  EXPECT_NEAR(mic / game, 0.5, 0.05);  // summed without normalising
  EXPECT_LT(dl::testing::tone_amplitude(samples, 300, 4800, 120'000), 0.005);
  EXPECT_EQ(read_file(folder_ / "recording_20250101_203000.audiomix.json"),
            R"({"game":1.0,"mic":0.5})");
  EXPECT_NE(tracks_json().find(R"("label":"mic","path":)"), std::string::npos);
  EXPECT_NE(tracks_json().find(R"(,"volume":0.5})"), std::string::npos);
}

TEST_F(RemixCommands, VolumesAreClampedAndSilentOrMissingTracksLeaveNoAudio) {
  const std::string loud = remix("[" + entry("mic", 7.5) + "," + entry("game", -1) + "]");
  ASSERT_EQ(loud, std::to_string(std::filesystem::file_size(video_)));
  EXPECT_EQ(read_file(folder_ / "recording_20250101_203000.audiomix.json"),
            R"({"game":0.0,"mic":4.0})");
  auto samples = dl::testing::decode_audio(video_);
  EXPECT_LT(dl::testing::tone_amplitude(samples, 440, 4800, 120'000), 0.005);  // at 0: left out
  const std::string none = remix("[]");
  ASSERT_EQ(none, std::to_string(std::filesystem::file_size(video_)));
  EXPECT_TRUE(dl::testing::probe_audio_streams(video_).empty());
  EXPECT_EQ(read_file(folder_ / "recording_20250101_203000.audiomix.json"), "{}");
}

TEST_F(RemixCommands, RefusalsLeaveEverythingAsItWas) {
  const std::string before = read_file(video_);
  std::string other = track("mic").string();
  other[other.size() - 7] = 'M';  // a path that differs only in case
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {R"({"recordingId":"rec-1","tracks":[{"path":)" + json::write_text(other).value() +
           R"(,"volume":1}]})",
       R"("backend: track does not belong to this recording")"},
      {R"({"recordingId":"nope","tracks":[]})", R"("backend: Aufnahme nicht gefunden")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(call("remix_audio", c.args), (Answer{false, c.error}));
  }
  EXPECT_EQ(read_file(video_), before);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "recording_20250101_203000.audiomix.json"));
}

// --- Against a private sound server ---

class AudioDeviceCommands : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    daemon_ = std::make_unique<dl::testing::PulseDaemon>(dl::testing::test_microphone_modules());
    ASSERT_TRUE(daemon_->running()) << "pulseaudio did not start";
    daemon_->use_in_this_process();
    players_ = data_ / "players";
    std::filesystem::create_directories(players_);
    // The microphone hears 1000 Hz.
    dl::testing::write_tone_file(players_ / "mic.raw", 1000, 60, 0.5);
    mic_feed_ = std::make_unique<dl::testing::Player>(
        players_, program("MicFeed"), players_ / "mic.raw", daemon_->server(), "dl_mic_feed");
    // Listed first among the playing applications.
    auto& system = platform::audio::default_audio_system();
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < give_up;) {
      auto pids = system.list_playback_processes();
      if (pids && !pids->empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    state_->mic_preview = runtime::make_locked<std::shared_ptr<recorder::MicPreview>>(nullptr);
    state_->mic_monitor = runtime::make_locked<std::shared_ptr<recorder::MicMonitor>>(nullptr);
    manage();
  }
  void TearDown() override {
    (void)call("stop_mic_preview", "{}");
    (void)call("stop_mic_monitor", "{}");
    DispatcherFixture::TearDown();
  }
  std::size_t level_events() { return handle_->events().size(); }
  bool wait_events(std::size_t count) {
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < give_up;) {
      if (level_events() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The level of 1000 Hz on the speakers, heard through their monitor: the
  // last half of a second, once 1.5 s have come.
  double speaker_tone() {
    auto& system = platform::audio::default_audio_system();
    auto monitor = system.open_device_capture(std::string("dl_speakers.monitor"), 1000);
    if (!monitor) return -1;
    std::vector<std::int16_t> heard;
    const auto format = (*monitor)->format();
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         heard.size() < 2 * 72'000 && std::chrono::steady_clock::now() < give_up;) {
      auto size = (*monitor)->next_packet_size();
      if (size && *size > 0) {
        auto packet = (*monitor)->get_packet();
        if (packet && packet->data) {
          auto pcm = recorder::convert_to_pcm16(packet->data, packet->frames, format.channels,
                                                format.bits, format.is_float);
          auto stereo = recorder::resample_to_48k(pcm, format.rate,
                                                  std::min<std::uint32_t>(format.channels, 2));
          heard.insert(heard.end(), stereo.begin(), stereo.end());
        }
        (*monitor)->release_packet();
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    const std::size_t frames = heard.size() / 2;
    return frames < 24'000 ? 0.0 : dl::testing::tone_amplitude(heard, 1000, frames - 24'000);
  }
  // Whether the speakers come to play the tone within a few tries.
  bool speakers_play_tone() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (speaker_tone() > 0.05) return true;
    }
    return false;
  }

  std::unique_ptr<dl::testing::PulseDaemon> daemon_;
  std::filesystem::path players_;
  std::unique_ptr<dl::testing::Player> mic_feed_;
};

TEST_F(AudioDeviceCommands, MicrophonesAndApplicationsAreListed) {
  EXPECT_EQ(call("list_mic_devices", "{}"),
            (Answer{true, R"([{"id":"dl_mic","name":"TestMic"}])"}));
  dl::testing::write_tone_file(players_ / "tone.raw", 440, 30);
  dl::testing::Player player(players_, program("ToneA"), players_ / "tone.raw", daemon_->server());
  auto entry = [](const std::string& base, bool running) {
    return R"({"exe":")" + (running ? program(base) : base + ".exe") + R"(","name":")" +
           (running ? label_of(base) : base) + R"(","icon":null,"running":)" +
           (running ? "true" : "false") + "}";
  };
  const std::string feed = entry("MicFeed", true), tone = entry("ToneA", true),
                    missing = entry("Missing", false);
  // The known name in another spelling is listed once, as it plays.
  std::string known = program("ToneA");
  for (char& c : known) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string args = R"({"known":["  )" + known + R"( ","Missing.exe",""]})";
  std::optional<Answer> listed;
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < give_up;) {
    listed = call("list_audio_apps", args);
    if (listed && listed->json.find(tone) != std::string::npos &&
        listed->json.find(feed) != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Playing ones in the server's order (the microphone's feed started first),
  // then the known names not listed yet.
  EXPECT_EQ(listed, (Answer{true, "[" + feed + "," + tone + "," + missing + "]"}));
}

TEST_F(AudioDeviceCommands, ThePreviewEmitsLevelsAndASecondStartReplacesTheFirst) {
  EXPECT_EQ(call("stop_mic_preview", "{}"), (Answer{true, "null"}));  // nothing runs: fine
  EXPECT_EQ(call("start_mic_preview", R"({"deviceId":"no-such-mic"})"), (Answer{true, "null"}));
  ASSERT_TRUE(wait_events(3));
  std::shared_ptr<recorder::MicPreview> first = **state_->mic_preview->lock();
  EXPECT_EQ(call("start_mic_preview", "{}"), (Answer{true, "null"}));
  std::shared_ptr<recorder::MicPreview> second = **state_->mic_preview->lock();
  EXPECT_TRUE(first->flag()->load());
  EXPECT_FALSE(second->flag()->load());
  // The microphone's tone at half scale: about -9 dBFS, once it is heard.
  bool heard = false;
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       !heard && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
    const auto [event, payload] = handle_->events().back();
    EXPECT_EQ(event, "mic-level");
    const float level = std::stof(payload);
    EXPECT_LE(level, 0.0f);
    EXPECT_GE(level, -96.0f);
    heard = std::abs(level + 9.03f) < 1.0f;
  }
  EXPECT_TRUE(heard);
  EXPECT_EQ(call("stop_mic_preview", "{}"), (Answer{true, "null"}));
  EXPECT_TRUE(second->flag()->load());
  EXPECT_EQ(**state_->mic_preview->lock(), nullptr);
}

TEST_F(AudioDeviceCommands, TheMonitorPlaysTheMicrophoneThroughItsGate) {
  // A gate at full scale lets practically nothing through.
  EXPECT_EQ(call("start_mic_monitor", R"({"gateDb":0,"deviceId":"dl_mic"})"),
            (Answer{true, "null"}));
  EXPECT_LT(speaker_tone(), 0.01);
  // -100 dB lets everything through.
  EXPECT_EQ(call("start_mic_monitor", R"({"gateDb":-100})"), (Answer{true, "null"}));
  EXPECT_TRUE(speakers_play_tone());
  // A running preview is independent of the monitor.
  EXPECT_EQ(call("start_mic_preview", "{}"), (Answer{true, "null"}));
  EXPECT_EQ(call("stop_mic_monitor", "{}"), (Answer{true, "null"}));
  // What the speakers had buffered plays out; then they fall silent.
  EXPECT_TRUE(dl::testing::wait_until([&] { return speaker_tone() < 0.01; }));
  const std::size_t seen = level_events();
  EXPECT_TRUE(wait_events(seen + 3));
  EXPECT_FALSE(call("start_mic_monitor", "{}")->ok);  // gateDb is required
}

}  // namespace
}  // namespace dl::commands
