// The application once ran under another identifier. Its windows' browser
// profile folder, kept per identifier inside the local data folder, moves to
// the current identifier at start: a current folder in the way is set aside
// as "{current}.vor-umzug" (an older set-aside folder is deleted first), the
// legacy folder is renamed (15 attempts, 200 ms apart) and, when every
// attempt fails, the set-aside folder is put back. Never fails its caller.
// (Clearing the stored token under both identifiers is the token store's
// `set_stored_auth_token`.)
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace dl::shell {

// The local data folder of the browser profiles: $LOCALAPPDATA when set,
// else $XDG_DATA_HOME, else ~/.local/share; empty when none is known.
std::filesystem::path local_data_dir();

// The windows' browser profile folder: per identifier in $LOCALAPPDATA when
// that is set; else, when $APPDATA names the data folder, "webview" inside it
// (everything of a run with its own data folder stays there); else per
// identifier in local_data_dir(). Empty when none is known.
std::filesystem::path browser_profile_dir(std::string_view identifier);

struct MigrationEnv {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename;                                                   // none: the file system's
  std::function<void(std::chrono::milliseconds)> pause;         // none: sleeps
};

void migrate_legacy_webview_data(std::string_view current_identifier,
                                 const std::filesystem::path& local_data, MigrationEnv env = {});

}  // namespace dl::shell
