// One SNMP variable binding as the polls read it: the instance's full OID as dotted text with a
// leading dot, the ASN.1 type tag of its value and the value itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/strings.h"

namespace flx::snmp {

// ASN.1 / SNMP type tags of values.
enum class Asn1 : uint8_t {
  Integer = 0x02,
  OctetString = 0x04,
  Null = 0x05,
  ObjectIdentifier = 0x06,
  IPAddress = 0x40,
  Counter32 = 0x41,
  Gauge32 = 0x42,
  TimeTicks = 0x43,
  Opaque = 0x44,
  Counter64 = 0x46,
  NoSuchObject = 0x80,
  NoSuchInstance = 0x81,
  EndOfMibView = 0x82,
};

struct VarBind {
  std::string name;  // ".1.3.6.1.2.1.2.2.1.2.5"
  Asn1 type = Asn1::Null;
  int64_t integer = 0;     // Integer
  uint64_t unsigned_ = 0;  // Counter32, Gauge32, TimeTicks, Counter64
  std::string octets;      // OctetString, Opaque, IPAddress (4 raw octets), OID (dotted text)

  bool IsNumber() const;
  bool IsOctets() const { return type == Asn1::OctetString; }
  // An exception value (noSuchObject, noSuchInstance, endOfMibView) or NULL: no value.
  bool Absent() const;

  // The value as the library's big integer, reduced to the low 64 bits of its magnitude; an
  // octet string is read as a decimal number; anything else is 0.
  uint64_t BigUint64() const;
  // Any integer kind as a signed 64-bit value (unsigned ones by their bits); anything else 0.
  int64_t ToInt64() const;
  // The value as text: octets as they are, an OID as dotted text, an address dotted, numbers in
  // decimal; "" for no value.
  std::string Text() const;
};

// Lower-case hexadecimal of the octets.
std::string HexLower(std::string_view octets);

// The instance index of a binding under `oid` (given without a leading dot): the name is split
// on the OID text and must give exactly two pieces with a non-empty second one; the index is
// the second piece without its first character. False when the binding is to be skipped.
bool InstanceIndex(std::string_view name, std::string_view oid, std::string* idx);

using runtime::SplitAll;

}  // namespace flx::snmp
