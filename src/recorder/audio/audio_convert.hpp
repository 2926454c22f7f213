// Sample conversion of captured packets into the one format the audio side
// works in: interleaved 16-bit stereo at 48,000 frames per second. Pure
// functions, one packet at a time, no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dl::recorder {

// The first min(channels, 2) channels of every frame as 16-bit samples:
// float samples (32-bit IEEE) clamped to [-1, 1] and scaled by 32767
// (truncated), 16-bit samples unchanged, other depths read as 32-bit
// little-endian containers of which the upper 16 bits are kept. Empty for 0
// channels or 0 frames. REQUIRES: `samples` holds frames * channels samples
// of the given depth.
std::vector<std::int16_t> convert_to_pcm16(const std::uint8_t* samples, std::size_t frames,
                                           std::uint32_t channels, std::uint32_t bits,
                                           bool is_float);

// 48 kHz stereo from `channels` (1 or 2; 0 counts as 1) interleaved samples
// at `rate`: a copy (mono doubled) at 48 kHz, else linear interpolation with
// m = n * 48000 / rate output frames (truncated), starting afresh in every
// packet and never reading past its last frame. Empty when there are fewer
// samples than channels. A trailing partial frame is ignored.
std::vector<std::int16_t> resample_to_48k(const std::vector<std::int16_t>& samples,
                                          std::uint32_t rate, std::uint32_t channels);

}  // namespace dl::recorder
