// The recording health check: whether a recording can be made right now and,
// if not, what stands in the way (system support, the game, every configured
// install and its combat-log folder, the newest log, the recordings folder
// and its free space). It changes nothing but a short-lived probe file in the
// recordings folder and never fails: every check degrades into a field value.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "records/command_results.hpp"

namespace dl::platform::storage {
class Volumes;
}

namespace dl::lifecycle {

struct HealthEnv {
  std::filesystem::path data_dir;  // holds "config.toml"
  // The running game's image path; none: the /proc probe.
  std::function<std::optional<std::string>()> game_image_path;
  // The system-support check; none: linux_system_support().
  std::function<records::SystemSupport()> system_support;
  platform::storage::Volumes* volumes = nullptr;  // none: the system's
  // The time the log's age is counted to; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// What this machine offers for recording: the system's name and kernel as
// the version text, build 0, and whether the X display ($DISPLAY) can be
// captured, which is also whether a recording can be made. A display without
// the Composite extension, whose game window is read from the screen (what
// lies over it shows), adds ", window capture from the screen (no Composite
// extension)" to the version text. Logs a WARN line
// "system does not support recording: {} (build {}, wgc {})" when it cannot.
records::SystemSupport linux_system_support();

// The report, with `is_recording` as the recorder answered. Blocking (file
// system and /proc reads).
records::HealthReport build_health_report(const HealthEnv& env, bool is_recording);

}  // namespace dl::lifecycle
