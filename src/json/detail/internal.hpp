// Helpers shared by the .cpp files of this module; not for other modules.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace dl::json::internal {

// Direct access to a value's alternatives for the hot paths of the writers.
struct ValueAccess {
  static const auto& get(const Value& v) { return v.v_; }
};

// A float as the error texts show it: shortest digits, never an exponent, and
// ".0" after a whole value ("5.0", "1.5", "0.0000001").
std::string display_f64(double d);


// Appends s as a JSON string (with quotes) by the writers' escape rules.
void append_quoted(std::string& out, std::string_view s);

}  // namespace dl::json::internal
