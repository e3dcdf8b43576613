// Small pieces the unifier and the inspector share: 64-bit mixing and byte hashing, and an
// open-addressing hash map of small keys and values kept in one array (no node per entry), for
// the per-record lookups of both.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace flx::unify {

inline uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

inline uint64_t hashBytes(std::span<const uint8_t> b, uint64_t seed) {
  uint64_t h = seed ^ (b.size() * 0x9e3779b97f4a7c15ULL);
  size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, b.data() + i, b.size() - i);
  return fmix64(h ^ tail);
}

// A text's hash in few multiplications (short texts, such as entity names, in two).
inline uint64_t hashText(std::string_view s, uint64_t seed = 0) {
  auto mum = [](uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  };
  auto r8 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto r4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return uint64_t{v};
  };
  constexpr uint64_t S0 = 0xa0761d6478bd642fULL, S1 = 0xe7037ed1a0b428dbULL;
  const char* p = s.data();
  const size_t n = s.size();
  seed ^= S0;
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      a = (r4(p) << 32) | r4(p + ((n >> 3) << 2));
      b = (r4(p + n - 4) << 32) | r4(p + n - 4 - ((n >> 3) << 2));
    } else if (n > 0) {
      a = (uint64_t{uint8_t(p[0])} << 16) | (uint64_t{uint8_t(p[n >> 1])} << 8) | uint8_t(p[n - 1]);
    }
  } else {
    size_t i = n;
    for (; i > 16; i -= 16, p += 16) seed = mum(r8(p) ^ S1, r8(p + 8) ^ seed);
    a = r8(p + i - 16);
    b = r8(p + i - 8);
  }
  return mum(S1 ^ n, mum(a ^ S1, b ^ seed));
}

// Four 32-bit numbers (a hierarchy's entities) as one key.
using Quad = std::array<uint32_t, 4>;
inline uint64_t hashQuad(const Quad& q) {
  return fmix64((uint64_t{q[0]} << 32 | q[1]) ^ fmix64(uint64_t{q[2]} << 32 | q[3]));
}

// Keys of type K (trivially copyable) to values of type V, found through `hash`; entries are
// never removed. The table doubles when it is 70 % full.
template <typename K, typename V, uint64_t (*Hash)(const K&)>
class FlatMap {
 public:
  size_t size() const { return size_; }
  // The value of the key, nullptr when absent.
  V* find(const K& k) {
    if (slots_.empty()) return nullptr;
    for (size_t i = Hash(k) & mask(); slots_[i].used; i = (i + 1) & mask()) {
      if (slots_[i].key == k) return &slots_[i].value;
    }
    return nullptr;
  }
  // The value of the key and true when it was there; else, when `add`, the new zero value and
  // false, or nullptr (the pointer is valid until the next insert).
  std::pair<V*, bool> findOrAdd(const K& k, bool add) {
    if (!slots_.empty()) {
      size_t i = Hash(k) & mask();
      for (; slots_[i].used; i = (i + 1) & mask()) {
        if (slots_[i].key == k) return {&slots_[i].value, true};
      }
      if (!add) return {nullptr, false};
      if ((size_ + 1) * 10 <= slots_.size() * 7) {
        slots_[i] = Slot{k, V{}, true};
        size_++;
        return {&slots_[i].value, false};
      }
    }
    if (!add) return {nullptr, false};
    return {&insert(k), false};
  }
  // The value of the key, made zero when new (the pointer is valid until the next insert).
  V& insert(const K& k) {
    if ((size_ + 1) * 10 > slots_.size() * 7) grow();
    size_t i = Hash(k) & mask();
    for (; slots_[i].used; i = (i + 1) & mask()) {
      if (slots_[i].key == k) return slots_[i].value;
    }
    slots_[i] = Slot{k, V{}, true};
    size_++;
    return slots_[i].value;
  }
  template <typename F>
  void each(F f) const {
    for (const Slot& s : slots_) {
      if (s.used) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    K key{};
    V value{};
    bool used = false;
  };
  size_t mask() const { return slots_.size() - 1; }
  void grow() {
    std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    for (const Slot& s : old) {
      if (!s.used) continue;
      size_t i = Hash(s.key) & mask();
      while (slots_[i].used) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

inline uint64_t hashU64(const uint64_t& k) { return fmix64(k); }

}  // namespace flx::unify
