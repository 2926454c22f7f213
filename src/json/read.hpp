// Reading JSON text into a Value (any JSON value).
//
// Rules (the same for every reader of this module):
//   - white space is exactly space, tab, line feed and carriage return;
//   - strings must be valid UTF-8 without raw bytes below 0x20; escapes \" \\ \/ \b \f
//     \n \r \t and \uXXXX (surrogates must pair);
//   - numbers follow the JSON grammar; an integer without fraction or exponent is U64,
//     or I64 when negative, if it fits; everything else (5.0, 5e0, -0, integers beyond
//     64 bits) is F64; a magnitude beyond the largest double fails "number out of range";
//   - 127 nested levels of arrays and objects are read, the 128th fails with
//     "recursion limit exceeded";
//   - a repeated key keeps its last value;
//   - after the value only white space may follow ("trailing characters").
// Errors carry the position: Error::text() is e.g. "expected value at line 1 column 1".
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace dl::json {

// The value of the whole text, or the first error with its position.
Result<Value, Error> parse(std::string_view text);

// As parse(), but a \uXXXX escape of a surrogate without its pair (what
// JSON.stringify writes for a lone surrogate of a JavaScript string) reads
// as U+FFFD. For telling what a text that parse() refused was about.
Result<Value, Error> parse_replacing_lone_surrogates(std::string_view text);

}  // namespace dl::json
