// JSON writers: compact text (no blanks or line breaks between tokens) and the
// pretty form (every member and element on its own line, two spaces per level,
// ": " between key and value, an empty object or array stays "{}" / "[]").
//
// Value forms:
//   - strings escape `"` and `\`, 0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r and every
//     other byte below 0x20 as \u00xx (lower-case hex); everything else, "/" and
//     non-ASCII included, is written unchanged;
//   - integers in plain decimal;
//   - floats in the shortest text that reads back to the same value at their own
//     precision (f32 or f64), a whole number keeping ".0" (2.0, 1e100 stays "1e100",
//     0.1f as "0.1"); NaN and the infinities are written as null.
//
// Writer builds one text. It is a plain value type; one writer per text, no sharing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace dl::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::Compact);

  void null();
  void boolean(bool b);
  void u64(std::uint64_t u);
  void i64(std::int64_t i);
  void f64(double d);
  void f32(float f);
  void string(std::string_view s);
  void value(const Value& v);  // objects come out in their (sorted) key order
  // Room for `bytes` of text in all, so that a large text is not moved as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // A value given as its compact text, written as it stands.
  // REQUIRES: the compact style; `text` is one well-formed compact JSON value.
  void raw(std::string_view text);

  void begin_object();
  void key(std::string_view k);  // the next value call writes the member's value
  void end_object();
  void begin_array();
  void end_array();

  // Marks the text as failed; the first message wins and finish() reports it.
  void fail(std::string message);
  bool failed() const { return failed_; }

  // The text, or the first failure ("path contains invalid UTF-8 characters").
  Result<std::string, Error> finish() &&;

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  Style style_;
  bool after_key_ = false;
  bool failed_ = false;
  std::string failure_;
  std::vector<bool> has_items_;  // one entry per open container
};

// The compact / pretty text of a value.
std::string to_text(const Value& v);
std::string to_pretty_text(const Value& v);

// Shortest round-trip forms of finite floats, as the writers use them
// ("1.0", "0.1", "1e100", "1.5e-7"). REQUIRES: a finite value.
std::string format_f64(double d);
std::string format_f32(float f);

}  // namespace dl::json
