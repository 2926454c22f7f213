/*
 * Derives the first values of the settings-driven state cells, leaving out the log folders of
 * disabled games.
 */
#include "state/app_state.hpp"

#include "config/records.hpp"

namespace dl::state {

std::vector<std::filesystem::path> enabled_log_dirs(const config::AppConfig& settings) {
  std::vector<std::filesystem::path> dirs;
  for (const auto& game : settings.games) {
    if (game.enabled) dirs.push_back(game.log_dir);
  }
  return dirs;
}

SettingsCells settings_cells(const config::AppConfig& settings) {
  // Initialised by position, so the order must match the fields of SettingsCells; the explicit
  // template arguments fix the atomics' types.
  return SettingsCells{
      runtime::make_locked(enabled_log_dirs(settings)),
      runtime::make_locked(settings.identity),
      runtime::make_atomic<std::uint32_t>(settings.recorder.upload_speed_limit_kbps),
      runtime::make_atomic<bool>(settings.hide_to_tray),
  };
}

}  // namespace dl::state
