// A prefix tree's longest-prefix answers flattened into ranges: every address of the family
// falls in exactly one range, and each range carries the value its deepest tagged network gives
// (or V{} where none holds it). A lookup is then a search of a sorted array instead of a walk of
// the tree: for IPv4 an index over the first 16 bits and a short binary search within (about two
// cache lines), for IPv6 a binary search.
//
//   Boundaries(tree, valueOf)   the tree's answers as (first address, value) boundaries, in
//                               address order, the first at address 0
//   RangeTable<Key, V>          the table of boundaries (neighbours of equal values joined);
//                               Find(address) the value of its range
//
// Several trees over the same addresses can share one table: their boundary lists are merged
// (MergeBoundaries) into one of combined values. A table is built once and never changes; any
// number of threads read it without a lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "prefix/address.h"

namespace flx::prefix {

using Uint128 = unsigned __int128;

// The first and last address of a network of the v4 or v6 tree.
inline std::pair<uint32_t, uint32_t> RangeOf(const IPv4Address& k) {
  const uint32_t mask = k.Length == 0 ? 0u : ~0u << (32 - k.Length);
  const uint32_t s = k.Address & mask;
  return {s, s | ~mask};
}
inline std::pair<Uint128, Uint128> RangeOf(const IPv6Address& k) {
  const Uint128 x = (static_cast<Uint128>(k.Left) << 64) | k.Right;
  const Uint128 mask = k.Length == 0 ? Uint128(0) : ~Uint128(0) << (128 - k.Length);
  const Uint128 s = x & mask;
  return {s, s | ~mask};
}

// The tree's deepest-tag answers as boundaries: from out[i].first on, every address has
// out[i].second (V{} where no tagged network holds it), up to the next boundary.
// valueOf(key, tags) gives the value of a tagged network (tags in position order: the first is
// the one a lookup answers). The tree's walk meets the networks in address order, the wider of
// two with one start first, so the networks holding the current one form a stack.
template <class Addr, class V, class Tree, class ValueOf>
std::vector<std::pair<Addr, V>> Boundaries(const Tree& t, ValueOf&& valueOf) {
  constexpr Addr TOP = ~Addr(0);
  std::vector<std::pair<Addr, V>> out;
  struct Open {
    Addr end;
    V v;
  };
  std::vector<Open> open;
  auto emit = [&](Addr start, V v) {
    if (!out.empty() && out.back().first == start) {
      out.back().second = v;  // a deeper network starting at the same address
    } else {
      out.emplace_back(start, v);
    }
  };
  emit(Addr(0), V{});
  t.ForEachPrefix([&](const auto& key, const auto& tags) {
    const auto [s, e] = RangeOf(key);
    while (!open.empty() && open.back().end < s) {
      const Addr next = open.back().end + 1;  // (below s: no overflow)
      open.pop_back();
      emit(next, open.empty() ? V{} : open.back().v);
    }
    const V v = valueOf(key, tags);
    emit(s, v);
    open.push_back({e, v});
  });
  while (!open.empty()) {
    const Addr end = open.back().end;
    open.pop_back();
    if (end == TOP) break;  // the networks around it end there too
    emit(end + 1, open.empty() ? V{} : open.back().v);
  }
  return out;
}

// The boundaries of every list (each starting at address 0) at once: at each address where any
// list changes, combine(i, j, k, ...) of the indexes of each list's boundary in force there.
template <class Addr, class V, class Combine, class... Lists>
std::vector<std::pair<Addr, V>> MergeBoundaries(Combine&& combine, const Lists&... lists) {
  std::vector<Addr> all;
  (all.reserve(all.size() + lists.size()), ...);
  (
      [&] {
        for (const auto& b : lists) all.push_back(b.first);
      }(),
      ...);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::pair<Addr, V>> out;
  out.reserve(all.size());
  auto advance = [](const auto& list, std::size_t& i, Addr s) {
    while (i + 1 < list.size() && list[i + 1].first <= s) i++;
    return i;
  };
  std::array<std::size_t, sizeof...(Lists)> at{};
  for (const Addr s : all) {
    std::size_t n = 0;
    ((void)advance(lists, at[n++], s), ...);
    out.emplace_back(s, std::apply(combine, at));
  }
  return out;
}

template <class Addr, class V>
class RangeTable {
 public:
  RangeTable() : RangeTable(std::vector<std::pair<Addr, V>>{{Addr(0), V{}}}) {}
  // From boundaries in address order, the first at address 0.
  explicit RangeTable(const std::vector<std::pair<Addr, V>>& bounds) {
    for (const auto& [s, v] : bounds) {
      if (!values_.empty() && values_.back() == v) continue;
      starts_.push_back(s);
      values_.push_back(v);
    }
    if constexpr (sizeof(Addr) == 4) {
      first_.resize(65537);
      uint32_t i = 0;
      for (uint32_t b = 0; b < 65536; b++) {
        const uint32_t at = b << 16;
        while (i + 1 < starts_.size() && starts_[i + 1] <= at) i++;
        first_[b] = i;
      }
      first_[65536] = static_cast<uint32_t>(starts_.size() - 1);
    }
  }

  const V& Find(Addr a) const {
    if constexpr (sizeof(Addr) == 4) {
      uint32_t lo = first_[a >> 16], hi = first_[(a >> 16) + 1];
      while (lo < hi) {
        const uint32_t mid = (lo + hi + 1) >> 1;
        if (starts_[mid] <= a) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      return values_[lo];
    } else {
      const auto it = std::upper_bound(starts_.begin(), starts_.end(), a);
      return values_[static_cast<std::size_t>(it - starts_.begin()) - 1];
    }
  }

  std::size_t Ranges() const { return starts_.size(); }
  std::size_t MemoryBytes() const {
    return starts_.capacity() * sizeof(Addr) + values_.capacity() * sizeof(V) +
           first_.capacity() * sizeof(uint32_t);
  }

 private:
  std::vector<Addr> starts_;  // range i: starts_[i] up to starts_[i + 1] - 1
  std::vector<V> values_;
  std::vector<uint32_t> first_;  // IPv4: the range holding b << 16, for each b, and the last
};

// A 16-byte address in the order of the v6 tables.
inline Uint128 V6Order(const uint8_t* b) {
  Uint128 x = 0;
  for (int i = 0; i < 16; i++) x = (x << 8) | b[i];
  return x;
}

}  // namespace flx::prefix
