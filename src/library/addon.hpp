// The game add-on that starts the combat log: where it goes for a game
// install (the parent of the install's log folder, "Interface", "AddOns",
// "DuskLanterns"), its state per configured install, installing and removing.
// Synchronous file work; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/records.hpp"
#include "json/record.hpp"
#include "library/backend_error.hpp"

namespace dl::library {

struct AddonTarget {
  std::string version;  // the install's game flavour
  std::string log_dir;
  std::string addons_dir;  // empty without one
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

// The version of the add-on this application carries.
std::string bundled_addon_version();

// The "AddOns" folder of an install, or none when `log_dir` has no parent.
std::optional<std::filesystem::path> addon_dir(const std::filesystem::path& log_dir);

// The trimmed value of the first "## Version:" line, none when it is empty or
// there is no such line.
std::optional<std::string> parse_toc_version(std::string_view toc);

// The state of every install, in order. Never fails.
AddonStatus read_addon_info(const std::vector<config::GameInstall>& installs);

// Writes the add-on's files into the install's add-on folder (which must
// exist; it is never created). The target folder, or Backend "Kein
// AddOns-Ordner neben {log_dir}" / "AddOns-Ordner nicht gefunden: {dir}", or
// the Io error of the first failed write.
Result<std::filesystem::path, BackendError> install_game_addon(const std::filesystem::path& log_dir);

// Deletes the install's "DuskLanterns" add-on folder when it exists.
Result<void, BackendError> remove_game_addon(const std::filesystem::path& log_dir);

}  // namespace dl::library
