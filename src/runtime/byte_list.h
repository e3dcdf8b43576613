// ByteList: a byte vector that leaves the bytes it grows by as the memory held them, instead of
// zeroing them as std::vector<uint8_t> does. A buffer that something else writes before it is read
// (a socket receive straight into the list) is sized with resize() at no cost, where a zeroing
// resize would write every byte once more. Copies, assignments and comparisons are those of a
// vector; the bytes between the old and the new size after a growing resize are unspecified until
// written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace flx::runtime {

// std::allocator whose construction without arguments default-initializes (for bytes: leaves
// the memory as it is). Construction with arguments (copies) is the usual one.
template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  using value_type = T;
  DefaultInitAllocator() noexcept = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}  // NOLINT: as std::allocator

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

using ByteList = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// A ByteList holds the same bytes as a plain byte vector (the allocators differ, so the
// vector's own comparison does not apply).
inline bool operator==(const ByteList& a, const std::vector<uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace flx::runtime
