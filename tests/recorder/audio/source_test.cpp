// Audio source capture: labels, placement on the session clock, the noise
// gate, process lookups, and the source thread's life on a scripted sound
// system (reconnects, exits, failures).
#include <gtest/gtest.h>

#include <thread>

#include "platform/audio/fake_audio.hpp"
#include "recorder/audio/audio_source.hpp"
#include "support/log_capture.hpp"

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;

TEST(AudioSourceLabel, SuffixesAreCutAndOtherCharactersReplaced) {
  const std::pair<const char*, const char*> cases[] = {
      {"Wow.exe", "Wow"},
      {"Discord.EXE", "Discord"},
      {"a.exe.exe", "a"},
      {"b.exe.EXE", "b_exe"},
      {"c.EXE.exe", "c"},
      {"my app (x86).exe", "my_app__x86_"},
      {"ÜberSpiel.exe", "ÜberSpiel"},
      {"声音-播放器.exe", "声音-播放器"},
      {"tab\tname", "tab_name"},
  };
  for (const auto& [exe, label] : cases) {
    SCOPED_TRACE(exe);
    EXPECT_EQ(audio_source_label(exe), label);
  }
  EXPECT_EQ(device_audio_source(std::nullopt).label, "mic");
}

TEST(ChunkPlacer, AppendsWithin20MsJumpsBeyondAndDistrustsFarDeviceTimes) {
  struct Step {
    std::uint64_t frames, now;
    std::optional<std::uint64_t> device;
    std::uint64_t expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the first chunk takes the device time", {{480, 100'000, 99'000, 99'000}}},
      {"without a device time: now minus the chunk's length",
       {{480, 100'000, std::nullopt, 99'520}}},
      {"a device time more than 2 s old is replaced by the estimate",
       {{480, 200'000, 200'000 - 96'001, 199'520}}},
      {"a device time in the future is replaced by the estimate",
       {{480, 200'000, 200'001, 199'520}}},
      {"15 ms beyond the expected position: appended there",
       {{480, 100'000, 50'000, 50'000}, {480, 101'000, 50'480 + 720, 50'480}}},
      {"30 ms beyond: placed at its candidate, leaving a gap",
       {{480, 100'000, 50'000, 50'000}, {480, 101'000, 50'480 + 1'440, 51'920}}},
      {"late chunks never go backwards",
       {{480, 100'000, 50'000, 50'000}, {480, 101'000, 40'000, 50'480}}},
      {"an estimate before the session origin is 0", {{480, 100, std::nullopt, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkPlacer placer;
    for (const Step& step : c.steps)
      EXPECT_EQ(placer.place(step.frames, step.now, step.device), step.expected);
  }
}

TEST(NoiseGate, OpensAtTheThresholdHolds200MsAndThenSilences) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  auto samples = [](std::int16_t v) { return std::vector<std::int16_t>(960, v); };
  const float threshold = static_cast<float>(chunk_rms(samples(3277)));
  NoiseGate gate;
  auto quiet = samples(100);
  EXPECT_FALSE(gate.apply(quiet, threshold, t0));
  EXPECT_EQ(quiet, samples(0));
  auto loud = samples(3277);  // rms equal to the threshold opens
  EXPECT_TRUE(gate.apply(loud, threshold, t0 + 10ms));
  EXPECT_EQ(loud, samples(3277));
  auto held = samples(100);
  EXPECT_TRUE(gate.apply(held, threshold, t0 + 20ms));  // the 200 ms start here
  EXPECT_TRUE(gate.apply(held, threshold, t0 + 219ms));
  EXPECT_EQ(held, samples(100));
  EXPECT_FALSE(gate.apply(held, threshold, t0 + 220ms));
  EXPECT_EQ(held, samples(0));
  // A threshold of 0 lets everything pass, silence included.
  NoiseGate open_gate;
  auto zero = samples(0);
  EXPECT_TRUE(open_gate.apply(zero, 0.0f, t0));
}

TEST(ProcessLookups, NamesComeFromThePathAndMatchWithoutCase) {
  pa::FakeAudioSystem system;
  system.add_process({.pid = 40, .image_path = "/opt/apps/Discord"});
  system.add_process({.pid = 41, .image_path = "C:\\Games\\World of Warcraft\\_retail_\\Wow.exe"});
  system.add_process({.pid = 42, .image_path = "/usr/bin/ÄPFEL.EXE"});
  EXPECT_EQ(process_exe_name(system, 41), "Wow.exe");
  EXPECT_EQ(process_exe_name(system, 40), "Discord");
  EXPECT_EQ(process_exe_name(system, 99), std::nullopt);
  EXPECT_EQ(find_pids_by_exe(system, "WOW.EXE"), 41u);
  EXPECT_EQ(find_pids_by_exe(system, "äpfel.exe"), 42u);  // Unicode lower-casing
  EXPECT_EQ(find_pids_by_exe(system, "wow"), std::nullopt);
  EXPECT_TRUE(same_exe_ascii("Wow.EXE", "wOW.exe"));
  EXPECT_FALSE(same_exe_ascii("Äpfel", "äpfel"));  // ASCII folding only
}

// --- The source thread on the scripted system ---

struct ThreadRun {
  explicit ThreadRun(AudioSource source, bool gate = false, float threshold = 0.0f) {
    auto [tx, rx] = ChunkChannel::make(kChunkChannelCapacity);
    receiver = std::move(rx);
    args.index = 3;
    args.source = std::move(source);
    args.sender = std::move(tx);
    args.stop = stop;
    args.origin = std::chrono::steady_clock::now();
    args.gate_enabled = gate;
    args.gate_threshold = threshold;
    args.env.system = &system;
  }
  ~ThreadRun() {
    *stop = true;
    if (thread.joinable()) thread.join();
  }
  void start() {
    thread = std::thread([this] { audio_source_thread_main(std::move(args)); });
  }
  // Chunks received until `condition` holds on them (or 60 s pass).
  bool collect_until(const std::function<bool(const std::vector<AudioChunk>&)>& condition) {
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < give_up;) {
      AudioChunk chunk;
      if (receiver.recv_for(10ms, chunk) == ChunkChannel::RecvStatus::Item)
        chunks.push_back(std::move(chunk));
      if (condition(chunks)) return true;
    }
    return false;
  }
  bool wait_for_line(testing::LogCapture& logs, const std::string& line) {
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < give_up;) {
      for (const auto& m : logs.messages_of("dusklanterns::recorder::audio")) {
        if (m == line) return true;
      }
      AudioChunk chunk;
      if (receiver.recv_for(10ms, chunk) == ChunkChannel::RecvStatus::Item)
        chunks.push_back(std::move(chunk));
    }
    return false;
  }

  pa::FakeAudioSystem system;
  AudioStopFlag stop = std::make_shared<std::atomic<bool>>(false);
  SourceThreadArgs args;
  ChunkReceiver receiver;
  std::vector<AudioChunk> chunks;
  std::thread thread;
};

TEST(SourceThread, AnApplicationThatExitsAndComesBackIsCapturedAgainByName) {
  testing::LogCapture logs;
  ThreadRun run(process_audio_source("Game.exe", std::nullopt));
  run.start();
  // Not running yet: the thread waits and reconnects without ending.
  ASSERT_TRUE(run.wait_for_line(logs, "audio 'Game': reconnecting"));
  EXPECT_TRUE(run.chunks.empty());
  run.system.add_process({.pid = 500, .image_path = "/games/Game.exe"});
  ASSERT_TRUE(run.wait_for_line(logs, "audio source 'Game' = pid 500 (Game.exe) @ 48kHz 16-bit"));
  ASSERT_TRUE(run.collect_until([](const auto& c) { return c.size() >= 20; }));
  run.system.end_process(500);
  run.system.add_process({.pid = 501, .image_path = "/games/Game.exe"});
  ASSERT_TRUE(run.wait_for_line(logs, "audio 'Game': process 500 exited"));
  ASSERT_TRUE(run.wait_for_line(logs, "audio source 'Game' = pid 501 (Game.exe) @ 48kHz 16-bit"));
  const std::size_t before = run.chunks.size();
  ASSERT_TRUE(run.collect_until([before](const auto& c) { return c.size() >= before + 20; }));
  // Every chunk carries the source index; positions never go backwards.
  for (std::size_t i = 0; i < run.chunks.size(); ++i) {
    EXPECT_EQ(run.chunks[i].source, 3u);
    EXPECT_EQ(run.chunks[i].frames(), 480u);
    if (i > 0) {
      EXPECT_GE(run.chunks[i].position, run.chunks[i - 1].position);
    }
  }
}

TEST(SourceThread, AFirstOpeningErrorEndsTheThreadWithItsText) {
  testing::LogCapture logs;
  ThreadRun run(device_audio_source(std::nullopt));
  run.system.fail_opens(1, pa::AudioStage::Initialize);
  run.start();
  run.thread.join();
  auto lines = logs.messages_of("dusklanterns::recorder::audio");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "audio source ended: mic Initialize: scripted failure");
}

TEST(SourceThread, AMissingDeviceFallsBackToTheDefaultAndTheGateSilencesQuietSound) {
  testing::LogCapture logs;
  // A quiet float mono microphone at 44.1 kHz, gated at -20 dBFS.
  ThreadRun run(device_audio_source("gone"), true, 0.1f);
  run.system.add_device({.id = "usb",
                         .name = "USB",
                         .format = {44100, 1, 32, true},
                         .tone = {.frequency = 300, .amplitude = 0.05}});
  run.start();
  ASSERT_TRUE(run.collect_until([](const auto& c) { return c.size() >= 10; }));
  EXPECT_EQ(logs.messages_of("dusklanterns::recorder::audio").front(),
            "mic device 'gone' unavailable (no capture device 'gone'); using default");
  EXPECT_TRUE(run.wait_for_line(logs, "audio source 'mic' 44100Hz×1ch float=true"));
  for (const AudioChunk& chunk : run.chunks) {
    EXPECT_EQ(chunk.frames(), 480u);  // 441 frames at 44.1 kHz
    EXPECT_EQ(chunk_rms(chunk.samples), 0.0);
  }
}

TEST(SourceThread, StoppedQueriesReconnectAndAGoneMixerOnlyCountsDrops) {
  testing::LogCapture logs;
  ThreadRun run(device_audio_source(std::nullopt));
  run.system.add_device({.id = "mic0", .name = "Mic"});
  run.receiver.close();  // the mixer is gone
  run.start();
  ASSERT_TRUE(run.wait_for_line(logs, "audio 'mic': mixer behind, dropped 1 chunk(s)"));
  run.system.fail_queries(true);
  ASSERT_TRUE(run.wait_for_line(
      logs, "audio 'mic': device stopped responding (scripted query failure), reconnecting"));
  run.system.fail_queries(false);
  ASSERT_TRUE(run.wait_for_line(logs, "audio 'mic': reconnecting"));
  EXPECT_GE(run.system.capture_opens(), 2);
}

}  // namespace
}  // namespace dl::recorder
