// Source: what the record readers read from. Two implementations exist, one over
// JSON text (positions, nesting budget, skipping without building) and one over a
// parsed Value; both give the same messages. Codecs (codec.hpp) drive a source;
// other modules only meet it when they write a codec of their own.
//
// Protocol: next() reads a scalar, or reports an array or object without entering
// it; begin_array()/begin_object() then enter it. In an object, next_key() gives
// the next key and the member's value is read by the next value call (or skip()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

// Returns the error of a failed Result from the enclosing function.
#define DL_JSON_TRY(...)                                                   \
  do {                                                                     \
    auto dl_json_try_ = (__VA_ARGS__);                                     \
    if (!dl_json_try_) return ::dl::Err{std::move(dl_json_try_).error()}; \
  } while (0)

namespace dl::json {

enum class TokenKind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

struct Token {
  TokenKind kind = TokenKind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;  // valid until the next call on the source
};

class Source {
 public:
  virtual ~Source() = default;

  // The next value: a scalar is consumed; an array or object is only reported.
  // Fails on malformed input ("expected value", "EOF while parsing a value", ...).
  virtual Result<Token, Error> next() = 0;
  // Consumes a null when one comes next and says so; else consumes nothing.
  virtual Result<bool, Error> take_null() = 0;

  // REQUIRES: next() just reported an array / object.
  virtual Result<void, Error> begin_array() = 0;
  // Whether another element follows (its value is read next); false at the end.
  virtual Result<bool, Error> more_elements() = 0;
  // Leaves the array; elements left over fail ("trailing characters" in text,
  // "invalid length N, expected fewer elements in array" in a value).
  virtual Result<void, Error> end_array() = 0;
  virtual Result<void, Error> begin_object() = 0;
  // The next key (valid until the next call), or false at the end of the object.
  virtual Result<bool, Error> next_key(std::string_view& key) = 0;
  virtual Result<void, Error> end_object() = 0;

  // Skips the next value; text is checked for well-formedness only, without
  // nesting budget.
  virtual Result<void, Error> skip() = 0;
  // The next value as a Value (any JSON value).
  virtual Result<Value, Error> take_value() = 0;
  // The next value, which must be an object, as its members in input order with
  // repeated keys kept. REQUIRES: next() just reported an object.
  virtual Result<std::vector<std::pair<std::string, Value>>, Error> take_entries() = 0;

  // Gives an error without a position the current one (text only).
  virtual Error locate(Error e) = 0;
  // After a failure inside an array / object: consumes its closing bracket when it
  // comes next, so that the error's position lies past it.
  virtual void settle_array() = 0;
  virtual void settle_object() = 0;
  // Elements of the array just entered, when known (0 when not).
  virtual std::size_t size_hint() const = 0;
  // Reads the next value when it is an array of exactly n unsigned 32-bit
  // integers in a form the source reads in one pass; false, with nothing
  // consumed, otherwise (then the general reading takes it).
  virtual bool take_compact_u32s(std::uint32_t* out, std::size_t n) {
    (void)out;
    (void)n;
    return false;
  }
};

// True when `src` reads a Value already parsed rather than text.
bool reads_parsed_value(const Source& src);

}  // namespace dl::json
