// What carries a settings change into the running machine: the interface's
// file-access scope, the autostart entry and the updater's install-attempt
// guard, and the settings pushes of the settings save. None of them reports a
// failure to its caller; each drops what it cannot do.
//
// Threads: any (start-up's thread at start-up, a command's task otherwise).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dl::config {
struct AppConfig;
}
namespace dl::library {
struct LibraryDb;
}
namespace dl::shell {
struct AppState;
}

namespace dl::commands {

// The three kinds of access the interface's local-file route grants.
struct AssetGrant {
  enum class Kind { File, Entries, Tree };  // one file; a folder's direct entries; a whole tree
  Kind kind = Kind::File;
  std::filesystem::path path;
  bool operator==(const AssetGrant&) const = default;
};

// Holds the grants: each update replaces the whole set, so a folder that is
// no longer the recordings folder (and holds no row's files) is withdrawn.
class AssetScope {
 public:
  virtual ~AssetScope() = default;
  virtual void set_grants(const std::vector<AssetGrant>& grants) = 0;
};

// The grants of the settings (recordings folder tree, "covers" entries, the
// image of every image-filled cover slot, the folders of "mechanics.local.json"
// when DL_LOCAL_OVERRIDES is exactly "1") and, with `db`, for each library
// recording outside the recordings folder, its own files: the ".mp4" video and
// the regular files beside it that share its stem. REQUIRES: the caller holds
// the db lock when `db` is given.
std::vector<AssetGrant> asset_scope_grants(const config::AppConfig& settings,
                                           const std::filesystem::path& data_dir,
                                           library::LibraryDb* db);
void update_asset_scopes(AssetScope& scope, const config::AppConfig& settings,
                         const std::filesystem::path& data_dir, library::LibraryDb* db);

// The scope the running application grants into (set by start-up); null
// before, and then update_asset_scopes_here does nothing.
void set_process_asset_scope(AssetScope* scope);
void update_asset_scopes_here(const config::AppConfig& settings,
                              const std::filesystem::path& data_dir, library::LibraryDb* db);

// The desktop's autostart folder: $XDG_CONFIG_HOME/autostart, else
// $HOME/.config/autostart.
std::filesystem::path default_autostart_dir();
// Writes (enabled) or removes the desktop's autostart entry in `dir` that
// starts the running executable with "--minimized". Failures are dropped.
void set_autostart(bool enabled, const std::filesystem::path& dir = default_autostart_dir());

// Clears update_attempt_version/count when they name `running_version`, and
// rewrites "config.toml" in every case unless it is marked unreadable.
void clear_landed_update_attempt(const std::filesystem::path& config_path,
                                 const std::string& running_version);

// The updater's addresses: the API base + "/releases/latest" (with
// "?channel=" when given), then the service's origin (https, its host and
// port) + "/recorder/version.json".
std::vector<std::string> update_endpoints(const std::optional<std::string>& channel);
// update_attempt_count when update_attempt_version is exactly `version`, else 0.
std::uint32_t update_attempts_for_version(const std::filesystem::path& config_path,
                                          const std::string& version);

}  // namespace dl::commands
