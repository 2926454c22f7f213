// File-system paths as record fields: read from a JSON string ("path string" in
// errors), written as their text. Writing a path that is not valid UTF-8 fails the
// whole text with "path contains invalid UTF-8 characters".
#pragma once

#include <filesystem>

#include "base/result.hpp"
#include "json/error.hpp"
#include "json/record_fwd.hpp"
#include "json/value.hpp"

namespace dl::json {

namespace detail {
Result<void, Error> read_path(Source& src, std::filesystem::path& out);
void write_path(Writer& w, const std::filesystem::path& p);
Value path_to_value(const std::filesystem::path& p);
}  // namespace detail

template <>
struct Codec<std::filesystem::path> {
  static Result<void, Error> read(Source& src, std::filesystem::path& out) {
    return detail::read_path(src, out);
  }
  static void write(Writer& w, const std::filesystem::path& p) { detail::write_path(w, p); }
  static Value to_value(const std::filesystem::path& p) { return detail::path_to_value(p); }
};

}  // namespace dl::json
