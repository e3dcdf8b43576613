// ICMP messages on the traceroute's raw socket, as a probe's wait reads them: an IPv4 datagram
// with its IP header or an ICMPv6 message, from any sender, matched against one probe. Only an
// echo reply from the probe's destination answers as the end of the path, and only a message
// that names the probe (its own identifier and sequence, or an error quoting them) answers it.
//
// Input: one flag byte (bit 0: IPv6; bit 1: the sender is the destination), the probe's
// identifier and sequence (two bytes each, big-endian), the sender's and the destination's
// addresses (4 or 16 bytes each), then the message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "active/traceroute.h"

using namespace flx::active;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool v6 = data[0] & 1, fromDest = data[0] & 2;
  const uint16_t id = uint16_t(data[1] << 8 | data[2]), seq = uint16_t(data[3] << 8 | data[4]);
  const size_t alen = v6 ? 16 : 4;
  size_t at = 5;
  if (size - at < 2 * alen) return 0;
  Addr from, dest;
  from.v4 = dest.v4 = !v6;
  std::memcpy(from.bytes, data + at, alen);
  std::memcpy(dest.bytes, data + at + alen, alen);
  at += 2 * alen;
  if (fromDest) from = dest;
  // A copy of the message's own length, so that a read past it is seen.
  std::vector<uint8_t> msg(data + at, data + size);
  const ICMPMatch m = MatchICMP(v6, msg.data(), msg.size(), from, dest, id, seq);
  if (m == ICMPMatch::EchoReply && std::memcmp(from.bytes, dest.bytes, alen) != 0) __builtin_trap();
  if (m != ICMPMatch::NotOurs) {
    // The probe's own identifier and sequence are in the message: another probe does not match.
    if (MatchICMP(v6, msg.data(), msg.size(), from, dest, uint16_t(id ^ 1), seq) !=
        ICMPMatch::NotOurs)
      __builtin_trap();
  }
  // The probe itself is no answer to itself.
  std::vector<uint8_t> echo = createICMPEcho(v6 ? 128 : 8, id, seq);
  if (!v6) {
    std::vector<uint8_t> ip(20, 0);
    ip[0] = 0x45;
    ip.insert(ip.end(), echo.begin(), echo.end());
    echo.swap(ip);
  }
  if (MatchICMP(v6, echo.data(), echo.size(), from, dest, id, seq) != ICMPMatch::NotOurs)
    __builtin_trap();
  return 0;
}
