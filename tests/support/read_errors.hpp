// What reading a record from JSON text gives, for tables of read cases.
#pragma once

#include <string>

#include "json/record.hpp"

namespace dl::test {

// "ok" when `text` reads as a T, else the error's message.
template <typename T>
std::string error_of(const std::string& text) {
  auto read = json::from_text<T>(text);
  return read ? std::string("ok") : read.error().message;
}

// A text and what error_of gives for it.
struct Case {
  const char* text;
  const char* error;
};

}  // namespace dl::test
