// Unicode white space (the White_Space property) in UTF-8 text: the length of
// a white-space character at either end, and trimming.
#pragma once

#include <cstddef>
#include <string_view>

namespace dl {

// Length of the white-space character (Unicode White_Space) at the start of s, or 0.
inline std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
  if (s.size() >= 2 && c0 == 0xc2) {
    const auto c1 = static_cast<unsigned char>(s[1]);
    return c1 == 0x85 || c1 == 0xa0 ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto c1 = static_cast<unsigned char>(s[1]);
  const auto c2 = static_cast<unsigned char>(s[2]);
  if (c0 == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
  if (c0 == 0xe2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (c0 == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
  if (c0 == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends s, or 0.
inline std::size_t space_before_end(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (space_at(tail) == len) return len;
  }
  return 0;
}

inline std::string_view trim_spaces(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
  return s;
}

}  // namespace dl
