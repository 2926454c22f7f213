// Internal to the capture layer: making the fourth byte of 32-bit pixels
// opaque.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dl::platform::capture::detail {

// Sets the fourth byte of each of the `width` 4-byte pixels of every one of
// the `height` rows (`pitch` bytes apart) to 255 and leaves the other bytes
// and the row padding as they are. REQUIRES: pitch >= width * 4.
inline void make_opaque(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                        std::size_t pitch) {
  // The fourth byte in memory is the word's top byte on a little-endian
  // machine, its bottom one on a big-endian one.
  constexpr std::uint32_t kAlpha =
      std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;
  constexpr std::uint32_t kBlock = 8;
  for (std::uint32_t row = 0; row < height; ++row) {
    std::uint8_t* line = pixels + static_cast<std::size_t>(row) * pitch;
    std::uint32_t col = 0;
    // Whole blocks of a fixed size, which the compiler turns into a few
    // vector ORs; memcpy keeps the words free of alignment and aliasing
    // assumptions and compiles to plain loads and stores.
    for (; col + kBlock <= width; col += kBlock) {
      std::uint32_t words[kBlock];
      std::memcpy(words, line + static_cast<std::size_t>(col) * 4, sizeof words);
      for (std::uint32_t& word : words) word |= kAlpha;
      std::memcpy(line + static_cast<std::size_t>(col) * 4, words, sizeof words);
    }
    for (; col < width; ++col) line[static_cast<std::size_t>(col) * 4 + 3] = 255;
  }
}

}  // namespace dl::platform::capture::detail
