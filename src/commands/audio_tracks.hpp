// The sidecar tracks of a recording's video, as the audio commands list them.
#pragma once

#include <filesystem>
#include <vector>

#include "records/audio.hpp"

namespace dl::commands {

// The files "<stem>*.m4a" beside `video` (longer than the stem plus 5 bytes;
// case-sensitive), labelled by what lies between the stem and ".m4a" with
// leading dots removed (an empty label is skipped), sorted by label (stable),
// each with its volume from "<stem>.audiomix.json" (1.0 when the file or the
// label is missing or the file does not read as label -> number). Never
// fails: what cannot be read gives fewer tracks.
std::vector<records::AudioTrack> mix_audio_tracks(const std::filesystem::path& video);

// "<stem>.audiomix.json" beside `video`.
std::filesystem::path audio_mix_path(const std::filesystem::path& video);

}  // namespace dl::commands
