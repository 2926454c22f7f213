// Checks of audio files with real tools: ffprobe for the streams, ffmpeg to
// decode, and a Goertzel filter for the level of a tone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dl::testing {

struct AudioStreamFacts {
  std::string codec;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  double duration = 0;  // seconds; 0 when unknown
};

// The audio streams of a file, in order, as ffprobe reports them.
std::vector<AudioStreamFacts> probe_audio_streams(const std::filesystem::path& file);

// Audio stream `index` of the file decoded by ffmpeg to 48 kHz 16-bit
// stereo; empty when it cannot be decoded.
std::vector<std::int16_t> decode_audio(const std::filesystem::path& file, int index = 0);

// The amplitude (of full scale) of a `frequency` tone in the left channel of
// 48 kHz stereo samples, over frames [begin, end) (end 0: to the end).
double tone_amplitude(const std::vector<std::int16_t>& stereo, double frequency,
                      std::size_t begin = 0, std::size_t end = 0);

// Whether ffprobe and ffmpeg are installed.
bool have_ffmpeg_tools();

}  // namespace dl::testing
