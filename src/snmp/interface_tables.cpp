#include "snmp/interface_tables.h"

#include <cstring>
#include <mutex>

#include "prefix/address.h"
#include "runtime/format.h"

namespace flx::snmp {
namespace {

using runtime::LOG_PREFIX;

constexpr uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(record::Bytes b) { return b.size() == 16 && memcmp(b.data(), MAPPED, 12) == 0; }

uint32_t v4Of(const uint8_t* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// An address text as an address: "address/length" gives its address part, a bare address
// itself. IPv4-mapped IPv6 addresses are IPv4 addresses.
runtime::Result<prefix::IPAddr> parseAddress(const std::string& text) {
  std::optional<prefix::IPAddr> a;
  if (size_t slash = text.find('/'); slash != std::string::npos) {
    if (prefix::ParseCIDR(text).ok())
      a = prefix::ParseAddr(std::string_view(text).substr(0, slash));
  } else {
    a = prefix::ParseAddr(text);
  }
  if (!a) return runtime::Errorf("ParseAddr(%q): unable to parse IP", text);
  if (a->size == 16 && isMapped(a->span())) {
    prefix::IPAddr v4;
    memcpy(v4.bytes.data(), a->bytes.data() + 12, 4);
    v4.size = 4;
    return v4;
  }
  return *a;
}

// Not unspecified, loopback, link-local, multicast or the IPv4 broadcast address.
bool globalUnicast(const prefix::IPAddr& a) {
  const uint8_t* b = a.bytes.data();
  if (a.size == 4) {
    uint32_t v = v4Of(b);
    if (v == 0 || v == 0xffffffffu) return false;
    if (b[0] == 127) return false;                 // loopback
    if (b[0] == 169 && b[1] == 254) return false;  // link-local
    if (b[0] >= 224 && b[0] <= 239) return false;  // multicast
    return true;
  }
  static const uint8_t zero[16] = {};
  if (memcmp(b, zero, 16) == 0) return false;                // unspecified
  if (memcmp(b, zero, 15) == 0 && b[15] == 1) return false;  // loopback
  if (b[0] == 0xff) return false;                            // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;   // link-local
  return true;
}

// The length of a mask (ones then zeros); an error for any other mask.
runtime::Result<int> maskLength(const std::string& text) {
  auto m = parseAddress(text);
  if (!m.ok()) return m.error();
  int ones = 0;
  bool zero = false;
  for (uint8_t i = 0; i < m->size; i++) {
    for (int bit = 7; bit >= 0; bit--) {
      bool one = (m->bytes[i] >> bit) & 1;
      if (one && zero) return runtime::Errorf("mask %s is not a run of ones", text);
      if (one) ones++;
      if (!one) zero = true;
    }
  }
  return ones;
}

}  // namespace

runtime::Error InterfacePrefixes(const std::string& address, std::vector<std::string> masks,
                                 std::vector<std::string>* out) {
  auto a = parseAddress(address);
  if (!a.ok()) return a.error();
  if (!globalUnicast(*a)) return {};
  masks.push_back(a->size == 4 ? "255.255.255.255" : "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  const std::string text = prefix::FormatIP(a->span());
  for (const std::string& mask : masks) {
    auto n = maskLength(mask);
    if (!n.ok()) return n.error();
    out->push_back(runtime::Sprintf("%s/%d", text, n.value()));
  }
  return {};
}

std::unique_ptr<InterfaceTableSet> BuildInterfaceTables(std::vector<Interface> rows,
                                                        uint32_t deviceId, runtime::Logger& log) {
  auto t = std::make_unique<InterfaceTableSet>();
  t->rows = std::move(rows);
  std::vector<std::string> prefixes;
  auto add = [&](const Interface& row, const std::string& address, const std::string& netmask) {
    prefixes.clear();
    runtime::Error err = InterfacePrefixes(address, {netmask}, &prefixes);
    for (const std::string& p : prefixes) {
      t->cidrs.AddPrefix(p, p);
      t->ifcs[p] = &row;
      log.Debugf(LOG_PREFIX, "SNMP: found prefix %s on %+v", p, row);
    }
    if (err) log.Errorf(LOG_PREFIX, "SNMP: Error adding prefix %s/%s %v", address, netmask, err);
  };
  for (const Interface& row : t->rows) {
    if (!row.Addr_.Address.empty() && !row.Addr_.Netmask.empty())
      add(row, row.Addr_.Address, row.Addr_.Netmask);
    for (const sqlrelay::Addr& alias : row.AliasAddr)
      if (!alias.Address.empty() && !alias.Netmask.empty()) add(row, alias.Address, alias.Netmask);
    for (const sqlrelay::ASNStat& s : row.TopASN) {
      pkts2Interface& p = t->dstASNs[uint64_t(row.DeviceId) << 32 | s.Asn];
      const uint64_t before = p.pkts.empty() ? 0 : p.pkts.back();
      p.interfaces.push_back(&row);
      p.pkts.push_back(before + s.Packets);
    }
    t->netClass[row.DeviceId][row.SNMPId] = &row;
    t->deviceSites[row.DeviceId] = row.SiteId;
  }
  if (auto it = t->netClass.find(deviceId); it != t->netClass.end()) t->own = &it->second;
  return t;
}

InterfaceTables::InterfaceTables(runtime::Logger& log, sqlrelay::SQLClient* sql, int64_t companyId,
                                 uint32_t deviceId, metrics::ClientMetrics* metrics,
                                 runtime::Random& rng)
    : log_(log),
      sql_(sql),
      companyId_(companyId),
      deviceId_(deviceId),
      metrics_(metrics),
      rng_(rng) {}

runtime::Error InterfaceTables::loadCidrs() {
  if (!sql_) return {};
  auto rows = sql_->GetInterfaces(companyId_);
  if (!rows.ok()) {
    log_.Errorf(LOG_PREFIX, "Error loading ifcs %v", rows.error());
    return rows.error();
  }
  log_.Debugf(LOG_PREFIX, "SNMP: ifcs %+v", rows.value());
  Publish(std::move(rows.value()));
  return {};
}

void InterfaceTables::Publish(std::vector<Interface> rows) {
  std::unique_ptr<const InterfaceTableSet> fresh =
      BuildInterfaceTables(std::move(rows), deviceId_, log_);
  const size_t count = fresh->rows.size();
  {
    std::unique_lock lk(mux_);
    if (fresh->own && !fresh->own->empty()) {
      deviceSiteId_ = fresh->own->begin()->second->SiteId;
      log_.Infof(LOG_PREFIX, "%d SNMP: Loaded %d interface classifications, using site id of %d",
                 deviceId_, fresh->own->size(), deviceSiteId_);
    }
    tables_.swap(fresh);
    loaded_.store(true, std::memory_order_release);
    if (metrics_ && metrics_->IfcsSeen) metrics_->IfcsSeen->Update(int64_t(count));
  }
  // The old set goes here, outside the lock.
}

bool InterfaceTables::AnswersZeros() const { return !loaded_.load(std::memory_order_acquire); }

uint32_t InterfaceTables::DeviceSiteId() const {
  std::shared_lock lk(mux_);
  return deviceSiteId_;
}

const Interface* InterfaceTables::exitRow(const InterfaceTableSet& t, uint32_t ip4,
                                          record::Bytes ip6) const {
  if (ip4 == 0 && isMapped(ip6)) ip4 = v4Of(ip6.data() + 12);
  // Nothing to look up without a next hop.
  if (ip4 == 0 && ip6.size() != 16) return nullptr;
  const std::string* tag = t.cidrs.FindBestMatchRef(ip4, ip6);
  if (!tag) return nullptr;
  auto it = t.ifcs.find(*tag);
  return it == t.ifcs.end() ? nullptr : it->second;
}

client::InterfaceInfo InterfaceTables::LookupInterface(uint32_t ip4, record::Bytes ip6,
                                                       uint32_t nexthopASN, uint32_t inputPort,
                                                       uint32_t outputPort) const {
  client::InterfaceInfo r;
  std::shared_lock lk(mux_);
  const InterfaceTableSet* t = tables_.get();
  if (!t) return r;
  const Interface* outRow = nullptr;
  if (t->own) {
    if (auto in = t->own->find(inputPort); in != t->own->end()) {
      r.srcNetClass = in->second->NetworkBoundary;
      r.srcConnType = in->second->ConnectivityType;
      r.inVrfId = in->second->VrfId;
      r.okIC = true;
    }
    if (auto out = t->own->find(outputPort); out != t->own->end()) {
      outRow = out->second;
      r.dstNetClass = outRow->NetworkBoundary;
      r.dstConnType = outRow->ConnectivityType;
      r.outVrfId = outRow->VrfId;
      r.okIC = true;
    }
  }
  const Interface* exit = exitRow(*t, ip4, ip6);
  if (!exit) return r;
  r.deviceId = exit->DeviceId;
  r.okUE = true;
  if (r.deviceId == deviceId_) {
    r.snmpId = outputPort;
    r.flags = 3;
    if (outRow) {
      r.ueNetClass = outRow->NetworkBoundary;
      r.ueConnType = outRow->ConnectivityType;
    }
    return r;
  }
  if (auto s = t->deviceSites.find(r.deviceId);
      s != t->deviceSites.end() && s->second == deviceSiteId_)
    r.flags = 2;
  auto cand = t->dstASNs.find(uint64_t(r.deviceId) << 32 | nexthopASN);
  if (cand == t->dstASNs.end()) return r;
  const pkts2Interface& p = cand->second;
  const size_t n = p.interfaces.size();
  const Interface* chosen = nullptr;
  // The draw: uniform in [0, total), the first candidate whose running sum reaches it. A total
  // of 0 has nothing to draw from: the first candidate.
  auto draw = [&](uint64_t total) { return total == 0 ? 0 : rng_.Uint64n(total); };
  bool filtered = false;
  if (r.inVrfId != 0 && n > 1) {
    // The candidates in the input port's VRF, each with its running sum of the full list.
    size_t kept = 0;
    uint64_t last = 0;
    const Interface* first = nullptr;
    for (size_t i = 0; i < n; i++) {
      if (p.interfaces[i]->VrfId != r.inVrfId) continue;
      if (!first) first = p.interfaces[i];
      kept++;
      last = p.pkts[i];
    }
    if (kept == 1 || (kept > 1 && last == 0)) {
      chosen = first;
      filtered = true;
    } else if (kept > 1) {
      const uint64_t x = draw(last);
      for (size_t i = 0; i < n && !chosen; i++)
        if (p.interfaces[i]->VrfId == r.inVrfId && p.pkts[i] >= x) chosen = p.interfaces[i];
      filtered = true;
    }
  }
  if (!filtered) {
    if (n == 1 || p.pkts.back() == 0) {
      chosen = p.interfaces.front();
    } else {
      const uint64_t x = draw(p.pkts.back());
      for (size_t i = 0; i < n && !chosen; i++)
        if (p.pkts[i] >= x) chosen = p.interfaces[i];
    }
  }
  if (!chosen) return r;
  r.snmpId = chosen->SNMPId;
  if (auto dev = t->netClass.find(r.deviceId); dev != t->netClass.end()) {
    if (auto row = dev->second.find(r.snmpId); row != dev->second.end()) {
      r.ueNetClass = row->second->NetworkBoundary;
      r.ueConnType = row->second->ConnectivityType;
    }
  }
  return r;
}

client::InterfaceVRF InterfaceTables::LookupInterfaceVRF(uint32_t inPort, uint32_t outPort) const {
  client::InterfaceVRF v;
  std::shared_lock lk(mux_);
  const InterfaceTableSet* t = tables_.get();
  if (!t || !t->own) return v;
  if (auto in = t->own->find(inPort); in != t->own->end()) v.inVrf = in->second->VrfId;
  if (auto out = t->own->find(outPort); out != t->own->end()) v.outVrf = out->second->VrfId;
  return v;
}

ICInfo InterfaceTables::LookupICForIP(uint32_t ip4, record::Bytes ip6) const {
  ICInfo r;
  std::shared_lock lk(mux_);
  const InterfaceTableSet* t = tables_.get();
  if (!t) return r;
  const Interface* row = exitRow(*t, ip4, ip6);
  if (!row) return r;
  r.deviceId = row->DeviceId;
  r.interfaceId = row->SNMPId;
  r.netClass = row->NetworkBoundary;
  r.connType = row->ConnectivityType;
  return r;
}

void InterfaceTables::WithDeviceInterfaces(
    uint32_t deviceId, const std::function<void(const id2interface*)>& fn) const {
  std::shared_lock lk(mux_);
  const id2interface* rows = nullptr;
  if (const InterfaceTableSet* t = tables_.get()) {
    if (auto it = t->netClass.find(deviceId); it != t->netClass.end()) rows = &it->second;
  }
  fn(rows);
}

}  // namespace flx::snmp
