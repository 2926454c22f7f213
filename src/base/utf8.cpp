#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dl {
namespace {

struct Sequence {
  std::size_t length;  // bytes of the well-formed sequence at pos, 0 when ill-formed
  std::size_t skip;    // bytes of the maximal ill-formed subpart when ill-formed
};

Sequence sequence_at(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {1, 0};
  std::size_t length;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return {0, i};
    const std::uint8_t next = byte(pos + i);
    const bool ok = i == 1 ? (next >= low && next <= high) : (next & 0xC0) == 0x80;
    if (!ok) return {0, i};
  }
  return {length, 0};
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of ASCII, eight bytes at a time.
    while (text.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    if (pos == text.size()) break;
    const Sequence seq = sequence_at(text, pos);
    if (seq.length == 0) return false;
    pos += seq.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Sequence seq = sequence_at(text, pos);
    if (seq.length == 0) {
      out += "\xEF\xBF\xBD";
      pos += seq.skip;
    } else {
      out.append(text.substr(pos, seq.length));
      pos += seq.length;
    }
  }
  return out;
}

}  // namespace dl
