// Thumbnails: one JPEG frame beside the video ("<video>.thumb.jpg"), at most
// 1280 pixels wide, grabbed with FFmpeg. Log target "dusklanterns::thumbnail".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "library/backend_error.hpp"

namespace dl::library {

// Starts a detached thread that runs thumbnail_at_time and logs a WARN line
// when it fails; returns at once. Success is not reported.
void spawn_thumbnail_worker(std::string video_path, std::optional<std::int64_t> lead_in_ms,
                            std::optional<std::uint64_t> duration_s);

// The grab time: min(max(8 + lead-in, 0.5), max(duration - 1.5, 0.5)).
double thumbnail_grab_time(std::optional<std::int64_t> lead_in_ms,
                           std::optional<std::uint64_t> duration_s);

// Grabs the thumbnail at the grab time, retrying once at 0.5 s when that
// time is above 1 s. Returns the thumbnail path. Err (Backend): "no video at
// \"...\"", the grab's error, "ffmpeg wrote an empty thumbnail" (the empty
// file is then deleted). `ffmpeg` empty: find_ffmpeg().
Result<std::filesystem::path, BackendError> thumbnail_at_time(
    const std::string& video_path, std::optional<std::int64_t> lead_in_ms,
    std::optional<std::uint64_t> duration_s, const std::filesystem::path& ffmpeg = {});

// Writes one frame at `at_s` seconds into `thumb_path` (overwritten). Err
// (Backend): the lookup error, "ffmpeg spawn: ...", "ffmpeg exit exit code:
// N: <last three stderr lines, newest first>", "ffmpeg produced no output file".
Result<void, BackendError> make_thumbnail(const std::filesystem::path& video_path,
                                          const std::filesystem::path& thumb_path, double at_s,
                                          const std::filesystem::path& ffmpeg = {});

}  // namespace dl::library
