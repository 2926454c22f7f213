#include "wcl-parser/lines.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/log_stamp.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace dl::wcl {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

inline std::string_view unquote_field(std::string_view f) {
  if (f.size() >= 2 && f.front() == '"' && f.back() == '"')
    return std::string_view(f.data() + 1, f.size() - 2);
  return f;
}

std::string_view trim_left(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

std::string_view trim(std::string_view s) {
  s = trim_left(s);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parse_i64(std::string_view s) {
  int64_t v;
  if (!read_i64(s, v)) return std::nullopt;
  return v;
}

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

std::optional<uint32_t> parse_hex_u32(std::string_view s) {
  uint32_t v;
  if (!read_hex_u32(s, v)) return std::nullopt;
  return v;
}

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
    return std::pair{line.substr(0, pos), trim_left(line.substr(pos + 2))};
  pos = line.find('\t');
  if (pos != std::string_view::npos) return std::pair{line.substr(0, pos), line.substr(pos + 1)};
  return std::nullopt;
}

namespace {

// "HH:MM:SS.fff" in digits and in range: the stamp's clock as log_stamp_ms
// reads it (what follows the milliseconds plays no part); -1 for any other
// text.
int64_t plain_clock_ms(std::string_view c) {
  if (c.size() < 12 || c[2] != ':' || c[5] != ':' || c[8] != '.') return -1;
  // "HH:MM:SS" and ".fff" as digit values, a byte each (colons and dot
  // cleared): every byte at most 9 when each was a digit.
  uint64_t clock;
  uint32_t fraction;
  std::memcpy(&clock, c.data(), 8);
  std::memcpy(&fraction, c.data() + 8, 4);
  const uint64_t d = (clock ^ 0x3030303030303030ull) & 0xFFFF00FFFF00FFFFull;
  const uint32_t f = (fraction ^ 0x30303030u) & 0xFFFFFF00u;
  if (((d | (d + 0x7676767676767676ull)) & 0x8080808080808080ull) != 0 ||
      ((f | (f + 0x76767676u)) & 0x80808080u) != 0)
    return -1;
  auto at = [&](int k) { return int64_t((d >> (8 * k)) & 0xFF); };
  auto frac = [&](int k) { return int64_t((f >> (8 * k)) & 0xFF); };
  const int64_t hours = at(0) * 10 + at(1), minutes = at(3) * 10 + at(4),
                seconds = at(6) * 10 + at(7);
  if (hours > 23 || minutes > 59 || seconds > 59) return -1;
  return (hours * 3600 + minutes * 60 + seconds) * 1000 + frac(1) * 100 + frac(2) * 10 + frac(3);
}

}  // namespace

std::optional<int64_t> parse_stamp_ms(std::string_view stamp) {
  // The usual shape first: "M/D HH:MM:SS.fff" without surrounding blanks.
  if (!stamp.empty() && !is_space(stamp.front()) && !is_space(stamp.back())) {
    size_t blank = 0;
#if defined(__SSE2__)
    // The date is short: its end is in the first sixteen bytes.
    if (stamp.size() >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stamp.data()));
      const unsigned blanks = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
      blank = blanks != 0 ? size_t(__builtin_ctz(blanks)) : 16;
    }
#endif
    while (blank < stamp.size() && stamp[blank] != ' ') ++blank;
    if (blank < stamp.size())
      if (int64_t ms = plain_clock_ms(stamp.substr(blank + 1)); ms >= 0) return ms;
  }
  return log_stamp_ms(stamp);
}

std::string_view unquote(std::string_view f) { return unquote_field(f); }

namespace {

// Bit k of each mask: byte k of a 64-byte block is a double quote, a comma,
// or one of ( ) [ ].
struct BlockMasks {
  uint64_t quote, comma, bracket;
};

// The masks of a block sixteen bytes at a time (SSE2, or byte by byte).
struct NarrowBlocks {
  static BlockMasks masks(const char* p) {
    BlockMasks m{0, 0, 0};
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), comma = _mm_set1_epi8(','),
                  paren = _mm_set1_epi8(')'), one = _mm_set1_epi8(1),
                  open_b = _mm_set1_epi8('['), close_b = _mm_set1_epi8(']');
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      // '(' and ')' differ only in the low bit.
      const __m128i brackets =
          _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, one), paren),
                       _mm_or_si128(_mm_cmpeq_epi8(v, open_b), _mm_cmpeq_epi8(v, close_b)));
      m.quote |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << (16 * k);
      m.comma |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)))) << (16 * k);
      m.bracket |= uint64_t(uint16_t(_mm_movemask_epi8(brackets))) << (16 * k);
    }
#else
    for (int k = 0; k < 64; ++k) {
      const char c = p[k];
      m.quote |= uint64_t(c == '"') << k;
      m.comma |= uint64_t(c == ',') << k;
      m.bracket |= uint64_t(c == '(' || c == ')' || c == '[' || c == ']') << k;
    }
#endif
    return m;
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
#define DL_WCL_WIDE_BLOCKS 1
// The same thirty-two bytes at a time, on processors with AVX2.
struct WideBlocks {
  [[gnu::target("avx2")]] static BlockMasks masks(const char* p) {
    BlockMasks m{0, 0, 0};
    const __m256i quote = _mm256_set1_epi8('"'), comma = _mm256_set1_epi8(','),
                  paren = _mm256_set1_epi8(')'), one = _mm256_set1_epi8(1),
                  open_b = _mm256_set1_epi8('['), close_b = _mm256_set1_epi8(']');
    for (int k = 0; k < 2; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      const __m256i brackets = _mm256_or_si256(
          _mm256_cmpeq_epi8(_mm256_or_si256(v, one), paren),
          _mm256_or_si256(_mm256_cmpeq_epi8(v, open_b), _mm256_cmpeq_epi8(v, close_b)));
      m.quote |= uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)))) << (32 * k);
      m.comma |= uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, comma)))) << (32 * k);
      m.bracket |= uint64_t(uint32_t(_mm256_movemask_epi8(brackets))) << (32 * k);
    }
    return m;
  }
};
#endif

// Bit k: the XOR of bits 0 to k.
inline uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The split with the masks of `Blocks`; inlined into its callers, so that
// the wide masks are inlined into a caller built for AVX2.
template <typename Blocks>
[[gnu::always_inline]] inline void split_fields(std::string_view text, size_t readable,
                                                Fields& out) {
  const char* p = text.data();
  const size_t n = text.size();
  // Room for the fields of the next block (at most 64) and the last one
  // before each block, and for one more block: lines mostly have a field
  // in eight bytes, so the list grows about once a line. It is cut to its
  // length at the end.
  size_t count = 0;
  std::string_view* w = nullptr;
  bool quoted = false;
  long depth = 0;
  size_t start = 0;
  // A field ended by the comma at `at` (so p[start] can be read: the
  // field's first byte or that comma). Its first byte decides first: most
  // fields are not quoted, whatever their length.
  auto end_field = [&](size_t at) {
    std::string_view f(p + start, at - start);
    if (p[start] == '"' && f.size() >= 2 && f.back() == '"') f = f.substr(1, f.size() - 2);
    w[count++] = f;
    start = at + 1;
  };
  // The fields of the block of text at `i` (64 bytes at `block`, the
  // first `size` of them the text's).
  auto split_block = [&](const char* block, size_t i, size_t size) __attribute__((always_inline)) {
    if (out.size() < count + 65) out.resize(count + 65 + 64);
    w = out.data();
    BlockMasks m = Blocks::masks(block);
    if (size < 64) {
      const uint64_t own = (uint64_t(1) << size) - 1;
      m.quote &= own;
      m.comma &= own;
      m.bracket &= own;
    }
    // Quoted at byte k (a comma there does not split) when an odd number of
    // quotes come before it in the text.
    uint64_t inside = quoted ? ~uint64_t(0) : 0;
    if (m.quote != 0) inside ^= prefix_xor(m.quote);
    if (depth == 0 && (m.bracket & ~inside) == 0) {
      // No bracket outside quotes: the commas outside quotes end fields.
      for (uint64_t split = m.comma & ~inside; split != 0; split &= split - 1)
        end_field(i + size_t(__builtin_ctzll(split)));
      quoted = (inside >> 63) != 0;
      return;
    }
    // Brackets: every special byte in order.
    for (uint64_t special = m.quote | m.comma | m.bracket; special != 0; special &= special - 1) {
      const size_t k = size_t(__builtin_ctzll(special));
      switch (block[k]) {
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
          if (!quoted && depth == 0) end_field(i + k);
          break;
      }
    }
  };
  size_t i = 0;
  for (; i + 64 <= n; i += 64) split_block(p + i, i, 64);
  if (i < n && readable - i >= 64) {
    split_block(p + i, i, n - i);  // the bytes after the text may be read
  } else if (i < n) {
    // The bytes past the last whole block, copied into a zero-padded block.
    alignas(16) char last[64];
    std::memset(last, 0, sizeof last);
    std::memcpy(last, p + i, n - i);
    split_block(last, i, 64);
  }
  if (out.size() < count + 1) out.resize(count + 1);
  out[count++] = unquote_field(text.substr(start));
  out.resize(count);
}

#if defined(DL_WCL_WIDE_BLOCKS)
[[gnu::target("avx2")]] void split_fields_wide(std::string_view text, size_t readable,
                                               Fields& out) {
  split_fields<WideBlocks>(text, readable, out);
}
#endif

}  // namespace

void split_event_fields(std::string_view text, Fields& out, size_t readable) {
  readable = std::max(readable, text.size());
#if defined(DL_WCL_WIDE_BLOCKS)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) return split_fields_wide(text, readable, out);
#endif
  split_fields<NarrowBlocks>(text, readable, out);
}

void split_event_fields_narrow(std::string_view text, Fields& out, size_t readable) {
  split_fields<NarrowBlocks>(text, std::max(readable, text.size()), out);
}

std::vector<std::string_view> split_event_fields(std::string_view text) {
  Fields out;
  split_event_fields(text, out);
  return std::vector<std::string_view>(out.begin(), out.end());
}

WclMeta parse_log_version(std::span<const std::string_view> fields) {
  WclMeta m;
  if (fields.size() >= 2) m.format_version = parse_u32(fields[1]).value_or(0);
  m.advanced_logging = fields.size() >= 4 && fields[3] == "1";
  if (fields.size() >= 6) m.build_version = std::string(fields[5]);
  m.parser_version = "0.1.0";
  return m;
}

}  // namespace dl::wcl
