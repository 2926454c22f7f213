#include "wcl-parser/lines.hpp"

#include <array>
#include <limits>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/hex.hpp"
#include "base/log_stamp.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dl::wcl {

namespace {

inline std::string_view unquote_field(std::string_view f) {
  if (f.size() >= 2 && f.front() == '"' && f.back() == '"')
    return std::string_view(f.data() + 1, f.size() - 2);
  return f;
}

}  // namespace

std::optional<int64_t> parse_i64(std::string_view s) { return parse_decimal<int64_t>(s); }

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return uint32_t(v);
}

std::optional<uint32_t> parse_hex_u32(std::string_view s) { return parse_hex<uint32_t>(s); }

std::optional<std::pair<std::string_view, std::string_view>> split_timestamp(
    std::string_view line) {
  size_t pos = std::string_view::npos;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen places at a time: a blank with a blank after it.
  const __m128i blank = _mm_set1_epi8(' ');
  for (; i + 17 <= line.size(); i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i + 1));
    const unsigned both = unsigned(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, blank), _mm_cmpeq_epi8(next, blank))));
    if (both != 0) {
      pos = i + size_t(__builtin_ctz(both));
      break;
    }
  }
  if (pos == std::string_view::npos)
#endif
    for (; i + 1 < line.size(); ++i) {
      if (line[i] == ' ' && line[i + 1] == ' ') {
        pos = i;
        break;
      }
    }
  if (pos != std::string_view::npos)
    return std::pair{line.substr(0, pos), trim_ascii_start(line.substr(pos + 2))};
  pos = line.find('\t');
  if (pos != std::string_view::npos) return std::pair{line.substr(0, pos), line.substr(pos + 1)};
  return std::nullopt;
}

namespace {

// "HH:MM:SS.fff", all digits, then nothing or the UTC offset; -1 otherwise.
int64_t plain_clock_ms(std::string_view c) {
  if (c.size() < 12 || c[2] != ':' || c[5] != ':' || c[8] != '.') return -1;
  int64_t d[9];
  static constexpr size_t kAt[9] = {0, 1, 3, 4, 6, 7, 9, 10, 11};
  for (size_t k = 0; k < 9; ++k) {
    unsigned v = unsigned(static_cast<unsigned char>(c[kAt[k]])) - unsigned('0');
    if (v > 9) return -1;
    d[k] = int64_t(v);
  }
  if (c.size() > 12 && !log_stamp_fraction_ms(c.substr(9))) return -1;
  return ((d[0] * 10 + d[1]) * 3600 + (d[2] * 10 + d[3]) * 60 + d[4] * 10 + d[5]) * 1000 +
         d[6] * 100 + d[7] * 10 + d[8];
}

}  // namespace

std::optional<int64_t> parse_stamp_ms(std::string_view stamp) {
  // The usual shape first: "M/D HH:MM:SS.fff" without surrounding blanks.
  if (!stamp.empty() && !is_ascii_space(stamp.front()) && !is_ascii_space(stamp.back())) {
    size_t blank = 0;
    while (blank < stamp.size() && stamp[blank] != ' ') ++blank;
    if (blank < stamp.size())
      if (int64_t ms = plain_clock_ms(stamp.substr(blank + 1)); ms >= 0) return ms;
  }
  stamp = trim_ascii(stamp);
  size_t blank = stamp.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view clock = stamp.substr(blank + 1);
  size_t c1 = clock.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  std::string_view hours = clock.substr(0, c1);
  std::string_view rest1 = clock.substr(c1 + 1);
  size_t c2 = rest1.find(':');
  if (c2 == std::string_view::npos) return std::nullopt;
  std::string_view minutes = rest1.substr(0, c2);
  std::string_view rest = rest1.substr(c2 + 1);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view seconds = rest.substr(0, dot);
  std::string_view fraction = rest.substr(dot + 1);
  auto h = parse_i64(hours), m = parse_i64(minutes), s = parse_i64(seconds);
  auto f = log_stamp_fraction_ms(fraction);
  if (!h || !m || !s || !f) return std::nullopt;
  // Wrapping arithmetic: absurd stamps must not trap.
  uint64_t whole = (uint64_t(*h) * 3600 + uint64_t(*m) * 60 + uint64_t(*s)) * 1000;
  return int64_t(whole + uint64_t(*f));
}

std::string_view unquote(std::string_view f) { return unquote_field(f); }

void split_event_fields(std::string_view text, std::vector<std::string_view>& out) {
  // Characters that change the split state; all others are skipped.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'"', '(', '[', ')', ']', ','}) t[c] = true;
    return t;
  }();
  out.clear();
  bool quoted = false;
  long depth = 0;
  size_t start = 0;
  const char* p = text.data();
  const size_t n = text.size();
  auto special = [&](size_t i) {
    switch (p[i]) {
      case '"':
        quoted = !quoted;
        break;
      case '(':
      case '[':
        if (!quoted) ++depth;
        break;
      case ')':
      case ']':
        if (!quoted) --depth;
        break;
      default:  // ','
        if (!quoted && depth == 0) {
          out.push_back(unquote_field(std::string_view(p + start, i - start)));
          start = i + 1;
        }
        break;
    }
  };
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a bit mask of the special characters.
  const __m128i quote = _mm_set1_epi8('"'), open_p = _mm_set1_epi8('('),
                open_b = _mm_set1_epi8('['), close_p = _mm_set1_epi8(')'),
                close_b = _mm_set1_epi8(']'), comma = _mm_set1_epi8(',');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i others = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, open_p)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, close_p), _mm_cmpeq_epi8(v, open_b)),
                     _mm_cmpeq_epi8(v, close_b)));
    unsigned commas = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)));
    unsigned rest = unsigned(_mm_movemask_epi8(others));
    if (rest == 0 && !quoted && depth == 0) {
      // Only commas, outside quotes and brackets: each one ends a field.
      while (commas != 0) {
        size_t at = i + size_t(__builtin_ctz(commas));
        out.push_back(unquote_field(std::string_view(p + start, at - start)));
        start = at + 1;
        commas &= commas - 1;
      }
      continue;
    }
    unsigned mask = commas | rest;
    while (mask != 0) {
      special(i + size_t(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i)
    if (kSpecial[static_cast<unsigned char>(p[i])]) special(i);
  out.push_back(unquote_field(text.substr(start)));
}

std::vector<std::string_view> split_event_fields(std::string_view text) {
  std::vector<std::string_view> out;
  split_event_fields(text, out);
  return out;
}

WclMeta parse_log_version(const std::vector<std::string_view>& fields) {
  WclMeta m;
  if (fields.size() >= 2) m.format_version = parse_u32(fields[1]).value_or(0);
  m.advanced_logging = fields.size() >= 4 && fields[3] == "1";
  if (fields.size() >= 6) m.build_version = std::string(fields[5]);
  m.parser_version = "0.1.0";
  return m;
}

}  // namespace dl::wcl
