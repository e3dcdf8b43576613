#include "tagging/flow_tag.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <mutex>
#include <unordered_map>

#include "runtime/format.h"
#include "tagging/flex_columns.h"
#include "tagging/rw_lock.h"

namespace flx::tagging {

// --- FlowTag operations ------------------------------------------------------------------------

void UpdateHasBools(FlowTag& t) {
  t.set_hasipaddresses(!t.addrs().empty());
  t.set_hasinterfaces(!t.interfaces().empty());
  t.set_hasinterfacenameregexes(!t.interfacenameregexes().empty());
  t.set_hasports(!t.portranges().empty());
  t.set_hasprotocols(!t.protocols().empty());
  t.set_hasasns(!t.asnranges().empty());
  t.set_hasnexthopasns(!t.nexthopasnranges().empty());
  t.set_haslasthopasnames(!t.lasthopasnames().empty());
  t.set_hasnexthopasnames(!t.nexthopasnames().empty());
  t.set_hasbgpaspaths(!t.bgpaspaths().empty());
  t.set_hasbgpcommunity(!t.bgpcommunity().empty());
  t.set_hastcpflags(t.tcpflags() != 0);
  t.set_hasmacs(!t.macs().empty());
  t.set_hascountries(!t.countries().empty());
  t.set_hasnexthopv4s(!t.nexthopv4s().empty());
  t.set_hasnexthopv6s(!t.nexthopv6s().empty());
  t.set_hasvlans(!t.vlanranges().empty());
  t.set_hasdeviceinfo(t.deviceid() != 0 || !t.sitenameregexes().empty() ||
                      !t.devicename().empty() || !t.devicetyperegexes().empty());
  for (int s = 0; s < FLEX_SLOT_COUNT; s++) {
    bool nonEmpty = false;
    switch (FLEX_SLOTS[size_t(s)].kind) {
      case FlexKind::Uint64Ranges:
        nonEmpty = !FlexUint64Ranges(t, s).empty();
        break;
      case FlexKind::Uint32Ranges:
        nonEmpty = !FlexUint32Ranges(t, s).empty();
        break;
      case FlexKind::Text:
        nonEmpty = !FlexStringMatches(t, s).empty();
        break;
      case FlexKind::Address:
        nonEmpty = !FlexIPAddresses(t, s).empty();
        break;
    }
    SetFlexSlotFlag(t, s, nonEmpty);
  }
}

bool IsValid(const FlowTag& t) {
  return t.hasipaddresses() || t.hasinterfaces() || t.hasinterfacenameregexes() || t.hasports() ||
         t.hasprotocols() || t.hasasns() || t.hasnexthopasns() || t.haslasthopasnames() ||
         t.hasnexthopasnames() || t.hasbgpaspaths() || t.hasbgpcommunity() || t.hastcpflags() ||
         t.hasmacs() || t.hascountries() || t.hasnexthopv4s() || t.hasnexthopv6s() ||
         t.hasvlans() || t.hasdeviceinfo() || GenerateFlexibleFlowColumnsBitmask(t) != 0;
}

bool MatchesDeviceID(const FlowTag& t, uint32_t deviceID) {
  if (!t.hasdeviceinfo()) return true;
  if (t.deviceid() != 0) return t.deviceid() == deviceID;
  const auto& ids = t.deviceids();
  if (ids.empty()) return false;
  auto it = std::lower_bound(ids.begin(), ids.end(), deviceID);
  return it != ids.end() && *it == deviceID;
}

runtime::Result<std::string> MarshalWithTagID(const FlowTag& t) {
  const size_t size = t.ByteSizeLong();
  if (size > size_t(INT32_MAX)) {
    return runtime::Errorf("Error serializing tag with ID: %d: %s", t.id(),
                           "message of " + std::to_string(size) + " bytes is too large");
  }
  std::string out(8 + size, '\0');
  const uint64_t id = t.id();
  for (int i = 0; i < 8; i++) out[size_t(i)] = char(id >> (56 - 8 * i));
  if (!t.SerializeToArray(out.data() + 8, int(size))) {
    return runtime::Errorf("Error serializing tag with ID: %d: %s", t.id(),
                           "proto: serialization failed");
  }
  return out;
}

void PrepareForClientCache(FlowTag& t) {
  t.clear_sitenameregexes();
  t.clear_devicename();
  t.set_hasdeviceinfo(false);
}

// --- patterns ----------------------------------------------------------------------------------

namespace {

std::atomic<uint64_t> refusedPatterns{0};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using ResultCache = std::unordered_map<std::string, bool, TextHash, std::equal_to<>>;

}  // namespace

uint64_t RefusedTagPatterns() { return refusedPatterns.load(std::memory_order_relaxed); }

std::string getTagRegex(std::string_view p) {
  if (p.empty()) return "";
  const char f = p.front(), l = p.back();
  std::vector<std::string> alts;
  if (f == '_' && l == '_') {
    const std::string c(p.size() >= 2 ? p.substr(1, p.size() - 2) : std::string_view());
    alts = {"^" + c + "$", "^" + c + " ", " " + c + "$"};
  } else if (f == '_') {
    alts = {"^" + std::string(p.substr(1))};
  } else if (l == '_') {
    alts = {std::string(p.substr(0, p.size() - 1)) + "$"};
  }
  alts.emplace_back(p);
  std::string out = "(";
  for (size_t i = 0; i < alts.size(); i++) {
    if (i > 0) out += '|';
    std::replace(alts[i].begin(), alts[i].end(), '_', ' ');
    out += alts[i];
  }
  out += ")+";
  return out;
}

struct ClientFlowTag::Patterns {
  struct List {
    std::vector<std::unique_ptr<re2::RE2>> regexes;
    mutable runtime::SharedMutex lock;
    mutable ResultCache cache FLX_GUARDED_BY(lock);

    void compile(const google::protobuf::RepeatedPtrField<std::string>& patterns) {
      for (const std::string& p : patterns) {
        const std::string expr = getTagRegex(p);
        if (expr.empty()) {
          refusedPatterns.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        re2::RE2::Options o;
        o.set_log_errors(false);
        o.set_max_mem(MAX_PATTERN_MEMORY);
        auto re = std::make_unique<re2::RE2>(expr, o);
        if (!re->ok()) {
          refusedPatterns.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        regexes.push_back(std::move(re));
      }
    }
    bool search(std::string_view text) const {
      for (const auto& re : regexes) {
        if (re2::RE2::PartialMatch(text, *re)) return true;
      }
      return false;
    }
    bool cachedSearch(std::string_view text) const {
      {
        runtime::ReaderLock lk(lock);
        if (auto it = cache.find(text); it != cache.end()) return it->second;
      }
      const bool result = search(text);
      runtime::WriterLock lk(lock);
      if (cache.size() > MAX_REGEX_CACHE_SIZE) ResultCache().swap(cache);
      cache.insert_or_assign(std::string(text), result);
      return result;
    }
    size_t cacheSize() const {
      runtime::ReaderLock lk(lock);
      return cache.size();
    }
  };

  std::once_flag once;
  List asPath, community;
};

const ClientFlowTag::Patterns& ClientFlowTag::patterns() const {
  Patterns& p = *patterns_;
  std::call_once(p.once, [&] {
    p.asPath.compile(tag_.bgpaspaths());
    p.community.compile(tag_.bgpcommunity());
  });
  return p;
}

// --- ClientFlowTag -----------------------------------------------------------------------------

ClientFlowTag::ClientFlowTag(FlowTag tag) : tag_(std::move(tag)) {
  // Most tags have no pattern: they carry no pattern state either.
  if (!tag_.bgpaspaths().empty() || !tag_.bgpcommunity().empty()) {
    patterns_ = std::make_shared<Patterns>();
  }
  inet_[0] = NewClientFlexIPAddressesOrNil(tag_.inet00());
  inet_[1] = NewClientFlexIPAddressesOrNil(tag_.inet01());
  inet_[2] = NewClientFlexIPAddressesOrNil(tag_.inet02());
  inet_[3] = NewClientFlexIPAddressesOrNil(tag_.inet03());
  inet_[4] = NewClientFlexIPAddressesOrNil(tag_.inet04());
  if (!tag_.nexthopv4s().empty()) {
    nextHopV4_ = std::make_shared<const ClientFlexIPAddresses>(
        NewClientFlexIPAddressesFromStrs(tag_.nexthopv4s()));
  }
  if (!tag_.nexthopv6s().empty()) {
    nextHopV6_ = std::make_shared<const ClientFlexIPAddresses>(
        NewClientFlexIPAddressesFromStrs(tag_.nexthopv6s()));
  }
  customColumnsBitmask_ = GenerateFlexibleFlowColumnsBitmask(tag_);
}

ClientFlowTag NewClientFlowTagForLocalCache(FlowTag tag) {
  ClientFlowTag ct(std::move(tag));
  FlowTag& t = ct.MutableTag();
  t.clear_sitenameregexes();
  t.clear_devicetyperegexes();
  t.clear_interfacenameregexes();
  t.clear_devicename();
  t.clear_deviceids();
  t.set_hasdeviceinfo(false);
  static const SharedUint32Set empty = std::make_shared<const Uint32Set>();
  ct.LastHopASNIDsFromNameRegexes = empty;
  ct.NextHopASNIDsFromNameRegexes = empty;
  return ct;
}

void ClientFlowTag::UpdateFlexibleFlowColumnsBitmask() {
  customColumnsBitmask_ = GenerateFlexibleFlowColumnsBitmask(tag_);
}

namespace {
template <typename Ranges>
bool inRanges(const Ranges& ranges, uint32_t v) {
  for (const auto& r : ranges) {
    if (r.start() <= v && v <= r.end()) return true;
  }
  return false;
}
template <typename List, typename V>
bool listed(const List& list, V v) {
  for (auto x : list) {
    if (x == v) return true;
  }
  return false;
}
}  // namespace

bool ClientFlowTag::MatchesProtocol(uint32_t protocol) const {
  return protocol <= 255 && listed(tag_.protocols(), protocol);
}
bool ClientFlowTag::MatchesPort(uint32_t port) const { return inRanges(tag_.portranges(), port); }
bool ClientFlowTag::MatchesVLan(uint32_t vlan) const {
  return vlan <= 4096 && inRanges(tag_.vlanranges(), vlan);
}
bool ClientFlowTag::MatchesASN(uint32_t asn) const { return inRanges(tag_.asnranges(), asn); }
bool ClientFlowTag::MatchesNextHopASN(uint32_t asn) const {
  return inRanges(tag_.nexthopasnranges(), asn);
}
bool ClientFlowTag::MatchesMAC(uint64_t mac) const { return listed(tag_.macs(), mac); }
bool ClientFlowTag::MatchesCountry(uint32_t country) const {
  return listed(tag_.countries(), country);
}

bool ClientFlowTag::MatchesIPv4NextHopAddress(uint32_t a) const {
  if (!nextHopV4_) return false;
  const uint8_t typed[TYPED_ADDRESS_BYTES] = {4, uint8_t(a >> 24), uint8_t(a >> 16),
                                              uint8_t(a >> 8), uint8_t(a)};
  return nextHopV4_->AnyContains(typed);
}

bool ClientFlowTag::MatchesIPv6NextHopAddress(std::span<const uint8_t> address) const {
  if (!nextHopV6_ || address.size() != 16) return false;
  uint8_t typed[TYPED_ADDRESS_BYTES] = {6};
  std::copy(address.begin(), address.end(), typed + 1);
  return nextHopV6_->AnyContains(typed);
}

// Without patterns (no pattern state) nothing matches.
bool ClientFlowTag::MatchesBGPASPath(std::string_view path) const {
  return patterns_ && patterns().asPath.cachedSearch(path);
}
bool ClientFlowTag::MatchesBGPCommunity(std::string_view community) const {
  return patterns_ && patterns().community.cachedSearch(community);
}
bool ClientFlowTag::MatchesBGPCommunityNoCache(std::string_view community) const {
  return patterns_ && patterns().community.search(community);
}
size_t ClientFlowTag::ASPathCacheSize() const {
  return patterns_ ? patterns_->asPath.cacheSize() : 0;
}
size_t ClientFlowTag::CommunityCacheSize() const {
  return patterns_ ? patterns_->community.cacheSize() : 0;
}

template <bool Source>
bool ClientFlowTag::matchesSide(const record::FLX& f) const {
  const FlowTag& t = tag_;
  if (t.hastcpflags() && !MatchesTCPFlags(f.TcpFlags())) return false;
  if (t.hasprotocols() && !MatchesProtocol(f.Protocol())) return false;
  if (t.hasinterfacenameregexes() &&
      !MatchesSNMPInterfaceIDsFromRegexes(Source ? f.InputPort() : f.OutputPort())) {
    return false;
  }
  if (t.hasports() && !MatchesPort(Source ? f.L4SrcPort() : f.L4DstPort())) return false;
  if (t.hasasns() && !MatchesASN(Source ? f.SrcAs() : f.DstAs())) return false;
  if (t.hasvlans() && !MatchesVLan(Source ? f.VlanIn() : f.VlanOut())) return false;
  if (t.haslasthopasnames() && !MatchesLastHopASNByName(Source ? f.SrcAs() : f.DstAs())) {
    return false;
  }
  if (t.hasnexthopasnames() &&
      !MatchesNextHopASNByName(Source ? f.SrcNextHopAs() : f.DstNextHopAs())) {
    return false;
  }
  if (t.hasnexthopasns() && !MatchesNextHopASN(Source ? f.SrcNextHopAs() : f.DstNextHopAs())) {
    return false;
  }
  if (t.hasmacs() && !MatchesMAC(Source ? f.SrcEthMac() : f.DstEthMac())) return false;
  if (t.hascountries() && !MatchesCountry(Source ? f.SrcGeo() : f.DstGeo())) return false;
  if (t.hasnexthopv4s()) {
    const uint32_t nh = Source ? f.Ipv4SrcNextHop() : f.Ipv4DstNextHop();
    if (nh == 0 || !MatchesIPv4NextHopAddress(nh)) return false;
  }
  if (t.hasnexthopv6s() &&
      !MatchesIPv6NextHopAddress(Source ? f.Ipv6SrcNextHop() : f.Ipv6DstNextHop())) {
    return false;
  }
  if (t.hasbgpaspaths() &&
      !MatchesBGPASPath(Source ? f.SrcBgpAsPathBytes() : f.DstBgpAsPathBytes())) {
    return false;
  }
  if (t.hasbgpcommunity() &&
      !MatchesBGPCommunity(Source ? f.SrcBgpCommunityBytes() : f.DstBgpCommunityBytes())) {
    return false;
  }
  return MatchesFlexColumns(f);
}

bool ClientFlowTag::MatchesFlowSource(const record::FLX& flow) const {
  return matchesSide<true>(flow);
}
bool ClientFlowTag::MatchesFlowDestination(const record::FLX& flow) const {
  return matchesSide<false>(flow);
}

int ClientFlowTag::ActiveFieldCount() const {
  const FlowTag& t = tag_;
  const bool flags[] = {t.hasinterfacenameregexes(),
                        t.hasprotocols(),
                        t.hastcpflags(),
                        t.hasports(),
                        t.hasasns(),
                        t.hasvlans(),
                        t.haslasthopasnames(),
                        t.hasnexthopasnames(),
                        t.hasnexthopasns(),
                        t.hasmacs(),
                        t.hascountries(),
                        t.hasnexthopv4s(),
                        t.hasnexthopv6s(),
                        t.hasbgpaspaths(),
                        t.hasbgpcommunity()};
  int n = std::popcount(customColumnsBitmask_);
  for (bool f : flags) n += f ? 1 : 0;
  return n;
}

}  // namespace flx::tagging
