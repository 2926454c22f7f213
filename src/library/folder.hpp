// The layout of the recordings folder: where a recording's files go, which
// files belong to one recording, how they are deleted, and whether a finished
// video is complete. Plain synchronous file-system code; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dl::library {

// "_quarantine": the folder of set-aside files directly under the recordings
// folder; every walk skips folders of this name at any depth.
inline constexpr std::string_view kQuarantineDir = "_quarantine";

// "<content folder>/<local date>" for a recording of `content_type` that
// started at `start_ms` (epoch milliseconds), e.g. "Raid/2025-03-01". The
// date is the local calendar date in the system time zone at that instant,
// "unknown-date" when the instant has no calendar date. Never fails.
std::string recording_folder(std::string_view content_type, std::int64_t start_ms);

// The text of `file_name` before its first ".", or all of it.
std::string recording_stem(std::string_view file_name);

// Whether a file name (lossy text) takes part in the folder scans: at least
// 10 characters long and starting with "recording_".
bool is_recording_file_name(std::string_view name);

// A file name as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_file_name(const std::filesystem::path& path);

// What remove_recording_files did: whether the video is gone (also when it
// was missing), the files that are still there, and the bytes freed.
struct RemovedFiles {
  bool video_gone = false;
  std::vector<std::filesystem::path> kept;
  std::uint64_t freed_bytes = 0;
};

// Deletes the video and everything that belongs to it: slice, thumbnail,
// event table, side-table document, saved audio mix, the sidecar tracks
// "<stem>.*.m4a" beside it, and the recording folder once it is empty (never
// the date or content folders). Only regular files are removed: an entry of
// one of these names that is a link, a folder or anything else stays and is
// named in `kept`, as is a file the system refused to remove.
RemovedFiles remove_recording_files(const std::string& video_path);
// remove_recording_files(video_path).video_gone.
bool delete_recording_files(const std::string& video_path);

// True when `path` is a finished, non-fragmented MP4 whose top-level boxes
// lead to a "moov" box; false for anything else, unreadable files included.
bool check_mp4_boxes(const std::filesystem::path& path);

// Whether `path` lies strictly inside `root` once both are absolute, with
// "." and ".." and the symbolic links of their existing parts resolved.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace dl::library
