// RPKI-to-Router PDUs (protocol versions 0 and 1): the route-origin record the server serves,
// the reader of what a router sends (every length checked before anything is read or kept) and
// the encoders of what the cache sends.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace flx::prefix::rtr {

enum PduType : uint8_t {
  SERIAL_NOTIFY = 0,
  SERIAL_QUERY = 1,
  RESET_QUERY = 2,
  CACHE_RESPONSE = 3,
  IPV4_PREFIX = 4,
  IPV6_PREFIX = 6,
  END_OF_DATA = 7,
  CACHE_RESET = 8,
  ROUTER_KEY = 9,
  ERROR_REPORT = 10,
};

enum ErrorCode : uint16_t {
  CORRUPT_DATA = 0,
  INTERNAL_ERROR = 1,
  NO_DATA_AVAILABLE = 2,
  INVALID_REQUEST = 3,
  UNSUPPORTED_VERSION = 4,
  UNSUPPORTED_PDU_TYPE = 5,
  WITHDRAWAL_UNKNOWN = 6,
  DUPLICATE_ANNOUNCEMENT = 7,
  UNEXPECTED_VERSION = 8,
};

inline constexpr uint8_t MAX_VERSION = 1;
inline constexpr size_t HEADER_LEN = 8;
// The longest PDU a router may send (an error report quoting one of our PDUs and a text).
inline constexpr uint32_t MAX_ROUTER_PDU = 16384;

// One route-origin record (validated ROA payload): the network with its host bits cleared, the
// maximum length and the origin AS. Ordered and compared as plain bytes.
struct Vrp {
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes
  uint8_t v6 = 0;                  // 1 for IPv6
  uint8_t len = 0;
  uint8_t maxLen = 0;
  uint32_t asn = 0;
  auto operator<=>(const Vrp&) const = default;
  bool operator==(const Vrp&) const = default;
};

// A PDU read from a router.
struct RouterPdu {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t session = 0;        // serial query: its session id
  uint32_t serial = 0;         // serial query: its serial number
  uint16_t errorCode = 0;      // error report
  std::string_view errorText;  // error report: a view into the buffer read
};

// What ReadRouterPdu found at the front of a buffer.
struct ReadResult {
  enum Kind { NEED_MORE, PDU, BAD } kind = NEED_MORE;
  size_t need = HEADER_LEN;  // NEED_MORE: how many bytes the PDU needs in all
  size_t consumed = 0;       // PDU: its length
  // BAD: the error report to answer with (a fatal error: the session ends after it), the
  // version to send it in, and how many leading bytes of the buffer it quotes. No report is
  // sent for a bad error report (sendReport false).
  uint16_t code = CORRUPT_DATA;
  std::string text;
  uint8_t replyVersion = MAX_VERSION;
  size_t quote = 0;
  bool sendReport = true;
};

// Reads the PDU at the front of `buf`. The header is checked (version, type, length against the
// type's own length, at most MAX_ROUTER_PDU) before the body is waited for, so a garbage length
// is refused at once, never allocated for.
// A version above maxVersion is refused (with an error report in maxVersion).
ReadResult ReadRouterPdu(std::span<const uint8_t> buf, RouterPdu* out,
                         uint8_t maxVersion = MAX_VERSION);

// Encoders: append one PDU to `out`.
void AppendSerialNotify(std::string& out, uint8_t version, uint16_t session, uint32_t serial);
void AppendCacheResponse(std::string& out, uint8_t version, uint16_t session);
void AppendPrefix(std::string& out, uint8_t version, const Vrp& v, bool announce);
struct Intervals {
  uint32_t refresh = 3600, retry = 600, expire = 7200;
};
void AppendEndOfData(std::string& out, uint8_t version, uint16_t session, uint32_t serial,
                     const Intervals& iv);
void AppendCacheReset(std::string& out, uint8_t version);
void AppendErrorReport(std::string& out, uint8_t version, uint16_t code,
                       std::span<const uint8_t> quoted, std::string_view text);

// The text form "10.0.0.0/8-24 AS64500" (for logs and tests).
std::string VrpText(const Vrp& v);

}  // namespace flx::prefix::rtr
