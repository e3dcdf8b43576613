// The ROA table the cache validates against: for each address family the distinct ROA prefixes
// (each with its ROAs in file order and its nearest less specific ROA prefix), and the address
// line cut into intervals, each labelled with the most specific ROA prefix that holds it. A
// lookup finds the interval of the address (a bucket of the first 16 bits, then a binary search
// within it), climbs to the first prefix no longer than the queried length and walks the chain
// of covering prefixes: a few cache lines, no allocation.
//
// Visiting the covering ROAs from the most specific prefix to the least specific, each prefix's
// ROAs last to first, is the order the cache's validation walk is defined in.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "prefix/rtr_pdu.h"

namespace flx::prefix::rpki {

class RoaTable {
 public:
  // From distinct records in file order.
  explicit RoaTable(const std::vector<rtr::Vrp>& records);
  RoaTable() : RoaTable(std::vector<rtr::Vrp>{}) {}

  // Calls visit(asn, maxLen) for every ROA covering addr/len of the family, in the order above;
  // visit returns false to stop.
  template <typename F>
  void Covering(std::span<const uint8_t> addr16or4, bool v6, uint8_t len, F&& visit) const {
    if (v6) {
      fam6_.covering(key6(addr16or4), len, tags_, visit);
    } else {
      fam4_.covering(key4(addr16or4), len, tags_, visit);
    }
  }

  size_t Prefixes() const { return fam4_.prefixes.size() + fam6_.prefixes.size(); }
  size_t Bytes() const;

 private:
  using U128 = unsigned __int128;
  static uint32_t key4(std::span<const uint8_t> a) {
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
  }
  static U128 key6(std::span<const uint8_t> a) {
    U128 k = 0;
    for (int i = 0; i < 16; i++) k = k << 8 | a[size_t(i)];
    return k;
  }

  struct Prefix {
    uint64_t last;              // its last ROA's tag (most prefixes have one ROA)
    uint32_t tagBegin, tagEnd;  // all its ROAs in tags_
    int32_t parent;             // the nearest less specific ROA prefix, -1 none
    uint8_t len;
  };

  template <typename K>
  struct Family {
    static constexpr int WIDTH = sizeof(K) * 8;
    std::vector<Prefix> prefixes;
    // Interval starts, ascending, the first 0, each with the most specific prefix holding the
    // interval (-1 none).
    struct Bound {
      K start;
      int32_t label;
    };
    std::vector<Bound> bounds;
    std::vector<uint32_t> bucket;  // 65537 entries: first bound whose top 16 bits are >= i

    struct Entry {
      K start;
      uint8_t len;
      uint32_t order;  // file order
      uint64_t tag;
    };
    // From the family's records; their tags are appended to `tags`.
    void build(std::vector<Entry>& entries, std::vector<uint64_t>& tags);

    template <typename F>
    void covering(K a, uint8_t len, const std::vector<uint64_t>& tags, F& visit) const {
      if (prefixes.empty()) return;
      const uint32_t top = uint32_t(a >> (WIDTH - 16));
      size_t lo = bucket[top], hi = bucket[top + 1];
      // The last bound <= a: within the bucket, or the one before it.
      size_t i;
      if (lo == hi || bounds[lo].start > a) {
        i = lo - 1;
      } else {
        while (hi - lo > 1) {
          size_t mid = (lo + hi) / 2;
          if (bounds[mid].start <= a)
            lo = mid;
          else
            hi = mid;
        }
        i = lo;
      }
      for (int32_t p = bounds[i].label; p >= 0; p = prefixes[size_t(p)].parent) {
        const Prefix& x = prefixes[size_t(p)];
        if (x.len > len) continue;
        if (!visit(uint32_t(x.last), uint8_t(x.last >> 32))) return;
        for (uint32_t t = x.tagEnd - 1; t-- > x.tagBegin;)
          if (!visit(uint32_t(tags[t]), uint8_t(tags[t] >> 32))) return;
      }
    }
  };

  Family<uint32_t> fam4_;
  Family<U128> fam6_;
  std::vector<uint64_t> tags_;  // AS number | maximum length << 32
};

}  // namespace flx::prefix::rpki
