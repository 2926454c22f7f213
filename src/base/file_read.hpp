// Whole-file reads that report a failed read instead of throwing (a stream's
// iterator throws when read() fails, e.g. on a folder or on a /proc entry
// whose process ended meanwhile).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace dl {

// Whether a symbolic link in the file's own place is followed. Refuse: the
// read fails (ELOOP) on a link, and on anything but a regular file.
enum class FinalLink { Follow, Refuse };

// The file's bytes, or none when it cannot be opened or read; `error`, when
// given, receives the errno of the failure (0 on success).
std::optional<std::string> read_whole_file(const std::filesystem::path& path, int* error = nullptr,
                                           FinalLink link = FinalLink::Follow);

}  // namespace dl
