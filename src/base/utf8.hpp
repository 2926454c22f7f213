// UTF-8 helpers: validation, lossy repair, encoding, lower case and cutting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dl {

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Whether every byte of `text` is below 0x80 (then it is valid UTF-8).
bool is_ascii(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (as Rust's from_utf8_lossy does).
std::string utf8_lossy(std::string_view text);

// One well-formed sequence at `pos`: its code point and length in bytes;
// length 0 when the bytes there are not one.
struct Utf8Char {
  char32_t code;
  std::size_t length;
};
Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept;

// Appends the UTF-8 bytes of `code` (a value up to U+10FFFF).
void append_utf8(std::string& out, char32_t code);

// UTF-16 units as UTF-8, unpaired surrogates as U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// Unicode lower case, code point by code point; bytes that are not UTF-8 are
// kept as they are.
std::string utf8_lower(std::string_view text);

// The start of `text` up to its first `count` characters (code points): it
// ends before the byte that starts character count + 1, or is all of `text`.
// Every byte other than a continuation byte (10xxxxxx) starts a character, so
// a cut never falls inside a sequence and continuation bytes at the very
// start are kept without being counted.
std::string_view utf8_first_chars(std::string_view text, std::size_t count) noexcept;

}  // namespace dl
