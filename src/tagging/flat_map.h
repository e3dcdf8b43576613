// The tables the field indexes keep by value and by tag id: FlatMap, an open-addressing map keyed
// by an unsigned integer (linear probing, at most half full, backward-shift deletion, so a lookup
// is a probe or two into one array), and IDList, the list of tag ids filed under one value (one
// id kept inline, more on the heap), with the in-place removal the indexes use.
//
// Not safe for concurrent writers; any number of readers may use a table nobody writes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace flx::tagging {

// The first position of value in list, or -1.
inline int indexOfUint64InSlice(std::span<const uint64_t> list, uint64_t value) {
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i] == value) return int(i);
  }
  return -1;
}

template <typename K, typename V>
class FlatMap {
  static_assert(std::is_unsigned_v<K> && sizeof(K) <= 8);

 public:
  FlatMap() = default;
  FlatMap(FlatMap&&) noexcept = default;
  FlatMap& operator=(FlatMap&&) noexcept = default;

  V* Find(K key) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  const V* Find(K key) const { return const_cast<FlatMap*>(this)->Find(key); }

  // The value of key, inserted default-made when absent. The reference lasts until the next
  // insertion or erasure.
  V& operator[](K key) {
    if ((size_ + 1) * 2 > slots_.size()) grow(slots_.empty() ? 16 : slots_.size() * 2);
    size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) break;
      if (s.key == key) return s.value;
    }
    Slot& s = slots_[i];
    s.used = true;
    s.key = key;
    s.value = V();
    size_++;
    return s.value;
  }

  // Removes key; false when it was absent.
  bool Erase(K key) {
    if (size_ == 0) return false;
    size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].used) return false;
      if (slots_[i].key == key) break;
    }
    // Backward shift: later members of the run move up so that no probe stops early.
    size_t hole = i;
    for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (!s.used) break;
      const size_t h = home(s.key);
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!stays) {
        slots_[hole].key = s.key;
        slots_[hole].value = std::move(s.value);
        hole = j;
      }
    }
    slots_[hole].used = false;
    slots_[hole].value = V();
    size_--;
    return true;
  }

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Reserve(size_t n) {
    if (n * 2 > slots_.size()) grow(std::bit_ceil(n * 2));
  }
  // fn(key, value) for every member, in table order.
  template <typename F>
  void ForEach(F&& fn) const {
    for (const Slot& s : slots_) {
      if (s.used) fn(s.key, s.value);
    }
  }

 private:
  struct Slot {
    K key{};
    bool used = false;
    V value{};
  };
  size_t home(K key) const {
    return static_cast<size_t>((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> (64 - bits_)) & mask_;
  }
  // cap: a power of two.
  void grow(size_t cap) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(cap);
    bits_ = unsigned(std::countr_zero(cap));
    mask_ = cap - 1;
    for (Slot& s : old) {
      if (!s.used) continue;
      size_t i = home(s.key);
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i].used = true;
      slots_[i].key = s.key;
      slots_[i].value = std::move(s.value);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  unsigned bits_ = 1;
  size_t size_ = 0;
};

// Ids in the order filed: one inline, two or more in a heap array that doubles. IDList holds tag
// ids; SlotList the slot positions of the same tags, for the searches that answer by slot.
template <typename T>
class BasicIDList {
 public:
  BasicIDList() = default;
  BasicIDList(BasicIDList&& o) noexcept
      : size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)),
        one_(o.one_),
        many_(std::move(o.many_)) {}
  BasicIDList& operator=(BasicIDList&& o) noexcept {
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    one_ = o.one_;
    many_ = std::move(o.many_);
    return *this;
  }

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  const T* begin() const { return cap_ == 0 ? &one_ : many_.get(); }
  const T* end() const { return begin() + size_; }
  std::span<const T> Span() const { return {begin(), size_}; }

  void Push(T id) {
    if (cap_ == 0 && size_ == 0) {
      one_ = id;
      size_ = 1;
      return;
    }
    if (size_ == cap_ || cap_ == 0) {
      const uint32_t cap = cap_ == 0 ? 4 : cap_ * 2;
      auto grown = std::make_unique_for_overwrite<T[]>(cap);
      for (uint32_t i = 0; i < size_; i++) grown[i] = begin()[i];
      many_ = std::move(grown);
      cap_ = cap;
    }
    many_[size_++] = id;
  }

  // Removes the first occurrence of id in place: the last id takes its position and the list is
  // one shorter (the order of the others changes). False when id is absent.
  bool RemoveFirst(T id) {
    T* d = cap_ == 0 ? &one_ : many_.get();
    for (uint32_t at = 0; at < size_; at++) {
      if (d[at] != id) continue;
      d[at] = d[size_ - 1];
      size_--;
      return true;
    }
    return false;
  }

 private:
  uint32_t size_ = 0;
  uint32_t cap_ = 0;  // 0: the id is inline
  T one_ = 0;
  std::unique_ptr<T[]> many_;
};

using IDList = BasicIDList<uint64_t>;
using SlotList = BasicIDList<uint32_t>;

}  // namespace flx::tagging
