#include "commands/command_error.hpp"

#include <fmt/format.h>

#include "json/write.hpp"

namespace dl::commands {

CommandError CommandError::io(const std::error_code& error) {
  return {Kind::Io, io_error_text(error)};
}

std::string io_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", error.message(), error.value());
  }
  return error.message();
}

std::string json_string(std::string_view text) {
  json::Writer writer;
  writer.string(text);
  auto out = std::move(writer).finish();
  return out ? std::move(*out) : std::string("\"\"");
}

std::string error_value(const CommandError& error) {
  switch (error.kind) {
    case CommandError::Kind::Cloud:
      return error.text;
    case CommandError::Kind::Backend:
      return json_string("backend: " + error.text);
    case CommandError::Kind::Io:
      return json_string(error.text);
  }
  return json_string(error.text);
}

}  // namespace dl::commands
