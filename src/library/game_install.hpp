// Proposing the game's combat-log folder: a "Logs" folder inside one of the
// game's flavour folders ("_retail_", "_classic_", ...). On Linux the game
// runs under Wine or Proton, so the search looks into Wine prefixes: the
// running game's own, $WINEPREFIX, ~/.wine and those the usual launchers
// create (Lutris, Bottles, Steam's compatdata). In each it trusts, in order,
// the running game's executable, the install paths the game's installer left
// in the prefix's registry files, and the usual install folders on every
// drive of the prefix. Reads only; every failure just skips a source.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dl::library {

struct RunningGame {
  std::string image_path;                 // a Unix path, or a Windows path under Wine
  std::optional<std::string> wine_prefix;  // the process's WINEPREFIX
};

struct GameInstallEnv {
  std::filesystem::path home;              // the user's home folder
  std::optional<std::string> wine_prefix;  // our own $WINEPREFIX
  std::optional<RunningGame> running;
};

// At least 3 bytes, starting and ending with "_".
bool is_flavour_folder_name(std::string_view name);

// The Wine prefixes to search, in order, each once: $WINEPREFIX, ~/.wine,
// Lutris (the "prefix:" of ~/.config/lutris/games/*.yml, ~/Games/*), Bottles
// (native and Flatpak), Steam's compatdata/*/pfx (native and Flatpak). A
// prefix is a folder holding "drive_c" or "dosdevices".
std::vector<std::filesystem::path> wine_prefixes(const GameInstallEnv& env);

// A Windows path ("C:\\Games\\...") as the Unix path inside `prefix` (through
// its "dosdevices" drive links, else "drive_c" for C:); none for another form.
std::optional<std::filesystem::path> windows_path_in_prefix(const std::filesystem::path& prefix,
                                                            std::string_view windows_path);

// The text of `value` under `key` (backslash-separated, matched without
// regard to ASCII case) of a Wine registry file; none when missing or not text.
std::optional<std::string> read_wine_registry_value(const std::filesystem::path& reg_file,
                                                    std::string_view key, std::string_view value);

// The combat-log folder of a game folder given in its place: a flavour
// folder's "Logs" ("…/_retail_" → "…/_retail_/Logs"), or that of the first
// flavour of an install root, in the search's order. None for a folder that
// is no game folder, or is a log folder already (it holds combat logs).
std::optional<std::filesystem::path> game_folder_logs(const std::filesystem::path& folder);

// The proposed log folder, or none.
std::optional<std::filesystem::path> detect_game_install(const GameInstallEnv& env);

}  // namespace dl::library
