// Hexadecimal digits and unsigned numbers read from a whole text.
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace dl {

// The value of hex digit `c` (0-9, a-f, A-F), or -1 when it is none.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `text` when all of it is hex digits after one optional leading
// '+' (no "0x"; leading zeros allowed). None for an empty text or a lone "+",
// for any other character, and for a value above T's maximum.
template <std::unsigned_integral T>
constexpr std::optional<T> parse_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    const auto d = static_cast<T>(digit);
    if (value > (std::numeric_limits<T>::max() - d) / 16) return std::nullopt;
    value = static_cast<T>(value * 16 + d);
  }
  return value;
}

}  // namespace dl
