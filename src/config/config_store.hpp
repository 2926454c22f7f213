// Loading and saving "config.toml", the settings lock and the revision
// counter, and the focused writers of single settings.
//
// There is no cached copy of the settings: readers load the file whole, and
// every change is a load, modify and atomic save of the whole file under the
// one process-wide, non-re-entrant `config_lock()`.
//
// Lock order: config_lock, then the last-backup lock, then the broken-marker
// lock (both internal). Any thread may call these functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "config/records.hpp"

namespace dl::config {

// A save or commit that did not happen; `message` is the text for the caller.
struct ConfigError {
  std::string message;
};

// The refusal of writers while the file on disk cannot be parsed.
inline constexpr const char* kConfigUnreadable = "config.toml is unreadable; not overwriting it";
// The refusal of the overwriting commit when the unreadable file could not be
// copied aside: the file still holds the only copy of its settings.
inline constexpr const char* kConfigNotBackedUp =
    "config.toml is unreadable and could not be backed up; not overwriting it";

// The process-wide settings lock. Held around every load, save and read.
std::mutex& config_lock();

// Incremented after every committed save (and by the encounter database's
// refresh and reload). Read without a lock.
std::uint64_t config_revision() noexcept;
void bump_config_revision() noexcept;

// The file's temporary and backup names: "config.toml.tmp" and
// "config.toml.bak-YYYYmmdd-HHMMSS" (UTC) beside it.
std::filesystem::path config_temp_path(const std::filesystem::path& path);
std::filesystem::path config_backup_path(const std::filesystem::path& path,
                                         std::int64_t unix_seconds);

// REQUIRES: config_lock() held. Never fails. A missing file gives the default
// record; a file that cannot be read or parsed is copied aside (once per new
// broken content), marked broken, logged, and gives the default record. A value
// that does not fit its setting (wrong kind, out of range, unknown name) costs
// only that setting, which takes its default, with a warning per value and
// load; the file still counts as readable. A parsed file is migrated
// (wow_log_dir, legacy quiet hours), its fps bounded to 1..480 and its
// live_token filled (the file's auth_token, else the credential store's).
// Loading never writes the settings file.
AppConfig load_config(const std::filesystem::path& path);

// REQUIRES: config_lock() held. Writes the whole record to the temporary file,
// flushes it to disk and renames it over `path` (creating missing folders
// first). On failure the settings file is untouched. Does not touch the broken
// marker or the revision counter.
Result<void, ConfigError> save_config(const AppConfig& config, const std::filesystem::path& path);

// Takes config_lock(), loads, releases. Never fails.
AppConfig read_config(const std::filesystem::path& path);

// Whether the file at `path` is known to be unparsable (paths compared
// component by component).
bool is_config_broken(const std::filesystem::path& path);
// With a backup path: marks `path` broken. Without: clears the mark when it
// names `path`. Never fails.
void note_config_broken(const std::filesystem::path& path,
                        std::optional<std::filesystem::path> backup);
// The backup path of the current mark, if any.
std::optional<std::filesystem::path> config_broken_backup();

enum class BrokenFile {
  Refuse,     // every writer: refuse while the file cannot be parsed
  Overwrite,  // the interface's settings applier only: write over a broken file
              // whose copy aside exists, else refuse with kConfigNotBackedUp
};

// The commit sequence: under config_lock(), load, (refuse with
// kConfigUnreadable when broken), apply `change`, save; on success clear the
// broken mark, bump the revision and give the saved record. On any error
// nothing was written. `change` runs under the lock and must not take it.
Result<AppConfig, ConfigError> commit_config(const std::filesystem::path& path,
                                             const std::function<void(AppConfig&)>& change,
                                             BrokenFile broken = BrokenFile::Refuse);

// ---- focused writers: each a commit with one change; errors as commit_config ----

// auth_token_expires_at = expiry or "never"; auth_token_id = token_id unless 0.
Result<AppConfig, ConfigError> store_token_metadata(const std::filesystem::path& path,
                                                    const std::optional<std::string>& expiry,
                                                    std::uint64_t token_id);
// auth_token_expires_at = "", auth_token_id = 0.
Result<AppConfig, ConfigError> clear_token_metadata(const std::filesystem::path& path);
Result<AppConfig, ConfigError> store_identity(const std::filesystem::path& path,
                                              const Identity& identity);
// client_id = a new random version-4 UUID.
Result<AppConfig, ConfigError> assign_client_id(const std::filesystem::path& path);
// update_attempt_version = version, update_attempt_count = previous_count + 1.
Result<AppConfig, ConfigError> record_update_attempt(const std::filesystem::path& path,
                                                     const std::string& version,
                                                     std::uint32_t previous_count);

// Start-up: moves a non-empty recorder auth_token out of the file into the
// credential store and logs it. The file gives the token up only after the
// store took it: when the store cannot, the file is left as it is and a
// warning (without the token) is logged, so the next start tries again. A
// broken file keeps its token and nothing is logged; a failed save is dropped
// (the token is in both places then, and the next start tries again).
void move_config_token_to_store(const std::filesystem::path& path);

// Entries of `folder` named "WoWCombatLog*.txt" (case-sensitive); 0 when the
// folder cannot be listed. Takes no lock.
std::uint64_t count_combat_logs(const std::filesystem::path& folder);

// The game flavour of a combat-log folder from its parent folder's name:
// "retail", "ptr", "beta", "classic", "classic_era", "forever" or "other".
std::string game_flavor_from_log_dir(const std::filesystem::path& log_dir);

// The flavour the first install whose log folder is `log_dir` is set up
// with, when that is one of the flavour texts above; else empty.
std::string game_flavor_of_install(const std::vector<GameInstall>& games,
                                   const std::filesystem::path& log_dir);

// `dlctl config normalize FILE`: what the writer writes for the settings read
// from the file at `file` (no loading steps), or the error text: the reader's
// (with key path and position) or "could not read {file}: {reason}". Touches
// no lock, marker or backup.
Result<std::string, std::string> normalize_config_file(const std::filesystem::path& file);

}  // namespace dl::config
