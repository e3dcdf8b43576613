#include "enrich/bgp/bgp.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "prefix/address.h"
#include "prefix/rpki.h"
#include "runtime/format.h"

namespace flx::enrich::bgp {
namespace {

bool isMapped(std::span<const uint8_t> b) {
  return b.size() == 16 && b[10] == 0xff && b[11] == 0xff &&
         std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
}

// A CIDR text's network (host bits cleared) and length.
struct Net {
  std::array<uint8_t, 16> ip{};
  uint8_t size = 0;
  int length = 0;
  std::span<const uint8_t> span() const { return {ip.data(), size}; }
};

runtime::Result<Net> parseNet(std::string_view text) {
  auto n = prefix::ParseCIDR(text);
  if (!n.ok()) return n.error();
  Net out;
  out.size = static_cast<uint8_t>(n->IP.size());
  std::copy(n->IP.begin(), n->IP.end(), out.ip.begin());
  for (uint8_t m : n->Mask) out.length += __builtin_popcount(m);
  return out;
}

// The line's text for the error lines of one update, made and cut once however many of its
// entries are refused.
class LineQuote {
 public:
  explicit LineQuote(const BGPAdvert& line) : line_(line) {}
  const std::string& operator()() {
    if (!made_) text_ = QuoteForLog(line_.Text()), made_ = true;
    return text_;
  }

 private:
  const BGPAdvert& line_;
  std::string text_;
  bool made_ = false;
};

bool sameTag(const std::string& a, const std::string& b) { return a == b; }
const prefix::string_tree::MatchesFunc& tagMatcher() {
  static const prefix::string_tree::MatchesFunc m = sameTag;
  return m;
}

}  // namespace

WriterPreferringMutex::WriterPreferringMutex() {
  pthread_rwlockattr_t a;
  pthread_rwlockattr_init(&a);
  pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &a);
  pthread_rwlockattr_destroy(&a);
}
WriterPreferringMutex::~WriterPreferringMutex() { pthread_rwlock_destroy(&rw_); }

runtime::Error TreePair::SetPrefix(std::string_view cidr, const std::string& tag) {
  auto k = prefix::ParseIPFromString(cidr);
  if (!k.ok()) return k.error();
  bool grew = k->v4 ? v4_.Set(*k->v4, tag).increased : v6_.Set(*k->v6, tag).increased;
  if (grew) length_++;
  return {};
}

int TreePair::RemovePrefix(std::string_view cidr, const std::string& tag) {
  auto k = prefix::ParseIPFromString(cidr);
  if (!k.ok()) return 0;
  int n = k->v4 ? v4_.Delete(*k->v4, tagMatcher(), tag) : v6_.Delete(*k->v6, tagMatcher(), tag);
  length_ -= std::min<size_t>(length_, static_cast<size_t>(n));
  return n;
}

const std::string* TreePair::FindDeepest(std::span<const uint8_t> addr) const {
  if (addr.size() == 4 || isMapped(addr)) {
    return v4_.FindDeepestTagRef(prefix::NewIPv4AddressFromBytes(addr, 32));
  }
  if (addr.size() == 16) return v6_.FindDeepestTagRef(prefix::NewIPv6Address(addr, 128));
  return nullptr;
}

runtime::Result<std::vector<std::string>> TreePair::FindAllMatches(std::span<const uint8_t> addr,
                                                                   int length) const {
  if (length < 0) return runtime::Errorf("invalid prefix length %d", length);
  if (addr.size() == 4 && length <= 32) {
    return v4_.FindTags(prefix::NewIPv4AddressFromBytes(addr, length));
  }
  if (isMapped(addr) && length >= 96 && length <= 128) {
    return v4_.FindTags(prefix::NewIPv4AddressFromBytes(addr, length - 96));
  }
  if (addr.size() == 16 && length <= 128) {
    return v6_.FindTags(prefix::NewIPv6Address(addr, length));
  }
  return runtime::Errorf("invalid address of %d bytes with length %d", addr.size(), length);
}

BGP::BGP(runtime::Logger& log, uint32_t neighborASN, const prefix::rpki::Cache* rpki)
    : log_(log), neighASN_(neighborASN), neighAS_(std::to_string(neighborASN)), rpkiCache_(rpki) {}
BGP::~BGP() {
  Close();
  rpkiTask_.request_stop();
  if (rpkiTask_.joinable()) rpkiTask_.join();
}

int64_t BGP::Routes() const {
  runtime::ReaderLock l(mux_);
  return static_cast<int64_t>(trie_.Size());
}
int64_t BGP::VrfRoutes() const {
  runtime::ReaderLock l(mux_);
  return static_cast<int64_t>(vrfRoutes_.size());
}
int64_t BGP::SrRoutes() const {
  runtime::ReaderLock l(mux_);
  return static_cast<int64_t>(srSids_.size());
}

size_t BGP::TrieMemoryBytes() const {
  runtime::ReaderLock l(mux_);
  return trie_.MemoryBytes() + vrfTrie_.MemoryBytes() + srTrie_.MemoryBytes();
}

RoutePtr BGP::makeRoute(const BGPAdvert& line, const std::string& nextHop, bool vrf) const {
  auto r = std::make_shared<BGPRoute>();
  const auto& path = line.Attribute.ASPath;
  if (path.empty()) {
    r->AsPath = neighAS_;
    r->srcAS = r->nextHopAS = neighASN_;
  } else {
    for (size_t i = 0; i < path.size(); i++) {
      if (i) r->AsPath += ' ';
      r->AsPath += std::to_string(path[i]);
    }
    r->srcAS = path.back();
    r->nextHopAS = path[0];
    if (path.size() >= 2) r->secondHopAS = path[1];
    if (path.size() >= 3) r->thirdHopAS = path[2];
  }
  for (size_t i = 0; i < line.Attribute.Community.size(); i++) {
    if (i) r->Community += ' ';
    r->Community += std::to_string(line.Attribute.Community[i][0]) + ":" +
                    std::to_string(line.Attribute.Community[i][1]);
  }
  if (auto a = prefix::ParseAddr(nextHop)) {
    auto b = a->span();
    bool four =
        a->size == 4 || (isMapped(b) && (vrf || nextHop.find("::ffff:") == std::string::npos));
    if (four) {
      std::copy(b.end() - 4, b.end(), r->nextHop.begin());
      r->nextHopLen = 4;
    } else {
      std::copy(b.begin(), b.end(), r->nextHop.begin());
      r->nextHopLen = 16;
    }
    r->viaDefault =
        std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }) ||
        (isMapped(b) && std::all_of(b.end() - 4, b.end(), [](uint8_t x) { return x == 0; }));
  }
  return r;
}

void BGP::ApplyLine(const BGPAdvert& line) {
  updateRIB(line);
  bool l3vpn = !line.Announce.IPL3VPN.empty() || !line.Withdraw.IPL3VPN.empty();
  bool mpls = !line.Announce.IPMPLS.empty() || !line.Withdraw.IPMPLS.empty();
  // A line with both kinds gets the VRF update only.
  if (l3vpn) {
    updateVrfRIB(line);
  } else if (mpls) {
    updateSrRIB(line);
  }
}

namespace {
bool remembered(uint32_t s) { return s == 1 || s == 2 || s == 5; }
}  // namespace

namespace {
// The network and length of an entry's text, as parseNet reads them: those the entry holds for a
// standard text (parseNet gives the same), else the kept text's.
runtime::Result<Net> netOfEntry(const RouteEntry& e) {
  if (e.text || e.size == 0) return parseNet(e.Text());
  Net n;
  n.size = e.size;
  std::copy(e.net.begin(), e.net.begin() + e.size, n.ip.begin());
  n.length = e.length;
  return n;
}
}  // namespace

uint8_t BGP::rememberedRPKI(std::string_view prefixText) const {
  auto h = trie_.Find(prefixText);
  if (!h) return 0;
  // While a pass copies its states in, the state it worked out comes first.
  if (rpkiApplying_ && !rpkiAllDirty_ && h->slot >= 0 && size_t(h->slot) < rpkiPending_.size() &&
      rpkiPending_[size_t(h->slot)] != kNoPending) {
    return rpkiPending_[size_t(h->slot)];
  }
  return *h->rpki;
}

void BGP::takePendingRPKI(std::string_view prefixText) {
  if (!rpkiApplying_ || rpkiAllDirty_) return;
  const int64_t slot = trie_.SlotOfKey(prefixText);
  if (slot < 0 || size_t(slot) >= rpkiPending_.size()) return;
  uint8_t& p = rpkiPending_[size_t(slot)];
  if (p != kNoPending) trie_.Slot(size_t(slot)).rpki = p;
  p = kNoPending;
}

void BGP::updateRIB(const BGPAdvert& line) {
  LineQuote quoted(line);
  runtime::WriterLock l(mux_);
  for (const auto& [nh, prefixes] : line.AnnounceIPs()) {
    RoutePtr route = makeRoute(line, nh, false);
    for (const std::string& p : prefixes) {
      auto net = parseNet(p);
      if (net.ok()) {
        if (rpkiTracking_) takePendingRPKI(p);
        uint8_t state = 0;  // what the table remembers for p from here on
        if (rpkiCache_ != nullptr) {
          uint32_t s = rememberedRPKI(p);  // a remembered state stays until a pass
          if (s == 0) s = getRPKI(*route, net->span(), net->length);
          if (remembered(s)) state = static_cast<uint8_t>(s);
        }
        log_.Debugf(kLogPrefix, "route ADD %+v", p);
        UnicastRoutes::Touched touched;
        // A text the key parser refuses is held all the same, found by its text only.
        trie_.Set(p, route, state, rpkiTracking_ ? &touched : nullptr).Ignore();
        if (rpkiTracking_) trackChange(p, touched.slot, touched.displaced);
      } else if (p != "eor") {
        routeLog_.Logf(runtime::Level::Error, kLogPrefix, "route invalid subnet %+v:%s, %+v",
                       QuoteForLog(p), QuoteForLog(net.error().message()), quoted());
        Stats.errors.fetch_add(1, std::memory_order_relaxed);
      }
    }
    Stats.updates.fetch_add(prefixes.size(), std::memory_order_relaxed);
  }
  const auto& wd = line.WithdrawIPs();
  for (const std::string& p : wd) {
    auto net = parseNet(p);
    if (net.ok()) {
      log_.Debugf(kLogPrefix, "route REMOVE %+v", p);
      const size_t before = trie_.Size();
      const UnicastRoutes::Removed r = trie_.Remove(p);
      if (r.fromTrees == 0 && r.held) {
        routeLog_.Logf(runtime::Level::Error, kLogPrefix,
                       "route %s not found in trie. # routes in map: %d; # routes in trie: %d", p,
                       before, trie_.Length());
      }
      if (rpkiTracking_) trackChange(p, r.slot, std::nullopt);
    } else if (p != "eor") {
      routeLog_.Logf(runtime::Level::Error, kLogPrefix, "route invalid subnet %+v:%s, %+v",
                     QuoteForLog(p), QuoteForLog(net.error().message()), quoted());
      Stats.errors.fetch_add(1, std::memory_order_relaxed);
    }
  }
  Stats.withdrawals.fetch_add(wd.size(), std::memory_order_relaxed);
}

void BGP::updateVrfRIB(const BGPAdvert& line) {
  runtime::WriterLock l(mux_);
  for (const auto& [nh, entries] : line.Announce.IPL3VPN) {
    RoutePtr route = makeRoute(line, nh, true);
    for (const BGPL3VPN& e : entries) {
      std::string key = e.ExtPrefixText();
      if (debug()) log_.Debugf(kLogPrefix, "route ADD %+v", e.String());
      vrfRoutes_[key] = route;
      // A key that is no prefix stays in the map, found by no lookup.
      vrfTrie_.SetPrefix(key, key).Ignore();
    }
    vrfStats.updates.fetch_add(entries.size(), std::memory_order_relaxed);
  }
  for (const BGPL3VPN& e : line.Withdraw.IPL3VPN) {
    std::string key = e.ExtPrefixText();
    if (debug()) log_.Debugf(kLogPrefix, "route REMOVE %+v", e.String());
    size_t before = vrfRoutes_.size();
    if (vrfTrie_.RemovePrefix(key, key) == 0 && vrfRoutes_.count(key) != 0) {
      routeLog_.Logf(runtime::Level::Error, kLogPrefix,
                     "route %s not found in trie. # routes in map: %d; # routes in trie: %d", key,
                     before, vrfTrie_.Length());
    }
    vrfRoutes_.erase(key);
  }
  vrfStats.withdrawals.fetch_add(line.Withdraw.IPL3VPN.size(), std::memory_order_relaxed);
}

namespace {
std::string mplsText(const BGPMPLS& e) {
  std::string s = "{NLRI:" + e.NLRI + " Label:[";
  for (size_t i = 0; i < e.Label.size(); i++) {
    s += i ? " [" : "[";
    for (size_t j = 0; j < e.Label[i].size(); j++) {
      s += (j ? " " : "") + std::to_string(e.Label[i][j]);
    }
    s += "]";
  }
  return s + "]}";
}
}  // namespace

void BGP::updateSrRIB(const BGPAdvert& line) {
  LineQuote quoted(line);
  runtime::WriterLock l(mux_);
  for (const auto& [nh, entries] : line.Announce.IPMPLS) {
    for (const BGPMPLS& e : entries) {
      auto net = parseNet(e.NLRI);
      if (net.ok() && !e.Label.empty() && !e.Label[0].empty()) {
        if (debug()) log_.Debugf(kLogPrefix, "sid ADD %+v", mplsText(e));
        srSids_[e.NLRI] = e.Label[0][0];
        srTrie_.SetPrefix(e.NLRI, e.NLRI).Ignore();  // the NLRI parsed above
      } else if (net.ok()) {
        routeLog_.Logf(runtime::Level::Error, kLogPrefix, "route invalid label %+v:%s, %+v",
                       QuoteForLog(mplsText(e)), "", quoted());
        srSidStats.errors.fetch_add(1, std::memory_order_relaxed);
      } else if (e.NLRI != "eor") {
        routeLog_.Logf(runtime::Level::Error, kLogPrefix, "route invalid subnet %+v:%s, %+v",
                       QuoteForLog(mplsText(e)), QuoteForLog(net.error().message()), quoted());
        srSidStats.errors.fetch_add(1, std::memory_order_relaxed);
      }
    }
    srSidStats.updates.fetch_add(entries.size(), std::memory_order_relaxed);
  }
  for (const BGPMPLS& e : line.Withdraw.IPMPLS) {
    auto net = parseNet(e.NLRI);
    if (net.ok()) {
      if (debug()) log_.Debugf(kLogPrefix, "sid REMOVE %+v", mplsText(e));
      srTrie_.RemovePrefix(e.NLRI, e.NLRI);
      srSids_.erase(e.NLRI);
    } else if (e.NLRI != "eor") {
      routeLog_.Logf(runtime::Level::Error, kLogPrefix, "route invalid subnet %+v:%s, %+v",
                     QuoteForLog(mplsText(e)), QuoteForLog(net.error().message()), quoted());
      srSidStats.errors.fetch_add(1, std::memory_order_relaxed);
    }
  }
  srSidStats.withdrawals.fetch_add(line.Withdraw.IPMPLS.size(), std::memory_order_relaxed);
}

void BGP::ClearRIB() {
  runtime::WriterLock l(mux_);
  if (rpkiTracking_) rpkiAllDirty_ = true;
  trie_.Clear();
  vrfTrie_ = TreePair();
  srTrie_ = TreePair();
  vrfRoutes_.clear();
  srSids_.clear();
}

runtime::Error BGP::AddRoutes(const std::vector<std::string>& subnets,
                              const std::vector<BGPRoute>& routes) {
  if (subnets.size() != routes.size()) {
    return runtime::Errorf("Missmatch on length of routes (%d) and subnets (%d)", routes.size(),
                           subnets.size());
  }
  for (size_t i = 0; i < subnets.size(); i++) {
    if (rpkiTracking_) takePendingRPKI(subnets[i]);
    UnicastRoutes::Touched touched;
    auto route = std::make_shared<BGPRoute>(routes[i]);
    // A text the key parser refuses is held all the same, found by its text only.
    trie_.Set(subnets[i], std::move(route), rememberedRPKI(subnets[i]), &touched).Ignore();
    if (rpkiTracking_) trackChange(subnets[i], touched.slot, touched.displaced);
  }
  return {};
}

runtime::Error BGP::RemoveRoutes(const std::vector<std::string>& subnets,
                                 const std::vector<BGPRoute>& routes) {
  if (subnets.size() != routes.size()) {
    return runtime::Errorf("Missmatch on length of routes (%d) and subnets (%d)", routes.size(),
                           subnets.size());
  }
  for (const auto& s : subnets) {
    const UnicastRoutes::Removed r = trie_.Remove(s);
    if (rpkiTracking_) trackChange(s, r.slot, std::nullopt);
  }
  return {};
}

uint32_t BGP::getRPKI(const BGPRoute& r, std::span<const uint8_t> net, int length) const {
  uint32_t s = rpkiCache_->CheckValid(net, r.srcAS, static_cast<uint8_t>(length));
  if (s == prefix::rpki::RPKI_UNKNOWN || s == prefix::rpki::RPKI_VALID) return s;
  std::array<const RouteEntry*, UnicastRoutes::kMaxMatches> v;
  const int found = trie_.Matches(net, length, v);
  if (found < 0) {
    log_.Errorf("[FLX] ", "Error getting RPKI: %v",
                trie_.FindAllMatches(net, length).error().message());
    return 8;
  }
  // The covering routes, from the one above the route's own up.
  for (size_t i = found >= 1 ? size_t(found) - 1 : 0; i-- > 0;) {
    auto n = netOfEntry(*v[i]);
    if (!n.ok()) continue;
    uint32_t c =
        rpkiCache_->CheckValid(n->span(), v[i]->Route().srcAS, static_cast<uint8_t>(n->length));
    if (c == prefix::rpki::RPKI_VALID) return 6;
    if (c == prefix::rpki::RPKI_UNKNOWN) return 7;
  }
  return s;
}

void BGP::trackChange(std::string_view text, int64_t slot,
                      const std::optional<std::string>& displaced) {
  rpkiDirty_.emplace(text);
  // A text another one put out of the trees keeps its state, worked out again at the swap.
  if (displaced) rpkiDirty_.insert(*displaced);
  if (slot >= 0 && size_t(slot) < rpkiPending_.size()) rpkiPending_[size_t(slot)] = kNoPending;
}

void BGP::RefreshRPKI() {
  if (rpkiCache_ == nullptr) return;
  runtime::MutexLock pass(rpkiPassMu_);
  using clock = std::chrono::steady_clock;
  clock::duration longest{};
  auto held = [&longest](clock::time_point t0) { longest = std::max(longest, clock::now() - t0); };
  size_t slots = 0;
  {
    auto t0 = clock::now();
    runtime::WriterLock l(mux_);
    rpkiTracking_ = true;
    rpkiAllDirty_ = false;
    rpkiApplying_ = false;
    rpkiDirty_.clear();
    slots = trie_.Slots();
    rpkiPending_.assign(slots, kNoPending);
    held(t0);
  }
  // The entries are worked out a slice of slots at a time under the read lock: one byte a slot,
  // the state each would remember. A slot the feed changes meanwhile is marked and left to the
  // feed and the swap (its text is worked out again there); slots made meanwhile are the feed's.
  // The state a text's route would remember (0: none); a text that gives no network is counted
  // (`text()` gives it, written only then).
  const auto stateOf = [&](const BGPRoute& route, const runtime::Result<Net>& n, const auto& text)
                           FLX_REQUIRES_SHARED(mux_) -> uint8_t {
    if (!n.ok()) {
      routeLog_.Logf(runtime::Level::Error, kLogPrefix,
                     "route invalid subnet in rpki update %+v:%s", text(), n.error().message());
      Stats.errors.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    const uint32_t s = getRPKI(route, n->span(), n->length);
    return remembered(s) ? uint8_t(s) : 0;
  };
  constexpr size_t kSlice = 16384;
  for (size_t b = 0; b < slots; b += kSlice) {
    auto t0 = clock::now();
    runtime::ReaderLock l(mux_);
    for (size_t i = b; i < std::min(slots, b + kSlice); i++) {
      const RouteEntry& e = trie_.Slot(i);
      rpkiPending_[i] = e.route ? stateOf(*e.route, netOfEntry(e), [&] { return e.Text(); }) : 0;
    }
    held(t0);
  }
  // The texts out of the trees (another text holds their key): few, all at once.
  std::unordered_map<std::string, uint8_t> others;
  {
    auto t0 = clock::now();
    runtime::ReaderLock l(mux_);
    // (Called under the read lock above: the analysis does not follow a callback.)
    trie_.ForEachOther(
        [&](const std::string& p, const RoutePtr& r, uint8_t) FLX_NO_THREAD_SAFETY_ANALYSIS {
          others.emplace(p, stateOf(*r, parseNet(p), [&]() -> const std::string& { return p; }));
        });
    held(t0);
  }
  if (rpkiPassHookForTest) rpkiPassHookForTest();
  {
    auto t0 = clock::now();
    runtime::WriterLock l(mux_);
    if (!rpkiAllDirty_) {
      // Routes the feed announced or withdrew meanwhile: worked out again against the route as
      // it stands now (a few per pass at usual feed rates).
      for (const std::string& p : rpkiDirty_) {
        others.erase(p);
        auto h = trie_.Find(p);
        if (!h) continue;
        auto n = parseNet(p);
        uint8_t state = 0;
        if (n.ok()) {
          const uint32_t s = getRPKI(**h->route, n->span(), n->length);
          if (remembered(s)) state = uint8_t(s);
        }
        *h->rpki = state;
        if (h->slot >= 0 && size_t(h->slot) < rpkiPending_.size()) {
          rpkiPending_[size_t(h->slot)] = kNoPending;
        }
      }
      trie_.ForEachOther([&](const std::string& p, const RoutePtr&, uint8_t& rpki) {
        auto it = others.find(p);
        if (it != others.end()) rpki = it->second;
      });
      rpkiApplying_ = true;
    }
    // (After a rebuild during the pass the table keeps what the rebuilt table remembers.)
    held(t0);
  }
  // The new states copied into the entries a slice at a time under the write lock (a lookup
  // meanwhile may read an entry's state of the previous pass, as it did while the pass ran; the
  // feed takes a slot's new state before it changes the slot).
  constexpr size_t kEntrySlice = 16384;
  for (size_t b = 0;; b += kEntrySlice) {
    {
      auto t0 = clock::now();
      runtime::WriterLock l(mux_);
      if (!rpkiApplying_ || rpkiAllDirty_ || b >= rpkiPending_.size()) {
        rpkiTracking_ = false;
        rpkiApplying_ = false;
        rpkiAllDirty_ = false;
        rpkiDirty_.clear();
        std::vector<uint8_t>().swap(rpkiPending_);
        held(t0);
        break;
      }
      const size_t n = std::min(rpkiPending_.size(), b + kEntrySlice);
      for (size_t i = b; i < n; i++) {
        uint8_t& p = rpkiPending_[i];
        RouteEntry& e = trie_.Slot(i);
        if (p != kNoPending && e.route) e.rpki = p;
        p = kNoPending;
      }
      held(t0);
    }
    if (rpkiApplyHookForTest) rpkiApplyHookForTest();
  }
  Feed.rpkiLongestHoldNs.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(longest).count(),
      std::memory_order_relaxed);
}

std::optional<BGP::Found> BGP::LookupRoute(std::span<const uint8_t> addr) const {
  runtime::ReaderLock l(mux_);
  const RouteEntry* e = trie_.FindDeepest(addr);
  if (e == nullptr) return std::nullopt;
  return Found{e->Text(), e->route};
}

std::optional<BGP::Found> BGP::LookupVrfRoute(uint64_t rd, uint32_t ipv4) const {
  auto key = GetExtNLRI(rd, ipv4);
  runtime::ReaderLock l(mux_);
  const std::string* tag = vrfTrie_.FindDeepest(key);
  if (tag == nullptr) return std::nullopt;
  auto it = vrfRoutes_.find(*tag);
  if (it == vrfRoutes_.end()) return std::nullopt;
  return Found{*tag, it->second};
}

std::optional<uint32_t> BGP::LookupSid(uint32_t ipv4) const {
  std::array<uint8_t, 4> b{uint8_t(ipv4 >> 24), uint8_t(ipv4 >> 16), uint8_t(ipv4 >> 8),
                           uint8_t(ipv4)};
  runtime::ReaderLock l(mux_);
  const std::string* tag = srTrie_.FindDeepest(b);
  if (tag == nullptr) return std::nullopt;
  auto it = srSids_.find(*tag);
  if (it == srSids_.end()) return std::nullopt;
  return it->second;
}

uint32_t BGP::RouteRPKI(const std::string& prefixText) const {
  if (rpkiCache_ == nullptr) return 0;
  runtime::ReaderLock l(mux_);
  auto h = trie_.Find(prefixText);
  if (!h) return 0;
  auto n = parseNet(prefixText);
  if (!n.ok()) return 0;
  if (uint8_t st = rememberedRPKI(prefixText)) return st;
  return getRPKI(**h->route, n->span(), n->length);
}

}  // namespace flx::enrich::bgp
