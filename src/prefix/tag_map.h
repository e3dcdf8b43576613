// The tag store of a prefix tree: one open-addressing hash map from a 64-bit key (node index in the
// high 32 bits, tag position in the low 32) to a tag. Linear probing with backward-shift removal
// (no tombstones); the slot count is any number (a key's home slot is its hash scaled to it), and
// the map grows by half once it is 4/5 full, so it runs between 53% and 80% full. The key 0 marks
// an empty slot (no tree uses it: index 0 is never a node). One flat array: no allocation per
// entry, one cache line per lookup as a rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace flx::prefix::detail {

template <typename T>
class TagMap {
 public:
  TagMap() = default;

  std::size_t size() const { return size_; }
  std::size_t slotCount() const { return slots_.size(); }
  std::size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

  const T* find(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(key);; i = next(i)) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == 0) return nullptr;
    }
  }
  T* find(uint64_t key) { return const_cast<T*>(static_cast<const TagMap*>(this)->find(key)); }

  // Hints the cache to fetch the slot where a lookup of key starts.
  void prefetch(uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
  }

  // Stores value under key, replacing what was there.
  void put(uint64_t key, T value) {
    if ((size_ + 1) * 5 > slots_.size() * 4) grow();
    for (std::size_t i = home(key);; i = next(i)) {
      Slot& s = slots_[i];
      if (s.key == key) {
        s.value = std::move(value);
        return;
      }
      if (s.key == 0) {
        s.key = key;
        s.value = std::move(value);
        size_++;
        return;
      }
    }
  }

  // Removes key; returns the value it held through out (when given). False when absent.
  bool erase(uint64_t key, T* out = nullptr) {
    if (slots_.empty()) return false;
    std::size_t i = home(key);
    for (;; i = next(i)) {
      if (slots_[i].key == key) break;
      if (slots_[i].key == 0) return false;
    }
    if (out != nullptr) *out = std::move(slots_[i].value);
    // Backward shift: pull each later entry of the run into the hole when its home slot does not
    // lie cyclically in (hole, its position].
    std::size_t hole = i;
    for (std::size_t j = next(i); slots_[j].key != 0; j = next(j)) {
      std::size_t h = home(slots_[j].key);
      bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      slots_[hole].key = slots_[j].key;
      slots_[hole].value = std::move(slots_[j].value);
      hole = j;
    }
    slots_[hole].key = 0;
    slots_[hole].value = T{};
    size_--;
    return true;
  }

  // Calls fn(key, value) for every entry, in no fixed order.
  template <typename F>
  void forEach(F&& fn) const {
    for (const Slot& s : slots_) {
      if (s.key != 0) fn(s.key, s.value);
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    T value{};
  };

  std::size_t home(uint64_t key) const {
    uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
  }
  std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  void grow() {
    std::size_t n = slots_.empty() ? 16 : slots_.size() + slots_.size() / 2;
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(n);
    for (Slot& s : old) {
      if (s.key == 0) continue;
      std::size_t i = home(s.key);
      while (slots_[i].key != 0) i = next(i);
      slots_[i].key = s.key;
      slots_[i].value = std::move(s.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace flx::prefix::detail
