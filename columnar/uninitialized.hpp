// An allocator for buffers that are grown and then written whole by their
// filler: resize() leaves the new elements unwritten.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace dl::columnar {

// Elements of a type copied byte for byte (bytes, views) are left as they
// are, with no loop over them; others are default-initialised.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    if constexpr (!std::is_trivially_copyable_v<U> || !std::is_trivially_destructible_v<U>)
      ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace dl::columnar
