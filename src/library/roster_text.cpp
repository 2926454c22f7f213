#include "library/roster_text.hpp"

#include <cstddef>
#include <cstdint>

#include "base/utf8.hpp"

namespace dl::library {
namespace {

// A strict left-to-right match of the writer's form; any step that fails
// leaves the whole text to the reader.
class Match {
 public:
  explicit Match(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }

  bool lit(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size()) return false;
    if (s != std::string_view(p_, s.size())) return false;
    p_ += s.size();
    return true;
  }

  bool peek(char c) const { return p_ < end_ && *p_ == c; }

  // Plain decimal: "0" or no leading zero, no sign, at most `max`.
  bool number(std::uint64_t max) {
    const char* start = p_;
    std::uint64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(*p_ - '0');
      if (v > max) return false;
      ++p_;
    }
    const std::size_t digits = static_cast<std::size_t>(p_ - start);
    if (digits == 0) return false;
    return digits == 1 || *start != '0';
  }
  bool u32() { return number(0xffffffffu); }
  bool u8() { return number(0xffu); }

  // A string as the writer quotes it: raw bytes except `"`, `\` and the
  // control bytes, which come as \" \\ \b \t \n \f \r or \u00xx (lower case).
  bool string() {
    if (!lit("\"")) return false;
    const char* start = p_;
    bool ascii = true;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // Escapes are ASCII, so the raw span is valid exactly when the
        // decoded text is.
        if (!ascii && !is_valid_utf8(std::string_view(start, p_ - start))) {
          return false;
        }
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      if (c == '\\' && !escape()) return false;
      if (c != '\\') ++p_;
    }
    return false;
  }

  bool opt_string() { return lit("null") || string(); }

  // [] or [u32,u32,...] with at least one element when `non_empty`.
  bool u32_list(bool non_empty) {
    if (!lit("[")) return false;
    if (lit("]")) return !non_empty;
    do {
      if (!u32()) return false;
    } while (lit(","));
    return lit("]");
  }

 private:
  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char e = *p_++;
    switch (e) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r':
        return true;
      case 'u': {
        if (end_ - p_ < 4 || p_[0] != '0' || p_[1] != '0') return false;
        const int hi = hex(p_[2]);
        const int lo = hex(p_[3]);
        if (hi < 0 || hi > 1 || lo < 0) return false;
        const int c = hi * 16 + lo;
        // These five have their short forms.
        if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return false;
        p_ += 4;
        return true;
      }
      default:
        return false;
    }
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not the writer's
  }

  const char* p_;
  const char* end_;
};

bool talents(Match& m) {
  if (!m.lit("[")) return false;
  if (m.lit("]")) return true;
  do {
    if (!(m.lit("[") && m.u32() && m.lit(",") && m.u32() && m.lit(",") && m.u32() && m.lit("]"))) {
      return false;
    }
  } while (m.lit(","));
  return m.lit("]");
}

bool gear_item(Match& m) {
  if (!(m.lit(R"({"slot":)") && m.u8() && m.lit(R"(,"item_id":)") && m.u32() &&
        m.lit(R"(,"ilvl":)") && m.u32() && m.lit(R"(,"enchant":)") && m.u32())) {
    return false;
  }
  if (m.lit(R"(,"bonus_ids":)") && !m.u32_list(true)) return false;
  if (m.lit(R"(,"gems":)") && !m.u32_list(true)) return false;
  return m.lit("}");
}

bool stats(Match& m) {
  static constexpr std::string_view kKeys[] = {
      R"({"strength":)", R"(,"agility":)", R"(,"stamina":)",   R"(,"intellect":)",
      R"(,"crit":)",     R"(,"haste":)",   R"(,"mastery":)",   R"(,"versatility":)",
      R"(,"speed":)",    R"(,"leech":)",   R"(,"avoidance":)", R"(,"armor":)"};
  for (std::string_view key : kKeys) {
    if (!(m.lit(key) && m.u32())) return false;
  }
  return m.lit("}");
}

bool member(Match& m) {
  if (!(m.lit(R"({"guid":)") && m.string() && m.lit(R"(,"name":)") && m.string() &&
        m.lit(R"(,"realm":)") && m.opt_string() && m.lit(R"(,"class":)") && m.string() &&
        m.lit(R"(,"spec":)") && m.string() && m.lit(R"(,"role":)") && m.string() &&
        m.lit(R"(,"faction":)") && m.u32() && m.lit(R"(,"spec_id":)") && m.u32() &&
        m.lit(R"(,"item_level":)") && m.u32() && m.lit(R"(,"talents":)") && talents(m))) {
    return false;
  }
  if (m.lit(R"(,"gear":)")) {
    // Written only when there is gear.
    if (!m.lit("[") || m.peek(']')) return false;
    do {
      if (!gear_item(m)) return false;
    } while (m.lit(","));
    if (!m.lit("]")) return false;
  }
  if (m.lit(R"(,"stats":)") && !stats(m)) return false;
  return m.lit("}");
}

}  // namespace

bool is_written_roster_text(std::string_view text) {
  Match m(text);
  if (!m.lit("[")) return false;
  if (!m.lit("]")) {
    do {
      if (!member(m)) return false;
    } while (m.lit(","));
    if (!m.lit("]")) return false;
  }
  return m.at_end();
}

}  // namespace dl::library
