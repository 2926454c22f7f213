// The CPU session recording the root window of an Xvfb server started here.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "recorder/session/counting_encoders.hpp"
#include "recorder/session/record_cpu.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

namespace dl::recorder {
namespace {

using namespace std::chrono_literals;
namespace capture = platform::capture;

bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

constexpr std::uint64_t kFrames = 15;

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
  CountingEncoders encoders;
  CpuRecordingEnv env;
  env.capture.source = std::shared_ptr<capture::CaptureSource>(std::move(*x11));
  env.media = default_media_platform();
  env.media.encoders = &encoders;
  config::RecorderConfig settings;
  settings.encoder = "cpu";
  settings.fps = 10;
  settings.output_width = 640;
  settings.output_height = 360;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<CurrentFileSlot>();
  // Fifteen frames encoded, however long a loaded machine takes for them.
  std::thread stopper([stop, encoded = encoders.encoded] {
    (void)dl::testing::wait_until([&] { return encoded->load() >= kFrames; });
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
  // Scaled by half to fit 640x360; every encoded frame is in the file.
  ASSERT_EQ(out.rfind("h264,640,360,", 0), 0u) << out;
  const std::uint64_t frames = std::stoull(out.substr(std::string("h264,640,360,").size()));
  EXPECT_GE(frames, kFrames);
  EXPECT_EQ(frames, encoders.encoded->load());
  EXPECT_EQ(finished->tech.width, 640u);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace dl::recorder
