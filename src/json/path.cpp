#include "json/path.hpp"

#include "base/utf8.hpp"
#include "json/detail/internal.hpp"
#include "json/record.hpp"

namespace dl::json::detail {

Result<void, Error> read_path(Source& src, std::filesystem::path& out) {
  auto t = src.next();
  if (!t) return Err{std::move(t).error()};
  if (t->kind != TokenKind::String) return Err{src.locate(invalid_type(*t, "path string"))};
  out = std::filesystem::path(std::string(t->s));
  return Ok{};
}

void write_path(Writer& w, const std::filesystem::path& p) {
  const std::string& text = p.native();
  if (!is_valid_utf8(text)) {
    w.fail("path contains invalid UTF-8 characters");
    w.null();
    return;
  }
  w.string(text);
}

// A value tree cannot fail: a path that is not valid UTF-8 is put as null.
Value path_to_value(const std::filesystem::path& p) {
  const std::string& text = p.native();
  if (!is_valid_utf8(text)) return Value();
  return Value(text);
}

}  // namespace dl::json::detail
