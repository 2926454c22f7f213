// What reading a record from JSON text gives, for tables of read cases.
#pragma once

#include <string>

#include "json/read.hpp"
#include "json/record.hpp"

namespace dl::test {

// "ok" when a reader's result holds a value, else its error's message.
template <typename Read>
std::string ok_or_message(const Read& read) {
  return read ? std::string("ok") : read.error().message;
}

// "ok" when `text` reads as a T, else the error's message.
template <typename T>
std::string error_of(const std::string& text) {
  return ok_or_message(json::from_text<T>(text));
}

// The error of reading T from the value `input` parses to: "" when it reads.
template <typename T>
std::string value_error(const std::string& input) {
  auto v = json::parse(input);
  if (!v) return "(no value: " + v.error().text() + ")";
  auto r = json::from_value<T>(*v);
  return r ? "" : r.error().text();
}

// A text and what error_of gives for it.
struct Case {
  const char* text;
  const char* error;
};

// A reader (such as error_of<T>), a text and what the reader gives for it.
struct Row {
  std::string (*read)(const std::string&);
  const char* text;
  const char* error;
};

}  // namespace dl::test
