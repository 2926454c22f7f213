// UTF-8 helpers.
#pragma once

#include <string>
#include <string_view>

namespace dl {

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (as Rust's from_utf8_lossy does).
std::string utf8_lossy(std::string_view text);

}  // namespace dl
