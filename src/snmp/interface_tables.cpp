#include "snmp/interface_tables.h"

#include <algorithm>
#include <cstring>
#include <map>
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

namespace {

uint64_t asnKey(uint32_t deviceId, uint32_t asn) { return uint64_t(deviceId) << 32 | asn; }

size_t asnSlot(uint64_t key, uint32_t bits) {
  return size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

}  // namespace

std::span<const InterfaceTableSet::Candidate> InterfaceTableSet::CandidatesOf(uint32_t deviceId,
                                                                              uint32_t asn) const {
  if (asnSlots.empty()) return {};
  const uint64_t key = asnKey(deviceId, asn);
  const size_t mask = asnSlots.size() - 1;
  for (size_t i = asnSlot(key, asnBits);; i = (i + 1) & mask) {
    const AsnSlot& s = asnSlots[i];
    if (s.count == 0) return {};
    if (s.key == key) return {candidates.data() + s.begin, s.count};
  }
}

std::unique_ptr<InterfaceTableSet> BuildInterfaceTables(std::vector<Interface> rows,
                                                        uint32_t deviceId, uint32_t siteId,
                                                        runtime::Logger& log) {
  auto t = std::make_unique<InterfaceTableSet>();
  t->rows = std::move(rows);
  // The prefixes as text-tagged trees: each tagged with its own text, which stands for the last
  // row that added it.
  prefix::StringTrees cidrs(&log);
  std::unordered_map<std::string, uint32_t> ifcs;
  // Device and ASN -> the rows that carried it, with their packet counts, in row order.
  std::map<uint64_t, std::vector<std::pair<uint32_t, uint64_t>>> dstASNs;
  std::vector<std::string> prefixes;
  auto add = [&](uint32_t index, const std::string& address, const std::string& netmask) {
    prefixes.clear();
    runtime::Error err = InterfacePrefixes(address, {netmask}, &prefixes);
    for (const std::string& p : prefixes) {
      cidrs.AddPrefix(p, p);
      ifcs[p] = index;
      log.Debugf(LOG_PREFIX, "SNMP: found prefix %s on %+v", p, t->rows[index]);
    }
    if (err) log.Errorf(LOG_PREFIX, "SNMP: Error adding prefix %s/%s %v", address, netmask, err);
  };
  for (uint32_t i = 0; i < t->rows.size(); i++) {
    const Interface& row = t->rows[i];
    if (!row.Addr_.Address.empty() && !row.Addr_.Netmask.empty())
      add(i, row.Addr_.Address, row.Addr_.Netmask);
    for (const sqlrelay::Addr& alias : row.AliasAddr)
      if (!alias.Address.empty() && !alias.Netmask.empty()) add(i, alias.Address, alias.Netmask);
    for (const sqlrelay::ASNStat& s : row.TopASN)
      dstASNs[asnKey(row.DeviceId, s.Asn)].push_back({i, s.Packets});
    t->netClass[row.DeviceId][row.SNMPId] = &row;
    t->deviceSites[row.DeviceId] = row.SiteId;
  }

  t->deviceSiteId = siteId;
  if (auto it = t->netClass.find(deviceId); it != t->netClass.end()) {
    t->hasOwn = true;
    t->deviceSiteId = it->second.begin()->second->SiteId;  // every row of a device has its site
    // SNMP ids are mostly small: those below 64 Ki in a table indexed by the id.
    constexpr uint32_t DENSE = 1u << 16;
    uint32_t top = 0;
    for (const auto& [snmp, row] : it->second)
      if (snmp < DENSE) top = std::max(top, snmp + 1);
    t->ownDense.resize(top);
    for (const auto& [snmp, row] : it->second) {
      InterfaceTableSet::Port p{row->NetworkBoundary, row->ConnectivityType, row->VrfId, true};
      if (snmp < DENSE) {
        t->ownDense[snmp] = p;
      } else {
        t->own[snmp] = p;
      }
    }
    t->ownPorts = it->second.size();
  }
  auto codesOf = [&](uint32_t device, uint32_t snmp) -> std::pair<uint32_t, uint32_t> {
    auto dev = t->netClass.find(device);
    if (dev == t->netClass.end()) return {0, 0};
    auto row = dev->second.find(snmp);
    if (row == dev->second.end()) return {0, 0};
    return {row->second->NetworkBoundary, row->second->ConnectivityType};
  };
  t->exits.reserve(t->rows.size());
  for (const Interface& row : t->rows) {
    auto site = t->deviceSites.find(row.DeviceId);
    t->exits.push_back({row.DeviceId, row.SNMPId, row.NetworkBoundary, row.ConnectivityType,
                        site != t->deviceSites.end() && site->second == t->deviceSiteId});
  }
  // Each prefix answers with the row its first tag stands for. The prefixes come shorter ones
  // first, so the tree already holds every prefix that covers this one: a prefix that would
  // answer as the most specific of them does (an interface's host address within its own
  // subnet, mostly) is left out, which keeps the tree small and its walks short.
  auto addExit = [&](auto& tree, const auto& key, const std::vector<std::string>& tags) {
    const uint32_t row = ifcs.at(tags.front());
    const uint32_t* covering = tree.FindDeepestTagRef(key);
    if (!covering || *covering != row) tree.Set(key, row);
  };
  cidrs.tree4().ForEachPrefix(
      [&](const prefix::IPv4Address& key, const std::vector<std::string>& tags) {
        addExit(t->exits4, key, tags);
      });
  cidrs.tree6().ForEachPrefix(
      [&](const prefix::IPv6Address& key, const std::vector<std::string>& tags) {
        addExit(t->exits6, key, tags);
      });
  auto exitOfRow = [&](const auto&, const std::vector<uint32_t>& tags) {
    InterfaceTableSet::Exit e = t->exits[tags.front()];
    e.found = true;
    return e;
  };
  using Exit = InterfaceTableSet::Exit;
  t->ranges4 =
      prefix::RangeTable<uint32_t, Exit>(prefix::Boundaries<uint32_t, Exit>(t->exits4, exitOfRow));
  t->ranges6 = prefix::RangeTable<prefix::Uint128, Exit>(
      prefix::Boundaries<prefix::Uint128, Exit>(t->exits6, exitOfRow));

  // The candidates: one run per device and ASN, running sums of the packets, and the exit codes
  // of each candidate's port as the device's table has them.
  t->asnBits = 3;
  while ((size_t{1} << t->asnBits) < dstASNs.size() * 2) t->asnBits++;
  const size_t slots = size_t{1} << t->asnBits;
  t->asnSlots.assign(slots, {});
  for (const auto& [key, list] : dstASNs) {
    const uint32_t begin = uint32_t(t->candidates.size());
    uint64_t sum = 0;
    for (const auto& [index, packets] : list) {
      const Interface& row = t->rows[index];
      sum += packets;
      auto [nc, ct] = codesOf(row.DeviceId, row.SNMPId);
      t->candidates.push_back({sum, row.VrfId, row.SNMPId, nc, ct});
    }
    size_t i = asnSlot(key, t->asnBits);
    while (t->asnSlots[i].count != 0) i = (i + 1) & (slots - 1);
    t->asnSlots[i] = {key, begin, uint32_t(list.size())};
  }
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
      BuildInterfaceTables(std::move(rows), deviceId_, DeviceSiteId(), log_);
  const size_t count = fresh->rows.size();
  {
    runtime::WriterLock lk(mux_);
    if (fresh->hasOwn) {
      log_.Infof(LOG_PREFIX, "%d SNMP: Loaded %d interface classifications, using site id of %d",
                 deviceId_, fresh->ownPorts, fresh->deviceSiteId);
    }
    tables_.swap(fresh);
    loaded_.store(true, std::memory_order_release);
    if (metrics_ && metrics_->IfcsSeen) metrics_->IfcsSeen->Update(int64_t(count));
  }
  // The old set goes here, outside the lock.
}

bool InterfaceTables::AnswersZeros() const { return !loaded_.load(std::memory_order_acquire); }

uint32_t InterfaceTables::DeviceSiteId() const {
  runtime::ReaderLock lk(mux_);
  return tables_ ? tables_->deviceSiteId : 0;
}

const InterfaceTableSet::Exit* InterfaceTables::exitOf(const InterfaceTableSet& t, uint32_t ip4,
                                                       record::Bytes ip6) const {
  if (ip4 == 0 && isMapped(ip6)) ip4 = v4Of(ip6.data() + 12);
  const InterfaceTableSet::Exit* e = nullptr;
  if (ip4 != 0) {
    e = &t.ranges4.Find(ip4);
  } else if (ip6.size() == 16) {
    e = &t.ranges6.Find(prefix::V6Order(ip6.data()));
  }
  // (Nothing to look up without a next hop.)
  return e && e->found ? e : nullptr;
}

client::InterfaceInfo InterfaceTables::LookupInterface(uint32_t ip4, record::Bytes ip6,
                                                       uint32_t nexthopASN, uint32_t inputPort,
                                                       uint32_t outputPort) const {
  client::InterfaceInfo r;
  runtime::ReaderLock lk(mux_);
  const InterfaceTableSet* t = tables_.get();
  if (!t) return r;
  const InterfaceTableSet::Port* out = nullptr;
  if (t->hasOwn) {
    if (const InterfaceTableSet::Port* in = t->OwnPort(inputPort)) {
      r.srcNetClass = in->netClass;
      r.srcConnType = in->connType;
      r.inVrfId = in->vrfId;
      r.okIC = true;
    }
    if ((out = t->OwnPort(outputPort))) {
      r.dstNetClass = out->netClass;
      r.dstConnType = out->connType;
      r.outVrfId = out->vrfId;
      r.okIC = true;
    }
  }
  const InterfaceTableSet::Exit* exit = exitOf(*t, ip4, ip6);
  if (!exit) return r;
  r.deviceId = exit->deviceId;
  r.okUE = true;
  if (r.deviceId == deviceId_) {
    r.snmpId = outputPort;
    r.flags = 3;
    if (out) {
      r.ueNetClass = out->netClass;
      r.ueConnType = out->connType;
    }
    return r;
  }
  if (exit->sameSite) r.flags = 2;
  std::span<const InterfaceTableSet::Candidate> cand = t->CandidatesOf(r.deviceId, nexthopASN);
  if (cand.empty()) return r;
  // The draw: uniform in [0, total), the first candidate whose running sum reaches it. A total
  // of 0 has nothing to draw from: the first candidate.
  auto draw = [&](uint64_t total) { return total == 0 ? 0 : rng_.Uint64n(total); };
  const InterfaceTableSet::Candidate* chosen = nullptr;
  if (r.inVrfId != 0 && cand.size() > 1) {
    // The candidates in the input port's VRF, each with its running sum of the full list.
    size_t kept = 0;
    uint64_t last = 0;
    const InterfaceTableSet::Candidate* first = nullptr;
    for (const auto& c : cand) {
      if (c.vrfId != r.inVrfId) continue;
      if (!first) first = &c;
      kept++;
      last = c.pkts;
    }
    if (kept == 1 || (kept > 1 && last == 0)) {
      chosen = first;
    } else if (kept > 1) {
      const uint64_t x = draw(last);
      for (const auto& c : cand)
        if (c.vrfId == r.inVrfId && c.pkts >= x) {
          chosen = &c;
          break;
        }
    }
  }
  if (!chosen) {
    if (cand.size() == 1 || cand.back().pkts == 0) {
      chosen = &cand.front();
    } else {
      const uint64_t x = draw(cand.back().pkts);
      for (const auto& c : cand)
        if (c.pkts >= x) {
          chosen = &c;
          break;
        }
    }
  }
  r.snmpId = chosen->snmpId;
  r.ueNetClass = chosen->ueNetClass;
  r.ueConnType = chosen->ueConnType;
  return r;
}

client::InterfaceVRF InterfaceTables::LookupInterfaceVRF(uint32_t inPort, uint32_t outPort) const {
  client::InterfaceVRF v;
  runtime::ReaderLock lk(mux_);
  const InterfaceTableSet* t = tables_.get();
  if (!t || !t->hasOwn) return v;
  if (const InterfaceTableSet::Port* in = t->OwnPort(inPort)) v.inVrf = in->vrfId;
  if (const InterfaceTableSet::Port* out = t->OwnPort(outPort)) v.outVrf = out->vrfId;
  return v;
}

ICInfo InterfaceTables::LookupICForIP(uint32_t ip4, record::Bytes ip6) const {
  ICInfo r;
  runtime::ReaderLock lk(mux_);
  const InterfaceTableSet* t = tables_.get();
  if (!t) return r;
  const InterfaceTableSet::Exit* exit = exitOf(*t, ip4, ip6);
  if (!exit) return r;
  r.deviceId = exit->deviceId;
  r.interfaceId = exit->snmpId;
  r.netClass = exit->netClass;
  r.connType = exit->connType;
  return r;
}

void InterfaceTables::WithDeviceInterfaces(
    uint32_t deviceId, const std::function<void(const id2interface*)>& fn) const {
  runtime::ReaderLock lk(mux_);
  const id2interface* rows = nullptr;
  if (const InterfaceTableSet* t = tables_.get()) {
    if (auto it = t->netClass.find(deviceId); it != t->netClass.end()) rows = &it->second;
  }
  fn(rows);
}

}  // namespace flx::snmp
