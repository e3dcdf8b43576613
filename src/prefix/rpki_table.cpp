#include "prefix/rpki_table.h"

#include <algorithm>

namespace flx::prefix::rpki {

template <typename K>
void RoaTable::Family<K>::build(std::vector<Entry>& es, std::vector<uint64_t>& tags) {
  // Prefixes by start, then length (so a prefix comes after every prefix holding it), each
  // prefix's ROAs in file order.
  std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.len != b.len) return a.len < b.len;
    return a.order < b.order;
  });
  const K ones = ~K(0);
  auto endOf = [&](const Prefix& p, K start) {
    return p.len == 0 ? ones : start | (ones >> p.len);
  };
  std::vector<K> starts;
  for (size_t i = 0; i < es.size();) {
    size_t j = i;
    Prefix p{0, uint32_t(tags.size()), 0, -1, es[i].len};
    while (j < es.size() && es[j].start == es[i].start && es[j].len == es[i].len)
      tags.push_back(es[j++].tag);
    p.tagEnd = uint32_t(tags.size());
    p.last = tags.back();
    prefixes.push_back(p);
    starts.push_back(es[i].start);
    i = j;
  }
  auto emit = [&](K point, int32_t id) {
    if (!bounds.empty() && bounds.back().start == point) {
      bounds.back().label = id;
      return;
    }
    bounds.push_back({point, id});
  };
  std::vector<int32_t> stack;
  auto pop = [&] {
    const int32_t top = stack.back();
    stack.pop_back();
    const K e = endOf(prefixes[size_t(top)], starts[size_t(top)]);
    if (e != ones) emit(e + 1, stack.empty() ? -1 : stack.back());
  };
  emit(0, -1);
  for (size_t i = 0; i < prefixes.size(); i++) {
    while (!stack.empty() &&
           endOf(prefixes[size_t(stack.back())], starts[size_t(stack.back())]) < starts[i])
      pop();
    prefixes[i].parent = stack.empty() ? -1 : stack.back();
    emit(starts[i], int32_t(i));
    stack.push_back(int32_t(i));
  }
  while (!stack.empty()) pop();
  bucket.assign(65537, 0);
  size_t b = 0;
  for (uint32_t k = 0; k < 65536; k++) {
    const K low = K(k) << (WIDTH - 16);
    while (b < bounds.size() && bounds[b].start < low) b++;
    bucket[k] = uint32_t(b);
  }
  bucket[65536] = uint32_t(bounds.size());
}

RoaTable::RoaTable(const std::vector<rtr::Vrp>& records) {
  std::vector<Family<uint32_t>::Entry> e4;
  std::vector<Family<U128>::Entry> e6;
  for (uint32_t i = 0; i < records.size(); i++) {
    const rtr::Vrp& r = records[i];
    const uint64_t tag = uint64_t(r.asn) | uint64_t(r.maxLen) << 32;
    if (r.v6)
      e6.push_back({key6(r.addr), r.len, i, tag});
    else
      e4.push_back({key4(r.addr), r.len, i, tag});
  }
  tags_.reserve(records.size());
  fam4_.build(e4, tags_);
  fam6_.build(e6, tags_);
}

size_t RoaTable::Bytes() const {
  auto fam = [](const auto& f) {
    return f.prefixes.capacity() * sizeof(Prefix) + f.bounds.capacity() * sizeof(f.bounds[0]) +
           f.bucket.capacity() * sizeof(uint32_t);
  };
  return fam(fam4_) + fam(fam6_) + tags_.capacity() * sizeof(uint64_t);
}

}  // namespace flx::prefix::rpki
