// The reading error of every JSON reader: one message and, for errors found in
// JSON text, the line and column at which reading stopped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace dl::json {

struct Location {
  std::size_t line = 1;    // 1 plus the line feeds before the position
  std::size_t column = 0;  // bytes from the start of the line up to the position

  bool operator==(const Location&) const = default;
};

struct Error {
  std::string message;            // "missing field `data`", "trailing characters", ...
  std::optional<Location> where;  // set for errors found in JSON text

  // The full text: the message, followed by " at line L column C" when located.
  std::string text() const;

  bool operator==(const Error&) const = default;
};

}  // namespace dl::json
