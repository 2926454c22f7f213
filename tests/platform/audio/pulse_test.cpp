// The sound-server layer on a private PulseAudio daemon: its devices, the
// processes that play, and capture of an application and of a microphone,
// checked by the tone each of them plays.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/audio/audio.hpp"
#include "platform/audio/pulse_fixture.hpp"

namespace dl::platform::audio {
namespace {

using namespace std::chrono_literals;
using testing::loudest;
using testing::program;
using testing::PulseTest;

// 48 kHz 16-bit stereo read from `stream` until `wanted` frames came (or 60 s
// passed); empty for a stream of another format. A new monitor of an
// application hears it once the output has played what it had rendered
// ahead, which can take a second or two.
std::vector<std::int16_t> capture_frames(CaptureStream& stream, std::size_t wanted) {
  std::vector<std::int16_t> out;
  if (stream.format() != StreamFormat{48000, 2, 16, false}) return out;
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       out.size() < wanted * 2 && std::chrono::steady_clock::now() < give_up;) {
    auto size = stream.next_packet_size();
    if (size && *size > 0) {
      auto packet = stream.get_packet();
      if (packet && packet->data != nullptr) {
        const std::size_t at = out.size();
        out.resize(at + std::size_t{packet->frames} * 2);
        std::memcpy(out.data() + at, packet->data, std::size_t{packet->frames} * 4);
      }
      stream.release_packet();
      continue;
    }
    std::this_thread::sleep_for(5ms);
  }
  return out;
}

TEST_F(PulseTest, ThePlatformListsAndCapturesDevicesAndApplications) {
  auto& system = default_audio_system();
  auto devices = system.list_capture_devices();
  ASSERT_TRUE(devices) << devices.error().message;
  ASSERT_EQ(devices->size(), 1u);  // the null sink's monitor is not a microphone
  EXPECT_EQ((*devices)[0].id, "dl_mic");

  auto player = play(program("ToneA"), 440);
  ASSERT_TRUE(wait_playing(player->pid()));
  auto path = system.process_image_path(static_cast<std::uint32_t>(player->pid()));
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->ends_with("/" + program("ToneA"))) << *path;

  auto app = system.open_process_capture(static_cast<std::uint32_t>(player->pid()), 200);
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_EQ((*app)->format(), (StreamFormat{48000, 2, 16, false}));
  // The monitor may hear the player only a second or two in, and a loaded
  // machine can leave gaps, even one in every half second: the loudest tenth
  // of a second (44 whole periods of the tone) is the one to judge.
  auto app_samples = capture_frames(**app, 96'000);
  ASSERT_GE(app_samples.size(), 2u * 96'000);
  EXPECT_NEAR(loudest(app_samples, 440, 4'800), 0.3, 0.05);
  EXPECT_LT(loudest(app_samples, 1000), 0.01);

  auto mic = system.open_device_capture(std::string("dl_mic"), 1000);
  ASSERT_TRUE(mic) << mic.error().message;
  EXPECT_EQ((*mic)->format(), (StreamFormat{48000, 2, 16, false}));
  auto mic_samples = capture_frames(**mic, 48'000);
  ASSERT_GE(mic_samples.size(), 2u * 48'000);
  EXPECT_GT(loudest(mic_samples, 1000), 0.05);
  EXPECT_LT(loudest(mic_samples, 440), 0.01);

  auto missing = system.open_device_capture(std::string("no-such-mic"), 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, AudioStage::Endpoint);
}

}  // namespace
}  // namespace dl::platform::audio
