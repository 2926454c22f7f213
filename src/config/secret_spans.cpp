#include "config/secret_spans.hpp"

#include <tsl/ordered_map.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <toml.hpp>

#include "base/ascii.hpp"

namespace dl::config {
namespace {

using Value = toml::basic_value<toml::discard_comments, tsl::ordered_map, std::vector>;

// Byte offsets of the line starts: line n (1-based) starts at starts[n - 1].
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

std::optional<TextSpan> span_of(const Value& value, const std::vector<std::size_t>& starts,
                                std::size_t text_size) {
  const toml::source_location loc = value.location();
  if (loc.line() == 0 || loc.line() > starts.size() || loc.column() == 0) return std::nullopt;
  const std::size_t offset = starts[loc.line() - 1] + loc.column() - 1;
  if (offset >= text_size) return std::nullopt;
  return TextSpan{offset, std::min<std::size_t>(loc.region(), text_size - offset)};
}

// Every value below a secret key counts, down to the single values of its
// tables and arrays (a table's own position is its header, not its contents).
void collect(const Value& value, bool secret, const std::vector<std::size_t>& starts,
             std::size_t text_size, std::vector<TextSpan>& out) {
  if (value.is_table()) {
    for (const auto& [key, member] : value.as_table()) {
      collect(member, secret || is_secret_key(key), starts, text_size, out);
    }
  } else if (value.is_array()) {
    for (const Value& element : value.as_array()) {
      collect(element, secret, starts, text_size, out);
    }
  } else if (secret) {
    if (auto span = span_of(value, starts, text_size)) out.push_back(*span);
  }
}

}  // namespace

bool is_secret_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("password") != std::string::npos;
}

std::optional<std::vector<TextSpan>> secret_value_spans(std::string_view text) {
  Value document;
  try {
    std::istringstream stream{std::string(text)};
    document =
        toml::parse<toml::discard_comments, tsl::ordered_map, std::vector>(stream, "config.toml");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<TextSpan> spans;
  collect(document, false, line_starts(text), text.size(), spans);
  std::sort(spans.begin(), spans.end(),
            [](const TextSpan& a, const TextSpan& b) { return a.offset < b.offset; });
  // Overlaps cannot arise between single values; keep the first of any.
  std::vector<TextSpan> merged;
  for (const TextSpan& span : spans) {
    if (!merged.empty() && span.offset < merged.back().offset + merged.back().size) continue;
    merged.push_back(span);
  }
  return merged;
}

}  // namespace dl::config
