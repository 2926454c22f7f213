// dlctl health | detect-game [--home DIR] | encoders | displays: what the
// recorder finds on this machine, as the application's commands answer it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/paths.hpp"
#include "json/path.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "library/game_install.hpp"
#include "lifecycle/health.hpp"
#include "orchestrator/process_probe.hpp"
#include "platform/capture/window_lookup.hpp"
#include "platform/display/display.hpp"
#include "recorder/encode/encoder_list.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

template <typename T>
int print_json(const T& value) {
  auto text = dl::json::write_text(value);
  if (!text) {
    std::fprintf(stderr, "dlctl: %s\n", text.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", text->c_str());
  return 0;
}

const dlctl::Registrar kHealth{
    "health", "the recording health record (settings of the data folder, or --data-dir DIR)",
    [](const dlctl::Args& args) {
      std::filesystem::path dir = dl::data_dir();
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--data-dir" && i + 1 < args.size()) {
          dir = args[++i];
        } else {
          std::fprintf(stderr, "usage: dlctl health [--data-dir DIR]\n");
          return 2;
        }
      }
      // No recorder runs in this tool.
      return print_json(dl::lifecycle::build_health_report(dl::lifecycle::HealthEnv{dir}, false));
    }};

const dlctl::Registrar kDetectGame{
    "detect-game", "the proposed combat-log folder of a Wine/Proton install ([--home DIR])",
    [](const dlctl::Args& args) {
      dl::library::GameInstallEnv env;
      const char* home = std::getenv("HOME");
      if (home != nullptr) env.home = home;
      const char* prefix = std::getenv("WINEPREFIX");
      if (prefix != nullptr && *prefix != '\0') env.wine_prefix = prefix;
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--home" && i + 1 < args.size()) {
          env.home = args[++i];
        } else {
          std::fprintf(stderr, "usage: dlctl detect-game [--home DIR]\n");
          return 2;
        }
      }
      if (auto game = dl::orchestrator::find_game_process()) {
        env.running = dl::library::RunningGame{game->image_path, game->wine_prefix};
      }
      const auto found = dl::library::detect_game_install(env);
      if (!found) {
        std::printf("null\n");
        return 1;
      }
      return print_json(*found);
    }};

const dlctl::Registrar kEncoders{"encoders", "the encoder choices this machine offers",
                                 [](const dlctl::Args&) {
                                   return print_json(dl::recorder::list_hardware_encoders(
                                       dl::recorder::system_encoder_enumeration()));
                                 }};

const dlctl::Registrar kDisplays{
    "displays", "monitor sizes, the game's monitor, HDR state, GPU load, video memory and adapter",
    [](const dlctl::Args&) {
      namespace display = dl::platform::display;
      const auto sizes = display::collect_display_resolutions();
      std::optional<std::uint64_t> window;
      if (auto game = dl::orchestrator::find_game_process()) {
        window = dl::platform::capture::find_game_window("", game->pid);
      }
      const auto monitor = display::find_game_monitor_name("", window);
      const display::DisplayHdrInfo hdr = display::query_display_hdr(monitor);
      display::GpuUsageSampler gpu({}, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const display::GpuUsageSample figures = gpu.sample(500'000'000);
      const display::GpuEngineLoad& load = figures.load;
      auto sizes_text = dl::json::write_text(sizes);
      std::printf("{\"resolutions\":%s,\"game_monitor\":%s,\"hdr\":%s,\"sdr_white_nits\":%.1f,"
                  "\"peak_nits\":%.1f,\"gpu_3d\":\"%s\",\"gpu_enc\":\"%s\",\"gpu_copy\":\"%s\","
                  "\"vram\":\"%s\",\"adapter\":%s}\n",
                  sizes_text ? sizes_text->c_str() : "[]",
                  monitor ? dl::json::write_text(*monitor)->c_str() : "null",
                  hdr.hdr ? "true" : "false", hdr.sdr_white_nits, hdr.peak_nits,
                  load.gpu_3d.c_str(), load.gpu_enc.c_str(), load.gpu_copy.c_str(),
                  figures.vram.c_str(),
                  [] {
                    static std::string adapter;
                    auto found = dl::platform::display::describe_gpu_adapters();
                    adapter = found ? *dl::json::write_text(*found) : "null";
                    return adapter.c_str();
                  }());
      return 0;
    }};

}  // namespace
