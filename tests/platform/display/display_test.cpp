// Monitor sizes, the game's window and monitor on a private Xvfb, a window
// handed to the window manager to be minimised, and the kernel's GPU engine
// and memory figures from scripted fdinfo texts and a made-up process table.
#include "platform/display/display.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "json/record.hpp"
#include "platform/capture/window_lookup.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

// Last: its macros (None, Status, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace dl::platform::display {
// The three texts in a failure message.
void PrintTo(const GpuEngineLoad& load, std::ostream* out) {
  *out << "{" << load.gpu_3d << ", " << load.gpu_enc << ", " << load.gpu_copy << "}";
}
}  // namespace dl::platform::display

namespace dl::platform {
namespace {

using display::DisplayResolution;

TEST(DisplayResolutions, DistinctLargestAreaFirst) {
  struct Case {
    const char* what;
    std::vector<DisplayResolution> in;
    std::vector<DisplayResolution> out;
  };
  const Case cases[] = {
      {"two of a size and a smaller one",
       {{2560, 1440}, {1920, 1080}, {2560, 1440}},
       {{2560, 1440}, {1920, 1080}}},
      {"areas decide, not widths", {{1920, 1200}, {2560, 1080}}, {{2560, 1080}, {1920, 1200}}},
      {"equal areas keep their order", {{1080, 1920}, {1920, 1080}}, {{1080, 1920}, {1920, 1080}}},
      {"a side of 1 is left out", {{1, 1080}, {1920, 1}, {800, 600}}, {{800, 600}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(display::distinct_by_area(c.in), c.out);
  }
  EXPECT_EQ(*json::write_text(std::vector<DisplayResolution>{{1920, 1080}}),
            R"([{"width":1920,"height":1080}])");
}

TEST(GpuEngines, LoadOfThisProcessFromTheKernelFigures) {
  const std::vector<std::string> before_texts = {
      "pos:\t0\ndrm-driver:\ti915\ndrm-client-id:\t7\ndrm-engine-render:\t1000000000 ns\n"
      "drm-engine-video:\t0 ns\ndrm-engine-copy:\t0 ns\n",
      // The same client seen through a second descriptor counts once.
      "drm-client-id:\t7\ndrm-engine-render:\t1000000000 ns\n"};
  const std::vector<std::string> after_texts = {
      "drm-client-id:\t7\ndrm-engine-render:\t1202600000 ns\ndrm-engine-video:\t50000000 ns\n"
      "drm-engine-copy:\t0 ns\ndrm-engine-capacity-video:\t2\n",
      "drm-client-id:\t7\ndrm-engine-render:\t1202600000 ns\n",
      // Another client of the process: an amdgpu encoder.
      "drm-client-id:\t9\ndrm-engine-enc:\t0 ns\n"};
  const auto before = display::parse_drm_fdinfo(before_texts);
  const auto after = display::parse_drm_fdinfo(after_texts);
  EXPECT_EQ(before.at("render"), 1'000'000'000u);
  EXPECT_EQ(display::engine_load(before, after, 1'000'000'000),
            (display::GpuEngineLoad{"20.3%", "5.0%", "0.0%"}));
  EXPECT_EQ(display::engine_load({}, {}, 1'000'000'000), display::GpuEngineLoad{});
  EXPECT_EQ(display::engine_load(before, after, 0), display::GpuEngineLoad{});
}

TEST(GpuEngines, ClientsOfFdinfoTexts) {
  const auto amd = display::parse_drm_client(
      "pos:\t0\nflags:\t02100002\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\n"
      "drm-client-id:\t12\ndrm-engine-gfx:\t 1500 ns\ndrm-engine-capacity-gfx:\t1\n"
      "drm-memory-vram:\t2048 KiB\ndrm-memory-gtt:\t4096 KiB\ndrm-resident-vram:\t1 MiB\n"
      "drm-total-vram:\t8 MiB\n");
  ASSERT_TRUE(amd);
  EXPECT_EQ(amd->driver, "amdgpu");
  EXPECT_EQ(amd->device, "0000:03:00.0");
  EXPECT_EQ(amd->id, "12");
  EXPECT_EQ(amd->engines, (display::EngineTimes{{"gfx", 1500}}));
  EXPECT_EQ(amd->vram_bytes, 1'048'576u);  // resident, not the older key beside it

  const auto xe = display::parse_drm_client(
      "drm-driver:\txe\ndrm-client-id:\t4\ndrm-resident-vram0:\t3072\n"
      "drm-resident-vram1:\t1 KiB\ndrm-resident-system:\t99 MiB\ndrm-memory-local0:\t5 MiB\n");
  ASSERT_TRUE(xe);
  EXPECT_TRUE(xe->engines.empty());
  EXPECT_EQ(xe->vram_bytes, 3072u + 1024u + 5u * 1'048'576u);

  const auto silent = display::parse_drm_client("drm-driver:\tnvidia-drm\ndrm-client-id:\t3\n");
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->engines.empty());
  EXPECT_FALSE(silent->vram_bytes);
  EXPECT_FALSE(display::parse_drm_client("pos:\t0\nflags:\t02\nmnt_id:\t15\n"));
}

// A made-up process table and sysfs: the descriptors of process 4242 (an
// fdinfo text and a link each) before and after one second, and the cards.
struct FakeGpuMachine {
  dl::test::TempDir dir;
  std::filesystem::path proc() const { return dir.path() / "proc"; }
  std::filesystem::path sys() const { return dir.path() / "sys"; }
  void descriptor(int fd, const std::string& fdinfo, const std::string& link) const {
    const auto process = proc() / "4242";
    std::filesystem::create_directories(process / "fdinfo");
    std::filesystem::create_directories(process / "fd");
    std::ofstream(process / "fdinfo" / std::to_string(fd)) << fdinfo;
    std::error_code ignored;
    std::filesystem::remove(process / "fd" / std::to_string(fd), ignored);
    std::filesystem::create_symlink(link, process / "fd" / std::to_string(fd));
  }
  void card(const std::string& name, const std::string& vram_used = {}) const {
    std::filesystem::create_directories(sys() / name / "device");
    if (!vram_used.empty())
      std::ofstream(sys() / name / "device" / "mem_info_vram_used") << vram_used;
  }
};

TEST(GpuUsage, LoadAndMemoryOfAProcessFromItsDescriptors) {
  struct Descriptor {
    int fd;
    std::string before, after, link;
  };
  struct Case {
    const char* what;
    std::vector<Descriptor> descriptors;
    std::vector<std::pair<std::string, std::string>> cards;  // name, mem_info_vram_used
    display::GpuEngineLoad load;
    std::string vram;
    std::size_t dumped;
  };
  const std::string i915_7 = "drm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t7\n";
  const std::string amd_9 = "drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t9\n";
  const std::string socket = "pos:\t0\nflags:\t02\n";
  const display::GpuEngineLoad none{};
  const display::GpuEngineLoad idle{"0.0%", "0.0%", "0.0%"};
  const Case cases[] = {
      {"no card, no GPU descriptor", {{3, socket, socket, "socket:[1]"}}, {}, none, "n/a", 0},
      {"a card this process does not use",
       {{3, socket, socket, "socket:[1]"}},
       {{"card0", ""}, {"card0-HDMI-A-1", ""}},
       idle,
       "n/a",
       0},
      {"the amdgpu card's own memory figure",
       {},
       {{"card0", ""}, {"card1", "2147483648\n"}},
       idle,
       "2048MB",
       0},
      {"a GPU device that gives no figures",
       {{3, socket, socket, "/dev/nvidia0"}},
       {{"card0", ""}},
       none,
       "n/a",
       0},
      {"a DRM client without figures",
       {{3, "drm-driver:\tnvidia-drm\ndrm-client-id:\t3\n",
         "drm-driver:\tnvidia-drm\ndrm-client-id:\t3\n", "/dev/dri/card0"}},
       {{"card0", ""}},
       none,
       "n/a",
       0},
      // Memory, but no engine figures: the load is not known.
      {"a DRM client with memory figures only",
       {{3, "drm-driver:\txe\ndrm-client-id:\t4\ndrm-resident-vram0:\t8 MiB\n",
         "drm-driver:\txe\ndrm-client-id:\t4\ndrm-resident-vram0:\t8 MiB\n",
         "/dev/dri/renderD128"}},
       {{"card0", ""}},
       none,
       "8MB",
       0},
      // xe counts busy GPU cycles against the GPU's own: half of the render
      // engine's, a quarter of the copy engine's; the new client's share is
      // not known yet.
      {"engines in GPU cycles",
       {{3,
         "drm-driver:\txe\ndrm-client-id:\t4\ndrm-resident-vram0:\t8 MiB\n"
         "drm-cycles-rcs:\t100\ndrm-total-cycles-rcs:\t7000\ndrm-cycles-bcs:\t0\n"
         "drm-total-cycles-bcs:\t7000\ndrm-cycles-vcs:\t0\ndrm-total-cycles-vcs:\t7000\n"
         "drm-engine-capacity-vcs:\t2\n",
         "drm-driver:\txe\ndrm-client-id:\t4\ndrm-resident-vram0:\t8 MiB\n"
         "drm-cycles-rcs:\t600\ndrm-total-cycles-rcs:\t8000\ndrm-cycles-bcs:\t250\n"
         "drm-total-cycles-bcs:\t8000\ndrm-cycles-vcs:\t0\ndrm-total-cycles-vcs:\t8000\n"
         "drm-engine-capacity-vcs:\t2\n",
         "/dev/dri/renderD128"},
        {4, socket, "drm-driver:\txe\ndrm-client-id:\t5\ndrm-cycles-rcs:\t900\n"
                    "drm-total-cycles-rcs:\t8000\n", "/dev/dri/renderD128"}},
       {{"card0", ""}},
       {"50.0%", "0.0%", "25.0%"},
       "8MB",
       4},
      {"engines and memory of two clients, one seen twice",
       {{3,
         i915_7 + "drm-engine-render:\t1000000000 ns\ndrm-engine-video:\t0 ns\n"
                  "drm-engine-copy:\t0 ns\ndrm-resident-local0:\t512 MiB\n",
         i915_7 + "drm-engine-render:\t1202600000 ns\ndrm-engine-video:\t50000000 ns\n"
                  "drm-engine-copy:\t0 ns\ndrm-resident-local0:\t512 MiB\n",
         "/dev/dri/renderD128"},
        {4,
         i915_7 + "drm-engine-render:\t1000000000 ns\ndrm-engine-video:\t0 ns\n"
                  "drm-engine-copy:\t0 ns\ndrm-resident-local0:\t512 MiB\n",
         i915_7 + "drm-engine-render:\t1202600000 ns\ndrm-engine-video:\t50000000 ns\n"
                  "drm-engine-copy:\t0 ns\ndrm-resident-local0:\t512 MiB\n",
         "/dev/dri/renderD128"},
        // A client opened during the second: all its time counts.
        {5, socket, amd_9 + "drm-engine-enc:\t10000000 ns\ndrm-memory-vram:\t1024 KiB\n",
         "/dev/dri/renderD129"},
        {6, socket, socket, "socket:[1]"}},
       {{"card0", "99999999\n"}, {"card1", ""}},
       {"20.3%", "6.0%", "0.0%"},
       "513MB",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGpuMachine machine;
    std::filesystem::create_directories(machine.proc() / "4242");
    std::filesystem::create_directories(machine.sys());
    for (const auto& [name, vram] : c.cards) machine.card(name, vram);
    for (const Descriptor& d : c.descriptors) machine.descriptor(d.fd, d.before, d.link);
    display::GpuUsageSampler sampler({machine.proc(), machine.sys(), 4242}, 5'000'000'000);
    for (const Descriptor& d : c.descriptors) machine.descriptor(d.fd, d.after, d.link);
    const display::GpuUsageSample first = sampler.sample(6'000'000'000);
    EXPECT_EQ(first.load, c.load);
    EXPECT_EQ(first.vram, c.vram);
    EXPECT_EQ(first.dump.size(), c.dumped);
    // Only the first sample names its engines.
    EXPECT_TRUE(sampler.sample(7'000'000'000).dump.empty());
  }
}

TEST(GpuUsage, TheFirstSampleNamesEveryEngineOfEachClient) {
  FakeGpuMachine machine;
  std::filesystem::create_directories(machine.sys() / "card0");
  machine.descriptor(3,
                     "drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t9\n"
                     "drm-engine-gfx:\t0 ns\ndrm-engine-enc:\t0 ns\n",
                     "/dev/dri/renderD128");
  display::GpuUsageSampler sampler({machine.proc(), machine.sys(), 4242}, 0);
  machine.descriptor(3,
                     "drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t9\n"
                     "drm-engine-gfx:\t500000000 ns\ndrm-engine-enc:\t125000 ns\n",
                     "/dev/dri/renderD128");
  const display::GpuUsageSample first = sampler.sample(2'000'000'000);
  EXPECT_EQ(first.dump,
            (display::GpuEngineDump{{"pid_4242 amdgpu 0000:03:00.0 client 9 engine enc", 0.00625},
                                    {"pid_4242 amdgpu 0000:03:00.0 client 9 engine gfx", 25.0}}));
  EXPECT_EQ(first.load, (display::GpuEngineLoad{"25.0%", "0.0%", "0.0%"}));
}

TEST(GameWindow, FoundByItsProcessElseByItsTitle) {
  using capture::TopLevelWindow;
  const std::vector<TopLevelWindow> windows = {
      {1, 100, ""},                                   // the game's window without a title
      {2, 200, "Browser — World of Warcraft guide"},  // another program naming the game
      {3, 100, "World of Warcraft"},
  };
  EXPECT_EQ(capture::pick_game_window(windows, 100), 3u);
  EXPECT_EQ(capture::pick_game_window({windows[0], windows[1]}, 100), 2u);
  EXPECT_EQ(capture::pick_game_window({windows[0]}, 100), std::nullopt);
  EXPECT_EQ(capture::find_game_window(":0", std::nullopt), std::nullopt);  // no game process
}

// The game's stand-in on a real X server: found through its _NET_WM_PID, on
// the server's one monitor, whose size is listed.
TEST(GameWindow, OnAPrivateXServer) {
  testing::XvfbServer xvfb(1024, 768);
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  const std::string display_env = "DISPLAY=" + xvfb.display();
  char* argv[] = {const_cast<char*>(DL_GAME_BINARY), nullptr};
  std::vector<char*> env;
  env.push_back(const_cast<char*>(display_env.c_str()));
  env.push_back(nullptr);
  pid_t game = -1;
  ASSERT_EQ(posix_spawn(&game, DL_GAME_BINARY, nullptr, nullptr, argv, env.data()), 0);
  std::optional<std::uint64_t> window;
  dl::testing::wait_until([&] {
    window = capture::find_game_window(xvfb.display(), game);
    return window.has_value();
  });
  EXPECT_TRUE(window.has_value());
  const auto sizes = display::collect_display_resolutions(xvfb.display());
  EXPECT_EQ(sizes, (std::vector<DisplayResolution>{{1024, 768}}));
  EXPECT_TRUE(display::find_game_monitor_name(xvfb.display(), window).has_value());
  EXPECT_FALSE(display::query_display_hdr(std::nullopt).hdr);
  ::kill(game, SIGKILL);
  ::waitpid(game, nullptr, 0);
}

// A window found through its process is handed to the window manager to be
// minimised: the test's own connection stands in for the window manager and
// receives the change to the iconic state for that window.
TEST(ProgramWindow, FoundByItsProcessAndAskedToMinimise) {
  testing::XvfbServer xvfb(800, 600);
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  Display* wm = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(wm, nullptr);
  XSelectInput(wm, DefaultRootWindow(wm), SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(wm, False);
  const std::string display_env = "DISPLAY=" + xvfb.display();
  char* argv[] = {const_cast<char*>(DL_GAME_BINARY), nullptr};
  char* env[] = {const_cast<char*>(display_env.c_str()), nullptr};
  pid_t program = -1;
  ASSERT_EQ(posix_spawn(&program, DL_GAME_BINARY, nullptr, nullptr, argv, env), 0);
  // With a window manager in place the program's map request comes to it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (XPending(wm) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    XEvent event;
    XNextEvent(wm, &event);
    if (event.type == MapRequest) {
      XMapWindow(wm, event.xmaprequest.window);
      XSync(wm, False);
      break;
    }
  }
  const auto window =
      capture::wait_for_window_of(xvfb.display(), program, std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(
      capture::wait_for_window_of(xvfb.display(), program + 100000, std::chrono::milliseconds(0)),
      std::nullopt);

  ASSERT_TRUE(capture::iconify_window(xvfb.display(), *window));
  const Atom change_state = XInternAtom(wm, "WM_CHANGE_STATE", False);
  bool asked = false;
  while (!asked && std::chrono::steady_clock::now() < deadline) {
    if (XPending(wm) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    XEvent event;
    XNextEvent(wm, &event);
    asked = event.type == ClientMessage && event.xclient.message_type == change_state &&
            event.xclient.window == *window && event.xclient.data.l[0] == IconicState;
  }
  EXPECT_TRUE(asked);
  EXPECT_FALSE(capture::iconify_window(":999", *window));
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  XCloseDisplay(wm);
}

}  // namespace
}  // namespace dl::platform
