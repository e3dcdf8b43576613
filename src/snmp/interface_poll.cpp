#include "snmp/interface_poll.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "netflow/text.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "snmp/device_metrics.h"
#include "snmp/oids.h"

namespace flx::snmp {
namespace {

using runtime::LOG_PREFIX;

std::string trimNUL(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(s);
}

std::string cut(std::string s) {
  if (s.size() > MAX_SNMP_LEN) s.resize(MAX_SNMP_LEN);
  return s;
}

bool parseIP(const std::string& s, uint8_t out[16], bool* v4) {
  if (::inet_pton(AF_INET, s.c_str(), out) == 1) {
    *v4 = true;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out) == 1) {
    *v4 = false;
    return true;
  }
  return false;
}

bool parseDecimal32(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xffffffffULL) return false;
  *out = v;
  return true;
}

std::string join(const std::vector<std::string>& parts, size_t from, size_t to, char sep) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    if (i > from) out.push_back(sep);
    out += parts[i];
  }
  return out;
}

// "a:b:...:h/len" from the ifIndex-prefixed index of the IPv6 prefix table.
bool ipv6Prefix(const std::vector<std::string>& parts, uint64_t prefixLen, std::string* addr,
                std::string* mask) {
  std::string text;
  for (size_t i = 1; i < 17; i++) {
    uint64_t v;
    std::string hex = parseDecimal32(parts[i], &v) ? runtime::Sprintf("%02x", v) : parts[i];
    text += hex;
    if (i % 2 == 0 && i < 16) text.push_back(':');
  }
  if (prefixLen > 128) return false;
  uint8_t b[16];
  if (::inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  uint8_t m[16] = {0};
  for (uint64_t i = 0; i < prefixLen; i++) m[i / 8] |= uint8_t(0x80 >> (i % 8));
  *addr = netflow::text::IPString(std::span<const uint8_t>(b, 16));
  *mask = netflow::text::IPString(std::span<const uint8_t>(m, 16));
  return true;
}

struct Poll {
  runtime::Logger& log;
  InterfacePollState& state;
  InterfaceMap intLine;
  std::map<std::string, std::string> ifcIdx;
  std::map<std::string, InterfaceRef> interfacesByDescription;

  InterfaceRef find(const std::string& idx) {
    auto it = intLine.find(idx);
    return it == intLine.end() ? nullptr : it->second;
  }

  void address(std::string_view column, const std::string& idx, const VarBind& b) {
    if (column == "ipAdEntIfIndex") {
      if (b.type != Asn1::Integer) return;
      std::string key = std::to_string(b.BigUint64());
      InterfaceRef ifc = find(key);
      if (!ifc) return;
      if (ifc->Address.empty())
        ifc->Address = idx;
      else
        ifc->AliasAddr.push_back(IPAddr{idx, ""});
      ifcIdx[idx] = key;
      return;
    }
    if (b.type != Asn1::IPAddress) return;
    auto k = ifcIdx.find(idx);
    if (k == ifcIdx.end()) return;
    InterfaceRef ifc = find(k->second);
    if (!ifc) return;
    if (ifc->Address == idx) {
      ifc->Netmask = b.Text();
      return;
    }
    for (IPAddr& a : ifc->AliasAddr) {
      if (a.Address == idx) {
        a.Netmask = b.Text();
        return;
      }
    }
  }

  void stack(const std::string& idx, const VarBind& b) {
    std::vector<std::string> p = SplitAll(idx, ".");
    if (p.size() != 2) {
      state.rowLines->Logf(runtime::Level::Warn, LOG_PREFIX,
                           "incorrectly-indexed ifStackStatus instance: %s -> %v", b.name,
                           b.Text());
      return;
    }
    uint64_t v = b.BigUint64();
    if (v != 1 && v != 2) {
      state.rowLines->Logf(runtime::Level::Warn, LOG_PREFIX, "bad ifStackStatus value: %s -> %v",
                           b.name, b.Text());
      return;
    }
    if (p[0] == "0" || p[1] == "0") return;
    if (InterfaceRef hi = find(p[0])) hi->AboveIfs.push_back(p[1]);
    if (InterfaceRef lo = find(p[1])) lo->BelowIfs.push_back(p[0]);
  }

  void lldp(std::string_view column, const std::string& idx, const VarBind& b) {
    std::vector<std::string> p = SplitAll(idx, ".");
    if (p.size() != 3) {
      state.rowLines->Logf(runtime::Level::Warn, LOG_PREFIX,
                           "incorrectly-indexed lldpRemTable instance: %s -> %v", b.name, b.Text());
      return;
    }
    InterfaceRef ifc = find(p[1]);
    if (!ifc) return;
    if (!ifc->ExtraInfo) ifc->ExtraInfo.emplace();
    auto& extra = *ifc->ExtraInfo;
    const std::string col(column);
    if (column == "lldpRemPortIdSubtype") {
      if (b.type != Asn1::Integer) {
        state.rowLines->Logf(runtime::Level::Warn, LOG_PREFIX,
                             "unexpected type on lldpRemPortIdSubtype %v %v %v", b.name,
                             int(b.type), b.Text());
        return;
      }
      extra[col] = std::to_string(b.BigUint64());
    } else if (column == "lldpRemPortId") {
      if (b.type != Asn1::OctetString) {
        state.rowLines->Logf(runtime::Level::Warn, LOG_PREFIX,
                             "unexpected type on lldpRemPortId %v %v %v", b.name, int(b.type),
                             b.Text());
        return;
      }
      auto st = extra.find("lldpRemPortIdSubtype");
      std::string subtype = st == extra.end() ? "" : st->second;
      if (subtype.empty()) {
        state.rowLines->Logf(runtime::Level::Warn, LOG_PREFIX,
                             "lldpRemPortId present, but not lldpRemPortIdSubtype: %v %v %v",
                             b.name, int(b.type), b.Text());
      } else if (subtype == "1" || subtype == "5" || subtype == "7") {
        extra[col] = b.octets;
      } else if (subtype == "3") {
        extra[col] = "0x" + HexLower(b.octets);
      } else {
        state.rowLines->Logf(runtime::Level::Warn, LOG_PREFIX,
                             "unexpected subtype for lldpRemPortId: %v %v %v %v", b.name,
                             int(b.type), b.Text(), subtype);
      }
    } else {
      if (b.type != Asn1::OctetString) {
        state.rowLines->Logf(runtime::Level::Warn, LOG_PREFIX, "unexpected type on %s %v %v %v",
                             column, b.name, int(b.type), b.Text());
        return;
      }
      extra[col] = b.octets;
    }
  }

  void interface(std::string_view column, const std::string& idx, const VarBind& b) {
    const bool notIfIndex = column == "ipv6AddrPrefix" || column.rfind("mplsL3Vpn", 0) == 0;
    InterfaceRef ifc = find(idx);
    if (!ifc && !notIfIndex) {
      ifc = std::make_shared<InterfaceData>();
      ifc->Index = idx;
      ifc->ExtraInfo.emplace();
      intLine[idx] = ifc;
    }
    const std::string col(column);
    if (column == "ifDescr") {
      if (!b.IsOctets()) return;
      ifc->Description = cut(trimNUL(b.octets));
      interfacesByDescription[ifc->Description] = ifc;
    } else if (column == "ifAlias") {
      if (b.IsOctets()) ifc->Alias = cut(trimNUL(b.octets));
    } else if (column == "ifSpeed") {
      if (b.IsNumber()) ifc->Speed = b.BigUint64();
    } else if (column == "ifType") {
      if (b.IsNumber()) ifc->Type = b.BigUint64();
    } else if (column == "ifMtu" || column == "ifAdminStatus" || column == "ifOperStatus" ||
               column == "ifLastChange") {
      (*ifc->ExtraInfo)[col] = std::to_string(b.BigUint64());
    } else if (column == "ifPhysAddress") {
      if (b.IsOctets() && !b.octets.empty()) (*ifc->ExtraInfo)[col] = "0x" + HexLower(b.octets);
    } else if (column == "ifConnectorPresent") {
      uint64_t v = b.BigUint64();
      if (v == 1)
        (*ifc->ExtraInfo)[col] = "physical";
      else if (v == 2)
        (*ifc->ExtraInfo)[col] = "logical";
      else
        state.rowLines->Logf(runtime::Level::Warn, LOG_PREFIX,
                             "SNMP_ifConnectorPresent: Unexpected value %d", v);
    } else if (column == "ipv6AddrPrefix") {
      if (b.type != Asn1::Integer) return;
      std::vector<std::string> p = SplitAll(idx, ".");
      if (p.size() != 17) return;
      std::string addr, mask;
      if (!ipv6Prefix(p, b.BigUint64(), &addr, &mask)) return;
      InterfaceRef owner = find(p[0]);
      if (!owner) return;
      if (owner->Address.empty()) {
        owner->Address = addr;
        owner->Netmask = mask;
      } else {
        owner->AliasAddr.push_back(IPAddr{addr, mask});
      }
    } else if (column == "mplsL3VpnVrfDescription") {
      if (b.IsOctets()) state.vrfs[idx] = vrf{trimNUL(b.octets), "", "", "", 0};
    } else if (column == "mplsL3VpnVrfRD") {
      if (!b.IsOctets()) return;
      auto it = state.vrfs.find(idx);
      if (it == state.vrfs.end()) return;
      it->second.RD = trimNUL(b.octets);
      it->second.ExtRD = getVRFExtRD(it->second.RD);
      if (it->second.ExtRD == 0)
        state.rowLines->Logf(runtime::Level::Warn, LOG_PREFIX, "SNMP vrf: Invalid RD:%s",
                             it->second.RD);
    } else if (column == "mplsL3VpnVrfRT") {
      if (!b.IsOctets()) return;
      std::vector<std::string> p = SplitAll(idx, ".");
      if (p.size() <= 3) return;
      auto it = state.vrfs.find(join(p, 0, p.size() - 2, '.'));
      if (it != state.vrfs.end()) it->second.RT = trimNUL(b.octets);
    } else if (column == "mplsL3VpnIfVpnClassification") {
      if (b.type != Asn1::Integer) return;
      std::vector<std::string> p = SplitAll(idx, ".");
      if (p.size() < 3) return;
      std::string ifIndex = p.back();
      std::string key = join(p, 0, p.size() - 1, '.');
      log.Debugf(LOG_PREFIX, "SNMP vrf:%s:%s", key, ifIndex);
      auto it = state.vrfs.find(key);
      InterfaceRef bound = find(ifIndex);
      if (it == state.vrfs.end() || !bound) return;
      log.Debugf(LOG_PREFIX, "SNMP vrf->if vrf:%+v if:%+v", it->second.Name, bound->Index);
      bound->VrfName = it->second.Name;
      bound->VrfRD = it->second.RD;
      bound->VrfExtRD = it->second.ExtRD;
      bound->VrfRT = it->second.RT;
    }
  }

  void binding(std::string_view column, const std::string& idx, const VarBind& b) {
    bool v4;
    uint8_t ip[16];
    if ((column == "ipAdEntIfIndex" || column == "ipAdEntNetMask") && parseIP(idx, ip, &v4))
      return address(column, idx, b);
    if (column == "ifStackStatus") return stack(idx, b);
    if (column.rfind("lldpRem", 0) == 0) return lldp(column, idx, b);
    interface(column, idx, b);
  }

  // The interface's unique logical unit: "<desc>.0" exists and no other "<desc>.x" is another
  // interface.
  InterfaceRef uniqueLogical(const InterfaceData& ifc) {
    auto unit = interfacesByDescription.find(ifc.Description + ".0");
    if (unit == interfacesByDescription.end()) return nullptr;
    const std::string prefix = ifc.Description + ".";
    for (auto it = interfacesByDescription.lower_bound(prefix);
         it != interfacesByDescription.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      if (it->second != unit->second) return nullptr;
    }
    return unit->second;
  }
};

}  // namespace

std::string parentInterfaceDescriptionFromDescription(std::string_view description) {
  size_t dot = description.find('.');
  if (dot == std::string_view::npos) return "";
  return std::string(description.substr(0, dot));
}

uint64_t getVRFExtRD(std::string_view rd) {
  std::vector<std::string> p = SplitAll(rd, ":");
  if (p.size() != 2) return 0;
  uint64_t high = 0;
  int type;
  uint8_t ip[16];
  bool v4;
  if (parseIP(p[0], ip, &v4)) {
    if (!v4) return 0;
    uint32_t a = uint32_t(ip[0]) << 24 | uint32_t(ip[1]) << 16 | uint32_t(ip[2]) << 8 | ip[3];
    type = 1;
    high = (uint64_t(1) << 48) | (uint64_t(a) << 16);
  } else {
    uint64_t n;
    if (!parseDecimal32(p[0], &n)) return 0;
    if (n <= 65535) {
      type = 0;
      high = n << 32;
    } else {
      type = 2;
      high = (uint64_t(2) << 48) | (n << 16);
    }
  }
  uint64_t low;
  if (!parseDecimal32(p[1], &low)) return 0;
  if (type != 0 && low > 65535) return 0;
  return high | low;
}

runtime::Result<APIRequest> PollSNMPInterface(runtime::Logger& log,
                                              InterfaceTracker& interfaceTracker, Session& server,
                                              const DeviceData* lastRunData,
                                              metrics::ClientMetrics* mets, int64_t companyId,
                                              const InterfacePollSubmitter& submitter,
                                              InterfacePollState& state, Env& env) {
  if (!state.rowLines) state.rowLines = std::make_shared<runtime::LimitedLogSet>(log);
  Poll p{log, state, {}, {}, {}};
  for (const OidName& row : SNMP_Interface_OIDS) {
    auto r = walkOID(row.oid, server, log, "Interface", env);
    if (!r.ok()) return r.error();
    for (const VarBind& b : r.value()) {
      log.Debugf(LOG_PREFIX, "SNMP %+v:%+v", b.name, b.Text());
      std::string idx;
      if (!InstanceIndex(b.name, row.oid, &idx)) continue;
      p.binding(row.name, idx, b);
    }
  }
  for (auto& [_, ifc] : p.intLine) {
    if (!ifc->AboveIfs.empty())
      (*ifc->ExtraInfo)["isAbove"] = join(ifc->AboveIfs, 0, ifc->AboveIfs.size(), ',');
    if (!ifc->BelowIfs.empty())
      (*ifc->ExtraInfo)["isBelow"] = join(ifc->BelowIfs, 0, ifc->BelowIfs.size(), ',');
  }
  if (p.intLine.empty()) {
    runtime::Error err("zero interfaces found");
    log.Errorf(LOG_PREFIX, "SNMP: Error polling metadata: %v", err);
    return err;
  }

  const std::string manufacturer = getDeviceManufacturer(server, log);
  const bool newBehavior = companyId == 2009 || companyId == 14585 || companyId == 64889;
  const std::string lower = runtime::ToLower(manufacturer);
  const bool isQFX = containsAny(lower, {"juniper", "junos"}) && containsAny(lower, {"qfx"});
  for (auto& [_, ifc] : p.intLine) {
    if (ifc->Alias.empty()) {
      std::string parentDesc = parentInterfaceDescriptionFromDescription(ifc->Description);
      if (!parentDesc.empty()) {
        auto parent = p.interfacesByDescription.find(parentDesc);
        if (parent != p.interfacesByDescription.end() && !parent->second->Alias.empty())
          ifc->Alias = runtime::Sprintf("%s (inherited from physical)", parent->second->Alias);
      }
    }
    if (!newBehavior || !isQFX) continue;
    InterfaceRef donor = p.uniqueLogical(*ifc);
    if (!donor) continue;
    if (ifc->Alias.empty() && !donor->Alias.empty()) {
      ifc->Alias = runtime::Sprintf("%s (inherited from logical)", donor->Alias);
      log.Infof(LOG_PREFIX, "QFX copy: setting interface %s(%s) alias from %s(%s); manufacturer %s",
                ifc->Description, ifc->Index, donor->Description, donor->Index, manufacturer);
    }
    if (ifc->Address.empty() && !donor->Address.empty()) {
      ifc->Address = donor->Address;
      ifc->Netmask = donor->Netmask;
      ifc->AliasAddr = donor->AliasAddr;
      log.Infof(LOG_PREFIX,
                "QFX copy: setting interface %s(%s) address from %s(%s); manufacturer %s",
                ifc->Description, ifc->Index, donor->Description, donor->Index, manufacturer);
    }
  }

  if (submitter) submitter(p.intLine);
  const size_t before = p.intLine.size();
  size_t removed = interfaceTracker.FilterInterfaceData(p.intLine, server.Target());
  log.Debugf(LOG_PREFIX,
             "SNMP interface poll - found %d devices; filtered out %d; resulting count: %d", before,
             removed, p.intLine.size());
  if (p.intLine.empty()) {
    // An upload without interfaces would remove every interface of the device at the service.
    runtime::Error err("no interfaces left after the busiest-interface filter; nothing uploaded");
    log.Errorf(LOG_PREFIX, "SNMP: Error polling metadata: %v", err);
    return err;
  }

  DeviceData deviceDataNew;
  deviceDataNew.Manufacturer = manufacturer;
  deviceDataNew.InterfaceData = p.intLine;
  // The Huawei fix runs before the diff: the API lists interfaces by the index uploaded.
  if (deviceDataNew.IsBrokenHuawei()) {
    if (auto err = deviceDataNew.UpdateForHuawei(server, log); !err.ok()) return err;
  }
  DeviceData upload = filterDeviceData(deviceDataNew, lastRunData, log, mets);
  if (!state.got1timeData) {
    auto md = getDeviceMetrics1TimeData(log, server);
    if (!md.ok()) return md.error();
    if (md.value()) {
      state.got1timeData = true;
      upload.DeviceMetricsMetadata = *md.value();
    }
  }

  return SnmpUploadRequest(upload, log, std::string(LOG_PREFIX), "SNMP");
}

}  // namespace flx::snmp
