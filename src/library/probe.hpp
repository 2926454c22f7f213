// Probes of the combat-log file and the recordings folder for the health
// check and the tailer. Synchronous; they never fail or log. Both log probes
// read only the last 16 MiB of the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace dl::library {

// (advanced logging on, roster lines after the last start marker); each is
// nullopt when the window does not say or the file cannot be read.
std::pair<std::optional<bool>, std::optional<bool>> probe_log_markers(
    const std::filesystem::path& log_file);

// The most recent line holding "COMBAT_LOG_VERSION", line ends removed;
// nullopt when there is none in the window or the file cannot be read.
std::optional<std::string> read_log_version(const std::filesystem::path& log_file);

// Creates `folder` (with parents), writes and deletes ".dusklanterns-write-test"
// in it; true when the write worked.
bool probe_log_dir_writable(const std::filesystem::path& folder);

}  // namespace dl::library
