// Record descriptors: declare a record's fields once and get its reader (from JSON
// text and from a Value), its compact / pretty writer and its Value form.
//
// Declaring a record (header: the struct and one describe() declaration, for which
// json/record_fwd.hpp is enough; .cpp: the descriptor, with this header):
//
//   struct DefensiveState {
//     std::uint32_t spell_id = 0;
//     std::string name;
//     std::optional<std::uint32_t> secs_ago;
//     std::uint8_t charges_total = 1;
//   };
//   const dl::json::RecordDesc& describe(const DefensiveState*);
//
//   const dl::json::RecordDesc& describe(const DefensiveState*) {
//     static const auto desc = dl::json::Record<DefensiveState>("DefensiveState")
//         .required("spell_id", &DefensiveState::spell_id)
//         .required("name", &DefensiveState::name)
//         .optional("secs_ago", &DefensiveState::secs_ago)
//         .defaulted("charges_total", &DefensiveState::charges_total, 1)
//         .done();
//     return desc;
//   }
//
// describe() is found by argument-dependent lookup: declare it in the record's own
// namespace. T must be default-constructible; a read fills a fresh T{}.
//
// Fields in declaration order (the order of the writers and of the array form):
//   required(key, &T::m)        absent key: "missing field `key`"; array element must be there
//   optional(key, &T::opt)      std::optional member; absent key or null: none; the array
//                               element must be there (null gives none)
//   defaulted(key, &T::m [, v]) absent key, or a missing trailing array element: v, or the
//                               member's initial value in T{}; null is read by the type
//   .alias("older_key")         a further key for the last field (a repeat through either
//                               key fails with "duplicate field `key`")
//   .omit_when_empty()          the writers leave the last field out when it is none or
//                               empty (optional, list, map, text)
//
// Reading (records come as an object or as an array in field order):
//   Result<T, Error> r = dl::json::from_text<T>(text);   // errors carry " at line L column C"
//   Result<T, Error> r = dl::json::from_value<T>(value); // errors carry no position
//   Unlisted keys are skipped; the first failure ends the read; no partial record escapes.
// Writing:
//   Result<std::string, Error> t = dl::json::write_text(rec);   // compact, declaration order
//   dl::json::write_text(rec, Style::Pretty);
//   Value v = dl::json::to_value(rec);   // sorted keys, f32 widened, non-finite as null
// write_text fails only for a path that is not valid UTF-8.
//
// Field types: bool, u8..u64, i8..i64, float ("f32"), double ("f64"), std::string,
// std::optional<X>, std::vector<X>, std::array<X, N> ("an array of length N"),
// std::pair / std::tuple ("a tuple of size N"), std::map<std::string, X>,
// std::map<std::uint32_t, X> (keys as decimal strings), Discarded<X> (read and
// checked as X, nothing kept), Value (any JSON value),
// std::filesystem::path (json/path.hpp), described records, enums with
// describe_enum(), choices with describe_choice().
//
// Enumerations read and written by name (values 0..n-1 in name order):
//   enum class CastState { Start, Success };
//   const dl::json::EnumDesc& describe_enum(const CastState*);
//   ... { static const dl::json::EnumDesc d{{"start", "success"}}; return d; }
//
// Choices (a struct holding a std::variant of described records):
//   struct PhaseTrigger { std::variant<HpTrigger, CastTrigger, UnknownTrigger> kind; };
//   const dl::json::ChoiceDesc& describe_choice(const PhaseTrigger*);
//   ... static const auto d = dl::json::Choice("PhaseTrigger", &PhaseTrigger::kind)
//           .tagged("type")                  // first; {"type":"hp",...} or ["hp", fields...]
//           .variant<HpTrigger>("hp")        // texts "struct variant PhaseTrigger::<desc name>"
//           .variant<CastTrigger>("cast")
//           .fallback<UnknownTrigger>("Unknown")  // a tag outside the list reads as this
//                                            // variant; the writers give it the tag "Unknown"
//           .done();
//   .sequence_lengths(): elements left after the last field of a variant in the
//   array form fail with "invalid length {n}, expected {k} elements in sequence"
//   ("1 element"), n the elements after the tag, k the variant's fields (the
//   fields are read first), instead of the record rule's "expected fewer
//   elements in array".
//   Untagged choices (.untagged()) try each variant in turn on the buffered value
//   (variants of any field type) and fail with "data did not match any variant of
//   untagged enum X".
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "json/error.hpp"
#include "json/record_fwd.hpp"
#include "json/source.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace dl::json {

enum class Presence : std::uint8_t { Required, Optional, Default };

// One field of a record, type-erased. Built by Record<T>.
class FieldBase {
 public:
  virtual ~FieldBase() = default;
  virtual Result<void, Error> read(Source& src, void* record) const = 0;
  virtual void write(Writer& w, const void* record) const = 0;
  virtual Value to_value(const void* record) const = 0;
  virtual void set_default(void* record) const = 0;
  virtual bool empty(const void* record) const = 0;

  std::string key;
  std::vector<std::string> aliases;
  Presence presence = Presence::Required;
  bool omit_when_empty = false;
};

struct RecordDesc {
  std::string name;         // "FightPct"
  std::string struct_text;  // "struct FightPct"
  std::string length_text;  // "struct FightPct with 2 elements"
  std::vector<std::unique_ptr<FieldBase>> fields;

  // The field a key selects (primary key or alias), or -1.
  int find(std::string_view key) const;
};

struct EnumDesc {
  std::vector<std::string> names;
};

namespace detail {

// The texts a record's errors name; overridden for the variants of a choice.
struct RecordTexts {
  const std::string* struct_text;
  const std::string* length_text;
};

Error invalid_type(const Token& found, std::string_view expected);
Error invalid_value(const Token& found, std::string_view expected);
Error invalid_length(std::size_t n, std::string_view expected);

Result<std::uint64_t, Error> read_unsigned(Source& src, std::uint64_t max, const char* expected);
Result<std::int64_t, Error> read_signed(Source& src, std::int64_t min, std::int64_t max,
                                        const char* expected);
Result<double, Error> read_float(Source& src, const char* expected);
Result<bool, Error> read_bool(Source& src);
Result<void, Error> read_string(Source& src, std::string& out);
// Enters an array / object or fails with "invalid type: ..., expected {expected}".
Result<void, Error> begin_array(Source& src, std::string_view expected);
Result<void, Error> begin_object(Source& src);
// A member name of a map with integer keys, as u32.
Result<std::uint32_t, Error> map_key_u32(Source& src, std::string_view key);
Result<std::size_t, Error> read_enum(Source& src, const EnumDesc& desc);
// Element i of a fixed-size array is missing: settles the array and fails.
Error short_array(Source& src, std::size_t i, std::string_view expected);

Result<void, Error> read_record(Source& src, const RecordDesc& desc, void* record,
                                const RecordTexts* texts = nullptr);
void write_record(Writer& w, const RecordDesc& desc, const void* record);
void write_fields(Writer& w, const RecordDesc& desc, const void* record);
Value record_to_value(const RecordDesc& desc, const void* record);

using ReadFn = Result<void, Error> (*)(Source&, void*);
Result<void, Error> read_text(std::string_view text, void* out, ReadFn read);
Result<void, Error> read_value(const Value& value, void* out, ReadFn read);

template <typename T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename M>
bool is_empty(const M& m) {
  if constexpr (is_optional<M>::value) return !m.has_value();
  else if constexpr (requires { m.empty(); }) return m.empty();
  else return false;
}

template <typename T, typename M>
class Field final : public FieldBase {
 public:
  explicit Field(M T::*member) : member_(member) {}
  std::optional<M> fallback;

  Result<void, Error> read(Source& src, void* record) const override {
    return Codec<M>::read(src, static_cast<T*>(record)->*member_);
  }
  void write(Writer& w, const void* record) const override {
    Codec<M>::write(w, static_cast<const T*>(record)->*member_);
  }
  Value to_value(const void* record) const override {
    return Codec<M>::to_value(static_cast<const T*>(record)->*member_);
  }
  void set_default(void* record) const override {
    if (fallback) static_cast<T*>(record)->*member_ = *fallback;
  }
  bool empty(const void* record) const override {
    return is_empty(static_cast<const T*>(record)->*member_);
  }

 private:
  M T::*member_;
};

}  // namespace detail

// Builds the RecordDesc of T; see the top of this header.
template <typename T>
class Record {
 public:
  explicit Record(std::string name) { desc_.name = std::move(name); }

  template <typename M>
  Record& required(std::string key, M T::*member) {
    return add(std::move(key), member, Presence::Required);
  }
  template <typename M>
  Record& optional(std::string key, std::optional<M> T::*member) {
    return add(std::move(key), member, Presence::Optional);
  }
  template <typename M>
  Record& defaulted(std::string key, M T::*member) {
    return add(std::move(key), member, Presence::Default);
  }
  template <typename M, typename V>
  Record& defaulted(std::string key, M T::*member, V&& value) {
    auto field = std::make_unique<detail::Field<T, M>>(member);
    field->fallback = M(std::forward<V>(value));
    return push(std::move(key), std::move(field), Presence::Default);
  }
  Record& alias(std::string older_key) {
    desc_.fields.back()->aliases.push_back(std::move(older_key));
    return *this;
  }
  Record& omit_when_empty() {
    desc_.fields.back()->omit_when_empty = true;
    return *this;
  }
  RecordDesc done() {
    const std::size_t n = desc_.fields.size();
    desc_.struct_text = "struct " + desc_.name;
    desc_.length_text = desc_.struct_text + " with " + std::to_string(n) +
                        (n == 1 ? " element" : " elements");
    return std::move(desc_);
  }

 private:
  template <typename M>
  Record& add(std::string key, M T::*member, Presence presence) {
    return push(std::move(key), std::make_unique<detail::Field<T, M>>(member), presence);
  }
  Record& push(std::string key, std::unique_ptr<FieldBase> field, Presence presence) {
    field->key = std::move(key);
    field->presence = presence;
    desc_.fields.push_back(std::move(field));
    return *this;
  }

  RecordDesc desc_;
};

// ---- choices ------------------------------------------------------------------

class AltBase {
 public:
  virtual ~AltBase() = default;
  virtual bool holds(const void* choice) const = 0;
  // Tagged variants: makes this variant the choice's value and gives the record.
  virtual void* emplace(void* choice) const = 0;
  virtual const void* get(const void* choice) const = 0;
  // Untagged variants: reads the whole value into the choice.
  virtual Result<void, Error> read(Source& src, void* choice) const = 0;
  virtual void write(Writer& w, const void* choice) const = 0;
  virtual Value to_value(const void* choice) const = 0;

  std::string tag;                      // the tag text ("hp"); empty for untagged variants
  const RecordDesc* desc = nullptr;     // the variant's record (tagged)
  std::string struct_text, length_text;  // "struct variant PhaseTrigger::Hp [with N elements]"
};

struct ChoiceDesc {
  std::string name;
  std::string tag_key;  // "type"; empty for an untagged choice
  std::vector<std::unique_ptr<AltBase>> alts;
  const AltBase* fallback = nullptr;  // read for a tag outside the list
  std::string expected_tags;          // "one of `hp`, `cast`" etc.
  bool sequence_lengths = false;      // surplus array elements: "… in sequence"
};

namespace detail {

template <typename C, typename V, typename A>
class Alt final : public AltBase {
 public:
  explicit Alt(V C::*member) : member_(member) {}
  bool holds(const void* c) const override {
    return std::holds_alternative<A>(static_cast<const C*>(c)->*member_);
  }
  void* emplace(void* c) const override {
    return &(static_cast<C*>(c)->*member_).template emplace<A>();
  }
  const void* get(const void* c) const override {
    return &std::get<A>(static_cast<const C*>(c)->*member_);
  }
  Result<void, Error> read(Source& src, void* c) const override {
    A a{};
    DL_JSON_TRY(Codec<A>::read(src, a));
    static_cast<C*>(c)->*member_ = std::move(a);
    return Ok{};
  }
  void write(Writer& w, const void* c) const override {
    if (desc) {
      w.begin_object();
      w.key(tag_key_);
      w.string(tag);
      write_fields(w, *desc, get(c));
      w.end_object();
    } else {
      Codec<A>::write(w, std::get<A>(static_cast<const C*>(c)->*member_));
    }
  }
  Value to_value(const void* c) const override {
    Value v = Codec<A>::to_value(std::get<A>(static_cast<const C*>(c)->*member_));
    if (desc) v[tag_key_] = tag;
    return v;
  }
  std::string tag_key_;

 private:
  V C::*member_;
};

std::string expected_names(const std::vector<std::string>& names);
Result<void, Error> read_choice(Source& src, const ChoiceDesc& desc, void* choice);
void write_choice(Writer& w, const ChoiceDesc& desc, const void* choice);
Value choice_to_value(const ChoiceDesc& desc, const void* choice);

}  // namespace detail

// Builds the ChoiceDesc of C (a struct with a std::variant member V).
template <typename C, typename V>
class Choice {
 public:
  Choice(std::string name, V C::*member) : member_(member) { desc_.name = std::move(name); }

  Choice& tagged(std::string tag_key) {
    desc_.tag_key = std::move(tag_key);
    return *this;
  }
  Choice& untagged() { return *this; }

  // A variant under a tag (tagged choices; A is a described record) or a shape to
  // try (untagged choices; A is any field type).
  template <typename A>
  Choice& variant(std::string tag = {}) {
    auto alt = std::make_unique<detail::Alt<C, V, A>>(member_);
    alt->tag = std::move(tag);
    alt->tag_key_ = desc_.tag_key;
    if (!desc_.tag_key.empty()) {
      if constexpr (requires(const A* p) { describe(p); }) {
        alt->desc = &describe(static_cast<const A*>(nullptr));
        alt->struct_text = "struct variant " + desc_.name + "::" + alt->desc->name;
        const std::size_t n = alt->desc->fields.size();
        alt->length_text = alt->struct_text + " with " + std::to_string(n) +
                           (n == 1 ? " element" : " elements");
      }
      names_.push_back(alt->tag);
    }
    desc_.alts.push_back(std::move(alt));
    return *this;
  }
  // The variant that a tag outside the list reads as (its other keys are
  // ignored); the writers give it `written_tag`.
  template <typename A>
  Choice& fallback(std::string written_tag = {}) {
    variant<A>(std::move(written_tag));
    names_.pop_back();
    desc_.fallback = desc_.alts.back().get();
    return *this;
  }
  Choice& sequence_lengths() {
    desc_.sequence_lengths = true;
    return *this;
  }
  ChoiceDesc done() {
    desc_.expected_tags = detail::expected_names(names_);
    return std::move(desc_);
  }

 private:
  V C::*member_;
  ChoiceDesc desc_;
  std::vector<std::string> names_;
};

// ---- codecs -------------------------------------------------------------------
// Codec<T>: read(Source&, T&) fills T (REQUIRES: T freshly constructed or to be
// overwritten), write(Writer&, const T&), to_value(const T&).

// Leaf codecs, defined in record.cpp.
#define DL_JSON_LEAF_CODEC(T, PARAM)                   \
  template <>                                          \
  struct Codec<T> {                                    \
    static Result<void, Error> read(Source& src, T& out); \
    static void write(Writer& w, PARAM v);             \
    static Value to_value(PARAM v);                    \
  };
DL_JSON_LEAF_CODEC(bool, bool)
DL_JSON_LEAF_CODEC(std::uint8_t, std::uint8_t)
DL_JSON_LEAF_CODEC(std::uint16_t, std::uint16_t)
DL_JSON_LEAF_CODEC(std::uint32_t, std::uint32_t)
DL_JSON_LEAF_CODEC(std::uint64_t, std::uint64_t)
DL_JSON_LEAF_CODEC(std::int8_t, std::int8_t)
DL_JSON_LEAF_CODEC(std::int16_t, std::int16_t)
DL_JSON_LEAF_CODEC(std::int32_t, std::int32_t)
DL_JSON_LEAF_CODEC(std::int64_t, std::int64_t)
DL_JSON_LEAF_CODEC(double, double)
DL_JSON_LEAF_CODEC(float, float)
DL_JSON_LEAF_CODEC(std::string, const std::string&)
DL_JSON_LEAF_CODEC(Value, const Value&)
#undef DL_JSON_LEAF_CODEC

namespace detail {
// Lists, type-erased: the element type only supplies these operations.
struct ListOps {
  void (*clear)(void* list);
  void (*reserve)(void* list, std::size_t n);
  void* (*append)(void* list);  // a fresh element at the end
  ReadFn read_element;
  std::size_t element_size;
};
Result<void, Error> read_list(Source& src, void* list, const ListOps& ops);
void write_list(Writer& w, const void* data, std::size_t n, std::size_t stride,
                void (*write_element)(Writer&, const void*));
Value list_to_value(const void* data, std::size_t n, std::size_t stride,
                    Value (*element_value)(const void*));
}  // namespace detail

template <typename T>
struct Codec<std::optional<T>> {
  static Result<void, Error> read(Source& src, std::optional<T>& out) {
    auto null = src.take_null();
    if (!null) return Err{std::move(null).error()};
    if (*null) {
      out.reset();
      return Ok{};
    }
    return Codec<T>::read(src, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static Value to_value(const std::optional<T>& v) {
    return v ? Codec<T>::to_value(*v) : Value();
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static_assert(!std::is_same_v<T, bool>, "std::vector<bool> is not a list field");
  static Result<void, Error> read(Source& src, std::vector<T>& out) {
    static constexpr detail::ListOps ops{
        [](void* l) { static_cast<std::vector<T>*>(l)->clear(); },
        [](void* l, std::size_t n) { static_cast<std::vector<T>*>(l)->reserve(n); },
        [](void* l) -> void* { return &static_cast<std::vector<T>*>(l)->emplace_back(); },
        [](Source& s, void* e) { return Codec<T>::read(s, *static_cast<T*>(e)); },
        sizeof(T)};
    return detail::read_list(src, &out, ops);
  }
  static void write(Writer& w, const std::vector<T>& v) {
    detail::write_list(w, v.data(), v.size(), sizeof(T), [](Writer& wr, const void* e) {
      Codec<T>::write(wr, *static_cast<const T*>(e));
    });
  }
  static Value to_value(const std::vector<T>& v) {
    return detail::list_to_value(v.data(), v.size(), sizeof(T), [](const void* e) {
      return Codec<T>::to_value(*static_cast<const T*>(e));
    });
  }
};

template <typename T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Result<void, Error> read(Source& src, std::array<T, N>& out) {
    static const std::string expected = "an array of length " + std::to_string(N);
    DL_JSON_TRY(detail::begin_array(src, expected));
    for (std::size_t i = 0; i < N; ++i) {
      auto more = src.more_elements();
      if (!more) return Err{std::move(more).error()};
      if (!*more) return Err{detail::short_array(src, i, expected)};
      DL_JSON_TRY(Codec<T>::read(src, out[i]));
    }
    return src.end_array();
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static Value to_value(const std::array<T, N>& v) {
    Array a;
    for (const T& e : v) a.push_back(Codec<T>::to_value(e));
    return Value(std::move(a));
  }
};

namespace detail {
template <typename Tuple>
struct TupleCodec {
  static constexpr std::size_t N = std::tuple_size_v<Tuple>;
  static Result<void, Error> read(Source& src, Tuple& out) {
    static const std::string expected = "a tuple of size " + std::to_string(N);
    DL_JSON_TRY(begin_array(src, expected));
    Result<void, Error> r = Ok{};
    read_each(src, out, expected, r, std::make_index_sequence<N>{});
    if (!r) return r;
    return src.end_array();
  }
  template <std::size_t... I>
  static void read_each(Source& src, Tuple& out, const std::string& expected,
                        Result<void, Error>& r, std::index_sequence<I...>) {
    (void)((read_one<I>(src, out, expected, r)) && ...);
  }
  template <std::size_t I>
  static bool read_one(Source& src, Tuple& out, const std::string& expected,
                       Result<void, Error>& r) {
    auto more = src.more_elements();
    if (!more) {
      r = Err{std::move(more).error()};
      return false;
    }
    if (!*more) {
      r = Err{short_array(src, I, expected)};
      return false;
    }
    r = Codec<std::tuple_element_t<I, Tuple>>::read(src, std::get<I>(out));
    return r.ok();
  }
  static void write(Writer& w, const Tuple& v) {
    w.begin_array();
    std::apply([&](const auto&... e) { (Codec<std::decay_t<decltype(e)>>::write(w, e), ...); },
               v);
    w.end_array();
  }
  static Value to_value(const Tuple& v) {
    Array a;
    std::apply(
        [&](const auto&... e) { (a.push_back(Codec<std::decay_t<decltype(e)>>::to_value(e)), ...); },
        v);
    return Value(std::move(a));
  }
};
}  // namespace detail

template <typename A, typename B>
struct Codec<std::pair<A, B>> : detail::TupleCodec<std::pair<A, B>> {};
template <typename... T>
struct Codec<std::tuple<T...>> : detail::TupleCodec<std::tuple<T...>> {};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static Result<void, Error> read(Source& src, std::map<std::string, T>& out) {
    DL_JSON_TRY(detail::begin_object(src));
    out.clear();
    std::string_view key;
    for (;;) {
      auto more = src.next_key(key);
      if (!more) return Err{std::move(more).error()};
      if (!*more) break;
      T value{};
      std::string k(key);
      DL_JSON_TRY(Codec<T>::read(src, value));
      out.insert_or_assign(std::move(k), std::move(value));
    }
    return src.end_object();
  }
  static void write(Writer& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
  static Value to_value(const std::map<std::string, T>& m) {
    Value o = Value::object();
    for (const auto& [k, v] : m) o[k] = Codec<T>::to_value(v);
    return o;
  }
};

template <typename T>
struct Codec<std::map<std::uint32_t, T>> {
  static Result<void, Error> read(Source& src, std::map<std::uint32_t, T>& out) {
    DL_JSON_TRY(detail::begin_object(src));
    out.clear();
    std::string_view key;
    for (;;) {
      auto more = src.next_key(key);
      if (!more) return Err{std::move(more).error()};
      if (!*more) break;
      auto k = detail::map_key_u32(src, key);
      if (!k) return Err{std::move(k).error()};
      T value{};
      DL_JSON_TRY(Codec<T>::read(src, value));
      out.insert_or_assign(*k, std::move(value));
    }
    return src.end_object();
  }
  static void write(Writer& w, const std::map<std::uint32_t, T>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(std::to_string(k));
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
  static Value to_value(const std::map<std::uint32_t, T>& m) {
    Value o = Value::object();
    for (const auto& [k, v] : m) o[std::to_string(k)] = Codec<T>::to_value(v);
    return o;
  }
};

// Discarded<X> (json/record_fwd.hpp): read as an X, nothing kept.
template <typename T>
struct Codec<Discarded<std::vector<T>>> {
  static Result<void, Error> read(Source& src, Discarded<std::vector<T>>&) {
    T scratch{};
    static constexpr detail::ListOps ops{
        [](void*) {},
        [](void*, std::size_t) {},
        [](void* e) -> void* {
          *static_cast<T*>(e) = T{};  // each element read into a fresh value
          return e;
        },
        [](Source& s, void* e) { return Codec<T>::read(s, *static_cast<T*>(e)); },
        sizeof(T)};
    return detail::read_list(src, &scratch, ops);
  }
  static void write(Writer& w, const Discarded<std::vector<T>>&) {
    w.begin_array();
    w.end_array();
  }
  static Value to_value(const Discarded<std::vector<T>>&) { return Value(Array{}); }
};

template <typename T>
struct Codec<Discarded<std::map<std::uint32_t, T>>> {
  static Result<void, Error> read(Source& src, Discarded<std::map<std::uint32_t, T>>&) {
    DL_JSON_TRY(detail::begin_object(src));
    std::string_view key;
    T value{};
    for (;;) {
      auto more = src.next_key(key);
      if (!more) return Err{std::move(more).error()};
      if (!*more) break;
      auto k = detail::map_key_u32(src, key);
      if (!k) return Err{std::move(k).error()};
      value = T{};
      DL_JSON_TRY(Codec<T>::read(src, value));
    }
    return src.end_object();
  }
  static void write(Writer& w, const Discarded<std::map<std::uint32_t, T>>&) {
    w.begin_object();
    w.end_object();
  }
  static Value to_value(const Discarded<std::map<std::uint32_t, T>>&) { return Value::object(); }
};

template <typename T>
  requires requires(const T* p) {
    { describe(p) } -> std::convertible_to<const RecordDesc&>;
  }
struct Codec<T> {
  static const RecordDesc& desc() { return describe(static_cast<const T*>(nullptr)); }
  static Result<void, Error> read(Source& src, T& out) {
    return detail::read_record(src, desc(), &out);
  }
  static void write(Writer& w, const T& v) { detail::write_record(w, desc(), &v); }
  static Value to_value(const T& v) { return detail::record_to_value(desc(), &v); }
};

template <typename E>
  requires std::is_enum_v<E> && requires(const E* p) {
    { describe_enum(p) } -> std::convertible_to<const EnumDesc&>;
  }
struct Codec<E> {
  static const EnumDesc& desc() { return describe_enum(static_cast<const E*>(nullptr)); }
  static Result<void, Error> read(Source& src, E& out) {
    auto r = detail::read_enum(src, desc());
    if (!r) return Err{std::move(r).error()};
    out = static_cast<E>(*r);
    return Ok{};
  }
  static void write(Writer& w, E e) { w.string(desc().names.at(static_cast<std::size_t>(e))); }
  static Value to_value(E e) { return Value(desc().names.at(static_cast<std::size_t>(e))); }
};

template <typename C>
  requires requires(const C* p) {
    { describe_choice(p) } -> std::convertible_to<const ChoiceDesc&>;
  }
struct Codec<C> {
  static const ChoiceDesc& desc() { return describe_choice(static_cast<const C*>(nullptr)); }
  static Result<void, Error> read(Source& src, C& out) {
    return detail::read_choice(src, desc(), &out);
  }
  static void write(Writer& w, const C& v) { detail::write_choice(w, desc(), &v); }
  static Value to_value(const C& v) { return detail::choice_to_value(desc(), &v); }
};

// ---- front ends -----------------------------------------------------------------

// Reads a T from the whole text; after the value only white space may follow.
// Failure: the first error, with its position.
template <typename T>
Result<T, Error> from_text(std::string_view text) {
  T out{};
  auto r = detail::read_text(text, &out, [](Source& src, void* p) {
    return Codec<T>::read(src, *static_cast<T*>(p));
  });
  if (!r) return Err{std::move(r).error()};
  return out;
}

// Reads a T from a parsed value (objects visited in ascending key order).
// Failure: the first error, without a position.
template <typename T>
Result<T, Error> from_value(const Value& value) {
  T out{};
  auto r = detail::read_value(value, &out, [](Source& src, void* p) {
    return Codec<T>::read(src, *static_cast<T*>(p));
  });
  if (!r) return Err{std::move(r).error()};
  return out;
}

// Writes v into a writer (nested use) or as a whole text.
template <typename T>
void write_to(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
template <typename T>
Result<std::string, Error> write_text(const T& v, Style style = Style::Compact) {
  Writer w(style);
  Codec<T>::write(w, v);
  return std::move(w).finish();
}

// The Value form of v: objects with sorted keys, f32 widened, non-finite as null.
template <typename T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

// Puts v's Value form into object under key (replacing a member of that key).
// REQUIRES: object is an object or null.
template <typename T>
void put_value_field(Value& object, std::string_view key, const T& v) {
  object[key] = Codec<T>::to_value(v);
}

}  // namespace dl::json
