// Speed of the settings file: many commands read it on every use, and every
// change saves it whole, flush included.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "config/config_store.hpp"
#include "config/settings_file.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace dl::config;

// A settings record whose file is about 20 KB.
AppConfig large_config() {
  AppConfig config = default_app_config();
  for (int i = 0; i < 22; ++i) {
    config.recorder.activity_overrides["flavour_" + std::to_string(i)].record_pvp = i % 2 == 0;
  }
  for (int i = 0; i < 24; ++i) {
    config.recorder.cover_slots.push_back({"slot-" + std::to_string(i),
                                           true,
                                           0.8f * i,
                                           5,
                                           25,
                                           15,
                                           {CoverFill::Color{1, 2, 3}},
                                           false});
    config.recorder.upload_quiet_windows.push_back({"w", "19:00", "23:30", {0, 2, 4}});
  }
  config.recorder.audio_apps = {"Discord.exe", "spotify.exe", "TeamSpeak.exe"};
  config.games = {{"retail", "/g/_retail_/Logs", true}, {"classic", "/g/_classic_/Logs", true}};
  return config;
}

void BM_ReadConfig(benchmark::State& state) {
  const dl::test::TempDir folder("dl-bench-config");
  if (folder.path().empty()) return state.SkipWithError("could not make a folder");
  const std::filesystem::path path = folder.path() / "config.toml";
  {
    std::lock_guard lock(config_lock());
    if (!save_config(large_config(), path)) state.SkipWithError("could not write the file");
  }
  const auto size = std::filesystem::file_size(path);
  for (auto _ : state) {
    AppConfig config = read_config(path);
    benchmark::DoNotOptimize(config);
  }
  state.counters["file_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadConfig);

void BM_SaveConfig(benchmark::State& state) {
  const dl::test::TempDir folder("dl-bench-config");
  if (folder.path().empty()) return state.SkipWithError("could not make a folder");
  const std::filesystem::path path = folder.path() / "config.toml";
  const AppConfig config = large_config();
  for (auto _ : state) {
    std::lock_guard lock(config_lock());
    if (!save_config(config, path)) state.SkipWithError("save failed");
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
