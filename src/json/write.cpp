#include "json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/detail/internal.hpp"
#include "json/quote.hpp"

namespace dl::json {
namespace {

// Shortest digits of a finite, non-zero |value| into digits (no trailing zeros),
// with value = 0.d1d2d3... * 10^kk. Gives the number of digits.
template <typename F>
int shortest_digits(F value, char* digits, int& kk) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // buf holds "d[.ddd]e[+-]xx"
  const char* p = buf;
  int n = 0;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;
  const bool negative = *p == '-';
  ++p;
  int exp = 0;
  for (; p < res.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (negative) exp = -exp;
  while (n > 1 && digits[n - 1] == '0') --n;
  kk = exp + 1;
  return n;
}

// The ryu form: plain decimal while 10^(kk-1) lies below 10^limit and above 10^low,
// else d.ddde[-]x.
// Writes at most kMaxFloatChars bytes at q and gives the end.
constexpr std::size_t kMaxFloatChars = 48;
template <typename F>
char* float_chars(char* q, F value, int limit, int low) {
  if (std::signbit(value)) *q++ = '-';
  F mag = std::fabs(value);
  if (mag == 0) {
    std::memcpy(q, "0.0", 3);
    return q + 3;
  }
  char digits[32];
  int kk = 0;
  const int length = shortest_digits(mag, digits, kk);
  const int k = kk - length;
  if (0 <= k && kk <= limit) {
    std::memcpy(q, digits, length);
    q += length;
    std::memset(q, '0', k);
    q += k;
    *q++ = '.';
    *q++ = '0';
  } else if (0 < kk && kk <= limit) {
    std::memcpy(q, digits, kk);
    q += kk;
    *q++ = '.';
    std::memcpy(q, digits + kk, length - kk);
    q += length - kk;
  } else if (low < kk && kk <= 0) {
    *q++ = '0';
    *q++ = '.';
    std::memset(q, '0', -kk);
    q += -kk;
    std::memcpy(q, digits, length);
    q += length;
  } else {
    *q++ = digits[0];
    if (length > 1) {
      *q++ = '.';
      std::memcpy(q, digits + 1, length - 1);
      q += length - 1;
    }
    *q++ = 'e';
    q = std::to_chars(q, q + 8, kk - 1).ptr;
  }
  return q;
}

template <typename F>
void append_float(std::string& out, F value, int limit, int low) {
  char buf[kMaxFloatChars];
  out.append(buf, static_cast<std::size_t>(float_chars(buf, value, limit, low) - buf));
}

// Collects output in a fixed buffer and appends it to the string in large
// pieces: the string grows geometrically without zero-filling its spare room.
class Sink {
 public:
  static constexpr std::size_t kChunk = 32 * 1024;
  explicit Sink(std::string& out) : out_(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { flush(); }
  // Room for n <= kChunk bytes at the returned pointer.
  char* room(std::size_t n) {
    if (kChunk - used_ < n) flush();
    return buf_ + used_;
  }
  void advance(std::size_t n) { used_ += n; }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(const char* s, std::size_t n) {
    std::memcpy(room(n), s, n);
    used_ += n;
  }
  // Replaces the last byte written.
  void back(char c) {
    if (used_ > 0) buf_[used_ - 1] = c;
    else out_.back() = c;
  }

 private:
  void flush() {
    // Grow in steps of four up to 64 MiB, then of two: a large text is copied
    // and faulted in less often.
    const std::size_t need = out_.size() + used_;
    if (out_.capacity() < need) out_.reserve(need * (need < (std::size_t{64} << 20) ? 4 : 2));
    out_.append(buf_, used_);
    used_ = 0;
  }
  std::string& out_;
  std::size_t used_ = 0;
  char buf_[kChunk];
};

// Escapes bytes [p, end) into the sink; every byte takes at most 6 bytes.
void sink_escaped(Sink& out, const char* p, const char* const end) {
  static const char* hex = "0123456789abcdef";
  char* q = out.room(static_cast<std::size_t>(end - p) * 6);
  char* const start = q;
  while (p < end) {
    // Copy the run of bytes that need no escape in one go.
    const char* run = p;
    while (run < end) {
      const auto b = static_cast<unsigned char>(*run);
      if (b < 0x20 || b == '"' || b == '\\') break;
      ++run;
    }
    std::memcpy(q, p, static_cast<std::size_t>(run - p));
    q += run - p;
    p = run;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    *q++ = '\\';
    switch (c) {
      case '"': *q++ = '"'; break;
      case '\\': *q++ = '\\'; break;
      case '\b': *q++ = 'b'; break;
      case '\t': *q++ = 't'; break;
      case '\n': *q++ = 'n'; break;
      case '\f': *q++ = 'f'; break;
      case '\r': *q++ = 'r'; break;
      default:
        *q++ = 'u';
        *q++ = '0';
        *q++ = '0';
        *q++ = hex[c >> 4];
        *q++ = hex[c & 15];
    }
  }
  out.advance(static_cast<std::size_t>(q - start));
}

void sink_quoted(Sink& out, const std::string& s) {
  // Escaping is byte by byte, so a long text goes through in slices.
  constexpr std::size_t kSlice = Sink::kChunk / 6;
  out.put('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (static_cast<std::size_t>(end - p) > kSlice) {
    sink_escaped(out, p, p + kSlice);
    p += kSlice;
  }
  sink_escaped(out, p, end);
  out.put('"');
}

// Compact text of a value straight into out.
void append_value(Sink& out, const Value& value) {
  const auto& v = internal::ValueAccess::get(value);
  switch (v.index()) {
    case 0: out.put("null", 4); return;
    case 1:
      if (*std::get_if<1>(&v)) out.put("true", 4);
      else out.put("false", 5);
      return;
    case 2: {
      char* q = out.room(24);
      out.advance(static_cast<std::size_t>(std::to_chars(q, q + 24, *std::get_if<2>(&v)).ptr - q));
      return;
    }
    case 3: {
      char* q = out.room(24);
      out.advance(static_cast<std::size_t>(std::to_chars(q, q + 24, *std::get_if<3>(&v)).ptr - q));
      return;
    }
    case 4: {
      char* q = out.room(kMaxFloatChars);
      out.advance(static_cast<std::size_t>(float_chars(q, *std::get_if<4>(&v), 16, -5) - q));
      return;
    }
    case 5: sink_quoted(out, *std::get_if<5>(&v)); return;
    case 6: {
      const Array& a = *std::get_if<6>(&v);
      if (a.empty()) {
        out.put("[]", 2);
        return;
      }
      out.put('[');
      for (const Value& e : a) {
        append_value(out, e);
        out.put(',');
      }
      out.back(']');
      return;
    }
    default: {
      const Object& o = **std::get_if<7>(&v);
      if (o.empty()) {
        out.put("{}", 2);
        return;
      }
      out.put('{');
      // The members are tree nodes apart in memory: fetch the next one's value
      // while this one is written.
      for (auto it = o.begin(), end = o.end(); it != end;) {
        const auto next = std::next(it);
        if (next != end) __builtin_prefetch(&next->second);
        sink_quoted(out, it->first);
        out.put(':');
        append_value(out, it->second);
        out.put(',');
        it = next;
      }
      out.back('}');
      return;
    }
  }
}

void append_value(std::string& out, const Value& value) {
  Sink sink(out);
  append_value(sink, value);
}

}  // namespace

std::string format_f64(double d) {
  std::string s;
  append_float(s, d, 16, -5);
  return s;
}

std::string format_f32(float f) {
  std::string s;
  append_float(s, f, 13, -6);
  return s;
}

namespace internal {

std::string display_f64(double d) {
  std::string out;
  if (std::signbit(d)) out.push_back('-');
  double mag = std::fabs(d);
  if (mag == 0) return out + "0.0";
  char buf[32];
  int kk = 0;
  const int length = shortest_digits(mag, buf, kk);
  const std::string_view digits(buf, static_cast<std::size_t>(length));
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (kk >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  }
  return out;
}


void append_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

}  // namespace internal

void append_string(std::string& out, std::string_view s) { internal::append_quoted(out, s); }

Writer::Writer(Style style) : style_(style) { out_.reserve(128); }

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(has_items_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(std::int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f64(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  append_float(out_, d, 16, -5);
}

void Writer::f32(float f) {
  before_value();
  if (!std::isfinite(f)) {
    out_ += "null";
    return;
  }
  append_float(out_, f, 13, -6);
}

void Writer::string(std::string_view s) {
  before_value();
  internal::append_quoted(out_, s);
}

void Writer::raw(std::string_view text) {
  before_value();
  out_.append(text);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::key(std::string_view k) {
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
  internal::append_quoted(out_, k);
  out_.push_back(':');
  if (style_ == Style::Pretty) out_.push_back(' ');
  after_key_ = true;
}

void Writer::end_object() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent();
  out_.push_back(']');
}

void Writer::value(const Value& v) {
  if (style_ == Style::Compact) {
    before_value();
    append_value(out_, v);
    return;
  }
  switch (v.kind()) {
    case Kind::Null: null(); return;
    case Kind::Bool: boolean(v.as_bool()); return;
    case Kind::Number:
      switch (v.number_kind()) {
        case NumberKind::U64: u64(v.as_u64()); return;
        case NumberKind::I64: i64(v.as_i64()); return;
        case NumberKind::F64: f64(v.as_f64()); return;
      }
      return;
    case Kind::String: string(v.as_string()); return;
    case Kind::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      return;
    case Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

void Writer::fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  failure_ = std::move(message);
}

Result<std::string, Error> Writer::finish() && {
  if (failed_) return Err{Error{std::move(failure_), std::nullopt}};
  return std::move(out_);
}

std::string to_text(const Value& v) {
  Writer w;
  w.value(v);
  return std::move(w).finish().value();
}

std::string to_pretty_text(const Value& v) {
  Writer w(Style::Pretty);
  w.value(v);
  return std::move(w).finish().value();
}

}  // namespace dl::json
