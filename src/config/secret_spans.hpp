// Where the secrets of a settings text lie: the values of every key whose
// name (decoded, any case) holds "token", "secret" or "password", at any depth
// (tables, inline tables, arrays of tables). The diagnostics report masks them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace dl::config {

struct TextSpan {
  std::size_t offset = 0;  // first byte of the value in the text
  std::size_t size = 0;    // its bytes, quotes and line breaks of a multi-line value included
};

// Whether a key name counts as a secret.
bool is_secret_key(std::string_view key);

// The spans in text order, none overlapping; nothing when the text does not
// parse as TOML. Never throws.
std::optional<std::vector<TextSpan>> secret_value_spans(std::string_view text);

}  // namespace dl::config
