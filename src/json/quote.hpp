// JSON string literals for writers that build their text by hand.
#pragma once

#include <string>
#include <string_view>

namespace dl::json {

// Appends the JSON string literal of the bytes of s: quoted and escaped as the
// writers of write.hpp escape; the bytes are not checked for UTF-8.
void append_string(std::string& out, std::string_view s);

}  // namespace dl::json
