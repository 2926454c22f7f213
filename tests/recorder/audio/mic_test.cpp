// The microphone tools' arithmetic and the two audio lists on a scripted
// sound system.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "json/record.hpp"
#include "platform/audio/fake_audio.hpp"
#include "recorder/audio/audio_mic.hpp"
#include "support/sent_events.hpp"

namespace dl::recorder {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

TEST(MicLevel, SilenceSquareAndSine) {
  std::vector<std::int16_t> square(960), sine(960);
  for (std::size_t i = 0; i < 960; ++i) {
    square[i] = (i / 20) % 2 == 0 ? 32767 : -32768;
    sine[i] = static_cast<std::int16_t>(32767 * std::sin(2 * M_PI * (i / 2) / 48.0));
  }
  EXPECT_EQ(mic_level_dbfs({}), -96.0f);
  EXPECT_EQ(mic_level_dbfs(std::vector<std::int16_t>(960, 0)), -96.0f);
  EXPECT_NEAR(mic_level_dbfs(square), 0.0f, 0.01f);
  EXPECT_NEAR(mic_level_dbfs(sine), -3.01f, 0.05f);
  EXPECT_NEAR(mic_level_dbfs(std::vector<std::int16_t>(960, 1)), -90.31f, 0.01f);
  std::vector<std::int16_t> faint(960, 0);
  faint[0] = 1;
  EXPECT_EQ(mic_level_dbfs(faint), -96.0f);  // about -120, floored
}

std::vector<std::int16_t> as16(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(MonitorOutput, GainRateChannelsAndFormats) {
  // 1.5 times, truncated toward zero and saturated.
  EXPECT_EQ(as16(monitor_render_bytes({30000, -3, 2, -32768}, {48000, 2, 16, false})),
            (std::vector<std::int16_t>{32767, -4, 3, -32768}));
  // 44.1 kHz: 480 frames give 441, each the nearest earlier input frame.
  std::vector<std::int16_t> ramp(960);
  for (std::size_t i = 0; i < 480; ++i)
    ramp[i * 2] = ramp[i * 2 + 1] = static_cast<std::int16_t>(i * 2);
  auto at_44k = as16(monitor_render_bytes(ramp, {44100, 2, 16, false}));
  ASSERT_EQ(at_44k.size(), 441u * 2);
  EXPECT_EQ(at_44k[100 * 2], (100 * 48000 / 44100) * 3);
  EXPECT_EQ(at_44k[440 * 2], (440 * 48000 / 44100) * 3);
  // Four channels: left, right, then zeros; as float and as 32-bit integers.
  auto floats = monitor_render_bytes({1000, -2000}, {48000, 4, 32, true});
  ASSERT_EQ(floats.size(), 16u);
  float f[4];
  std::memcpy(f, floats.data(), 16);
  EXPECT_EQ(f[0], 1500.0f / 32768.0f);
  EXPECT_EQ(f[1], -3000.0f / 32768.0f);
  EXPECT_EQ(f[2], 0.0f);
  EXPECT_EQ(f[3], 0.0f);
  auto wide = monitor_render_bytes({1000, -2000}, {48000, 1, 32, false});
  ASSERT_EQ(wide.size(), 4u);
  std::int32_t w = 0;
  std::memcpy(&w, wide.data(), 4);
  EXPECT_EQ(w, 1500 * 65536);
}

TEST(CaptureDeviceList, NamelessDevicesAreMikrofonAndIdlessOnesSkipped) {
  pa::FakeAudioSystem system;
  system.add_device({.id = "usb-1", .name = "USB Headset"});
  system.add_device({.id = "builtin", .name = ""});
  system.add_device({.id = "", .name = "Ghost"});
  EXPECT_EQ(list_capture_devices(system),
            (std::vector<records::MicDevice>{{"usb-1", "USB Headset"}, {"builtin", "Mikrofon"}}));
}

TEST(AudioAppsList, PlayingFirstThenKnownNamesOnceEach) {
  pa::FakeAudioSystem system;
  system.add_process({.pid = 30, .image_path = "/apps/Discord.exe"});
  system.add_process({.pid = 31, .image_path = "/apps/discord.exe"});
  system.add_process({.pid = 32, .image_path = "/apps/Wow.exe", .plays = false});
  AppIconLookup icons;
  icons.from_file = [](const std::string& exe, const std::string& path) {
    return std::pair<std::string, std::optional<std::string>>("file " + exe + " " + path, "icon");
  };
  icons.remembered = [](const std::string& exe) {
    return std::pair<std::string, std::optional<std::string>>("seen " + exe, std::nullopt);
  };
  auto entries =
      list_audio_apps_worker({" DISCORD.EXE ", "Wow.exe", "  ", "Missing.exe"}, system, icons);
  EXPECT_EQ(entries, (std::vector<records::ProcessInfo>{
                         {"Discord.exe", "file Discord.exe /apps/Discord.exe", "icon", true},
                         {"Wow.exe", "file Wow.exe /apps/Wow.exe", "icon", true},
                         {"Missing.exe", "seen Missing.exe", std::nullopt, false}}));
  EXPECT_EQ(json::write_text(entries[2]).value(),
            R"({"exe":"Missing.exe","name":"seen Missing.exe","icon":null,"running":false})");
}

TEST(MicTools, TheMeterEmitsAboutEvery80MsUntilStopped) {
  pa::FakeAudioSystem system;
  system.add_device({.id = "mic0",
                     .name = "Mic",
                     .format = {48000, 1, 32, true},
                     .tone = {.frequency = 1000, .amplitude = 1.0}});
  auto events = std::make_shared<dl::test::SentEvents>();
  MicPreview preview;
  std::thread meter([&] {
    run_mic_level_meter(preview.flag(), std::nullopt, events, {&system, {}});
  });
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
    if (events->events().size() >= 6) break;
  }
  preview.stop();
  meter.join();
  const auto seen = events->events();
  ASSERT_GE(seen.size(), 6u);
  // After the first interval every event holds a full-scale sine: about -3 dBFS.
  for (std::size_t i = 2; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, "mic-level");
    EXPECT_NEAR(std::stof(seen[i].second), -3.0f, 0.5f) << seen[i].second;
  }
}

}  // namespace
}  // namespace dl::recorder
