#include "base/utf8.hpp"

#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwctype>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// True when every byte is below 0x80 (sixteen at a time where SSE2 is there).
bool ascii_only(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i seen = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16)
    seen = _mm_or_si128(seen, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  if (_mm_movemask_epi8(seen) != 0) return false;
#endif
  unsigned char high = 0;
  for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  return high < 0x80;
}

}  // namespace

bool is_ascii(std::string_view text) noexcept { return ascii_only(text); }

bool is_valid_utf8(std::string_view text) noexcept {
  if (ascii_only(text)) return true;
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
  if (is_valid_utf8(text)) return std::string(text);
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

Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const Sequence seq = sequence_at(text, pos);
  if (seq.length == 0) return {0, 0};
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  if (seq.length == 1) return {byte(0), 1};
  char32_t code = byte(0) & (0x7F >> seq.length);
  for (std::size_t i = 1; i < seq.length; ++i) code = (code << 6) | (byte(i) & 0x3F);
  return {code, seq.length};
}

void append_utf8(std::string& out, char32_t code) {
  char buf[4];
  std::size_t n = 0;
  if (code < 0x80) {
    buf[n++] = static_cast<char>(code);
  } else if (code < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (code >> 6));
    buf[n++] = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (code >> 12));
    buf[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (code >> 18));
    buf[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (code & 0x3F));
  }
  out.append(buf, n);
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t at = 0; at < units.size(); ++at) {
    const char16_t unit = units[at];
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < units.size() && units[at + 1] >= 0xDC00 &&
        units[at + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                           (static_cast<char32_t>(units[at + 1]) - 0xDC00));
      ++at;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::string utf8_lower(std::string_view text) {
  static const locale_t utf8 =
      ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead);
      ++pos;
      continue;
    }
    const auto [code, length] = decode_utf8(text, pos);
    if (length == 0) {
      out += text[pos];
      ++pos;
      continue;
    }
    char32_t lower = code;
    if (utf8 != static_cast<locale_t>(nullptr))
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(code), utf8));
    append_utf8(out, lower);
    pos += length;
  }
  return out;
}

std::string_view utf8_first_chars(std::string_view text, std::size_t count) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace dl
