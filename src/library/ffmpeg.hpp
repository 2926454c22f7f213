// Finding and running the FFmpeg executable. FFmpeg always runs as a child
// process with an argument vector (never a shell), empty standard input and
// both outputs captured; paths are handed to it by `ffmpeg_file_arg`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "library/backend_error.hpp"

namespace dl::library {

// "ffmpeg" in the folder of the running executable, else the first "ffmpeg"
// on PATH. Err (Backend): "the bundled ffmpeg is missing next to the
// application — reinstall DuskLanterns".
Result<std::filesystem::path, BackendError> find_ffmpeg();

// "ffprobe", looked for the same way; Err as above, naming ffprobe.
Result<std::filesystem::path, BackendError> find_ffprobe();

struct ProcessResult {
  int exit_code = 0;      // the exit code, or the signal number when signaled
  bool signaled = false;  // ended by a signal
  std::string out;
  std::string err;
};

// Runs `exe` with `args` and waits for it. Err: the system error when the
// process could not be started (std::errc::no_such_file_or_directory when
// `exe` does not exist).
Result<ProcessResult, std::error_code> run_process(const std::filesystem::path& exe,
                                                   const std::vector<std::string>& args);

// "file:" + the absolute form of `path`: no file name can then be read as an
// option or a protocol.
std::string ffmpeg_file_arg(const std::filesystem::path& path);

// The last `count` lines of `err` (lossy UTF-8, line ends stripped, blank
// lines counted) joined with " | ", in written order or newest first.
enum class DigestOrder { Written, NewestFirst };
std::string stderr_digest(std::string_view err, std::size_t count, DigestOrder order);

// `seconds` with exactly three decimals ("12.500").
std::string ffmpeg_seconds(double seconds);

}  // namespace dl::library
