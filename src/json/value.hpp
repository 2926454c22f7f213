// dl::json::Value: a parsed or built JSON value.
//
// Kinds: null, boolean, number, string, array, object.
// Numbers come in three kinds, fixed when the value is made:
//   - U64: a non-negative integer (0 .. 18446744073709551615);
//   - I64: a negative integer (-9223372036854775808 .. -1), never zero or positive;
//   - F64: a finite double. There is no non-finite number: Value(NaN) is null.
// Integer constructors pick the kind by sign, so Value(int64_t{5}) == Value(uint64_t{5}).
// A float is widened exactly (Value(0.1f) holds 0.10000000149011612).
//
// Objects hold each key once and keep their members in ascending byte order of
// the key (a prefix sorts first); putting an existing key replaces its value.
// Written as text, an object's members come out in that order.
//
//   Value v = Value::object();
//   v["time"] = 12u;
//   v["name"] = "Ana";
//   to_text(v) == R"({"name":"Ana","time":12})"      (write.hpp)
//
// Accessors as_*() REQUIRE the matching kind; a wrong access throws
// std::logic_error (a programming error, reported as a panic).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace dl::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
enum class NumberKind : std::uint8_t { U64, I64, F64 };

namespace detail {
// An object held behind a pointer, so that a Value stays small; copies are deep.
class BoxedObject {
 public:
  BoxedObject();
  explicit BoxedObject(Object o);
  BoxedObject(const BoxedObject& other);
  BoxedObject(BoxedObject&&) noexcept = default;
  BoxedObject& operator=(const BoxedObject& other);
  BoxedObject& operator=(BoxedObject&&) noexcept = default;
  ~BoxedObject();
  Object& operator*() const;
  bool operator==(const BoxedObject& other) const;

 private:
  std::unique_ptr<Object> p_;
};
}  // namespace detail

namespace internal {
struct ValueAccess;
}

class Value {
 public:
  Value() noexcept;
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b);
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                             !std::is_same_v<I, char>,
                                         int> = 0>
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        set_i64(static_cast<std::int64_t>(i));
        return;
      }
    }
    set_u64(static_cast<std::uint64_t>(i));
  }
  Value(double d);
  Value(float f) : Value(static_cast<double>(f)) {}
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const;
  NumberKind number_kind() const;  // REQUIRES: kind() == Kind::Number
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const;
  std::uint64_t as_u64() const;  // REQUIRES: a U64 number
  std::int64_t as_i64() const;   // REQUIRES: a U64 up to INT64_MAX or an I64 number
  double as_f64() const;         // any number, integers converted to the nearest double
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object member access. find gives nullptr when absent or when this is no object.
  const Value* find(std::string_view key) const;
  // Puts or replaces a member; a null value becomes an empty object first.
  // REQUIRES: null or an object.
  Value& operator[](std::string_view key);
  // Appends to an array; a null value becomes an empty array first.
  // REQUIRES: null or an array.
  void push_back(Value v);

  // Calls f with the held alternative: std::monostate (null), bool, std::uint64_t,
  // std::int64_t, double, std::string, Array or Object.
  template <typename F>
  decltype(auto) visit(F&& f) const {
    return std::visit(
        [&f](const auto& x) -> decltype(auto) {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, detail::BoxedObject>)
            return f(static_cast<const Object&>(*x));
          else
            return f(x);
        },
        v_);
  }

  // Same kind and same value; numbers of different kinds are different (5 != 5.0).
  bool operator==(const Value& other) const;

 private:
  friend struct internal::ValueAccess;
  void set_u64(std::uint64_t u);
  void set_i64(std::int64_t i);
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               detail::BoxedObject>
      v_;
};

}  // namespace dl::json
