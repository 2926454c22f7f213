#include "base/debug_text.hpp"

namespace dl {

std::string debug_quoted(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 0x10) out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      out += "}";
    } else if (c == 0xc2 && i + 1 < s.size() &&
               static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // C1 control characters U+0080..U+009F
      unsigned cp = static_cast<unsigned char>(s[i + 1]);
      out += "\\u{";
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 15]);
      out += "}";
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace dl
