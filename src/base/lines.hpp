// A text split into lines.
#pragma once

#include <string_view>
#include <vector>

namespace dl {

// The lines of `text`, split at '\n', each without one '\r' at its end. A
// final '\n' ends the last line (it starts no empty one); an empty text has no
// lines. The views point into `text`.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace dl
