// Criteria value parsing: the texts of a tag definition's criteria (port, AS number and VLAN
// ranges such as "80" or "1024-2047", IP protocol numbers, ranges of the integer flexible
// columns, BGP AS-path and community patterns, MAC addresses, address prefixes) read into typed
// values, with one message per malformed entry, and range lists written back as text.
//
// The list parsers keep the good entries in input order and drop the bad ones. Given an error
// accumulator (a text the caller owns), each problem is appended to it in entry order, joined to
// what it already holds by "; "; given none (nullptr), bad entries disappear silently. The
// flexible range builders are all-or-nothing. Nothing here throws.
//
// Plain functions on the caller's data; the compiled BGP pattern is shared and only read. String,
// ToStringArray and Sort reorder the caller's list in place.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/result.h"
#include "tagging/flow_tag.pb.h"

namespace flx::tagging {

// Ordered lists of ranges: by Start ascending, then End ascending.
using ASNRangesSlice = std::vector<ASNRange>;
using PortRangesSlice = std::vector<PortRange>;
using VLanRangesSlice = std::vector<VLanRange>;

// The largest VLAN id.
inline constexpr uint32_t MAX_VLAN = 4095;
// The largest IP protocol number.
inline constexpr uint32_t MAX_PROTOCOL = 255;

// Appends msg to the accumulator: it becomes the text when the text is empty, else "; " and msg
// are appended. A null accumulator takes nothing.
void appendErrorMessage(std::string* acc, std::string_view msg);

// An unsigned decimal number without sign after white space (Unicode White_Space) at both ends is
// removed: 0 to 4294967295, resp. 0 to 18446744073709551615. Anything else, the empty text
// included, is no number.
std::optional<uint32_t> parseUint32(std::string_view text);
std::optional<uint64_t> parseUint64(std::string_view text);
// The same without trimming: decimal digits only, nothing around them.
std::optional<uint32_t> parseExactUint32(std::string_view text);

namespace criteriadetail {
void parseASN(std::string_view entry, ASNRangesSlice& out, std::string* errs);
void parsePort(std::string_view entry, PortRangesSlice& out, std::string* errs);
void parseVLan(std::string_view entry, VLanRangesSlice& out, std::string* errs);
}  // namespace criteriadetail

// Each takes any range of texts (std::vector<std::string>, a protobuf repeated string field).

// "n" or "start-end" AS numbers. Messages: "Invalid ASN: '%s'" (a part that is no number, as
// written), "Invalid ASN range: '%s'" (end below start, or three parts or more).
template <typename Texts>
ASNRangesSlice ParseASNs(const Texts& entries, std::string* errs = nullptr) {
  ASNRangesSlice out;
  for (const auto& e : entries) criteriadetail::parseASN(e, out, errs);
  return out;
}

// "n" or "start-end" ports (any 32-bit number). Messages: "invalid port: %s" (a part that is no
// number), "invalid port range: start (%d) is greater than end (%d)", "invalid port range: '%s'"
// (three parts or more).
template <typename Texts>
PortRangesSlice ParsePorts(const Texts& entries, std::string* errs = nullptr) {
  PortRangesSlice out;
  for (const auto& e : entries) criteriadetail::parsePort(e, out, errs);
  return out;
}

// "n" or "start-end" VLAN ids of 0 to 4095. Messages: "invalid VLAN: %s" (no number, or three
// parts or more: the text), "invalid VLAN: %d" (above 4095), "invalid VLAN range: start (%d) is
// greater than end (%d)"; for a range, start first, then end, then the order.
template <typename Texts>
VLanRangesSlice ParseVLans(const Texts& entries, std::string* errs = nullptr) {
  VLanRangesSlice out;
  for (const auto& e : entries) criteriadetail::parseVLan(e, out, errs);
  return out;
}

// The numbers up to 255; a larger one is dropped with "invalid protocol: %d is not between 0-255".
template <typename Numbers>
std::vector<uint32_t> ParseProtocols(const Numbers& protocols, std::string* errs = nullptr);

// The ranges of an integer flexible column, all or nothing: the first bad entry ends the reading
// with its message and no ranges. Messages: "Invalid input", "Invalid start", "Invalid end",
// "Start is greater than End", "Too many parts to range string: %s".
template <typename Range>
struct FlexRangeList {
  std::vector<Range> Ranges;
  std::string Message;  // "" when every entry was read
};
FlexRangeList<FlexUint32Range> NewFlexUint32RangesFromStrings(const std::vector<std::string_view>&);
FlexRangeList<FlexUint64Range> NewFlexUint64RangesFromStrings(const std::vector<std::string_view>&);
template <typename Texts>
FlexRangeList<FlexUint32Range> NewFlexUint32RangesFromStrings(const Texts& entries) {
  return NewFlexUint32RangesFromStrings(
      std::vector<std::string_view>(entries.begin(), entries.end()));
}
template <typename Texts>
FlexRangeList<FlexUint64Range> NewFlexUint64RangesFromStrings(const Texts& entries) {
  return NewFlexUint64RangesFromStrings(
      std::vector<std::string_view>(entries.begin(), entries.end()));
}

// The character list of BGP patterns, and the pattern made of it: "^[", the list with every
// regular-expression metacharacter escaped, "]+$".
inline constexpr std::string_view BGP_PATTERN_CHARACTERS = "[]*:_^$.0123456789()+?, -";
std::string bgpStringPattern();
// The compiled pattern, shared by the process (compiled at its first use; a test compiles it, so
// a refused pattern is caught before a release, never in a running process).
const re2::RE2& bgpStringRegex();

// The entries that are one or more pattern characters, unchanged and in order; the others are
// dropped with "invalid BGP AS Path: '%s'", resp. "invalid BGP community: '%s'".
std::vector<std::string> SanitizeBGPASPaths(const std::vector<std::string_view>& entries,
                                            std::string* errs = nullptr);
std::vector<std::string> SanitizeBGPCommunities(const std::vector<std::string_view>& entries,
                                                std::string* errs = nullptr);

// Whether the text is a link-layer address of 6, 8 or 20 octets: two-hex-digit groups joined by
// ":" or by "-" (one separator throughout), or four-hex-digit groups joined by ".".
bool IsMACAddress(std::string_view text);
// The entries that are MAC addresses, unchanged and in order; the others are dropped with
// "invalid MAC: %s".
std::vector<std::string> SanitizeMACAddresses(const std::vector<std::string_view>& entries,
                                              std::string* errs = nullptr);

template <typename Texts>
std::vector<std::string> SanitizeBGPASPaths(const Texts& entries, std::string* errs = nullptr) {
  return SanitizeBGPASPaths(std::vector<std::string_view>(entries.begin(), entries.end()), errs);
}
template <typename Texts>
std::vector<std::string> SanitizeBGPCommunities(const Texts& entries, std::string* errs = nullptr) {
  return SanitizeBGPCommunities(std::vector<std::string_view>(entries.begin(), entries.end()),
                                errs);
}
template <typename Texts>
std::vector<std::string> SanitizeMACAddresses(const Texts& entries, std::string* errs = nullptr) {
  return SanitizeMACAddresses(std::vector<std::string_view>(entries.begin(), entries.end()), errs);
}

// An address in prefix form: the text itself when it carries one "/" and a length, else the text
// with "/32" (an IPv4 address) or "/128" (an IPv6 address) appended; not masked (10.1.2.3/8
// stays). Errors: "couldn't parse CIDR to int: %s", "Invalid CIDR: %d", "couldn't parse either v4
// or v6 address".
runtime::Result<std::string> ensureCIDR(std::string_view address);
// ensureCIDR of every entry; an entry it cannot read stays as it is (same length and order).
template <typename Texts>
std::vector<std::string> ensureCIDRs(const Texts& addresses) {
  std::vector<std::string> out;
  out.reserve(size_t(addresses.size()));
  for (const auto& a : addresses) {
    runtime::Result<std::string> r = ensureCIDR(a);
    out.push_back(r.ok() ? std::move(r.value()) : std::string(a));
  }
  return out;
}

// --- range lists -------------------------------------------------------------------------------

template <typename L>
concept RangeList = std::same_as<L, ASNRangesSlice> || std::same_as<L, PortRangesSlice> ||
                    std::same_as<L, VLanRangesSlice>;

template <RangeList L>
size_t Len(const L& l) {
  return l.size();
}
template <RangeList L>
bool Less(const L& l, size_t i, size_t j) {
  if (l[i].start() != l[j].start()) return l[i].start() < l[j].start();
  return l[i].end() < l[j].end();
}
template <RangeList L>
void Swap(L& l, size_t i, size_t j) {
  l[i].Swap(&l[j]);
}
template <RangeList L>
void Sort(L& l) {
  std::sort(l.begin(), l.end(), [](const auto& a, const auto& b) {
    return a.start() != b.start() ? a.start() < b.start() : a.end() < b.end();
  });
}

// One range as text: "%d" when Start equals End, else "%d-%d".
std::string RangeText(uint64_t start, uint64_t end);

// Sorts the list in place, then gives its entries' texts in order.
template <RangeList L>
std::vector<std::string> ToStringArray(L& l) {
  Sort(l);
  std::vector<std::string> out;
  out.reserve(l.size());
  for (const auto& r : l) out.push_back(RangeText(r.start(), r.end()));
  return out;
}
// Sorts the list in place, then joins its entries' texts with "," ("" for none).
template <RangeList L>
std::string String(L& l) {
  std::string out;
  for (const std::string& t : ToStringArray(l)) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// --- protocols ---------------------------------------------------------------------------------

namespace criteriadetail {
bool keepProtocol(uint32_t p, std::string* errs);
}

template <typename Numbers>
std::vector<uint32_t> ParseProtocols(const Numbers& protocols, std::string* errs) {
  std::vector<uint32_t> out;
  for (uint32_t p : protocols) {
    if (criteriadetail::keepProtocol(p, errs)) out.push_back(p);
  }
  return out;
}

}  // namespace flx::tagging
