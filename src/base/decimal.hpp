// Decimal integers read from a whole text.
#pragma once

#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace dl {

// The value of `text` when all of it is ASCII decimal digits after one
// optional sign: '+', or for a signed T '+' or '-' (leading zeros allowed).
// None for an empty text or a lone sign, for any other character (white
// space, '-' for an unsigned T, a second sign), and for a value outside T.
template <std::integral T>
constexpr std::optional<T> parse_decimal(std::string_view text) {
  using Magnitude = std::make_unsigned_t<T>;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const auto max = static_cast<Magnitude>(std::numeric_limits<T>::max());
  const Magnitude limit = negative ? static_cast<Magnitude>(max + 1) : max;
  Magnitude magnitude = 0;
  // Up to digits10 digits always fit: no overflow test on that path.
  const bool fits = text.size() <= static_cast<std::size_t>(std::numeric_limits<T>::digits10);
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<Magnitude>(c - '0');
    if (!fits && magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = static_cast<Magnitude>(magnitude * 10 + digit);
  }
  return negative ? static_cast<T>(Magnitude{0} - magnitude) : static_cast<T>(magnitude);
}

}  // namespace dl
