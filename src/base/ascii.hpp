// ASCII white space and trimming. Bytes outside ASCII are never space here;
// base/text_space.hpp trims Unicode White_Space instead.
#pragma once

#include <cstddef>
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

}  // namespace dl
