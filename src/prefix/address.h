// Prefix keys: an address and a prefix length, in the fixed widths the prefix trees are built on
// (one 32-bit word for IPv4, two 64-bit words for IPv6, first address bit most significant), and
// the conversions of addresses and networks into keys: raw bytes, a network value (address and
// mask bytes), CIDR text. Also the bit routines the trees use to join node prefixes, and the
// standard text forms of addresses (dotted decimal, RFC 5952).
//
// Every function here is pure or reads only constant tables; all may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace flx::prefix {

namespace detail {
template <typename W, std::size_t N>
constexpr std::array<W, N + 1> initBuildLeftMasks() {
  std::array<W, N + 1> masks{};
  masks[0] = 0;
  for (std::size_t n = 1; n <= N; n++) masks[n] = masks[n - 1] | (W{1} << (N - n));
  return masks;
}
}  // namespace detail

// Entry n has its n most significant bits set and the others clear (entry 0 is 0, the last entry
// all ones). Built at compile time, never written.
inline constexpr std::array<uint32_t, 33> _leftMasks32 = detail::initBuildLeftMasks<uint32_t, 32>();
inline constexpr std::array<uint64_t, 65> _leftMasks64 = detail::initBuildLeftMasks<uint64_t, 64>();

// An IPv4 prefix key. Bits beyond Length carry no meaning and are kept as given.
struct IPv4Address {
  static constexpr std::size_t kWidth = 32;

  uint32_t Address = 0;    // a.b.c.d is a*2^24 + b*2^16 + c*2^8 + d
  std::size_t Length = 0;  // significant leading bits, 0 to 32

  // Drops the first n bits: Address shifted left by n (0 for n >= 32), Length lowered by n.
  void ShiftLeft(std::size_t n) {
    Address = n < 32 ? Address << n : 0;
    Length -= n;
  }
  // Whether the first bit is 1.
  bool IsLeftBitSet() const { return (Address & 0x80000000u) != 0; }
  // "a.b.c.d/len", the stored bits unmasked.
  std::string String() const;

  friend bool operator==(const IPv4Address&, const IPv4Address&) = default;
};

// An IPv6 prefix key: Left holds address bytes 0-7, Right bytes 8-15, each most significant byte
// first. Bits beyond Length carry no meaning and are kept as given.
struct IPv6Address {
  static constexpr std::size_t kWidth = 128;

  uint64_t Left = 0;
  uint64_t Right = 0;
  std::size_t Length = 0;  // significant leading bits, 0 to 128

  // Drops the first n bits of the 128-bit value; Length lowered by n.
  void ShiftLeft(std::size_t n);
  bool IsLeftBitSet() const { return (Left & 0x8000000000000000ull) != 0; }
  // RFC 5952 text of the stored bits, "/" and the length.
  std::string String() const;

  friend bool operator==(const IPv6Address&, const IPv6Address&) = default;
};

// A key from the address value and a length (no check, no masking).
inline IPv4Address NewIPv4Address(uint32_t address, std::size_t length) {
  return IPv4Address{address, length};
}
inline IPv6Address NewIPv6AddressFromWords(uint64_t left, uint64_t right, std::size_t length) {
  return IPv6Address{left, right, length};
}

// Whether an address given as bytes is an IPv4 one: 4 bytes, or 16 bytes in IPv4-mapped form
// (bytes 0-9 zero, 10 and 11 0xFF).
inline bool HasIPv4Form(std::span<const uint8_t> b) {
  static constexpr uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return b.size() == 4 || (b.size() == 16 && std::memcmp(b.data(), MAPPED, 12) == 0);
}

// 4 bytes, or 16 bytes in IPv4-mapped form (bytes 0-9 zero, 10 and 11 0xFF): the key of the four
// IPv4 bytes with the given length. Any other byte count, and 16 bytes not in mapped form: the
// zero key (Address 0, Length 0).
IPv4Address NewIPv4AddressFromBytes(std::span<const uint8_t> bytes, std::size_t length);

// At least 16 bytes: Left from bytes 0-7, Right from 8-15 (later bytes ignored), Length as given.
// Fewer than 16 bytes: the zero key.
IPv6Address NewIPv6Address(std::span<const uint8_t> bytes, std::size_t length);

// A network value: address bytes and mask bytes (4 each for IPv4, 16 each for IPv6; other sizes
// can be represented, and are refused where a key is made from them).
struct IPNet {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;

  // "address/length" when the mask is a run of ones followed by zeros, else "address/hexmask";
  // the address in its standard text (FormatIP).
  std::string String() const;
};

// The result of the two key parsers: exactly one of v4 and v6 is present.
struct ParsedIP {
  std::optional<IPv4Address> v4;
  std::optional<IPv6Address> v6;
};

// CIDR text ("10.0.0.0/8", "2001:db8::/32") or a bare address (taken as /32, resp. /128) into a
// key. An IPv4 network, also written in IPv4-mapped IPv6 form, gives an IPv4 key; a mapped
// network with a 128-bit length L (96 or more) gives the IPv4 length L - 96. Errors:
//   "couldn't parse CIDR to int: <number parser's text>" (length not a number of 0-255),
//   "Invalid CIDR: <n>" (length over 128),
//   "couldn't parse either v4 or v6 address" (anything else).
runtime::Result<ParsedIP> ParseIPFromString(std::string_view text);

// A network value into a key; the address bits are taken unmasked. The length is the mask's
// count of leading ones when the mask is ones then zeros, else 0. An IPv4 address (4 bytes, or 16
// in mapped form with a 4-byte mask or a 16-byte mask of 96 or more ones) gives an IPv4 key (a
// 16-byte mask counts its ones beyond 96); any other 16-byte address an IPv6 key. Errors:
// "Nil address: <nil>" for none, "couldn't parse either v4 or v6 address: <net>" for an address of
// another size.
runtime::Result<ParsedIP> ParseFromIPAddr(const IPNet* net);

// An address as text gives: 4 bytes for IPv4, 16 for IPv6.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;  // 4 or 16

  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
};

// A bare address: IPv4 dotted decimal (four decimal fields of 0-255, no leading zeros), or IPv6
// text (RFC 4291: hex groups, one "::", an optional trailing dotted IPv4 part; no zone).
std::optional<IPAddr> ParseAddr(std::string_view text);

// CIDR text (RFC 4632 / RFC 4291): an address, "/", a decimal length of at most 32 (IPv4) or 128
// (IPv6). The network's address has every bit beyond the length cleared; an IPv4 network has 4
// address and 4 mask bytes, an IPv6 network (also one written with an embedded IPv4 part) 16 and
// 16. Error: "invalid CIDR address: <text>".
runtime::Result<IPNet> ParseCIDR(std::string_view text);

// Dotted decimal of an IPv4 address value.
std::string FormatIPv4(uint32_t address);
// RFC 5952 text of 16 address bytes: lower-case hex, leading zeros dropped, the longest run of
// two or more zero groups (the first of equal runs) as "::"; an IPv4-mapped address as
// "::ffff:a.b.c.d". IPv4-compatible addresses (::a00:1) stay in hex.
std::string FormatIPv6(std::span<const uint8_t, 16> bytes);
std::string FormatIPv6(uint64_t left, uint64_t right);
// 4 bytes: dotted decimal; 16 bytes: FormatIPv6; none: "<nil>"; any other size: "?" followed by
// the bytes in hex (as Go prints such a value).
std::string FormatIP(std::span<const uint8_t> bytes);

// The 128-bit value left:right shifted by n (n >= 128 gives 0).
struct U128 {
  uint64_t left = 0;
  uint64_t right = 0;
  friend bool operator==(const U128&, const U128&) = default;
};
// (128-bit arithmetic: the compilers emit these shifts without branches.)
inline U128 ShiftLeftIPv6(uint64_t left, uint64_t right, std::size_t n) {
  unsigned __int128 v = (static_cast<unsigned __int128>(left) << 64) | right;
  v = n < 128 ? v << n : 0;
  return {static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)};
}
inline U128 ShiftRightIPv6(uint64_t left, uint64_t right, std::size_t n) {
  unsigned __int128 v = (static_cast<unsigned __int128>(left) << 64) | right;
  v = n < 128 ? v >> n : 0;
  return {static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)};
}

// The right prefix placed directly behind the first leftLength bits of the left one; bits beyond
// either length do not leak in. Lengths 0 to 32 (resp. 0 to 128); the joined length is the sum.
struct Merged32 {
  uint32_t bits = 0;
  std::size_t length = 0;
};
inline Merged32 MergePrefixes32(uint32_t left, std::size_t leftLength, uint32_t right,
                                std::size_t rightLength) {
  uint32_t l = left & _leftMasks32[leftLength];
  uint32_t r = leftLength >= 32 ? 0 : (right & _leftMasks32[rightLength]) >> leftLength;
  return {l | r, leftLength + rightLength};
}
struct Merged64 {
  uint64_t left = 0;
  uint64_t right = 0;
  std::size_t length = 0;
};
inline Merged64 MergePrefixes64(uint64_t leftLeft, uint64_t leftRight, std::size_t leftLength,
                                uint64_t rightLeft, uint64_t rightRight, std::size_t rightLength) {
  auto clear = [](uint64_t& l, uint64_t& r, std::size_t len) {
    if (len > 64) {
      r &= _leftMasks64[len - 64];
    } else {
      l &= _leftMasks64[len];
      r = 0;
    }
  };
  clear(leftLeft, leftRight, leftLength);
  clear(rightLeft, rightRight, rightLength);
  U128 s = ShiftRightIPv6(rightLeft, rightRight, leftLength);
  return {leftLeft | s.left, leftRight | s.right, leftLength + rightLength};
}

inline void IPv6Address::ShiftLeft(std::size_t n) {
  U128 s = ShiftLeftIPv6(Left, Right, n);
  Left = s.left;
  Right = s.right;
  Length -= n;
}

}  // namespace flx::prefix
