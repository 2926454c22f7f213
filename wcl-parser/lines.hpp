// Line grammar of the event-table parser: time stamp and event text, the
// quote- and bracket-aware field split, log times and the version line.
// Pure functions; views point into the caller's text.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/uninitialized.hpp"
#include "wcl-parser/records.hpp"

namespace dl::wcl {

// (time stamp, event text): split at the first two blanks (the event text
// without leading white space), else at the first tab; nothing otherwise.
std::optional<std::pair<std::string_view, std::string_view>> split_timestamp(std::string_view line);

// Milliseconds since midnight of "M/D[/YYYY] HH:MM:SS.fff" with a UTC offset
// after the milliseconds, by the rule of base/log_stamp.hpp (the date and the
// offset are ignored); nothing when the stamp does not have that shape.
std::optional<int64_t> parse_stamp_ms(std::string_view stamp);

// The fields of one line; the field splitter sizes the list ahead and
// writes it itself.
using Fields = std::vector<std::string_view, columnar::UninitializedAllocator<std::string_view>>;

// The comma-separated fields; commas inside quotes or brackets do not split,
// outer quotes are removed. Always at least one field. `out` is cleared first.
// `readable`: the bytes from text.data() on that may be read (more than the
// text's when it lies in a larger buffer), so that the end of the text need
// not be copied out.
void split_event_fields(std::string_view text, Fields& out, size_t readable = 0);
std::vector<std::string_view> split_event_fields(std::string_view text);
// The same split sixteen bytes at a time, as on processors without AVX2.
void split_event_fields_narrow(std::string_view text, Fields& out, size_t readable = 0);

// The text between two outer double quotes, or the text unchanged.
std::string_view unquote(std::string_view field);

// The meta values of a COMBAT_LOG_VERSION line's fields.
WclMeta parse_log_version(std::span<const std::string_view> fields);

// Number reads shared by the parser: signed decimal ("+"/"-", digits, 64
// bits), unsigned 32-bit decimal (optional "+"), hexadecimal unsigned 32-bit
// (optional "+"). Nothing when the whole text does not read.
std::optional<int64_t> parse_i64(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<uint32_t> parse_hex_u32(std::string_view text);

// The same reads into `value`, false when the text does not read: inline,
// and without an optional, which the compiler returns through memory.
bool read_i64(std::string_view text, int64_t& value);
bool read_hex_u32(std::string_view text, uint32_t& value);

// Decimal digits eight at a time, a byte each, the first in the lowest.
namespace digits {

inline constexpr uint64_t kZeros = 0x3030303030303030ull;

// The k bytes (1 to 8) of `at` in the low end of a word; the loads stay
// within them.
inline uint64_t packed(const char* at, size_t k) {
  if (k >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, at, 4);
    std::memcpy(&hi, at + k - 4, 4);
    return uint64_t(lo) | uint64_t(hi) << (8 * (k - 4));  // overlapping bytes agree
  }
  return uint64_t(uint8_t(at[0])) | uint64_t(uint8_t(at[k >> 1])) << (8 * (k >> 1)) |
         uint64_t(uint8_t(at[k - 1])) << (8 * (k - 1));
}
// k packed bytes moved to the high end, '0' before them: the same number
// with leading zeros.
inline uint64_t padded(uint64_t w, size_t k) {
  return (w << (8 * (8 - k))) | (k == 8 ? 0 : kZeros >> (8 * k));
}
// All eight bytes digits: high nibbles 3, and none above 9.
inline bool all(uint64_t w) {
  return ((w & 0xF0F0F0F0F0F0F0F0ull) |
          (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) == 0x3333333333333333ull;
}
// The value of eight digits.
inline uint64_t value(uint64_t w) {
  uint64_t v = w - kZeros;
  v = v * 10 + (v >> 8);
  return (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
          (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
         32;
}

}  // namespace digits

// The value of `n` decimal digits, false when a byte is not a digit, when
// there is none or more than 18.
inline bool decimal_digits(const char* s, size_t n, uint64_t& value) {
  if (n == 1) {  // the common "0" at once
    value = uint64_t(uint8_t(s[0])) - uint64_t('0');
    return value <= 9;
  }
  if (n == 0 || n > 18) return false;
  if (n <= 8) {
    const uint64_t w = digits::padded(digits::packed(s, n), n);
    value = digits::value(w);
    return digits::all(w);
  }
  if (n <= 16) {
    const uint64_t hi = digits::padded(digits::packed(s, n - 8), n - 8);
    uint64_t lo;
    std::memcpy(&lo, s + n - 8, 8);
    value = digits::value(hi) * 100000000ull + digits::value(lo);
    return digits::all(hi) && digits::all(lo);
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned d = unsigned(static_cast<unsigned char>(s[i])) - unsigned('0');
    if (d > 9) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

inline bool read_i64(std::string_view s, int64_t& value) {
  if (s.empty()) return false;
  // The sign without a branch: numbers with and without one alternate.
  const bool negative = s[0] == '-';
  s.remove_prefix(negative | (s[0] == '+'));
  uint64_t v = 0;
  if (s.size() <= 18) {  // below 10^18: no overflow possible
    if (!decimal_digits(s.data(), s.size(), v)) return false;
    value = negative ? -int64_t(v) : int64_t(v);
    return true;
  }
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  value = negative ? int64_t(0 - v) : int64_t(v);
  return true;
}

inline bool read_hex_u32(std::string_view s, uint32_t& value) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * 16 + uint64_t(d);
    if (v > std::numeric_limits<uint32_t>::max()) return false;
  }
  value = uint32_t(v);
  return true;
}

// Blank, tab, carriage return, line feed, form feed and vertical tab.
std::string_view trim(std::string_view text);

}  // namespace dl::wcl
