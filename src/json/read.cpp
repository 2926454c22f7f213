#include "json/read.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "json/detail/internal.hpp"
#include "json/detail/sources.hpp"

namespace dl::json {
namespace internal {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the array opening at `p` when it is written compactly and holds
// only plain unsigned integers and such arrays (a talent list, a curve):
// nullptr for anything else, which the full skip then reads.
const char* compact_number_array_end(const char* p, const char* end) {
  enum class At { Open, Number, Zero, Comma, Close };
  std::size_t depth = 1;
  At at = At::Open;
  for (++p; p < end; ++p) {
    const char c = *p;
    switch (at) {
      case At::Number:
        if (is_digit(c)) continue;
        [[fallthrough]];
      case At::Zero:
        if (c == ',') {
          at = At::Comma;
        } else if (c == ']') {
          if (--depth == 0) return p + 1;
          at = At::Close;
        } else {
          return nullptr;
        }
        continue;
      case At::Open:
        if (c == ']') {
          if (--depth == 0) return p + 1;
          at = At::Close;
          continue;
        }
        [[fallthrough]];
      case At::Comma:
        if (c == '[') {
          ++depth;
          at = At::Open;
        } else if (c == '0') {
          at = At::Zero;
        } else if (c >= '1' && c <= '9') {
          at = At::Number;
        } else {
          return nullptr;
        }
        continue;
      case At::Close:
        if (c == ',') {
          at = At::Comma;
        } else if (c == ']') {
          if (--depth == 0) return p + 1;
        } else {
          return nullptr;
        }
        continue;
    }
  }
  return nullptr;
}

}  // namespace

// ---- TextSource -----------------------------------------------------------------

Error TextSource::at(const char* where, const char* message) const {
  Location loc;
  const char* line_start = begin_;
  for (const char* q = begin_; q < where; ++q) {
    if (*q == '\n') {
      ++loc.line;
      line_start = q + 1;
    }
  }
  loc.column = static_cast<std::size_t>(where - line_start);
  return Error{message, loc};
}

Error TextSource::locate(Error e) {
  if (e.where) return e;
  Error located = at(p_, "");
  located.message = std::move(e.message);
  return located;
}

Result<void, Error> TextSource::colon() {
  if (!pending_colon_) return Ok{};
  skip_ws();
  if (p_ == end_) return Err{peeked("EOF while parsing an object")};
  if (*p_ != ':') return Err{peeked("expected `:`")};
  ++p_;
  pending_colon_ = false;
  return Ok{};
}

bool TextSource::take_compact_u32s(std::uint32_t* out, std::size_t n) {
  // A pending key separator, or no nesting budget left: the general path.
  if (pending_colon_ || remaining_depth_ <= 1 || n == 0) return false;
  const char* p = p_;
  while (p < end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  if (p == end_ || *p != '[') return false;
  ++p;
  for (std::size_t i = 0; i < n; ++i) {
    if (p == end_) return false;
    std::uint64_t value = 0;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < end_ && is_digit(*p)) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > 0xFFFFFFFFu) return false;
        ++p;
      }
    } else {
      return false;
    }
    if (p == end_ || *p != (i + 1 < n ? ',' : ']')) return false;
    ++p;
    out[i] = static_cast<std::uint32_t>(value);
  }
  p_ = p;
  return true;
}

Result<void, Error> TextSource::ident(const char* rest) {
  for (; *rest; ++rest, ++p_) {
    if (p_ == end_) return Err{here("EOF while parsing a value")};
    if (*p_ != *rest) return Err{at(p_ + 1, "expected ident")};
  }
  return Ok{};
}

// p_ is just past the opening quote. With validate, the string is decoded into
// *out (UTF-8 and surrogates checked); without, it is only checked for syntax.
Result<void, Error> TextSource::string(bool validate, std::string_view* out) {
  const char* start = p_;
  while (p_ < end_) {
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (validate && !is_valid_utf8(std::string_view(start, p_ - start))) {
        ++p_;
        return Err{here("invalid unicode code point")};
      }
      if (out) *out = std::string_view(start, p_ - start);
      ++p_;
      return Ok{};
    }
    if (c == '\\') break;
    if (c < 0x20) {
      ++p_;
      return Err{here("control character (\\u0000-\\u001F) found while parsing a string")};
    }
    ++p_;
  }
  if (p_ == end_) return Err{here("EOF while parsing a string")};

  // Escapes: decode into the scratch buffer.
  scratch_.assign(start, p_);
  auto hex4 = [this](std::uint32_t& v) -> Result<void, Error> {
    if (end_ - p_ < 4) {
      p_ = end_;
      return Err{here("EOF while parsing a string")};
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_digit_value(p_[i]);
      if (h < 0) {
        p_ += i + 1;
        return Err{here("invalid escape")};
      }
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return Ok{};
  };
  const char* run = p_;
  while (true) {
    if (p_ == end_) return Err{here("EOF while parsing a string")};
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      scratch_.append(run, p_);
      ++p_;
      if (validate && !is_valid_utf8(scratch_)) return Err{here("invalid unicode code point")};
      if (out) *out = scratch_;
      return Ok{};
    }
    if (c < 0x20) {
      ++p_;
      return Err{here("control character (\\u0000-\\u001F) found while parsing a string")};
    }
    if (c != '\\') {
      ++p_;
      continue;
    }
    scratch_.append(run, p_);
    ++p_;
    if (p_ == end_) return Err{here("EOF while parsing a string")};
    char e = *p_++;
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        std::uint32_t n1 = 0;
        DL_JSON_TRY(hex4(n1));
        if (!validate) break;
        if (n1 >= 0xdc00 && n1 <= 0xdfff) {
          if (!replace_lone_surrogates_) return Err{here("lone leading surrogate in hex escape")};
          append_utf8(scratch_, 0xfffd);
          break;
        }
        if (n1 >= 0xd800 && n1 <= 0xdbff) {
          // Without its pair: U+FFFD when asked for, and whatever follows
          // is read on its own.
          const bool paired = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' &&
                              (p_[2] == 'd' || p_[2] == 'D') &&
                              std::string_view("cdefCDEF").find(p_[3]) != std::string_view::npos;
          if (replace_lone_surrogates_ && !paired) {
            append_utf8(scratch_, 0xfffd);
            break;
          }
          if (p_ == end_) return Err{here("EOF while parsing a string")};
          if (*p_ != '\\') {
            ++p_;
            return Err{here("unexpected end of hex escape")};
          }
          ++p_;
          if (p_ == end_) return Err{here("EOF while parsing a string")};
          if (*p_ != 'u') {
            ++p_;
            return Err{here("unexpected end of hex escape")};
          }
          ++p_;
          std::uint32_t n2 = 0;
          DL_JSON_TRY(hex4(n2));
          if (n2 < 0xdc00 || n2 > 0xdfff) return Err{here("lone leading surrogate in hex escape")};
          append_utf8(scratch_, (((n1 - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
        } else {
          append_utf8(scratch_, n1);
        }
        break;
      }
      default: return Err{here("invalid escape")};
    }
    run = p_;
  }
}

// p_ is at '-' or a digit. With tok, the number is converted into it.
Result<void, Error> TextSource::number(Token* tok) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
    if (p_ == end_) return Err{here("EOF while parsing a value")};
  }
  std::uint64_t mag = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) return Err{peeked("invalid number")};
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) {
      unsigned d = static_cast<unsigned>(*p_ - '0');
      if (mag > (UINT64_MAX - d) / 10) overflow = true;
      mag = mag * 10 + d;
      ++p_;
    }
  } else {
    ++p_;
    return Err{here("invalid number")};
  }
  bool is_float = overflow;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    is_float = true;
    if (p_ == end_) return Err{peeked("EOF while parsing a value")};
    if (!is_digit(*p_)) return Err{peeked("invalid number")};
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    is_float = true;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return Err{here("EOF while parsing a value")};
    if (!is_digit(*p_)) {
      ++p_;
      return Err{here("invalid number")};
    }
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (!tok) return Ok{};
  if (!is_float) {
    if (!negative) {
      tok->kind = TokenKind::U64;
      tok->u = mag;
      return Ok{};
    }
    if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
      tok->kind = TokenKind::I64;
      tok->i = static_cast<std::int64_t>(0 - mag);
      return Ok{};
    }
  }
  double d = 0;
  auto res = std::from_chars(start, p_, d);
  if (res.ec == std::errc::result_out_of_range) {
    std::string copy(start, p_);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return Err{here("number out of range")};
  }
  tok->kind = TokenKind::F64;
  tok->f = d;
  return Ok{};
}

Result<Token, Error> TextSource::next() {
  DL_JSON_TRY(colon());
  skip_ws();
  if (p_ == end_) return Err{peeked("EOF while parsing a value")};
  Token tok;
  switch (*p_) {
    case 'n':
      ++p_;
      DL_JSON_TRY(ident("ull"));
      tok.kind = TokenKind::Null;
      return tok;
    case 't':
      ++p_;
      DL_JSON_TRY(ident("rue"));
      tok.kind = TokenKind::Bool;
      tok.b = true;
      return tok;
    case 'f':
      ++p_;
      DL_JSON_TRY(ident("alse"));
      tok.kind = TokenKind::Bool;
      return tok;
    case '"':
      ++p_;
      DL_JSON_TRY(string(true, &tok.s));
      tok.kind = TokenKind::String;
      return tok;
    case '[': tok.kind = TokenKind::Array; return tok;
    case '{': tok.kind = TokenKind::Object; return tok;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        DL_JSON_TRY(number(&tok));
        return tok;
      }
      return Err{peeked("expected value")};
  }
}

Result<bool, Error> TextSource::take_null() {
  DL_JSON_TRY(colon());
  skip_ws();
  if (p_ == end_ || *p_ != 'n') return false;
  ++p_;
  DL_JSON_TRY(ident("ull"));
  return true;
}

Result<void, Error> TextSource::enter() {
  if (--remaining_depth_ == 0) return Err{peeked("recursion limit exceeded")};
  ++p_;
  first_.push_back(true);
  return Ok{};
}

Result<void, Error> TextSource::begin_array() { return enter(); }
Result<void, Error> TextSource::begin_object() { return enter(); }

Result<bool, Error> TextSource::more_elements() {
  skip_ws();
  if (p_ == end_) return Err{peeked("EOF while parsing a list")};
  if (*p_ == ']') return false;
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (*p_ != ',') return Err{peeked("expected `,` or `]`")};
  ++p_;
  skip_ws();
  if (p_ == end_) return Err{peeked("EOF while parsing a value")};
  if (*p_ == ']') return Err{peeked("trailing comma")};
  return true;
}

Result<void, Error> TextSource::end_array() {
  skip_ws();
  if (p_ == end_) return Err{peeked("EOF while parsing a list")};
  if (*p_ == ']') {
    ++p_;
    first_.pop_back();
    ++remaining_depth_;
    return Ok{};
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') return Err{peeked("trailing comma")};
  }
  return Err{peeked("trailing characters")};
}

Result<bool, Error> TextSource::next_key(std::string_view& key) {
  skip_ws();
  if (p_ == end_) return Err{peeked("EOF while parsing an object")};
  if (*p_ == '}') return false;
  if (first_.back()) {
    first_.back() = false;
  } else {
    if (*p_ != ',') return Err{peeked("expected `,` or `}`")};
    ++p_;
    skip_ws();
    if (p_ == end_) return Err{peeked("EOF while parsing a value")};
    if (*p_ == '}') return Err{peeked("trailing comma")};
  }
  if (*p_ != '"') return Err{peeked("key must be a string")};
  ++p_;
  DL_JSON_TRY(string(true, &key));
  pending_colon_ = true;
  return true;
}

Result<void, Error> TextSource::end_object() {
  skip_ws();
  if (p_ == end_) return Err{peeked("EOF while parsing an object")};
  if (*p_ == '}') {
    ++p_;
    first_.pop_back();
    ++remaining_depth_;
    return Ok{};
  }
  if (*p_ == ',') return Err{peeked("trailing comma")};
  return Err{peeked("trailing characters")};
}

void TextSource::settle_array() {
  skip_ws();
  if (p_ < end_ && *p_ == ']') ++p_;
}

void TextSource::settle_object() {
  skip_ws();
  if (p_ < end_ && *p_ == '}') ++p_;
}

Result<void, Error> TextSource::skip() {
  DL_JSON_TRY(colon());
  enum class State { Value, Key, After };
  std::string stack;  // '[' or '{' per open container
  State state = State::Value;
  for (;;) {
    skip_ws();
    switch (state) {
      case State::Value:
        if (p_ == end_) return Err{peeked("EOF while parsing a value")};
        switch (*p_) {
          case '[':
            if (const char* after = compact_number_array_end(p_, end_)) {
              p_ = after;
              break;
            }
            ++p_;
            stack.push_back('[');
            skip_ws();
            if (p_ == end_) return Err{peeked("EOF while parsing a list")};
            if (*p_ == ']') {
              ++p_;
              stack.pop_back();
              state = State::After;
            }
            continue;
          case '{':
            ++p_;
            stack.push_back('{');
            skip_ws();
            if (p_ == end_) return Err{peeked("EOF while parsing an object")};
            if (*p_ == '}') {
              ++p_;
              stack.pop_back();
              state = State::After;
            } else {
              state = State::Key;
            }
            continue;
          case '"':
            ++p_;
            DL_JSON_TRY(string(false, nullptr));
            break;
          case 'n':
            ++p_;
            DL_JSON_TRY(ident("ull"));
            break;
          case 't':
            ++p_;
            DL_JSON_TRY(ident("rue"));
            break;
          case 'f':
            ++p_;
            DL_JSON_TRY(ident("alse"));
            break;
          default: {
            // A plain unsigned integer (most numbers) needs no more than its
            // digits; anything else goes through number() and its errors.
            if (*p_ >= '1' && *p_ <= '9') {
              const char* q = p_ + 1;
              while (q < end_ && is_digit(*q)) ++q;
              if (q == end_ || (*q != '.' && *q != 'e' && *q != 'E')) {
                p_ = q;
                break;
              }
            }
            if (*p_ != '-' && !is_digit(*p_)) return Err{peeked("expected value")};
            DL_JSON_TRY(number(nullptr));
          }
        }
        state = State::After;
        continue;
      case State::Key:
        if (p_ == end_) return Err{peeked("EOF while parsing a value")};
        if (*p_ != '"') return Err{peeked("key must be a string")};
        ++p_;
        DL_JSON_TRY(string(false, nullptr));
        skip_ws();
        if (p_ == end_) return Err{peeked("EOF while parsing an object")};
        if (*p_ != ':') return Err{peeked("expected `:`")};
        ++p_;
        state = State::Value;
        continue;
      case State::After: {
        if (stack.empty()) return Ok{};
        const bool list = stack.back() == '[';
        const char close = list ? ']' : '}';
        if (p_ == end_)
          return Err{peeked(list ? "EOF while parsing a list" : "EOF while parsing an object")};
        if (*p_ == close) {
          ++p_;
          stack.pop_back();
          continue;
        }
        if (*p_ != ',') return Err{peeked(list ? "expected `,` or `]`" : "expected `,` or `}`")};
        ++p_;
        skip_ws();
        if (p_ == end_) return Err{peeked("EOF while parsing a value")};
        if (*p_ == close) return Err{peeked("trailing comma")};
        state = list ? State::Value : State::Key;
        continue;
      }
    }
  }
}

Result<Value, Error> TextSource::build() {
  auto tok = next();
  if (!tok) return Err{std::move(tok).error()};
  switch (tok->kind) {
    case TokenKind::Null: return Value();
    case TokenKind::Bool: return Value(tok->b);
    case TokenKind::U64: return Value(tok->u);
    case TokenKind::I64: return Value(tok->i);
    case TokenKind::F64: return Value(tok->f);
    case TokenKind::String: return Value(tok->s);
    case TokenKind::Array: {
      DL_JSON_TRY(begin_array());
      Array arr;
      for (;;) {
        auto more = more_elements();
        if (!more) return Err{std::move(more).error()};
        if (!*more) break;
        auto v = build();
        if (!v) return Err{std::move(v).error()};
        arr.push_back(std::move(*v));
      }
      DL_JSON_TRY(end_array());
      return Value(std::move(arr));
    }
    case TokenKind::Object: {
      DL_JSON_TRY(begin_object());
      // The object and each member's node are made before the member's own
      // content, so the tree lies in memory in text order (writers walk it fast).
      Value result = Value::object();
      Object& obj = result.as_object();
      std::string_view key;
      for (;;) {
        auto more = next_key(key);
        if (!more) return Err{std::move(more).error()};
        if (!*more) break;
        Value& slot = obj.try_emplace(std::string(key)).first->second;
        auto v = build();
        if (!v) return Err{std::move(v).error()};
        slot = std::move(*v);  // a repeated key keeps the last value
      }
      DL_JSON_TRY(end_object());
      return result;
    }
  }
  return Value();
}

Result<Value, Error> TextSource::take_value() { return build(); }

Result<std::vector<std::pair<std::string, Value>>, Error> TextSource::take_entries() {
  DL_JSON_TRY(begin_object());
  std::vector<std::pair<std::string, Value>> entries;
  std::string_view key;
  for (;;) {
    auto more = next_key(key);
    if (!more) return Err{std::move(more).error()};
    if (!*more) break;
    std::string k(key);
    auto v = build();
    if (!v) return Err{std::move(v).error()};
    entries.emplace_back(std::move(k), std::move(*v));
  }
  DL_JSON_TRY(end_object());
  return entries;
}

Result<void, Error> TextSource::finish() {
  skip_ws();
  if (p_ != end_) return Err{peeked("trailing characters")};
  return Ok{};
}

// ---- ValueSource ----------------------------------------------------------------

Token token_of(const Value& v) {
  Token tok;
  switch (v.kind()) {
    case Kind::Null: tok.kind = TokenKind::Null; break;
    case Kind::Bool:
      tok.kind = TokenKind::Bool;
      tok.b = v.as_bool();
      break;
    case Kind::Number:
      switch (v.number_kind()) {
        case NumberKind::U64:
          tok.kind = TokenKind::U64;
          tok.u = v.as_u64();
          break;
        case NumberKind::I64:
          tok.kind = TokenKind::I64;
          tok.i = v.as_i64();
          break;
        case NumberKind::F64:
          tok.kind = TokenKind::F64;
          tok.f = v.as_f64();
          break;
      }
      break;
    case Kind::String:
      tok.kind = TokenKind::String;
      tok.s = v.as_string();
      break;
    case Kind::Array: tok.kind = TokenKind::Array; break;
    case Kind::Object: tok.kind = TokenKind::Object; break;
  }
  return tok;
}

namespace {
Error no_value() { return Error{"value is missing", std::nullopt}; }
}  // namespace

Result<Token, Error> ValueSource::next() {
  if (!pending_) return Err{no_value()};
  Token tok = token_of(*pending_);
  if (tok.kind != TokenKind::Array && tok.kind != TokenKind::Object) pending_ = nullptr;
  return tok;
}

Result<bool, Error> ValueSource::take_null() {
  if (!pending_) return Err{no_value()};
  if (!pending_->is_null()) return false;
  pending_ = nullptr;
  return true;
}

Result<void, Error> ValueSource::begin_array() {
  stack_.push_back(Frame{pending_, 0, {}});
  pending_ = nullptr;
  return Ok{};
}

Result<bool, Error> ValueSource::more_elements() {
  Frame& f = stack_.back();
  const Array& a = f.container->as_array();
  if (f.index >= a.size()) return false;
  pending_ = &a[f.index++];
  return true;
}

Result<void, Error> ValueSource::end_array() {
  Frame f = stack_.back();
  stack_.pop_back();
  const std::size_t n = f.container->as_array().size();
  if (f.index < n)
    return Err{Error{"invalid length " + std::to_string(n) + ", expected fewer elements in array",
                     std::nullopt}};
  return Ok{};
}

Result<void, Error> ValueSource::begin_object() {
  stack_.push_back(Frame{pending_, 0, pending_->as_object().begin()});
  pending_ = nullptr;
  return Ok{};
}

Result<bool, Error> ValueSource::next_key(std::string_view& key) {
  Frame& f = stack_.back();
  if (f.it == f.container->as_object().end()) return false;
  key = f.it->first;
  pending_ = &f.it->second;
  ++f.it;
  return true;
}

Result<void, Error> ValueSource::end_object() {
  stack_.pop_back();
  return Ok{};
}

Result<void, Error> ValueSource::skip() {
  if (!pending_) return Err{no_value()};
  pending_ = nullptr;
  return Ok{};
}

Result<Value, Error> ValueSource::take_value() {
  if (!pending_) return Err{no_value()};
  Value v = *pending_;
  pending_ = nullptr;
  return v;
}

Result<std::vector<std::pair<std::string, Value>>, Error> ValueSource::take_entries() {
  if (!pending_) return Err{no_value()};
  std::vector<std::pair<std::string, Value>> entries(pending_->as_object().begin(),
                                                     pending_->as_object().end());
  pending_ = nullptr;
  return entries;
}

std::size_t ValueSource::size_hint() const {
  if (stack_.empty() || !stack_.back().container->is_array()) return 0;
  return stack_.back().container->as_array().size();
}

}  // namespace internal

Result<Value, Error> parse(std::string_view text) {
  internal::TextSource src(text);
  auto v = src.take_value();
  if (!v) return v;
  DL_JSON_TRY(src.finish());
  return v;
}

Result<Value, Error> parse_replacing_lone_surrogates(std::string_view text) {
  internal::TextSource src(text);
  src.replace_lone_surrogates();
  auto v = src.take_value();
  if (!v) return v;
  DL_JSON_TRY(src.finish());
  return v;
}

bool reads_parsed_value(const Source& src) {
  return dynamic_cast<const internal::ValueSource*>(&src) != nullptr;
}

}  // namespace dl::json
