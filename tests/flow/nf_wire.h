// Builders of NetFlow v5, v9 and IPFIX datagrams for the adaptor tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace flx::flow::testwire {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}
inline Bytes be(uint64_t v, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[n - 1 - i] = uint8_t(v >> (8 * i));
  return b;
}
inline Bytes ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// One field of a template and its value in one record.
struct F {
  uint16_t id;
  Bytes value;
  uint32_t enterprise = 0;
};

inline Bytes set(uint16_t id, const Bytes& body) {
  Bytes s;
  put16(s, id);
  put16(s, uint32_t(body.size() + 4));
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

// v9: a template flowset for the fields (lengths from the values).
inline Bytes v9Template(uint16_t tid, const std::vector<F>& fs) {
  Bytes body;
  put16(body, tid);
  put16(body, uint32_t(fs.size()));
  for (const auto& f : fs) {
    put16(body, f.id);
    put16(body, uint32_t(f.value.size()));
  }
  return set(0, body);
}
inline Bytes dataSet(uint16_t tid, const std::vector<std::vector<F>>& recs) {
  Bytes body;
  for (const auto& r : recs)
    for (const auto& f : r) body.insert(body.end(), f.value.begin(), f.value.end());
  return set(tid, body);
}
inline Bytes v9(uint32_t source, const std::vector<Bytes>& sets) {
  Bytes m;
  put16(m, 9);
  put16(m, uint32_t(sets.size()));
  put32(m, 1000);
  put32(m, 1700000000);
  put32(m, 1);
  put32(m, source);
  for (const auto& s : sets) m.insert(m.end(), s.begin(), s.end());
  return m;
}
// v9 options template: scope fields and option fields.
inline Bytes v9OptionsTemplate(uint16_t tid, const std::vector<F>& scope,
                               const std::vector<F>& fs) {
  Bytes body;
  put16(body, tid);
  put16(body, uint32_t(scope.size() * 4));
  put16(body, uint32_t(fs.size() * 4));
  for (const auto& f : scope) {
    put16(body, f.id);
    put16(body, uint32_t(f.value.size()));
  }
  for (const auto& f : fs) {
    put16(body, f.id);
    put16(body, uint32_t(f.value.size()));
  }
  while (body.size() % 4) body.push_back(0);
  return set(1, body);
}

inline void ipfixSpec(Bytes& b, const F& f) {
  put16(b, f.enterprise ? (f.id | 0x8000u) : f.id);
  put16(b, uint32_t(f.value.size()));
  if (f.enterprise) put32(b, f.enterprise);
}
inline Bytes ipfixTemplate(uint16_t tid, const std::vector<F>& fs) {
  Bytes body;
  put16(body, tid);
  put16(body, uint32_t(fs.size()));
  for (const auto& f : fs) ipfixSpec(body, f);
  return set(2, body);
}
inline Bytes ipfixOptionsTemplate(uint16_t tid, const std::vector<F>& scope,
                                  const std::vector<F>& fs) {
  Bytes body;
  put16(body, tid);
  put16(body, uint32_t(scope.size() + fs.size()));
  put16(body, uint32_t(scope.size()));
  for (const auto& f : scope) ipfixSpec(body, f);
  for (const auto& f : fs) ipfixSpec(body, f);
  return set(3, body);
}
inline Bytes ipfix(uint32_t odid, const std::vector<Bytes>& sets) {
  Bytes body;
  for (const auto& s : sets) body.insert(body.end(), s.begin(), s.end());
  Bytes m;
  put16(m, 10);
  put16(m, uint32_t(body.size() + 16));
  put32(m, 1700000000);
  put32(m, 1);
  put32(m, odid);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A NetFlow v5 record.
struct V5Rec {
  uint32_t src = 0, dst = 0, nexthop = 0;
  uint16_t in = 0, out = 0;
  uint32_t pkts = 0, octets = 0;
  uint16_t sport = 0, dport = 0;
  uint8_t flags = 0, proto = 0, tos = 0;
  uint16_t sas = 0, das = 0;
  uint8_t smask = 0, dmask = 0;
};
inline Bytes v5(uint16_t samp, const std::vector<V5Rec>& recs, int count = -1) {
  Bytes m;
  put16(m, 5);
  put16(m, count >= 0 ? uint32_t(count) : uint32_t(recs.size()));
  put32(m, 1000);
  put32(m, 1700000000);
  put32(m, 0);
  put32(m, 1);
  m.push_back(0);
  m.push_back(0);
  put16(m, samp);
  for (const auto& r : recs) {
    put32(m, r.src);
    put32(m, r.dst);
    put32(m, r.nexthop);
    put16(m, r.in);
    put16(m, r.out);
    put32(m, r.pkts);
    put32(m, r.octets);
    put32(m, 0);
    put32(m, 0);
    put16(m, r.sport);
    put16(m, r.dport);
    m.push_back(0);
    m.push_back(r.flags);
    m.push_back(r.proto);
    m.push_back(r.tos);
    put16(m, r.sas);
    put16(m, r.das);
    m.push_back(r.smask);
    m.push_back(r.dmask);
    put16(m, 0);
  }
  return m;
}

}  // namespace flx::flow::testwire
