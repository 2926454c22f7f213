#include "config/records.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace dl::config {

const char* recorder_mode_text(RecorderMode mode) noexcept {
  switch (mode) {
    case RecorderMode::Auto:
      return "auto";
    case RecorderMode::GpuPerformance:
      return "gpu_performance";
    case RecorderMode::CpuCompatibility:
      return "cpu_compatibility";
  }
  return "auto";
}

std::optional<RecorderMode> recorder_mode_from_text(std::string_view text) noexcept {
  if (text == "auto") return RecorderMode::Auto;
  if (text == "gpu_performance") return RecorderMode::GpuPerformance;
  if (text == "cpu_compatibility") return RecorderMode::CpuCompatibility;
  return std::nullopt;
}

std::filesystem::path resolve_default_recordings_dir() {
  // USERPROFILE where it is set, else the Linux profile folder HOME.
  const char* profile = std::getenv("USERPROFILE");
  if (profile == nullptr || *profile == '\0' || !is_valid_utf8(profile)) profile = std::getenv("HOME");
  if (profile == nullptr || *profile == '\0' || !is_valid_utf8(profile)) return "DuskLanterns";
  return std::filesystem::path(profile) / "Videos" / "DuskLanterns";
}

CoverSlot default_cover_slot() {
  CoverSlot slot;
  slot.id = kDefaultCoverSlotId;
  slot.enabled = true;
  slot.x_pct = 0;
  slot.y_pct = 76;
  slot.w_pct = 26;
  slot.h_pct = 22;
  slot.fill.value = CoverFill::Default{};
  slot.keep_aspect_ratio = true;
  return slot;
}

std::vector<std::filesystem::path> enabled_log_dirs(const std::vector<GameInstall>& games) {
  std::vector<std::filesystem::path> out;
  for (const GameInstall& game : games) {
    if (game.enabled) out.push_back(game.log_dir);
  }
  return out;
}

AppConfig default_app_config() {
  AppConfig config;
  config.recorder.cover_slots.push_back(default_cover_slot());
  std::filesystem::path recordings = resolve_default_recordings_dir();
  config.backend.kind = "local";
  config.backend.local_root = utf8_lossy(recordings.native());
  config.recordings_dir = std::move(recordings);
  return config;
}

}  // namespace dl::config
