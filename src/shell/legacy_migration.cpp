#include "shell/legacy_migration.hpp"

#include <cstdlib>
#include <thread>

#include "base/app_info.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"

namespace dl::shell {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::legacy_identifier";
constexpr int kAttempts = 15;
constexpr std::chrono::milliseconds kPause{200};

}  // namespace

fs::path local_data_dir() {
  for (const char* variable : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/' && is_valid_utf8(value)) return value;
  }
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".local" / "share";
  return {};
}

std::filesystem::path browser_profile_dir(std::string_view identifier) {
  const char* local = std::getenv("LOCALAPPDATA");
  const bool has_local = local && local[0] == '/' && is_valid_utf8(local);
  const char* appdata = std::getenv("APPDATA");
  if (!has_local && appdata && appdata[0] == '/' && is_valid_utf8(appdata)) {
    return data_dir() / "webview";
  }
  const fs::path base = local_data_dir();
  return base.empty() ? fs::path() : base / std::string(identifier);
}

void migrate_legacy_webview_data(std::string_view current_identifier, const fs::path& local_data,
                                 MigrationEnv env) {
  if (local_data.empty()) return;
  if (!env.rename) {
    env.rename = [](const fs::path& from, const fs::path& to) {
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
  }
  if (!env.pause) env.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const fs::path legacy = local_data / kLegacyAppIdentifier;
  const fs::path current = local_data / current_identifier;
  const fs::path aside = local_data / (std::string(current_identifier) + ".vor-umzug");
  std::error_code ec;
  if (!fs::is_directory(legacy, ec)) return;
  if (fs::exists(fs::symlink_status(current, ec))) {
    fs::remove_all(aside, ec);
    if (const std::error_code failed = env.rename(current, aside)) {
      DL_WARN(kTarget, "webview data: could not set aside {} ({}), keeping it", current.string(),
              failed.message());
      return;
    }
  }
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const std::error_code failed = env.rename(legacy, current);
    if (!failed) {
      DL_INFO(kTarget, "webview data moved to {}", current.string());
      return;
    }
    if (attempt < kAttempts) {
      env.pause(kPause);
      continue;
    }
    DL_WARN(kTarget, "webview data: could not move {} ({}), retrying next start", legacy.string(),
            failed.message());
    if (fs::exists(fs::symlink_status(aside, ec))) (void)env.rename(aside, current);
  }
}

}  // namespace dl::shell
