/*
 * Gathers the conditions for a recording into one report, from settings read anew on each call.
 * The optional hooks in HealthEnv each replace one system probe, so a caller can supply its own
 * answers. The loop over the installs also builds the list of watched folders, which the search
 * for the newest log and the final folder count depend on. A probe that fails leaves its fields at
 * their defaults or sets a flag, and the remaining checks still run.
 */
#include "lifecycle/health.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <system_error>

#include "base/utf8.hpp"
#include "combatlog/file_reader.hpp"
#include "config/config_store.hpp"
#include "config/records.hpp"
#include "library/probe.hpp"
#include "library/storage.hpp"
#include "log/log.hpp"
#include "orchestrator/process_probe.hpp"
#include "platform/capture/capture.hpp"

namespace dl::lifecycle {
namespace {

namespace fs = std::filesystem;
// A decimal gigabyte, not 2^30 bytes. Both disk thresholds use it.
constexpr std::uint64_t kGb = 1'000'000'000;

std::string os_release_name() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=". One surrounding pair of double quotes is removed, so
    // `PRETTY_NAME="Foo 1"` gives `Foo 1`.
    std::string value = line.substr(12);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  // Reached when the file cannot be opened or has no such entry.
  return "Linux";
}

// Lossy, so a path that is not valid UTF-8 can still be put into the report.
std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace

records::SystemSupport linux_system_support() {
  records::SystemSupport support;
  support.os_version = os_release_name();
  struct utsname name {};
  // If uname fails, the version text stays at the distribution's name.
  if (::uname(&name) == 0) support.os_version += std::string(", Linux ") + name.release;
  support.windows_build = 0;
  const auto window_read = platform::capture::x11_window_read({});
  // On this platform the field carries the answer of the X11 probe. An error from it means that
  // windows cannot be captured, and can_record below follows it.
  support.wgc_supported = window_read.ok();
  if (window_read && *window_read == platform::capture::X11WindowRead::ScreenArea) {
    support.os_version += ", window capture from the screen (no Composite extension)";
  }
  support.can_record = support.wgc_supported;
  if (!support.can_record) {
    DL_WARN("dusklanterns::commands", "system does not support recording: {} (build {}, wgc {})",
            support.os_version, support.windows_build, support.wgc_supported);
  }
  return support;
}

records::HealthReport build_health_report(const HealthEnv& env, bool is_recording) {
  records::HealthReport report;
  // 1. Fresh settings.
  const config::AppConfig settings = config::read_config(env.data_dir / "config.toml");
  // 2. System support.
  const records::SystemSupport support =
      env.system_support ? env.system_support() : linux_system_support();
  report.os_version = support.os_version;
  report.windows_build = support.windows_build;
  report.wgc_supported = support.wgc_supported;
  report.can_record = support.can_record;
  // 3. The disk, without the library's usage.
  report.min_free_gb = settings.recorder.min_free_gb;
  auto space = env.volumes != nullptr
                   ? library::disk_free_space(settings.recordings_dir, *env.volumes)
                   : library::disk_free_space(settings.recordings_dir);
  if (space) {
    report.disk_free_bytes = space->first;
    // A configured minimum of 0 turns the low warning off. With a minimum of 20 and 15,000,000,000
    // bytes free, the disk is low but not critical.
    report.disk_low = report.min_free_gb != 0 &&
                      space->first < static_cast<std::uint64_t>(report.min_free_gb) * kGb;
    // This limit is fixed at 1 GB and does not depend on the setting.
    report.disk_critical = space->first < kGb;
  } else {
    report.disk_unknown = true;
  }
  // 4. and 5. Every install; the enabled ones are watched.
  std::vector<fs::path> watched;
  for (const config::GameInstall& game : settings.games) {
    std::error_code ec;
    records::GameHealth health;
    health.version = game.version;
    health.log_dir = text_of(game.log_dir);
    health.enabled = game.enabled;
    // With `ec` passed, a missing or unreadable folder gives false instead of an exception.
    health.dir_exists = fs::is_directory(game.log_dir, ec);
    health.log_count = config::count_combat_logs(game.log_dir);
    report.games.push_back(std::move(health));
    // Disabled installs appear in the report but take no part in the newest-log search or the
    // folder count.
    if (game.enabled) watched.push_back(game.log_dir);
  }
  // 6. and 7. The newest combat log of the watched folders.
  if (const auto newest = combatlog::newest_combat_log_file(watched)) {
    report.active_log = text_of(*newest);
    const auto [advanced, roster] = library::probe_log_markers(*newest);
    report.advanced_logging = advanced;
    report.last_pull_roster = roster;
    std::error_code size_error;
    std::error_code time_error;
    const auto size = fs::file_size(*newest, size_error);
    const auto written = fs::last_write_time(*newest, time_error);
    // The log may vanish between the search and these reads, so size and age are filled in only
    // when both reads succeeded.
    if (!size_error && !time_error) {
      report.active_log_size_bytes = size;
      const auto written_at = std::chrono::file_clock::to_sys(written);
      const auto now = env.now ? env.now() : std::chrono::system_clock::now();
      // A file time ahead of the clock leaves the age unset; the unsigned cast would otherwise
      // turn a negative age into a huge one. A log written 90.7 seconds ago gives 90.
      if (written_at <= now) {
        report.active_log_age_secs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - written_at).count());
      }
    }
  }
  // 8. and 9.
  report.wow_running = env.game_image_path ? env.game_image_path().has_value()
                                           : orchestrator::query_process_image_path().has_value();
  report.is_recording = is_recording;
  // 10.
  for (const fs::path& dir : watched) {
    std::error_code ec;
    // Counts only the enabled folders that exist, so the number can be lower than that of the
    // enabled installs.
    if (fs::is_directory(dir, ec)) ++report.watched_dirs;
  }
  // 11.
  report.recordings_dir = text_of(settings.recordings_dir);
  report.recordings_dir_writable = library::probe_log_dir_writable(settings.recordings_dir);
  return report;
}

}  // namespace dl::lifecycle
