// The text of a libav error code, as every libav caller reports it.
#pragma once

#include <string>

namespace dl::platform::encoder {

// av_strerror's text and the code in hex, e.g. "Invalid argument (0xFFFFFFEA)".
std::string av_text(int code);

}  // namespace dl::platform::encoder
