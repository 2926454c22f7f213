#include "json/value.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "json/error.hpp"

namespace dl::json {

std::string Error::text() const {
  if (!where) return message;
  return message + " at line " + std::to_string(where->line) + " column " +
         std::to_string(where->column);
}

namespace {
[[noreturn]] void wrong_kind(const char* wanted) {
  throw std::logic_error(std::string("json value is not ") + wanted);
}
}  // namespace

namespace detail {
BoxedObject::BoxedObject() : p_(std::make_unique<Object>()) {}
BoxedObject::BoxedObject(Object o) : p_(std::make_unique<Object>(std::move(o))) {}
BoxedObject::BoxedObject(const BoxedObject& other) : p_(std::make_unique<Object>(*other.p_)) {}
BoxedObject& BoxedObject::operator=(const BoxedObject& other) {
  if (this != &other) p_ = std::make_unique<Object>(*other.p_);
  return *this;
}
BoxedObject::~BoxedObject() = default;
Object& BoxedObject::operator*() const { return *p_; }
bool BoxedObject::operator==(const BoxedObject& other) const { return *p_ == *other.p_; }
}  // namespace detail

Value::Value() noexcept = default;
Value::Value(bool b) : v_(b) {}
Value::Value(double d) {
  if (std::isfinite(d)) v_ = d;
}
Value::Value(std::string s) : v_(std::move(s)) {}
Value::Value(std::string_view s) : v_(std::string(s)) {}
Value::Value(const char* s) : v_(std::string(s)) {}
Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Object o) : v_(detail::BoxedObject(std::move(o))) {}
Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;
void Value::set_u64(std::uint64_t u) { v_ = u; }
void Value::set_i64(std::int64_t i) { v_ = i; }
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

Kind Value::kind() const {
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3:
    case 4: return Kind::Number;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    default: return Kind::Object;
  }
}

NumberKind Value::number_kind() const {
  switch (v_.index()) {
    case 2: return NumberKind::U64;
    case 3: return NumberKind::I64;
    case 4: return NumberKind::F64;
    default: wrong_kind("a number");
  }
}

bool Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  wrong_kind("a boolean");
}

std::uint64_t Value::as_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  wrong_kind("an unsigned integer");
}

std::int64_t Value::as_i64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
  }
  wrong_kind("a signed 64-bit integer");
}

double Value::as_f64() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  wrong_kind("a number");
}

const std::string& Value::as_string() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind("a string");
}
std::string& Value::as_string() {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind("a string");
}
const Array& Value::as_array() const {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  wrong_kind("an array");
}
Array& Value::as_array() {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  wrong_kind("an array");
}
const Object& Value::as_object() const {
  if (auto* o = std::get_if<detail::BoxedObject>(&v_)) return **o;
  wrong_kind("an object");
}
Object& Value::as_object() {
  if (auto* o = std::get_if<detail::BoxedObject>(&v_)) return **o;
  wrong_kind("an object");
}

const Value* Value::find(std::string_view key) const {
  auto* o = std::get_if<detail::BoxedObject>(&v_);
  if (!o) return nullptr;
  auto it = (**o).find(key);
  return it == (**o).end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = detail::BoxedObject();
  Object& o = as_object();
  auto it = o.find(key);
  if (it != o.end()) return it->second;
  return o.emplace(std::string(key), Value{}).first->second;
}

void Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  as_array().push_back(std::move(v));
}

}  // namespace dl::json
