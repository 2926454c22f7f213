#include "json/record.hpp"

#include <cstring>

#include "base/debug_text.hpp"
#include "json/detail/internal.hpp"
#include "json/detail/sources.hpp"

namespace dl::json {

int RecordDesc::find(std::string_view key) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldBase& f = *fields[i];
    if (f.key.size() == key.size() && std::memcmp(f.key.data(), key.data(), key.size()) == 0)
      return static_cast<int>(i);
    for (const std::string& a : f.aliases)
      if (a == key) return static_cast<int>(i);
  }
  return -1;
}

namespace detail {
namespace {

std::string found(const Token& t) {
  switch (t.kind) {
    case TokenKind::Null: return "null";
    case TokenKind::Bool: return t.b ? "boolean `true`" : "boolean `false`";
    case TokenKind::U64: return "integer `" + std::to_string(t.u) + "`";
    case TokenKind::I64: return "integer `" + std::to_string(t.i) + "`";
    case TokenKind::F64: return "floating point `" + internal::display_f64(t.f) + "`";
    case TokenKind::String: return "string " + debug_quoted(t.s);
    case TokenKind::Array: return "sequence";
    case TokenKind::Object: return "map";
  }
  return "null";
}

Error make(std::string message) { return Error{std::move(message), std::nullopt}; }

}  // namespace

Error invalid_type(const Token& t, std::string_view expected) {
  return make("invalid type: " + found(t) + ", expected " + std::string(expected));
}

Error invalid_value(const Token& t, std::string_view expected) {
  return make("invalid value: " + found(t) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return make("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Error short_array(Source& src, std::size_t i, std::string_view expected) {
  src.settle_array();
  return src.locate(invalid_length(i, expected));
}

Result<std::uint64_t, Error> read_unsigned(Source& src, std::uint64_t max, const char* expected) {
  auto t = src.next();
  if (!t) return Err{std::move(t).error()};
  if (t->kind == TokenKind::U64) {
    if (t->u <= max) return t->u;
    return Err{src.locate(invalid_value(*t, expected))};
  }
  if (t->kind == TokenKind::I64) return Err{src.locate(invalid_value(*t, expected))};
  return Err{src.locate(invalid_type(*t, expected))};
}

Result<std::int64_t, Error> read_signed(Source& src, std::int64_t min, std::int64_t max,
                                        const char* expected) {
  auto t = src.next();
  if (!t) return Err{std::move(t).error()};
  if (t->kind == TokenKind::U64) {
    if (t->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(t->u);
    return Err{src.locate(invalid_value(*t, expected))};
  }
  if (t->kind == TokenKind::I64) {
    if (t->i >= min) return t->i;
    return Err{src.locate(invalid_value(*t, expected))};
  }
  return Err{src.locate(invalid_type(*t, expected))};
}

Result<double, Error> read_float(Source& src, const char* expected) {
  auto t = src.next();
  if (!t) return Err{std::move(t).error()};
  switch (t->kind) {
    case TokenKind::U64: return static_cast<double>(t->u);
    case TokenKind::I64: return static_cast<double>(t->i);
    case TokenKind::F64: return t->f;
    default: return Err{src.locate(invalid_type(*t, expected))};
  }
}

Result<bool, Error> read_bool(Source& src) {
  auto t = src.next();
  if (!t) return Err{std::move(t).error()};
  if (t->kind == TokenKind::Bool) return t->b;
  return Err{src.locate(invalid_type(*t, "a boolean"))};
}

Result<void, Error> read_string(Source& src, std::string& out) {
  auto t = src.next();
  if (!t) return Err{std::move(t).error()};
  if (t->kind != TokenKind::String) return Err{src.locate(invalid_type(*t, "a string"))};
  out.assign(t->s);
  return Ok{};
}

Result<void, Error> begin_array(Source& src, std::string_view expected) {
  auto t = src.next();
  if (!t) return Err{std::move(t).error()};
  if (t->kind != TokenKind::Array) return Err{src.locate(invalid_type(*t, expected))};
  return src.begin_array();
}

Result<void, Error> begin_object(Source& src) {
  auto t = src.next();
  if (!t) return Err{std::move(t).error()};
  if (t->kind != TokenKind::Object) return Err{src.locate(invalid_type(*t, "a map"))};
  return src.begin_object();
}

Result<std::uint32_t, Error> map_key_u32(Source& src, std::string_view key) {
  if (key.empty() || !(key[0] == '-' || (key[0] >= '0' && key[0] <= '9')))
    return Err{src.locate(make("invalid value: expected key to be a number in quotes"))};
  internal::TextSource number(key);
  auto t = number.next();
  if (!t) return Err{src.locate(make(std::move(t).error().message))};
  if (!number.at_end()) return Err{src.locate(make("expected `\"`"))};
  if (t->kind == TokenKind::U64) {
    if (t->u <= UINT32_MAX) return static_cast<std::uint32_t>(t->u);
    return Err{src.locate(invalid_value(*t, "u32"))};
  }
  if (t->kind == TokenKind::I64) return Err{src.locate(invalid_value(*t, "u32"))};
  return Err{src.locate(invalid_type(*t, "u32"))};
}

std::string expected_names(const std::vector<std::string>& names) {
  std::string out;
  if (names.size() == 1) return "`" + names[0] + "`";
  if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

namespace {
Error unknown_variant(std::string_view name, const std::vector<std::string>& names) {
  if (names.empty())
    return make("unknown variant `" + std::string(name) + "`, there are no variants");
  return make("unknown variant `" + std::string(name) + "`, expected " + expected_names(names));
}
}  // namespace

Result<std::size_t, Error> read_enum(Source& src, const EnumDesc& desc) {
  auto t = src.next();
  if (!t) return Err{std::move(t).error()};
  if (t->kind != TokenKind::String) return Err{src.locate(invalid_type(*t, "string or map"))};
  for (std::size_t i = 0; i < desc.names.size(); ++i)
    if (desc.names[i] == t->s) return i;
  return Err{src.locate(unknown_variant(t->s, desc.names))};
}

Result<void, Error> read_list(Source& src, void* list, const ListOps& ops) {
  DL_JSON_TRY(begin_array(src, "a sequence"));
  ops.clear(list);
  // Room for at most 1 MiB of elements before any is read.
  const std::size_t cap = (std::size_t{1} << 20) / (ops.element_size ? ops.element_size : 1);
  ops.reserve(list, std::min(src.size_hint(), cap));
  for (;;) {
    auto more = src.more_elements();
    if (!more) {
      ops.clear(list);
      return Err{std::move(more).error()};
    }
    if (!*more) break;
    auto r = ops.read_element(src, ops.append(list));
    if (!r) {
      ops.clear(list);
      return r;
    }
  }
  return src.end_array();
}

void write_list(Writer& w, const void* data, std::size_t n, std::size_t stride,
                void (*write_element)(Writer&, const void*)) {
  w.begin_array();
  const char* p = static_cast<const char*>(data);
  for (std::size_t i = 0; i < n; ++i) write_element(w, p + i * stride);
  w.end_array();
}

Value list_to_value(const void* data, std::size_t n, std::size_t stride,
                    Value (*element_value)(const void*)) {
  Array a;
  a.reserve(n);
  const char* p = static_cast<const char*>(data);
  for (std::size_t i = 0; i < n; ++i) a.push_back(element_value(p + i * stride));
  return Value(std::move(a));
}

// ---- records --------------------------------------------------------------------

namespace {

class Seen {
 public:
  explicit Seen(std::size_t n) : bits_((n + 63) / 64, 0) {}
  bool test(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }

 private:
  std::vector<std::uint64_t> bits_;
};

Result<void, Error> read_object_form(Source& src, const RecordDesc& desc, void* record) {
  DL_JSON_TRY(src.begin_object());
  Seen seen(desc.fields.size());
  std::string_view key;
  for (;;) {
    auto more = src.next_key(key);
    if (!more) return Err{std::move(more).error()};
    if (!*more) break;
    const int idx = desc.find(key);
    if (idx < 0) {
      DL_JSON_TRY(src.skip());
      continue;
    }
    const auto i = static_cast<std::size_t>(idx);
    if (seen.test(i)) {
      src.settle_object();
      return Err{src.locate(make("duplicate field `" + desc.fields[i]->key + "`"))};
    }
    seen.set(i);
    auto r = desc.fields[i]->read(src, record);
    if (!r) {
      src.settle_object();
      return Err{src.locate(std::move(r).error())};
    }
  }
  DL_JSON_TRY(src.end_object());
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    if (seen.test(i)) continue;
    const FieldBase& f = *desc.fields[i];
    if (f.presence == Presence::Required)
      return Err{src.locate(make("missing field `" + f.key + "`"))};
    if (f.presence == Presence::Default) f.set_default(record);
  }
  return Ok{};
}

Result<void, Error> read_array_form(Source& src, const RecordDesc& desc, void* record,
                                    const std::string& length_text) {
  DL_JSON_TRY(src.begin_array());
  const std::size_t n = desc.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto more = src.more_elements();
    if (!more) return Err{std::move(more).error()};
    if (!*more) {
      for (std::size_t j = i; j < n; ++j) {
        if (desc.fields[j]->presence != Presence::Default) {
          src.settle_array();
          return Err{src.locate(invalid_length(j, length_text))};
        }
        desc.fields[j]->set_default(record);
      }
      break;
    }
    auto r = desc.fields[i]->read(src, record);
    if (!r) {
      src.settle_array();
      return Err{src.locate(std::move(r).error())};
    }
  }
  return src.end_array();
}

}  // namespace

Result<void, Error> read_record(Source& src, const RecordDesc& desc, void* record,
                                const RecordTexts* texts) {
  auto t = src.next();
  if (!t) return Err{std::move(t).error()};
  if (t->kind == TokenKind::Object) return read_object_form(src, desc, record);
  if (t->kind == TokenKind::Array)
    return read_array_form(src, desc, record, texts ? *texts->length_text : desc.length_text);
  return Err{src.locate(invalid_type(*t, texts ? *texts->struct_text : desc.struct_text))};
}

void write_fields(Writer& w, const RecordDesc& desc, const void* record) {
  for (const auto& f : desc.fields) {
    if (f->omit_when_empty && f->empty(record)) continue;
    w.key(f->key);
    f->write(w, record);
  }
}

void write_record(Writer& w, const RecordDesc& desc, const void* record) {
  w.begin_object();
  write_fields(w, desc, record);
  w.end_object();
}

Value record_to_value(const RecordDesc& desc, const void* record) {
  Value v = Value::object();
  for (const auto& f : desc.fields) {
    if (f->omit_when_empty && f->empty(record)) continue;
    v[f->key] = f->to_value(record);
  }
  return v;
}

// ---- choices --------------------------------------------------------------------

namespace {

const AltBase* find_alt(const ChoiceDesc& desc, std::string_view tag) {
  for (const auto& a : desc.alts)
    if (a.get() != desc.fallback && a->tag == tag) return a.get();
  return desc.fallback;
}

std::vector<std::string> tag_names(const ChoiceDesc& desc) {
  std::vector<std::string> names;
  for (const auto& a : desc.alts)
    if (a.get() != desc.fallback) names.push_back(a->tag);
  return names;
}

// Reads the variant named by tag from body (an object or an array of its fields).
Result<void, Error> read_variant(const ChoiceDesc& desc, std::string_view tag, const Value& body,
                                 void* choice) {
  const AltBase* alt = find_alt(desc, tag);
  if (!alt) return Err{unknown_variant(tag, tag_names(desc))};
  void* record = alt->emplace(choice);
  if (alt == desc.fallback || !alt->desc) return Ok{};
  RecordTexts texts{&alt->struct_text, &alt->length_text};
  const std::size_t fields = alt->desc->fields.size();
  if (desc.sequence_lengths && body.is_array() && body.as_array().size() > fields) {
    // The fields first: a value that fails is reported before the length.
    const Array& items = body.as_array();
    const Value head(Array(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(fields)));
    internal::ValueSource vs(head);
    DL_JSON_TRY(read_record(vs, *alt->desc, record, &texts));
    return Err{invalid_length(
        items.size(),
        std::to_string(fields) + (fields == 1 ? " element" : " elements") + " in sequence")};
  }
  internal::ValueSource vs(body);
  return read_record(vs, *alt->desc, record, &texts);
}

}  // namespace

Result<void, Error> read_choice(Source& src, const ChoiceDesc& desc, void* choice) {
  if (desc.tag_key.empty()) {
    auto v = src.take_value();
    if (!v) return Err{std::move(v).error()};
    for (const auto& alt : desc.alts) {
      internal::ValueSource vs(*v);
      if (alt->read(vs, choice)) return Ok{};
    }
    return Err{src.locate(make("data did not match any variant of untagged enum " + desc.name))};
  }

  auto t = src.next();
  if (!t) return Err{std::move(t).error()};
  if (t->kind == TokenKind::Object) {
    auto entries = src.take_entries();
    if (!entries) return Err{std::move(entries).error()};
    const Value* tag = nullptr;
    Object body;
    for (auto& [k, v] : *entries) {
      if (k == desc.tag_key) {
        if (tag) return Err{src.locate(make("duplicate field `" + desc.tag_key + "`"))};
        tag = &v;
        continue;
      }
      body.insert_or_assign(k, v);
    }
    if (!tag) return Err{src.locate(make("missing field `" + desc.tag_key + "`"))};
    if (!tag->is_string())
      return Err{src.locate(invalid_type(internal::token_of(*tag), "variant identifier"))};
    auto r = read_variant(desc, tag->as_string(), Value(std::move(body)), choice);
    if (!r) return Err{src.locate(std::move(r).error())};
    return Ok{};
  }
  if (t->kind == TokenKind::Array) {
    auto v = src.take_value();
    if (!v) return Err{std::move(v).error()};
    Array& items = v->as_array();
    if (items.empty()) return Err{src.locate(make("missing field `" + desc.tag_key + "`"))};
    if (!items[0].is_string())
      return Err{src.locate(invalid_type(internal::token_of(items[0]), "variant identifier"))};
    std::string tag = items[0].as_string();
    Array rest(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
    auto r = read_variant(desc, tag, Value(std::move(rest)), choice);
    if (!r) return Err{src.locate(std::move(r).error())};
    return Ok{};
  }
  return Err{src.locate(invalid_type(*t, "internally tagged enum " + desc.name))};
}

void write_choice(Writer& w, const ChoiceDesc& desc, const void* choice) {
  for (const auto& alt : desc.alts) {
    if (alt->holds(choice)) {
      alt->write(w, choice);
      return;
    }
  }
  w.null();
}

Value choice_to_value(const ChoiceDesc& desc, const void* choice) {
  for (const auto& alt : desc.alts)
    if (alt->holds(choice)) return alt->to_value(choice);
  return Value();
}

// ---- front ends -----------------------------------------------------------------

Result<void, Error> read_text(std::string_view text, void* out, ReadFn read) {
  internal::TextSource src(text);
  auto r = read(src, out);
  if (!r) return Err{src.locate(std::move(r).error())};
  return src.finish();
}

Result<void, Error> read_value(const Value& value, void* out, ReadFn read) {
  internal::ValueSource src(value);
  return read(src, out);
}

}  // namespace detail

// ---- leaf codecs ------------------------------------------------------------------

Result<void, Error> Codec<bool>::read(Source& src, bool& out) {
  auto r = detail::read_bool(src);
  if (!r) return Err{std::move(r).error()};
  out = *r;
  return Ok{};
}
void Codec<bool>::write(Writer& w, bool v) { w.boolean(v); }
Value Codec<bool>::to_value(bool v) { return Value(v); }

#define DL_JSON_INT_CODEC(T)                                                           \
  Result<void, Error> Codec<T>::read(Source& src, T& out) {                            \
    if constexpr (std::is_unsigned_v<T>) {                                             \
      auto r = detail::read_unsigned(src, std::numeric_limits<T>::max(),               \
                                     detail::int_name<T>());                           \
      if (!r) return Err{std::move(r).error()};                                        \
      out = static_cast<T>(*r);                                                        \
    } else {                                                                           \
      auto r = detail::read_signed(src, std::numeric_limits<T>::min(),                 \
                                   std::numeric_limits<T>::max(), detail::int_name<T>()); \
      if (!r) return Err{std::move(r).error()};                                        \
      out = static_cast<T>(*r);                                                        \
    }                                                                                  \
    return Ok{};                                                                       \
  }                                                                                    \
  void Codec<T>::write(Writer& w, T v) {                                               \
    if constexpr (std::is_unsigned_v<T>) w.u64(v);                                     \
    else w.i64(v);                                                                     \
  }                                                                                    \
  Value Codec<T>::to_value(T v) { return Value(v); }
DL_JSON_INT_CODEC(std::uint8_t)
DL_JSON_INT_CODEC(std::uint16_t)
DL_JSON_INT_CODEC(std::uint32_t)
DL_JSON_INT_CODEC(std::uint64_t)
DL_JSON_INT_CODEC(std::int8_t)
DL_JSON_INT_CODEC(std::int16_t)
DL_JSON_INT_CODEC(std::int32_t)
DL_JSON_INT_CODEC(std::int64_t)
#undef DL_JSON_INT_CODEC

Result<void, Error> Codec<double>::read(Source& src, double& out) {
  auto r = detail::read_float(src, "f64");
  if (!r) return Err{std::move(r).error()};
  out = *r;
  return Ok{};
}
void Codec<double>::write(Writer& w, double v) { w.f64(v); }
Value Codec<double>::to_value(double v) { return Value(v); }

Result<void, Error> Codec<float>::read(Source& src, float& out) {
  auto r = detail::read_float(src, "f32");
  if (!r) return Err{std::move(r).error()};
  out = static_cast<float>(*r);
  return Ok{};
}
void Codec<float>::write(Writer& w, float v) { w.f32(v); }
Value Codec<float>::to_value(float v) { return Value(v); }

Result<void, Error> Codec<std::string>::read(Source& src, std::string& out) {
  return detail::read_string(src, out);
}
void Codec<std::string>::write(Writer& w, const std::string& v) { w.string(v); }
Value Codec<std::string>::to_value(const std::string& v) { return Value(v); }

Result<void, Error> Codec<Value>::read(Source& src, Value& out) {
  auto r = src.take_value();
  if (!r) return Err{std::move(r).error()};
  out = std::move(*r);
  return Ok{};
}
void Codec<Value>::write(Writer& w, const Value& v) { w.value(v); }
Value Codec<Value>::to_value(const Value& v) { return v; }

}  // namespace dl::json
