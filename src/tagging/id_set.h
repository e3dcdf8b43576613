// Sets of ids (tag ids, AS numbers, interface ids) for the matching paths: an open-addressing
// table over a dense list of the members, so that membership is a probe or two, iteration walks
// only the members (in insertion order while nothing is erased) and Clear costs nothing, whatever
// the set held before. A cleared set keeps its memory: a set lent out again by the recycler
// (map_recycler.h) inserts without allocating until it outgrows what it held before.
//
// Not safe for concurrent writers; any number of readers may use a set nobody writes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>

namespace flx::tagging {

template <typename T>
class FlatSet {
  static_assert(std::is_unsigned_v<T> && sizeof(T) <= 8);

 public:
  FlatSet() = default;
  FlatSet(std::initializer_list<T> values) {
    for (T v : values) Insert(v);
  }

  // Adds v; false when it was already a member.
  bool Insert(T v) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    size_t i = home(v);
    for (;; i = (i + 1) & mask_) {
      const uint64_t s = slots_[i];
      if (!live(s)) break;
      if (keys_[index(s)] == v) return false;
    }
    keys_.push_back(v);
    slots_[i] = stamp(keys_.size() - 1);
    return true;
  }

  bool Contains(T v) const {
    if (keys_.empty()) return false;
    for (size_t i = home(v);; i = (i + 1) & mask_) {
      const uint64_t s = slots_[i];
      if (!live(s)) return false;
      if (keys_[index(s)] == v) return true;
    }
  }

  // Removes v; false when it was not a member. The last member takes v's place in the order.
  bool Erase(T v) {
    if (keys_.empty()) return false;
    size_t i = home(v);
    for (;; i = (i + 1) & mask_) {
      const uint64_t s = slots_[i];
      if (!live(s)) return false;
      if (keys_[index(s)] == v) break;
    }
    const size_t gone = index(slots_[i]);
    removeSlot(i);
    const size_t last = keys_.size() - 1;
    if (gone != last) {
      // The last member moves into the freed place of the dense list.
      const T moved = keys_[last];
      for (size_t j = home(moved);; j = (j + 1) & mask_) {
        if (live(slots_[j]) && index(slots_[j]) == last) {
          slots_[j] = stamp(gone);
          break;
        }
      }
      keys_[gone] = moved;
    }
    keys_.pop_back();
    return true;
  }

  // Empties the set in constant time; its memory is kept for reuse.
  void Clear() {
    keys_.clear();
    if (++generation_ == 0) {  // after 2^32 clears every stamp could be live again
      std::fill(slots_.begin(), slots_.end(), 0);
      generation_ = 1;
    }
  }

  void Reserve(size_t n) {
    while (n * 2 > slots_.size()) grow();
  }

  size_t Size() const { return keys_.size(); }
  bool Empty() const { return keys_.empty(); }
  // The members (insertion order until the first Erase).
  const T* begin() const { return keys_.data(); }
  const T* end() const { return keys_.data() + keys_.size(); }
  const std::vector<T>& Members() const { return keys_; }

  friend bool operator==(const FlatSet& a, const FlatSet& b) {
    if (a.Size() != b.Size()) return false;
    for (T v : a)
      if (!b.Contains(v)) return false;
    return true;
  }

 private:
  // A slot holds the generation of the set's last Clear in its upper half and the member's
  // position in keys_ plus one in its lower half; anything else is an empty slot.
  bool live(uint64_t s) const { return (s >> 32) == generation_ && (s & 0xFFFFFFFFu) != 0; }
  static size_t index(uint64_t s) { return size_t(s & 0xFFFFFFFFu) - 1; }
  uint64_t stamp(size_t idx) const { return (uint64_t(generation_) << 32) | uint64_t(idx + 1); }
  size_t home(T v) const {
    return size_t((uint64_t(v) * 0x9E3779B97F4A7C15ull) >> (64 - bits_)) & mask_;
  }

  // Backward-shift deletion: later members of the run move up so that no probe stops early.
  void removeSlot(size_t i) {
    size_t hole = i;
    for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      const uint64_t s = slots_[j];
      if (!live(s)) break;
      const size_t h = home(keys_[index(s)]);
      // Move s into the hole unless its home lies cyclically within (hole, j].
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!stays) {
        slots_[hole] = s;
        hole = j;
      }
    }
    slots_[hole] = 0;
  }

  void grow() {
    const size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
    bits_ = unsigned(std::countr_zero(cap));
    mask_ = cap - 1;
    slots_.assign(cap, 0);
    generation_ = 1;
    for (size_t k = 0; k < keys_.size(); k++) {
      size_t i = home(keys_[k]);
      while (live(slots_[i])) i = (i + 1) & mask_;
      slots_[i] = stamp(k);
    }
  }

  std::vector<T> keys_;
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
  unsigned bits_ = 1;
  uint32_t generation_ = 1;
};

// A set of tag ids (the searches' "dictionary of tag id to true").
using TagIDSet = FlatSet<uint64_t>;
// A set of 32-bit ids: AS numbers or SNMP interface ids resolved by the service.
using Uint32Set = FlatSet<uint32_t>;
// A resolved table as tags and the cache share it: never changed once made.
using SharedUint32Set = std::shared_ptr<const Uint32Set>;

}  // namespace flx::tagging
