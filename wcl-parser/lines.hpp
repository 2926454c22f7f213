// Line grammar of the event-table parser: time stamp and event text, the
// quote- and bracket-aware field split, log times and the version line.
// Pure functions; views point into the caller's text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "wcl-parser/records.hpp"

namespace dl::wcl {

// (time stamp, event text): split at the first two blanks (the event text
// without leading white space), else at the first tab; nothing otherwise.
std::optional<std::pair<std::string_view, std::string_view>> split_timestamp(std::string_view line);

// Milliseconds since midnight of "M/D[/YYYY] HH:MM:SS.fff" with an optional
// UTC offset after the milliseconds (the date and the offset are ignored,
// see base/log_stamp.hpp); nothing when the stamp does not have that shape.
std::optional<int64_t> parse_stamp_ms(std::string_view stamp);

// An allocator whose elements start unwritten when a vector grows with
// resize(): the field splitter sizes its list ahead and writes it itself.
template <typename T>
struct UnwrittenAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnwrittenAllocator<U>;
  };
  UnwrittenAllocator() = default;
  template <typename U>
  UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The fields of one line.
using Fields = std::vector<std::string_view, UnwrittenAllocator<std::string_view>>;

// The comma-separated fields; commas inside quotes or brackets do not split,
// outer quotes are removed. Always at least one field. `out` is cleared first.
void split_event_fields(std::string_view text, Fields& out);
std::vector<std::string_view> split_event_fields(std::string_view text);

// The text between two outer double quotes, or the text unchanged.
std::string_view unquote(std::string_view field);

// The meta values of a COMBAT_LOG_VERSION line's fields.
WclMeta parse_log_version(std::span<const std::string_view> fields);

// Number reads shared by the parser: signed decimal ("+"/"-", digits, 64
// bits), unsigned 32-bit decimal (optional "+"), hexadecimal unsigned 32-bit
// (optional "+"). Nothing when the whole text does not read.
std::optional<int64_t> parse_i64(std::string_view text);
// The value of `n` decimal digits, false when a byte is not a digit, when
// there is none or more than 18.
bool decimal_digits(const char* text, size_t n, uint64_t& value);
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<uint32_t> parse_hex_u32(std::string_view text);

// Blank, tab, carriage return, line feed, form feed and vertical tab.
std::string_view trim(std::string_view text);

}  // namespace dl::wcl
