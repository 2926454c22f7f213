// Whether the game runs: a look through the process table (base/process_table)
// for a process whose executable is one
// of the game's ("wow.exe", "wowt.exe", "wowb.exe", "wowclassic.exe",
// "wowclassict.exe", any ASCII case). Under Wine the process image is the Wine
// loader, so the executable's name is looked for in the process's comm and in the
// first element of its cmdline as well as in its exe link. And the task that keeps
// the recorder armed while the game runs.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/process_table.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::orchestrator {

// True for the game's executable names, compared ignoring ASCII case.
bool is_game_executable_name(std::string_view name);

// A running game process: its pid, its image path (see below) and, for a
// process run by Wine, the WINEPREFIX of its environment when set.
struct GameProcess {
  int pid = 0;
  std::string image_path;
  std::optional<std::string> wine_prefix;
};

// The first game process found under `proc_root` (numeric entries only), or
// none. Processes that vanish while they are read are skipped. Blocking.
std::optional<GameProcess> find_game_process(
    const std::filesystem::path& proc_root = process_table_root());

// The image path of the first game process found under `proc_root` (numeric
// entries only): the cmdline's first element when it names the game, else the exe
// link's target. None when no game process is found or its path cannot be read.
// Processes that vanish while they are read are skipped. Blocking (file reads).
std::optional<std::string> query_process_image_path(
    const std::filesystem::path& proc_root = process_table_root());

// The query the watcher and the poller call; blocking.
using GameProcessQuery = std::function<std::optional<std::string>()>;

// The recorder's set-armed operation (true while the game runs).
using SetArmed = std::function<runtime::Task<void>(bool armed)>;

// Never returns. Every 5 s on `clock` (the first tick at once; ticks missed while
// set-armed was awaited fire back to back), unless `system_suspended` is set, asks
// `query` on the blocking pool and awaits `set_armed` with whether a path came back.
runtime::Task<void> poll_game_process(runtime::Runtime& runtime, runtime::Clock& clock,
                                      GameProcessQuery query, SetArmed set_armed,
                                      const std::atomic<bool>& system_suspended);

}  // namespace dl::orchestrator
