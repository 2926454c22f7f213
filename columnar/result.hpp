// Result<T>: the value of every fallible operation of the columnar layer. The
// layer stands on its own, so it carries its own small result type rather than
// the application's: an Error with a display text, or the value.
//
//   Result<Schema> r = decode_schema(bytes);
//   if (!r) return r.error();       // an Error converts to any Result<U>
//   use(*r);
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace dl::columnar {

struct Error {
  std::string message;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : storage_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return storage_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // REQUIRES: ok(). A wrong access is a programming error: it throws (a panic).
  T& value() & { return check(), std::get<0>(storage_); }
  const T& value() const& { return check(), std::get<0>(storage_); }
  T&& value() && { return check(), std::get<0>(std::move(storage_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  const Error& error() const& {
    if (ok()) throw std::logic_error("columnar::Result: error() of a value");
    return std::get<1>(storage_);
  }
  Error&& error() && {
    if (ok()) throw std::logic_error("columnar::Result: error() of a value");
    return std::get<1>(std::move(storage_));
  }

 private:
  void check() const {
    if (!ok())
      throw std::logic_error("columnar::Result: value() of an error: " +
                             std::get<1>(storage_).message);
  }
  std::variant<T, Error> storage_;
};

// A result without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  // REQUIRES: !ok().
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace dl::columnar
