// Whole-file reads that report a failed read instead of throwing (a stream's
// iterator throws when read() fails, e.g. on a folder or on a /proc entry
// whose process ended meanwhile).
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace dl {

// Whether a symbolic link in the file's own place is followed. Refuse: the
// read fails (ELOOP) on a link, and on anything but a regular file.
enum class FinalLink { Follow, Refuse };

// What is read besides a regular file. Regular: a FIFO, a device, a folder
// or a socket fails at the open step (EINVAL), without waiting for a writer
// and without reading (FinalLink::Refuse implies it).
enum class FileKind { Any, Regular };

struct FileReadOptions {
  FinalLink link = FinalLink::Follow;
  FileKind kind = FileKind::Any;
  // A file with more bytes fails with `FileReadStep::TooLarge` (a regular
  // file whose size says so before any byte is read).
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

// Where a read failed: opening (or, with FinalLink::Refuse or
// FileKind::Regular, a file that is not a regular file: EINVAL), reading, or
// past `max_bytes` (error EFBIG).
enum class FileReadStep { Open, Read, TooLarge };
struct FileReadError {
  FileReadStep step;
  int error;  // errno
};

// The file's bytes.
Result<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path,
                                                   FileReadOptions options = {});

// The file's bytes, or none when it cannot be opened or read; `error`, when
// given, receives the errno of the failure (0 on success).
std::optional<std::string> read_whole_file(const std::filesystem::path& path, int* error = nullptr,
                                           FinalLink link = FinalLink::Follow);

}  // namespace dl
