#include "platform/encoder/av_text.hpp"

#include <fmt/format.h>

#include <cstdint>

extern "C" {
#include <libavutil/error.h>
}

namespace dl::platform::encoder {

std::string av_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return fmt::format("{} (0x{:08X})", buffer, static_cast<std::uint32_t>(code));
}

}  // namespace dl::platform::encoder
