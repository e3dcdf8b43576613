// Builds small export datagrams for the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace flx::netflow::testing {

struct Buf {
  std::vector<uint8_t> b;
  Buf& u8(uint64_t v) {
    b.push_back(uint8_t(v));
    return *this;
  }
  Buf& u16(uint64_t v) { return u8(v >> 8).u8(v); }
  Buf& u32(uint64_t v) { return u16(v >> 16).u16(v); }
  Buf& u64(uint64_t v) { return u32(v >> 32).u32(v); }
  Buf& raw(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  Buf& raw(const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Buf& str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Buf& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  size_t size() const { return b.size(); }
  operator std::span<const uint8_t>() const { return b; }
};

// An IPFIX set: id, length, body.
inline Buf Set(uint16_t id, const Buf& body) {
  Buf s;
  s.u16(id).u16(body.size() + 4).raw(body.b);
  return s;
}

// An IPFIX message around its sets (length computed unless given).
inline Buf Ipfix(uint32_t odid, std::initializer_list<Buf> sets, int length = -1) {
  Buf body;
  for (const auto& s : sets) body.raw(s.b);
  Buf m;
  m.u16(10).u16(length >= 0 ? length : body.size() + 16).u32(1700000000).u32(7).u32(odid);
  m.raw(body.b);
  return m;
}

// A v9 packet around its flowsets.
inline Buf V9(uint32_t source, uint16_t count, std::initializer_list<Buf> sets) {
  Buf m;
  m.u16(9).u16(count).u32(123456).u32(1700000000).u32(42).u32(source);
  for (const auto& s : sets) m.raw(s.b);
  return m;
}

// A template record: id, then (type, length) pairs.
inline Buf TemplateRecord(uint16_t id, std::initializer_list<std::pair<uint16_t, uint16_t>> f) {
  Buf r;
  r.u16(id).u16(f.size());
  for (auto [t, l] : f) r.u16(t).u16(l);
  return r;
}

}  // namespace flx::netflow::testing
