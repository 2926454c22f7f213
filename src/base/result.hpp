// Result<T, E>: the value of every fallible operation that crosses a module
// boundary. Errors are values; exceptions are reserved for panics.
//
//   Result<int, IoError> r = read_number(path);
//   if (!r) return r.error();          // an Err converts to any Result<U, E>
//   use(*r);
//
// Construction:
//   Result<T, E> r = value;            // Ok
//   Result<T, E> r = dl::Err(error);   // Err (also Err{...} for aggregates)
//   Result<void, E> ok = dl::Ok();     // Ok without a value
//
// Access:
//   r.ok(), bool(r)         whether it holds a value
//   *r, r->, r.value()      the value; REQUIRES: r.ok() (a wrong access panics)
//   r.error()               the error; REQUIRES: !r.ok()
//   r.value_or(x)           the value or x
//   r.map(f), r.map_err(f), r.and_then(f)   as in Rust
//
// [[nodiscard]]: an error dropped on purpose is dropped visibly with
// `(void)call()` or `r.ignore()`.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace dl {

// Thrown by a wrong access to a Result: a programming error, reported as a
// panic by the thread root that catches it.
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

template <typename E>
struct Err {
  E error;
};
template <typename E>
Err(E) -> Err<E>;

struct Ok {};

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> err) : storage_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const noexcept { return storage_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { check_value(); return std::get<0>(storage_); }
  const T& value() const& { check_value(); return std::get<0>(storage_); }
  T&& value() && { check_value(); return std::get<0>(std::move(storage_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check_error(); return std::get<1>(storage_); }
  const E& error() const& { check_error(); return std::get<1>(storage_); }
  E&& error() && { check_error(); return std::get<1>(std::move(storage_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(storage_) : static_cast<T>(std::forward<U>(fallback));
  }

  template <typename F>
  auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
    if (ok()) return std::forward<F>(f)(std::get<0>(std::move(storage_)));
    return Err<E>{std::get<1>(std::move(storage_))};
  }
  template <typename F>
  auto map_err(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (ok()) return std::get<0>(std::move(storage_));
    return Err{std::forward<F>(f)(std::get<1>(std::move(storage_)))};
  }
  template <typename F>
  auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
    if (ok()) return std::forward<F>(f)(std::get<0>(std::move(storage_)));
    return Err<E>{std::get<1>(std::move(storage_))};
  }

  void ignore() const noexcept {}

 private:
  void check_value() const {
    if (!ok()) throw BadResultAccess("called value() on an error Result");
  }
  void check_error() const {
    if (ok()) throw BadResultAccess("called error() on an ok Result");
  }

  std::variant<T, E> storage_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(Ok) {}
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> err) : error_(std::in_place, std::move(err.error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (!ok()) throw BadResultAccess("called value() on an error Result");
  }

  E& error() & { check_error(); return *error_; }
  const E& error() const& { check_error(); return *error_; }
  E&& error() && { check_error(); return std::move(*error_); }

  template <typename F>
  auto map_err(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    if (ok()) return Ok{};
    return Err{std::forward<F>(f)(std::move(*error_))};
  }
  template <typename F>
  auto and_then(F&& f) && -> std::invoke_result_t<F> {
    if (ok()) return std::forward<F>(f)();
    return Err<E>{std::move(*error_)};
  }

  void ignore() const noexcept {}

 private:
  void check_error() const {
    if (ok()) throw BadResultAccess("called error() on an ok Result");
  }

  std::optional<E> error_;
};

}  // namespace dl
