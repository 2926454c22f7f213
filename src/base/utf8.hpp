// UTF-8 helpers.
#pragma once

#include <string_view>

namespace dl {

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace dl
