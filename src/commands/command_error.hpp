// The error of most command bodies and how it reaches the interface.
#pragma once

#include <string>
#include <system_error>

namespace dl::commands {

struct CommandError {
  enum class Kind { Cloud, Backend, Io };
  Kind kind = Kind::Backend;
  // Backend: the failure text. Io: the system error's text. Cloud: the
  // service error record, already written as JSON text by its writer.
  std::string text;

  static CommandError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static CommandError io(const std::error_code& error);
  static CommandError cloud(std::string record_json) {
    return {Kind::Cloud, std::move(record_json)};
  }
};

// The display text of a system error: "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code& error);

// The error value the interface receives, as JSON text: Cloud gives its
// record, Backend the string "backend: " + text, Io the string of its text.
std::string error_value(const CommandError& error);

// `text` as a JSON string literal.
std::string json_string(std::string_view text);

}  // namespace dl::commands
