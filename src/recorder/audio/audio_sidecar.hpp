// Sidecar tracks: one AAC file per source beside the video ("<video
// stem>.<label>.m4a"), written by the session's "recorder-sidecars" thread
// from the chunks the mixer forwards, unscaled. The thread follows the
// recorder's SidecarTarget: a new generation finalises the previous
// recording's files and opens the next recording's lazily, per source, from
// its start frame on (time 0 of every file is the recording's first video
// frame). While no recording is open, chunks wait in per-source queues up to
// the lead-in plus 3 s, so that a recording that opens gets its lead-in.
// Finished files are rewritten from fragmented into plain MP4 on a detached
// thread.
//
// Log target "dusklanterns::recorder::audio".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/audio/audio_source.hpp"
#include "recorder/audio/audio_state.hpp"
#include "recorder/mux/sink_writer.hpp"

namespace dl::recorder {

// `video` with its extension replaced by `label` + ".m4a".
std::filesystem::path sidecar_path(const std::filesystem::path& video, std::string_view label);

// One source's open file and the frames written to it since time 0.
struct SidecarSlot {
  std::unique_ptr<SinkWriter> writer;
  std::uint64_t written = 0;
  // A file that could not be opened is given up for the recording; a write
  // failure is logged once per recording (the next chunks still try).
  bool unopenable = false;
  bool reported = false;
};

// Writes the part of `chunk` at or after `start` (session-clock frames) into
// the slot's file, opening it first when needed and filling a gap before the
// chunk with silence; an overlapping chunk is written right after what is
// there. Failures leave the slot as it was; the first of a recording logs
// WARN "sidecar write failed: {error}". A file that cannot be opened is not
// tried again until the recording ends.
void write_sidecar_chunk(SidecarSlot& slot, const std::filesystem::path& path,
                         const AudioChunk& chunk, std::uint64_t start, const MediaPlatform& media);

// Finalises every open writer (index below both sizes) and hands the files
// that finished, when `video` is known, to a detached rewrite thread.
void finalize_sidecar_writers(std::vector<SidecarSlot>& slots,
                              const std::optional<std::filesystem::path>& video,
                              const std::vector<std::string>& labels);

// Rewrites each fragmented file in place as a plain MP4; a failure logs WARN
// "sidecar {path}: {error}" and goes on with the next file.
void rewrite_sidecar_files(const std::vector<std::filesystem::path>& paths);

// The file names of a session's sources: each label, with "-2", "-3", ...
// added to a label an earlier source already has (two writers never share a
// file).
std::vector<std::string> sidecar_names(const std::vector<std::string>& labels);

struct SidecarWriterArgs {
  ChunkReceiver chunks;
  SourceLabels labels;
  std::shared_ptr<SidecarTarget> target;
  std::uint64_t preroll_frames = 0;
  AudioEnv env;
};

// The "recorder-sidecars" body: runs until the channel has no sender left.
void run_sidecar_writer(SidecarWriterArgs args);

}  // namespace dl::recorder
