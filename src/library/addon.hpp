// The game add-on that switches the combat log on: its four files, built in,
// installed into "<flavour folder>/Interface/AddOns/DuskLanterns" of a game
// install (the flavour folder is the parent of its "Logs" folder; in a Wine
// prefix like any other), updated by installing over them, and removed.
// The game's own "Interface" and "AddOns" folders are never created.
// Blocking (file system); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "library/backend_error.hpp"
#include "config/records.hpp"
#include "json/record_fwd.hpp"

namespace dl::library {

// The add-on's state in one game install, as the add-on commands answer it.
struct AddonTarget {
  std::string version;  // the install's game flavour
  std::string log_dir;
  std::string addons_dir;  // empty when the log folder has no parent
  bool addons_dir_exists = false;
  bool supported = false;  // "retail", "ptr" or "beta"
  std::optional<std::string> installed_version;
  bool up_to_date = false;
  bool operator==(const AddonTarget&) const = default;
};

struct AddonStatus {
  std::string bundled_version;
  std::vector<AddonTarget> targets;
  bool operator==(const AddonStatus&) const = default;
};

const json::RecordDesc& describe(const AddonTarget*);
const json::RecordDesc& describe(const AddonStatus*);

// The built-in files in install order: name and text (lines end in CR LF).
std::vector<std::pair<std::string, std::string>> addon_files();

// The version of the built-in table of contents ("0" if it had none).
std::string bundled_addon_version();

// "<parent of log_dir>/Interface/AddOns"; none when log_dir has no parent.
std::optional<std::filesystem::path> addon_dir(const std::filesystem::path& log_dir);

// The first "## Version:" line's trimmed value; none when there is no such
// line or its value is blank.
std::optional<std::string> parse_toc_version(std::string_view toc);

// The state of every install (its flavour and log folder), in order. Never fails.
AddonStatus read_addon_info(const std::vector<config::GameInstall>& installs);

// Writes the four files; the target folder on success. Err (Backend):
// "Kein AddOns-Ordner neben {log_dir}", "AddOns-Ordner nicht gefunden: {dir}";
// (Io) the system error of the first failing step.
Result<std::filesystem::path, BackendError> install_game_addon(const std::filesystem::path& log_dir);

// Deletes the target folder with its contents when it exists. Err (Io).
Result<void, BackendError> remove_game_addon(const std::filesystem::path& log_dir);

}  // namespace dl::library
