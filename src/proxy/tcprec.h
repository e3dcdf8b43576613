// TcpRec: one datagram of a device as a relay passes it on over TCP. Records follow each other
// with nothing between them; all integers are signed 32-bit big-endian:
//
//   offset 0      4 bytes  sync bytes DE AD BE EF
//   offset 4      4 bytes  address length A (9 to 47)
//   offset 8      A bytes  the device's address as host:port text, no terminator
//   offset 8+A    4 bytes  data length D (1 to the reader's maximum)
//   offset 12+A   D bytes  the datagram
//
// Every length is checked before anything it announces is read or allocated, so a record costs
// at most 12 + 47 + max bytes. Readers read through a ByteSource; SocketSource adds the time
// bounds of a connection: how long a peer may idle between records, and how long one record may
// take from its first byte to its last (a stalled peer is given up).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proxy/source.h"
#include "runtime/result.h"

namespace flx::proxy {

inline constexpr std::array<uint8_t, 4> TCPREC_SYNC = {0xDE, 0xAD, 0xBE, 0xEF};
inline constexpr int32_t TCPREC_MIN_ADDR = 9, TCPREC_MAX_ADDR = 47;
// The largest record (and dial-out telemetry message) the proxy reads.
inline constexpr int32_t MAX_RELAY_DATA = 66560;

// Where a reader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads exactly n bytes. Errors: "EOF" (of kind EndOfStream) when the source ended before the
  // first of them, "unexpected EOF" (UnexpectedEnd) when it ended within them, or the source's
  // own error.
  virtual runtime::Error ReadFull(uint8_t* buf, size_t n) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual runtime::Error Write(const uint8_t* buf, size_t n) = 0;
};

// Bytes in memory (tests, the fuzz target).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> b) : b_(b) {}
  runtime::Error ReadFull(uint8_t* buf, size_t n) override;
  size_t Remaining() const { return b_.size() - off_; }

 private:
  std::span<const uint8_t> b_;
  size_t off_ = 0;
};

// A connected socket, read with poll: the read fails with "i/o timeout" when the deadline of the
// current record passes, and with "use of closed network connection" when `wakeFd` (an eventfd
// that is never read) becomes readable.
class SocketSource final : public ByteSource {
 public:
  SocketSource(int fd, int wakeFd) : fd_(fd), wake_(wakeFd) {}
  // Starts a record: its first byte must come within `idle`, then the whole record within
  // `record` of that first byte.
  void StartRecord(std::chrono::milliseconds idle, std::chrono::milliseconds record);
  runtime::Error ReadFull(uint8_t* buf, size_t n) override;
  // Reads up to n bytes, as many as come before the end, an error or the deadline; the count.
  size_t ReadAtMost(uint8_t* buf, size_t n, runtime::Error* err);

 private:
  int fd_, wake_;
  bool inRecord_ = false;
  std::chrono::milliseconds record_{0};
  std::chrono::steady_clock::time_point deadline_{};
};

struct TcpRec {
  std::string RecvAddr;  // the device's address as host:port text
  std::string Data;      // the datagram as the device sent it

  // The record's bytes (no bounds applied when writing).
  std::string Encoded() const;
  // Writes the record with one write.
  runtime::Error Encode(ByteSink& w) const;
  // Reads one record, with at most `max` data bytes. "EOF" unchanged when the source ended
  // cleanly before the record; every other failure ends the stream.
  runtime::Error Decode(ByteSource& r, int32_t max);
};

// The dial-out telemetry message header: 12 bytes of big-endian unsigned fields (message type,
// encapsulation, header version: not examined; flags, which must be 0; the payload length, at
// most MAX_RELAY_DATA). The payload length, or the error that ends the connection.
inline constexpr size_t DIALOUT_HEADER_LEN = 12;
enum class DialoutRefusal { NONE, TOO_LONG, FLAGS };
struct DialoutHeader {
  uint16_t flags = 0;
  uint32_t msgLen = 0;
  DialoutRefusal refusal = DialoutRefusal::NONE;
};
DialoutHeader ParseDialoutHeader(const uint8_t (&hdr)[DIALOUT_HEADER_LEN]);

// The relay's address text with its port replaced by `port`: for "[v6]:p" the port after the
// bracket, else everything from the first ":" on; a text without a ":" after its first
// character is kept as it is.
std::string WithForwardPort(std::string_view addr, std::string_view portFwd);

// The address a relayed packet is forwarded under: `text` with the forward port (":20016"), as
// a literal address (outside text never causes a name lookup).
runtime::Result<SourceAddr> ForwardAddr(std::string_view text, const std::string& portFwd);

// The relay UDP datagram: the device's address text in the first 64 bytes (white space around
// it ignored), then the packet. A datagram of 64 bytes or fewer has no packet.
inline constexpr size_t RELAY_ADDR_PREFIX = 64;
struct RelayDatagram {
  SourceAddr from;
  std::string_view packet;
};
// The datagram's parts; an error for a bad address. `empty` is set (and nothing else) for a
// datagram without a packet.
runtime::Result<RelayDatagram> ParseRelayDatagram(std::string_view d, const std::string& portFwd,
                                                  bool* empty);

}  // namespace flx::proxy
