// This machine's facts and the small stores the application keeps with the
// system: the operating-system version text, the registry stand-in (a map of
// text values in one file of the data folder), the XDG autostart entry and
// the desktop entry that registers the "dusklanterns" link scheme.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dl::platform::system {

// "{NAME} {VERSION_ID} (build {kernel release})" from an os-release file and
// uname, trimmed at both ends; a missing field is empty text. "Linux
// (unknown)" when the file cannot be read.
std::string os_version_text(const std::filesystem::path& os_release = "/etc/os-release");
// The version text under the name the diagnostics and the support check know
// it by (it stood for the Windows version there): os_version_text().
std::string windows_version();
// The same text from given parts (for tests and the above).
std::string os_version_text(std::string_view os_release_text, std::string_view kernel_release);

// Error codes as the registry gives them.
inline constexpr int kValueNotFound = 2;   // no such value (or no map file)
inline constexpr int kNotAText = 222;      // a value that is not text
inline constexpr int kCannotWrite = 1021;  // the map file could not be written

// The map file: a JSON object of value names to texts (a list of texts reads
// as the texts joined by line feeds). Values of other kinds are refused.
Result<std::string, int> read_registry_string(const std::filesystem::path& map_file,
                                              std::string_view name);
// Stores `text` under `name`, keeping the other values; written through a
// temporary file and a rename.
Result<void, int> write_registry_string(const std::filesystem::path& map_file,
                                        std::string_view name, std::string_view text);

// "$XDG_CONFIG_HOME/autostart" (else ~/.config/autostart).
std::filesystem::path autostart_dir();
// With `enabled`, writes "dusklanterns.desktop" in `dir` starting `exe`
// with "--minimized"; without, removes it. Err with the reason.
Result<void, std::string> set_autostart_entry(const std::filesystem::path& dir,
                                              const std::filesystem::path& exe, bool enabled);

// "$XDG_DATA_HOME/applications" (else ~/.local/share/applications).
std::filesystem::path applications_dir();
// Writes "dusklanterns.desktop" in `dir`: opens `exe` with a link
// (MimeType=x-scheme-handler/dusklanterns), when its content differs.
Result<void, std::string> write_link_handler_entry(const std::filesystem::path& dir,
                                                   const std::filesystem::path& exe);

}  // namespace dl::platform::system
