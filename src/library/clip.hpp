// Clips, exports and audio remixes cut with FFmpeg. Blocking: callers run
// them on the blocking pool. The video stream is always copied unchanged.
// Every error is the Backend case of BackendError; nothing is logged here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "library/backend_error.hpp"
#include "records/arguments.hpp"

namespace dl::library {

// A clip's audio track (without a path, the video's own master audio) and a
// remix track (an audio file and its linear gain).
using records::AudioTrackInput;
using records::MixTrack;

// Appends "<input>volume=<v>[<stage>]" to `filters` and returns "[<stage>]",
// or appends nothing and returns `input` when the volume is within 0.002 of 1.
std::string add_volume_stage(std::string_view input, float volume, std::string_view stage,
                             std::vector<std::string>& filters);

// Copies [start_s, end_s] of `source` into `output` (overwritten), with the
// audio made from `tracks`. `ffmpeg` empty: find_ffmpeg(). Err: the lookup
// error, "ffmpeg nicht gefunden (...)...", "ffmpeg start: ...", "ffmpeg
// fehlgeschlagen: <last four stderr lines>", "ffmpeg erzeugte keine
// Ausgabedatei". A partial output of a failed run is left in place.
Result<void, BackendError> cut_clip(const std::filesystem::path& source,
                                    const std::filesystem::path& output, double start_s,
                                    double end_s, const std::vector<AudioTrackInput>& tracks,
                                    const std::filesystem::path& ffmpeg = {});

// The second of `source` that the first frame of a cut from `start_s` shows:
// a copied video stream begins at the keyframe at or before the start, found
// the way ffmpeg seeks (the file's start time added). 0 for a start at or
// before 0. Err: ffprobe missing or not
// startable, or no video packet from there on.
Result<double, BackendError> cut_starts_at(const std::filesystem::path& source, double start_s,
                                           const std::filesystem::path& ffprobe = {});

// Rewrites the audio of `video` from `tracks` through "<stem>.remix.tmp.mp4"
// and renames that onto the video (10 attempts, 300 ms apart). Returns the
// new size (0 when unreadable). Err: "ffmpeg start: ...", "ffmpeg
// fehlgeschlagen: ...", "video in use: ..."; the video is then unchanged and
// the temporary file gone. REQUIRES: no other remix of the same video runs.
Result<std::uint64_t, BackendError> remix_audio_tracks(const std::filesystem::path& video,
                                                       const std::vector<MixTrack>& tracks,
                                                       const std::filesystem::path& ffmpeg = {});

}  // namespace dl::library
