// The raw-socket layer of the tee copies: UDP datagrams over IPv4 with a header written here, so
// that a copy leaves with the device's own source address. Plain functions over one record per
// destination; no shared state beyond the process's random generator (fragment ids).
//
// A datagram whose IPv4 packet fits RAW_MTU (1500) bytes goes out as one packet; a longer one is
// cut into IPv4 fragments of RAW_MTU bytes (1480 bytes of UDP datagram each, the UDP header in the
// first) that share one non-zero identification. Every send is non-blocking: a full socket buffer
// loses the copy instead of holding up the caller.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace flx::proxy {

inline constexpr size_t RAW_MTU = 1500;
inline constexpr size_t IP_HEADER_LEN = 20;
inline constexpr size_t UDP_HEADER_LEN = 8;
// The UDP datagram bytes each fragment but the last carries.
inline constexpr size_t FRAGMENT_DATA = RAW_MTU - IP_HEADER_LEN;  // 1480
// The largest payload a UDP datagram over IPv4 can carry.
inline constexpr size_t MAX_RAW_PAYLOAD = 65535 - IP_HEADER_LEN - UDP_HEADER_LEN;  // 65507
inline constexpr int RAW_TTL = 64;
// Flag bit 0 of raw_send_from_to: compute the UDP checksum.
inline constexpr int RAW_FLAG_CHECKSUM = 1;

// One raw destination: the socket, the source it forges, the destination and the TTL.
struct _raw_sock {
  int fd = -1;
  sockaddr_in src{};
  sockaddr_in dst{};
  int ttl = RAW_TTL;
};

// A raw IPv4 socket (IPPROTO_RAW, IP_HDRINCL on) with the given send buffer (-1 leaves it).
// Option failures are printed on standard error and the socket is used anyway; -1 when no
// socket could be opened.
int make_raw_udp_socket(long sndbuf);

// A record for source -> destination (dotted IPv4 texts) with a 64 KiB send buffer; nullptr when
// an address does not parse or the socket cannot be opened.
std::unique_ptr<_raw_sock> flx_connect_raw(const char* src, uint16_t srcPort, const char* dst,
                                           uint16_t dstPort);

// Sends one datagram with the record's socket, addresses and TTL, checksummed. The bytes of the
// last send, or a negative system error number.
ssize_t flx_send_raw(const _raw_sock& s, const void* buf, size_t len, int flags);

// Closes the record's socket and frees it; the close's result.
int flx_close(std::unique_ptr<_raw_sock> s);

// Builds the IPv4 and UDP headers of a payload from src to dst and sends it (fragmented above
// RAW_MTU). The bytes sent by the last send, or the negated system error number (-1 when none
// is set); -EMSGSIZE for a payload above MAX_RAW_PAYLOAD.
ssize_t raw_send_from_to(int fd, const void* payload, size_t len, const sockaddr_in& src,
                         const sockaddr_in& dst, int ttl, int flags);

// What raw_send_from_to puts on the wire, built without a socket: the UDP header and one IPv4
// header per packet, each packet being its IP header, the UDP header (first packet only) and a
// slice of the payload.
struct RawPacketPlan {
  struct Piece {
    std::array<uint8_t, IP_HEADER_LEN> ip{};
    bool withUdp = false;
    size_t payloadOffset = 0, payloadLen = 0;
  };
  std::array<uint8_t, UDP_HEADER_LEN> udp{};
  std::array<Piece, (MAX_RAW_PAYLOAD + UDP_HEADER_LEN) / FRAGMENT_DATA + 1> pieces{};
  size_t count = 0;
};

// Fills `plan` for a payload of `len` bytes; `ident` (network order) is the identification of
// fragments (unused when the datagram fits one packet). False when the payload is too long.
bool PlanRawUdp(const uint8_t* payload, size_t len, const sockaddr_in& src, const sockaddr_in& dst,
                int ttl, int flags, uint16_t ident, RawPacketPlan* plan);

// The UDP checksum of RFC 768 (all ones in place of zero; to be written big-endian) over the
// pseudo-header of src and dst (network order) and the UDP length, the UDP header with a zero
// checksum field, and the payload (an odd last byte padded with a zero that is not sent).
uint16_t UdpChecksum(uint32_t srcNet, uint32_t dstNet, const uint8_t* udpHeader,
                     const uint8_t* payload, size_t len);

}  // namespace flx::proxy
