// The CPU session recording the root window of an Xvfb server started here.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "recorder/record_cpu.hpp"
#include "support/xvfb.hpp"

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;
namespace capture = platform::capture;

bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

TEST(CpuSessionX11, RecordsTheRootWindow) {
  if (!on_path("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  dl::testing::XvfbServer server;
  if (server.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  capture::X11Options options;
  options.display = server.display();
  auto x11 = capture::make_x11_capture(options);
  ASSERT_TRUE(x11.ok()) << x11.error().text();

  char name[] = "/tmp/dl_x11_session_XXXXXX";
  std::filesystem::path dir = mkdtemp(name);
  CpuRecordingEnv env;
  env.capture.source = std::shared_ptr<capture::CaptureSource>(std::move(*x11));
  env.media = default_media_platform();
  config::RecorderConfig settings;
  settings.encoder = "cpu";
  settings.fps = 10;
  settings.output_width = 640;
  settings.output_height = 360;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<CurrentFileSlot>();
  // 1.5 s of recording from the first frame on (the file appears with it); a
  // loaded machine may take a while to get there.
  std::thread stopper([stop, slot] {
    for (int i = 0; i < 400; ++i) {
      std::optional<std::string> path;
      if (auto guard = slot->lock(); guard) path = **guard;
      if (path && std::filesystem::exists(*path)) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1500ms);
    *stop = true;
  });
  auto finished = cpu_recording_session(stop, dir, settings, slot, env);
  stopper.join();
  ASSERT_TRUE(finished.ok()) << finished.error().text();

  std::string command =
      "ffprobe -v error -select_streams v -count_frames -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
      finished->file_path + "'";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  // Scaled by half to fit 640x360; about 10 frames a second for 1.5 s.
  ASSERT_EQ(out.rfind("h264,640,360,", 0), 0u) << out;
  int frames = std::stoi(out.substr(std::string("h264,640,360,").size()));
  EXPECT_GE(frames, 5);
  EXPECT_LE(frames, 20);
  EXPECT_EQ(finished->tech.width, 640u);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace dl::recorder
