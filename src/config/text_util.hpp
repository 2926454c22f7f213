// UTF-8 helpers of the settings code (internal to src/config).
#pragma once

#include <string>
#include <string_view>

namespace dl::config {

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace dl::config
