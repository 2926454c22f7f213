// ASCII white space and trimming, ASCII letter case. Bytes outside ASCII are
// never space and keep their case here; base/text_space.hpp trims Unicode
// White_Space and base/utf8.hpp has the Unicode lower case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dl {

// Space, \t, \n, \v, \f or \r: what C's isspace accepts in the "C" locale.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `text` without ASCII white space at its start.
constexpr std::string_view trim_ascii_start(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  return text;
}

// `text` without ASCII white space at either end; empty when it is all space.
constexpr std::string_view trim_ascii(std::string_view text) {
  text = trim_ascii_start(text);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

namespace detail {
// A loop rather than find: with a literal `set` it becomes a few compares.
constexpr bool in_set(char c, std::string_view set) {
  for (char s : set) {
    if (s == c) return true;
  }
  return false;
}
}  // namespace detail

// `text` without the bytes listed in `set` at either end, for rules that take
// only some of the white space (" \t" for HTTP header values, for one).
constexpr std::string_view trim_ascii(std::string_view text, std::string_view set) {
  while (!text.empty() && detail::in_set(text.front(), set)) text.remove_prefix(1);
  while (!text.empty() && detail::in_set(text.back(), set)) text.remove_suffix(1);
  return text;
}

// `text` without the bytes listed in `set` at its end only ("\r\n" for a
// line's end, for one).
constexpr std::string_view trim_ascii_end(std::string_view text, std::string_view set) {
  while (!text.empty() && detail::in_set(text.back(), set)) text.remove_suffix(1);
  return text;
}

// `c` with A-Z as a-z; any other byte as it is.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z as a-z; every other byte as it is.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `a` and `b` are the same when A-Z count as a-z.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace dl
