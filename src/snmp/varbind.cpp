#include "snmp/varbind.h"

#include <charconv>

namespace flx::snmp {

bool VarBind::IsNumber() const {
  switch (type) {
    case Asn1::Integer:
    case Asn1::Counter32:
    case Asn1::Gauge32:
    case Asn1::TimeTicks:
    case Asn1::Counter64:
      return true;
    default:
      return false;
  }
}

bool VarBind::Absent() const {
  return type == Asn1::Null || type == Asn1::NoSuchObject || type == Asn1::NoSuchInstance ||
         type == Asn1::EndOfMibView;
}

uint64_t VarBind::BigUint64() const {
  if (type == Asn1::Integer) {
    return integer < 0 ? uint64_t(0) - uint64_t(integer) : uint64_t(integer);
  }
  if (IsNumber()) return unsigned_;
  if (type == Asn1::OctetString) {
    // A decimal number, possibly signed; its magnitude's low 64 bits.
    std::string_view s = octets;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + uint64_t(c - '0');  // wraps: the low 64 bits
    }
    return v;
  }
  return 0;
}

int64_t VarBind::ToInt64() const {
  if (type == Asn1::Integer) return integer;
  if (IsNumber()) return int64_t(unsigned_);
  return 0;
}

std::string VarBind::Text() const {
  switch (type) {
    case Asn1::OctetString:
    case Asn1::Opaque:
    case Asn1::ObjectIdentifier:
      return octets;
    case Asn1::IPAddress: {
      if (octets.size() != 4) return "";
      std::string out;
      for (size_t i = 0; i < 4; i++) {
        if (i) out.push_back('.');
        out += std::to_string(uint8_t(octets[i]));
      }
      return out;
    }
    case Asn1::Integer:
      return std::to_string(integer);
    case Asn1::Counter32:
    case Asn1::Gauge32:
    case Asn1::TimeTicks:
    case Asn1::Counter64:
      return std::to_string(unsigned_);
    default:
      return "";
  }
}

std::string HexLower(std::string_view octets) {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  out.reserve(octets.size() * 2);
  for (unsigned char c : octets) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

bool InstanceIndex(std::string_view name, std::string_view oid, std::string* idx) {
  if (oid.empty()) return false;
  size_t first = name.find(oid);
  if (first == std::string_view::npos) return false;
  if (name.find(oid, first + oid.size()) != std::string_view::npos) return false;
  std::string_view second = name.substr(first + oid.size());
  if (second.empty()) return false;
  *idx = std::string(second.substr(1));
  return true;
}

}  // namespace flx::snmp
