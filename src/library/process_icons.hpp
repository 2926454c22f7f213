// Display names and 32 x 32 PNG icons (as data URLs) of the programs the
// interface lists as audio sources. A Windows program run by Wine (a ".exe")
// is described by its own resources (pe_resources.hpp); a native program by
// its desktop entry and the icon theme. Results are cached for the run by
// the executable name in lower case; the cache lock is never held while a
// file is read. Blocking (file reads); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dl::library {

using NameAndIcon = std::pair<std::string, std::optional<std::string>>;

// `exe` trimmed, without a final ".exe" or ".EXE" (only these spellings).
std::string process_name_from_exe(const std::string& exe);

// From the cache, else read from the program at `path` and cached (also when
// nothing but the fallback name was found).
NameAndIcon list_process_icons(const std::string& exe, const std::string& path);

// From the cache only; a miss gives (process_name_from_exe, no icon) and
// caches nothing.
NameAndIcon cached_process_list(const std::string& exe);

// Where native programs are described: the folders holding "applications"
// and "icons" (default: $XDG_DATA_HOME, else ~/.local/share, then each of
// $XDG_DATA_DIRS, else /usr/local/share:/usr/share). Tests point it at a
// fixture; an empty list restores the default.
void set_desktop_data_dirs(std::vector<std::filesystem::path> dirs);

// Forgets every cached entry (tests).
void clear_process_icon_cache();

// The 32 x 32 RGBA pixels of any image, scaled by area averaging, as a data
// URL "data:image/png;base64,..." ; none when encoding fails.
std::optional<std::string> icon_data_url(std::uint32_t width, std::uint32_t height,
                                         const std::vector<std::uint8_t>& rgba);

}  // namespace dl::library
