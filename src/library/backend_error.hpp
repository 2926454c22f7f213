// BackendError: the error of the storage backend, the FFmpeg tools and the
// thumbnails.
#pragma once

#include <string>
#include <system_error>

namespace dl::library {

struct BackendError {
  enum class Kind { Api, Backend, Io };
  Kind kind = Kind::Backend;
  std::string message;  // Api: the service error's text; Backend: the message
  std::error_code io;   // Io only

  static BackendError api(std::string text) { return {Kind::Api, std::move(text), {}}; }
  static BackendError backend(std::string text) { return {Kind::Backend, std::move(text), {}}; }
  static BackendError io_error(std::error_code ec) { return {Kind::Io, {}, ec}; }
  static BackendError io_error(std::string text) { return {Kind::Io, std::move(text), {}}; }

  // Api: its text; Backend: "backend: " + message; Io: the system's text.
  std::string text() const {
    switch (kind) {
      case Kind::Api:
        return message;
      case Kind::Backend:
        return "backend: " + message;
      case Kind::Io:
        return io ? io.message() : message;
    }
    return message;
  }
};

}  // namespace dl::library
