// Route data on flow records: AS path, communities, AS numbers, next hop, route prefix, the
// segment-routing SID and the destination route's RPKI state; the meters and the route query.
#include <mutex>
#include <shared_mutex>

#include "enrich/bgp/bgp.h"
#include "metrics/client_metrics.h"
#include "metrics/registry.h"
#include "prefix/address.h"
#include "runtime/format.h"

namespace flx::enrich::bgp {
namespace {

// The record's custom list, one entry longer: the entry to fill.
record::Custom appendCustom(record::FLX& rec) {
  record::Custom_List old = rec.Custom();
  record::Custom_List list = record::NewCustomList(rec.Seg(), old.Len() + 1);
  for (uint32_t i = 0; i < old.Len(); i++) list.Set(i, old.At(i));
  rec.SetCustom(list);
  return list.At(old.Len());
}

void appendU32(record::FLX& rec, uint32_t id, uint32_t v) {
  record::Custom c = appendCustom(rec);
  c.SetId(id);
  c.Value().SetUint32Val(v);
}

bool isMapped(std::span<const uint8_t> b) {
  if (b.size() != 16 || b[10] != 0xff || b[11] != 0xff) return false;
  for (int i = 0; i < 10; i++) {
    if (b[i] != 0) return false;
  }
  return true;
}

// The IPv4 next-hop field: the address's four bytes. A route stored with the IPv4-mapped form
// gives its last four; an IPv6 or empty next hop gives 0.
uint32_t nextHop4(std::span<const uint8_t> nh) {
  std::span<const uint8_t> b;
  if (nh.size() == 4) b = nh;
  if (isMapped(nh)) b = nh.subspan(12);
  if (b.size() != 4) return 0;
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

void BGP::setRoute(record::FLX& rec, const BGPRoute& r, bool dst, bool v6,
                   std::span<const uint8_t> net, int length, const RouteEntry* entry) {
  if (dst) {
    rec.SetDstBgpCommunity(r.Community);
    if (v6)
      rec.SetIpv6DstNextHop(r.NextHop());
    else
      rec.SetIpv4DstNextHop(nextHop4(r.NextHop()));
    rec.SetDstSecondAsn(r.secondHopAS);
    rec.SetDstThirdAsn(r.thirdHopAS);
  } else {
    rec.SetSrcBgpCommunity(r.Community);
    if (v6)
      rec.SetIpv6SrcNextHop(r.NextHop());
    else
      rec.SetIpv4SrcNextHop(nextHop4(r.NextHop()));
    rec.SetSrcSecondAsn(r.secondHopAS);
    rec.SetSrcThirdAsn(r.thirdHopAS);
  }
  uint32_t as = r.srcAS, nhAS = r.nextHopAS;
  std::string_view path = r.AsPath;
  if (path.empty()) {
    path = neighAS_;
    as = r.viaDefault ? 0 : neighASN_;
    nhAS = neighASN_;
    if (r.viaDefault) as = dst ? rec.DstAs() : rec.SrcAs();  // left as it was
  }
  if (dst) {
    rec.SetDstBgpAsPath(path);
    rec.SetDstAs(as);
    rec.SetDstNextHopAs(nhAS);
  } else {
    rec.SetSrcBgpAsPath(path);
    rec.SetSrcAs(as);
    rec.SetSrcNextHopAs(nhAS);
  }
  if (net.empty()) return;
  if (!v6) {
    uint32_t p = nextHop4(net);
    if (p == 0) return;
    if (dst) {
      rec.SetDstRoutePrefix(p);
      rec.SetDstRouteLength(static_cast<uint8_t>(length));
    } else {
      rec.SetSrcRoutePrefix(p);
      rec.SetSrcRouteLength(static_cast<uint8_t>(length));
    }
  } else {
    std::array<uint8_t, 16> b{};
    if (net.size() == 4) {
      b[10] = b[11] = 0xff;
      std::copy(net.begin(), net.end(), b.begin() + 12);
    } else {
      std::copy(net.begin(), net.end(), b.begin());
    }
    if (dst) {
      rec.SetIpv6DstRoutePrefix(b);
      rec.SetDstRouteLength(static_cast<uint8_t>(length));
    } else {
      rec.SetIpv6SrcRoutePrefix(b);
      rec.SetSrcRouteLength(static_cast<uint8_t>(length));
    }
  }
  if (!dst || entry == nullptr || routeRPKIColumnID_ == 0 || rpkiCache_ == nullptr ||
      r.AsPath.empty()) {
    return;
  }
  bool four = net.size() == 4;
  if ((four && length >= 31) || (!four && length >= 127)) return;
  appendU32(rec, routeRPKIColumnID_, entry->rpki != 0 ? entry->rpki : getRPKI(r, net, length));
}

void BGP::lookupSide(record::FLX& rec, const flow::CustomColumn* columns, bool dst,
                     std::span<const uint8_t> addr, uint64_t rd, bool v6) {
  Stats.lookups.fetch_add(1, std::memory_order_relaxed);
  if (rd != 0 && addr.size() == 4) {
    uint32_t ip = nextHop4(addr);
    auto key = GetExtNLRI(rd, ip);
    const std::string* tag = vrfTrie_.FindDeepest(key);
    if (tag == nullptr) {
      Stats.noroute.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto it = vrfRoutes_.find(*tag);
    if (it == vrfRoutes_.end()) {
      Stats.errors.fetch_add(1, std::memory_order_relaxed);
      routeLog_.Logf(runtime::Level::Error, kLogPrefix, "NOT found in map %s:%s %v %+v %d",
                     dst ? "dst" : "src", prefix::FormatIPv6(std::span<const uint8_t, 16>(key)),
                     vrfTrie_.Length(), *tag, vrfRoutes_.size());
      return;
    }
    RouteEntry n = NetOfText(*tag);
    std::array<uint8_t, 4> p{};
    if (n.size == 16) std::copy(n.net.begin() + 12, n.net.end(), p.begin());
    // A VRF route gets no network address for the RPKI state.
    setRoute(rec, *it->second, dst, false,
             n.length >= 96 ? std::span<const uint8_t>(p) : std::span<const uint8_t>(),
             n.length - 96, nullptr);
    return;
  }
  applyUnicast(rec, columns, dst, addr, v6, findUnicast(addr));
}

const RouteEntry* BGP::findUnicast(std::span<const uint8_t> addr) const {
  if (addr.size() == 4) {
    const uint32_t a = nextHop4(addr);
    // An absent address is the zero-length key: only a route on ::/0 matches it.
    if (a != 0) return trie_.FindDeepest4(a);
  } else if (!addr.empty()) {
    return trie_.FindDeepest(addr);
  }
  std::array<uint8_t, 16> zero{};
  auto found = trie_.FindAllMatches(zero, 0);
  return found.ok() && !found->empty() ? found->back() : nullptr;
}

void BGP::applyUnicast(record::FLX& rec, const flow::CustomColumn* columns, bool dst,
                       std::span<const uint8_t> addr, bool v6, const RouteEntry* e) {
  if (e == nullptr) {
    Stats.noroute.fetch_add(1, std::memory_order_relaxed);
    if (dst && !v6 && addr.size() == 4 && columns != nullptr) {
      const std::string* sr = srTrie_.FindDeepest(addr);
      if (sr != nullptr) {
        auto it = srSids_.find(*sr);
        if (it != srSids_.end() && it->second >= 16) {
          auto [id, ok] = columns->LookupColumn("DST_SR_SID");
          if (ok) appendU32(rec, id, it->second);
        }
      }
    }
    return;
  }
  setRoute(rec, e->Route(), dst, v6, e->length >= 0 ? e->Net() : std::span<const uint8_t>(),
           std::max<int>(e->length, 0), e);
}

void BGP::SetFlowBGPFields(record::FLX& rec, const flow::CustomColumn* columns, uint32_t src,
                           uint32_t dst, uint64_t srcExtRD, uint64_t dstExtRD) {
  Stats.backlog.fetch_add(1, std::memory_order_relaxed);
  {
    runtime::ReaderLock l(mux_);
    std::array<uint8_t, 4> s{uint8_t(src >> 24), uint8_t(src >> 16), uint8_t(src >> 8),
                             uint8_t(src)};
    std::array<uint8_t, 4> d{uint8_t(dst >> 24), uint8_t(dst >> 16), uint8_t(dst >> 8),
                             uint8_t(dst)};
    if (srcExtRD == 0 && dstExtRD == 0) {
      // Both ends from the unicast table: both entries found before either is used, so that
      // their memory reads overlap.
      const RouteEntry* es = findUnicast(s);
      const RouteEntry* ed = findUnicast(d);
      if (es) __builtin_prefetch(es->route.get());
      if (ed) __builtin_prefetch(ed->route.get());
      Stats.lookups.fetch_add(2, std::memory_order_relaxed);
      applyUnicast(rec, columns, false, s, false, es);
      applyUnicast(rec, columns, true, d, false, ed);
    } else {
      lookupSide(rec, columns, false, s, dstExtRD, false);
      lookupSide(rec, columns, true, d, srcExtRD, false);
    }
  }
  Stats.backlog.fetch_sub(1, std::memory_order_relaxed);
}

void BGP::SetFlowBGP6Fields(record::FLX& rec, const flow::CustomColumn* columns, record::Bytes src,
                            record::Bytes dst) {
  Stats.backlog.fetch_add(1, std::memory_order_relaxed);
  {
    runtime::ReaderLock l(mux_);
    lookupSide(rec, columns, false, src, 0, true);
    lookupSide(rec, columns, true, dst, 0, true);
  }
  Stats.backlog.fetch_sub(1, std::memory_order_relaxed);
}

void BGP::UpdateMeter() {
  if (metrics_ == nullptr) return;
  runtime::ReaderLock l(mux_);
  if (metrics_->BGPTotal) metrics_->BGPTotal->Update(static_cast<int64_t>(trie_.Size()));
  if (metrics_->BGPVrfTotal) metrics_->BGPVrfTotal->Update(static_cast<int64_t>(vrfRoutes_.size()));
  if (metrics_->BGPSrTotal) metrics_->BGPSrTotal->Update(static_cast<int64_t>(srSids_.size()));
  auto mark = [](std::atomic<uint64_t>& c, const std::shared_ptr<metrics::Meter>& m) {
    int64_t v = static_cast<int64_t>(c.exchange(0));
    if (m) m->Mark(v);
  };
  mark(Stats.lookups, metrics_->BGPLookups);
  mark(Stats.errors, metrics_->BGPErrors);
  mark(Stats.backlog, metrics_->BGPBacklog);
  mark(Stats.noroute, metrics_->BGPNoRoute);
  mark(Stats.updates, metrics_->BGPUpdates);
  mark(Stats.withdrawals, metrics_->BGPWithdrawals);
}

namespace {
std::string printRoute(const BGPRoute& r) {
  return runtime::Sprintf(
      "\tNexthop: %s\n\tASPath: %s\n\tCommunity: %s\n\tsrcAS: %d, nexthopAS: %d, secondHopAS: "
      "%d, thirdHopAS: %d\n",
      prefix::FormatIP(r.NextHop()), r.AsPath, r.Community, r.srcAS, r.nextHopAS, r.secondHopAS,
      r.thirdHopAS);
}
}  // namespace

std::string BGP::ShowRoute(std::string_view rd, std::span<const uint8_t> addr) {
  runtime::WriterLock l(mux_);
  const std::string* tag = nullptr;
  std::string text;
  const RouteEntry* e = nullptr;
  if (addr.size() == 4 && !rd.empty()) {
    auto v = GetExtComVal(rd);
    tag = vrfTrie_.FindDeepest(GetExtNLRI(v.ok() ? *v : 0, nextHop4(addr)));
  } else if (addr.size() == 4 || addr.size() == 16) {
    e = trie_.FindDeepest(addr);
    if (e) text = e->Text(), tag = &text;
  }
  if (tag != nullptr) {
    if (rd.empty()) {
      if (e != nullptr) return runtime::Sprintf("\tPrefix: %s\n %s\n", *tag, printRoute(*e->route));
    } else {
      auto it = vrfRoutes_.find(*tag);
      if (it != vrfRoutes_.end()) {
        return runtime::Sprintf("\tPrefix: %s rd:%s\n %s\n", *tag, std::string(rd),
                                printRoute(*it->second));
      }
    }
  }
  return runtime::Sprintf("No route for %s\n", prefix::FormatIP(addr));
}

}  // namespace flx::enrich::bgp
