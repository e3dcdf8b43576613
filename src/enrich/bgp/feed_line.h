// One line of the BGP proxy's feed: a JSON object holding one route update from one neighbour,
// in the current form or the older one, and what is derived from it before the tables are
// touched (the unicast family by the neighbour's address, the extended keys of VRF routes).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"
#include "runtime/strings.h"

namespace flx::enrich::bgp {

// "L3VPN cidr conversion error".
const runtime::Error& ErrorL3VPNCidr();

struct BGPExtCommunity {
  uint64_t Value = 0;
  std::string String;
};

struct BGPPrefixSid {
  uint32_t LabelIndex = 0;
};

struct BGPAttribute {
  std::vector<uint32_t> ASPath;
  std::string Origin;
  std::vector<std::array<uint32_t, 2>> Community;
  std::vector<BGPExtCommunity> ExtCommunity;
  BGPPrefixSid PrefixSid;
};

// One L3VPN (VRF) entry.
struct BGPL3VPN {
  std::string NLRI;
  std::vector<std::vector<uint64_t>> Label;
  std::string RD;
  std::array<uint8_t, 16> extNLRI{};  // RD value big-endian, 4 zero bytes, IPv4 network
  int extLength = 0;                  // IPv4 prefix length + 96

  // "NLRI: %s, RD: %s, extNLRI: [b0 b1 ...], <extended prefix text>".
  std::string String() const;
  // The extended prefix's text: the VRF table's key.
  std::string ExtPrefixText() const;
};

// One labelled (segment-routing) entry; the SID is the first number of the first label stack.
struct BGPMPLS {
  std::string NLRI;
  std::vector<std::vector<uint32_t>> Label;
};

using NextHopPrefixes = std::map<std::string, std::vector<std::string>>;

struct BGPAnnounce {
  NextHopPrefixes IPs;
  NextHopPrefixes IP6s;
  std::map<std::string, std::vector<BGPL3VPN>> IPL3VPN;
  std::map<std::string, std::vector<BGPMPLS>> IPMPLS;
};

struct BGPWithdraw {
  std::vector<std::string> IPs;
  std::vector<std::string> IP6s;
  std::vector<BGPL3VPN> IPL3VPN;
  std::vector<BGPMPLS> IPMPLS;
};

struct BGPAdvert {
  std::string IP;  // the neighbour's address
  BGPAttribute Attribute;
  BGPAnnounce Announce;
  BGPWithdraw Withdraw;

  bool useV6 = false;  // set by the expansion: the unicast lists are IP6s rather than IPs

  // The unicast lists of the neighbour's family.
  const NextHopPrefixes& AnnounceIPs() const { return useV6 ? Announce.IP6s : Announce.IPs; }
  const std::vector<std::string>& WithdrawIPs() const {
    return useV6 ? Withdraw.IP6s : Withdraw.IPs;
  }

  // %+v-like text of the whole line, for log lines.
  std::string Text() const;
};

// Every text of the feed a log line quotes (a line, a decode error that quotes it, a prefix) is
// cut as runtime::QuoteForLog cuts it: a proxy's line can be many megabytes.
using runtime::LOG_QUOTE_BYTES;
using runtime::QuoteForLog;

// Decodes one line: the current form, else the older form converted (its decode error when
// neither decodes). The result is not expanded yet.
runtime::Error DecodeLine(std::string_view line, BGPAdvert& out);
// The older form alone, converted to the current one (tests, fuzzing).
runtime::Error DecodeOldSchema(std::string_view line, BGPAdvert& out);
// The current form alone.
runtime::Error DecodeNewSchema(std::string_view line, BGPAdvert& out);

// Chooses the unicast family by the neighbour's address ("invalid addr %s" when it is none) and
// completes every L3VPN entry (announcements first); the first failing entry's error ends it.
runtime::Error UnmarshalIPs(BGPAdvert& line);

// Route-distinguisher text ("admin:assigned") to its 64-bit value (0 with the error).
runtime::Result<uint64_t> GetExtComVal(std::string_view rd);
// Fills extNLRI and extLength of the entry.
runtime::Error SetL3VpnRDCidr(BGPL3VPN& e);
// The /128 lookup key for a route-distinguisher value and an IPv4 address (first octet high).
std::array<uint8_t, 16> GetExtNLRI(uint64_t rd, uint32_t ipv4);

}  // namespace flx::enrich::bgp
