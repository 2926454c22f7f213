// The usage scan of the recordings folder and the volume probes that the
// cleanup, the free-space checks and the disk status share. Synchronous and
// blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/storage/storage.hpp"

namespace dl::library {

// Recording stem -> total bytes of all "recording_" files with that stem.
using UsageMap = std::unordered_map<std::string, std::uint64_t>;

// Appends every file below `folder` to `out`, descending into every folder
// except those named "_quarantine"; links to folders are listed, not
// followed. Unreadable folders and entries are skipped without a report.
void walk_recordings_dir(const std::filesystem::path& folder,
                         std::vector<std::filesystem::path>& out);

// The usage map of the recordings folder (a missing folder gives an empty
// map); a file whose size cannot be read counts 0 bytes.
UsageMap scan_recordings_dir(const std::filesystem::path& recordings_dir);

// The sum of the usage map in bytes.
std::uint64_t recordings_dir_usage(const std::filesystem::path& recordings_dir);

// (free bytes available to the user, total bytes) of the volume that holds
// `path` or its nearest existing parent; nullopt when neither can be probed.
std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_free_space(
    const std::filesystem::path& path,
    platform::storage::Volumes& volumes = platform::storage::system_volumes());

// 0 solid-state, 1 seek penalty (hard disk), 2 cannot tell.
int volume_media_type(const std::filesystem::path& path,
                      platform::storage::Volumes& volumes = platform::storage::system_volumes());

}  // namespace dl::library
