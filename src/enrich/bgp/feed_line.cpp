#include "enrich/bgp/feed_line.h"

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "prefix/address.h"
#include "runtime/format.h"

namespace flx::enrich::bgp {
namespace {

using json = nlohmann::json;

struct Bad {
  std::string what;
};

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A record member: the exact key, else one that differs only in letter case; null counts as
// absent.
const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (iequal(i.key(), key)) return i->is_null() ? nullptr : &*i;
  }
  return nullptr;
}

// A record (an object, or null / absent: nullptr); anything else fails the schema.
const json* record(const json* v, std::string_view what) {
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object())
    throw Bad{"cannot unmarshal " + std::string(v->type_name()) + " into " + std::string(what)};
  return v;
}
const json* record(const json& parent, std::string_view key) {
  return record(member(parent, key), key);
}

template <typename U>
U unsignedOf(const json& v, std::string_view what) {
  if (v.is_null()) return 0;
  if (!v.is_number_unsigned()) {
    throw Bad{"cannot unmarshal " + v.dump() + " into unsigned " + std::string(what)};
  }
  uint64_t n = v.get<uint64_t>();
  if (n > std::numeric_limits<U>::max()) {
    throw Bad{"number " + v.dump() + " overflows " + std::string(what)};
  }
  return static_cast<U>(n);
}

std::string stringOf(const json* v, std::string_view what) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string())
    throw Bad{"cannot unmarshal " + std::string(v->type_name()) + " into string " +
              std::string(what)};
  return v->get<std::string>();
}

// A list (array, or null / absent: nullptr).
const json* list(const json* v, std::string_view what) {
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array())
    throw Bad{"cannot unmarshal " + std::string(v->type_name()) + " into list " +
              std::string(what)};
  return v;
}

std::vector<std::string> stringList(const json* v, std::string_view what) {
  std::vector<std::string> out;
  if (const json* a = list(v, what)) {
    out.reserve(a->size());
    for (const json& e : *a) out.push_back(stringOf(&e, what));
  }
  return out;
}

template <typename U>
std::vector<std::vector<U>> labelStacks(const json* v) {
  std::vector<std::vector<U>> out;
  if (const json* a = list(v, "label")) {
    for (const json& stack : *a) {
      auto& s = out.emplace_back();
      if (const json* inner = list(&stack, "label")) {
        for (const json& n : *inner) s.push_back(unsignedOf<U>(n, "label"));
      }
    }
  }
  return out;
}

void attributes(const json* attr, BGPAttribute& a, bool current) {
  if (attr == nullptr) return;
  if (const json* p = list(member(*attr, "as-path"), "as-path")) {
    for (const json& n : *p) a.ASPath.push_back(unsignedOf<uint32_t>(n, "as-path"));
  }
  a.Origin = stringOf(member(*attr, "origin"), "origin");
  if (const json* c = list(member(*attr, "community"), "community")) {
    for (const json& pair : *c) {
      std::array<uint32_t, 2> v{0, 0};
      if (const json* p = list(&pair, "community")) {
        for (size_t i = 0; i < 2 && i < p->size(); i++) {
          v[i] = unsignedOf<uint32_t>((*p)[i], "community");
        }
      }
      a.Community.push_back(v);
    }
  }
  if (!current) return;
  if (const json* x = list(member(*attr, "extended-community"), "extended-community")) {
    for (const json& e : *x) {
      BGPExtCommunity ec;
      if (const json* r = record(&e, "extended-community")) {
        if (const json* val = member(*r, "value")) ec.Value = unsignedOf<uint64_t>(*val, "value");
        ec.String = stringOf(member(*r, "string"), "string");
      }
      a.ExtCommunity.push_back(std::move(ec));
    }
  }
  if (const json* sid = record(*attr, "bgp-prefix-sid")) {
    if (const json* li = member(*sid, "sr-label-index")) {
      a.PrefixSid.LabelIndex = unsignedOf<uint32_t>(*li, "sr-label-index");
    }
  }
}

BGPL3VPN l3vpnOf(const json& e) {
  BGPL3VPN out;
  if (const json* r = record(&e, "ipv4 mpls-vpn")) {
    out.NLRI = stringOf(member(*r, "nlri"), "nlri");
    out.Label = labelStacks<uint64_t>(member(*r, "label"));
    out.RD = stringOf(member(*r, "rd"), "rd");
  }
  return out;
}

BGPMPLS mplsOf(const json& e) {
  BGPMPLS out;
  if (const json* r = record(&e, "ipv4 nlri-mpls")) {
    out.NLRI = stringOf(member(*r, "nlri"), "nlri");
    out.Label = labelStacks<uint32_t>(member(*r, "label"));
  }
  return out;
}

// next hop -> list, for each of the current form's announcement families.
template <typename F>
void nextHopLists(const json* fam, std::string_view what, F&& each) {
  if (const json* m = record(fam, what)) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      const json* l = list(&it.value(), what);
      each(it.key(), l);
    }
  }
}

json parseOne(std::string_view line) {
  json doc = json::parse(line.begin(), line.end(), nullptr, false);
  if (doc.is_discarded()) {
    throw Bad{line.find_first_not_of(" \t\r\n") == std::string_view::npos
                  ? "unexpected end of JSON input"
                  : "invalid JSON"};
  }
  return doc;
}

// The line's "neighbor" record and its "update" record (each may be absent).
std::pair<const json*, const json*> topOf(const json& doc) {
  const json* top = record(&doc, "line");
  if (top == nullptr) return {nullptr, nullptr};
  const json* neigh = record(*top, "neighbor");
  if (neigh == nullptr) return {nullptr, nullptr};
  const json* msg = record(*neigh, "message");
  const json* upd = msg ? record(*msg, "update") : nullptr;
  return {neigh, upd};
}

void decodeNew(std::string_view line, BGPAdvert& out) {
  json doc = parseOne(line);
  auto [neigh, upd] = topOf(doc);
  if (neigh == nullptr) return;
  out.IP = stringOf(member(*neigh, "ip"), "ip");
  if (upd == nullptr) return;
  attributes(record(*upd, "attribute"), out.Attribute, true);
  if (const json* ann = record(*upd, "announce")) {
    auto unicast = [&](std::string_view fam, NextHopPrefixes& dst) {
      nextHopLists(member(*ann, fam), fam,
                   [&](const std::string& nh, const json* l) { dst[nh] = stringList(l, fam); });
    };
    unicast("ipv4 unicast", out.Announce.IPs);
    unicast("ipv6 unicast", out.Announce.IP6s);
    nextHopLists(member(*ann, "ipv4 mpls-vpn"), "ipv4 mpls-vpn",
                 [&](const std::string& nh, const json* l) {
                   auto& v = out.Announce.IPL3VPN[nh];
                   if (l) {
                     for (const json& e : *l) v.push_back(l3vpnOf(e));
                   }
                 });
    nextHopLists(member(*ann, "ipv4 nlri-mpls"), "ipv4 nlri-mpls",
                 [&](const std::string& nh, const json* l) {
                   auto& v = out.Announce.IPMPLS[nh];
                   if (l) {
                     for (const json& e : *l) v.push_back(mplsOf(e));
                   }
                 });
  }
  if (const json* wd = record(*upd, "withdraw")) {
    out.Withdraw.IPs = stringList(member(*wd, "ipv4 unicast"), "ipv4 unicast");
    out.Withdraw.IP6s = stringList(member(*wd, "ipv6 unicast"), "ipv6 unicast");
    if (const json* l = list(member(*wd, "ipv4 mpls-vpn"), "ipv4 mpls-vpn")) {
      for (const json& e : *l) out.Withdraw.IPL3VPN.push_back(l3vpnOf(e));
    }
    if (const json* l = list(member(*wd, "ipv4 nlri-mpls"), "ipv4 nlri-mpls")) {
      for (const json& e : *l) out.Withdraw.IPMPLS.push_back(mplsOf(e));
    }
  }
}

// The older form: prefixes are object keys; decoded straight into the current record (what
// toNewSchema makes of it).
void decodeOld(std::string_view line, BGPAdvert& out) {
  json doc = parseOne(line);
  auto [neigh, upd] = topOf(doc);
  if (neigh == nullptr) return;
  out.IP = stringOf(member(*neigh, "ip"), "ip");
  if (upd == nullptr) return;
  attributes(record(*upd, "attribute"), out.Attribute, false);
  if (const json* ann = record(*upd, "announce")) {
    auto unicast = [&](std::string_view fam, NextHopPrefixes& dst) {
      const json* m = record(*ann, fam);
      if (m == nullptr) return;
      for (auto it = m->begin(); it != m->end(); ++it) {
        auto& v = dst[it.key()];
        if (const json* inner = record(&it.value(), fam)) {
          for (auto p = inner->begin(); p != inner->end(); ++p) {
            record(&p.value(), fam);  // an object or null, its members ignored
            v.push_back(p.key());
          }
        }
      }
    };
    unicast("ipv4 unicast", out.Announce.IPs);
    unicast("ipv6 unicast", out.Announce.IP6s);
  }
  if (const json* wd = record(*upd, "withdraw")) {
    auto unicast = [&](std::string_view fam, std::vector<std::string>& dst) {
      const json* m = record(*wd, fam);
      if (m == nullptr) return;
      for (auto it = m->begin(); it != m->end(); ++it) {
        if (const json* inner = record(&it.value(), fam)) {
          for (const json& x : *inner) record(&x, fam);
        }
        dst.push_back(it.key());
      }
    };
    unicast("ipv4 unicast", out.Withdraw.IPs);
    unicast("ipv6 unicast", out.Withdraw.IP6s);
  }
}

runtime::Error run(void (*fn)(std::string_view, BGPAdvert&), std::string_view line,
                   BGPAdvert& out) {
  out = BGPAdvert();
  try {
    fn(line, out);
    return {};
  } catch (const Bad& b) {
    out = BGPAdvert();
    return runtime::Error(b.what);
  } catch (const std::exception& e) {
    out = BGPAdvert();
    return runtime::Error(e.what());
  }
}

runtime::Result<uint32_t> parseUint32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits) {
    return runtime::Error("strconv.ParseUint: parsing \"" + std::string(s) + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return runtime::Error("strconv.ParseUint: parsing \"" + std::string(s) +
                          "\": value out of range");
  }
  return v;
}

}  // namespace

const runtime::Error& ErrorL3VPNCidr() {
  static const runtime::Error e("L3VPN cidr conversion error");
  return e;
}

runtime::Error DecodeNewSchema(std::string_view line, BGPAdvert& out) {
  return run(decodeNew, line, out);
}
runtime::Error DecodeOldSchema(std::string_view line, BGPAdvert& out) {
  return run(decodeOld, line, out);
}
runtime::Error DecodeLine(std::string_view line, BGPAdvert& out) {
  if (DecodeNewSchema(line, out).ok()) return {};
  return DecodeOldSchema(line, out);
}

runtime::Result<uint64_t> GetExtComVal(std::string_view rd) {
  size_t colon = rd.find(':');
  if (colon == std::string_view::npos || rd.find(':', colon + 1) != std::string_view::npos) {
    return ErrorL3VPNCidr();
  }
  std::string_view admin = rd.substr(0, colon), assigned = rd.substr(colon + 1);
  uint64_t value = 0;
  int type = 0;
  auto a = prefix::ParseAddr(admin);
  if (a && a->size == 4) {
    uint32_t ip = uint32_t(a->bytes[0]) << 24 | uint32_t(a->bytes[1]) << 16 |
                  uint32_t(a->bytes[2]) << 8 | a->bytes[3];
    type = 1;
    value = (uint64_t(1) << 48) | (uint64_t(ip) << 16);
  } else {
    auto n = parseUint32(admin);
    if (!n.ok()) return n.error();
    if (*n <= 0xffff) {
      value = uint64_t(*n) << 32;
    } else {
      type = 2;
      value = (uint64_t(2) << 48) | (uint64_t(*n) << 16);
    }
  }
  auto num = parseUint32(assigned);
  if (!num.ok()) return num.error();
  if (*num > 0xffff && type != 0) return ErrorL3VPNCidr();
  return value + *num;
}

std::array<uint8_t, 16> GetExtNLRI(uint64_t rd, uint32_t ipv4) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; i++) b[i] = uint8_t(rd >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) b[12 + i] = uint8_t(ipv4 >> (24 - 8 * i));
  return b;
}

runtime::Error SetL3VpnRDCidr(BGPL3VPN& e) {
  auto rd = GetExtComVal(e.RD);
  if (!rd.ok()) return rd.error();
  auto net = prefix::ParseCIDR(e.NLRI);
  if (!net.ok() || net->IP.size() != 4 || net->Mask.size() != 4) return ErrorL3VPNCidr();
  int ones = 0;
  for (uint8_t m : net->Mask) ones += __builtin_popcount(m);
  uint32_t ip = uint32_t(net->IP[0]) << 24 | uint32_t(net->IP[1]) << 16 |
                uint32_t(net->IP[2]) << 8 | net->IP[3];
  e.extNLRI = GetExtNLRI(*rd, ip);
  e.extLength = ones + 96;
  return {};
}

std::string BGPL3VPN::ExtPrefixText() const {
  return prefix::FormatIPv6(std::span<const uint8_t, 16>(extNLRI)) + "/" +
         std::to_string(extLength);
}

std::string BGPL3VPN::String() const {
  std::string b = "[";
  for (size_t i = 0; i < extNLRI.size(); i++) {
    if (i) b += ' ';
    b += std::to_string(extNLRI[i]);
  }
  b += ']';
  return "NLRI: " + NLRI + ", RD: " + RD + ", extNLRI: " + b + ", " + ExtPrefixText();
}

runtime::Error UnmarshalIPs(BGPAdvert& line) {
  auto a = prefix::ParseAddr(line.IP);
  if (!a) return runtime::Errorf("invalid addr %s", line.IP);
  bool mapped =
      a->size == 16 && a->bytes[10] == 0xff && a->bytes[11] == 0xff &&
      std::all_of(a->bytes.begin(), a->bytes.begin() + 10, [](uint8_t x) { return x == 0; });
  line.useV6 = !(a->size == 4 || mapped);
  for (auto& [nh, entries] : line.Announce.IPL3VPN) {
    for (auto& e : entries) {
      if (auto err = SetL3VpnRDCidr(e)) return err;
    }
  }
  for (auto& e : line.Withdraw.IPL3VPN) {
    if (auto err = SetL3VpnRDCidr(e)) return err;
  }
  return {};
}

std::string BGPAdvert::Text() const {
  auto strs = [](const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + v[i];
    return s + "]";
  };
  auto nh = [&](const NextHopPrefixes& m) {
    std::string s = "map[";
    bool first = true;
    for (auto& [k, v] : m) {
      s += (first ? "" : " ") + k + ":" + strs(v);
      first = false;
    }
    return s + "]";
  };
  std::string path = "[";
  for (size_t i = 0; i < Attribute.ASPath.size(); i++) {
    path += (i ? " " : "") + std::to_string(Attribute.ASPath[i]);
  }
  path += "]";
  return "{Neigh:{IP:" + IP + " Msg:{Update:{Attribute:{ASPath:" + path +
         " Origin:" + Attribute.Origin + "} Announce:{IPs:" + nh(Announce.IPs) +
         " IP6s:" + nh(Announce.IP6s) + "} Withdraw:{IPs:" + strs(Withdraw.IPs) +
         " IP6s:" + strs(Withdraw.IP6s) + "}}}}}";
}

}  // namespace flx::enrich::bgp
