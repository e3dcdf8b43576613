#include "tagging/request_builder.h"

#include <chrono>

#include "prefix/address.h"
#include "tagging/stop.h"

namespace flx::tagging {

std::string IPv6Key(uint64_t left, uint64_t right) {
  std::string s = std::to_string(left);
  s += ',';
  s += std::to_string(right);
  return s;
}

FlowIP NewFlowIP(uint32_t ipv4, std::span<const uint8_t> ipv6) {
  FlowIP ip;
  if (ipv4 != 0) {
    ip.Type = IPType::IPv4;
    ip.IPv4 = ipv4;
  } else if (!ipv6.empty()) {
    prefix::IPv6Address a = prefix::NewIPv6Address(ipv6, 128);
    ip.Type = IPType::IPv6;
    ip.IPv6 = IPv6Key(a.Left, a.Right);
  }
  return ip;
}

int TagRequestBatchBuilder::addIPv4(uint32_t a) {
  return v4_.try_emplace(a, int(v4_.size())).first->second;
}

int TagRequestBatchBuilder::addIPv6(std::string_view key) {
  if (auto it = v6_.find(key); it != v6_.end()) return it->second;
  const int ordinal = int(v6_.size());
  v6_.emplace(std::string(key), ordinal);
  return ordinal;
}

int TagRequestBatchBuilder::addMAC(uint64_t mac) {
  return mac_.try_emplace(mac, int(mac_.size())).first->second;
}

int TagRequestBatchBuilder::add(const FlowIP& ip) {
  switch (ip.Type) {
    case IPType::IPv4:
      return addIPv4(ip.IPv4);
    case IPType::IPv6:
      return addIPv6(ip.IPv6);
    case IPType::None:
      break;
  }
  return -1;
}

void TagRequestBatchBuilder::AddRecord(const FlowIP& source, const FlowIP& dest, uint64_t sourceMAC,
                                       uint64_t destMAC) {
  RecordPositions& r = records_.emplace_back();
  r.source = add(source);
  r.dest = add(dest);
  r.sourceMAC = addMAC(sourceMAC);
  r.destMAC = addMAC(destMAC);
  r.sourceType = source.Type;
  r.destType = dest.Type;
}

TagRequestBatch TagRequestBatchBuilder::Batch(uint64_t batchID) {
  TagRequestBatch b;
  BatchInto(batchID, b);
  return b;
}

void TagRequestBatchBuilder::BatchInto(uint64_t batchID, TagRequestBatch& b) {
  b.Clear();
  b.set_batchid(batchID);
  auto* v4 = b.mutable_ipv4addresses();
  v4->Reserve(int(v4_.size()));
  v4Pos_.resize(v4_.size());
  for (const auto& [a, ordinal] : v4_) {
    v4Pos_[size_t(ordinal)] = v4->size();
    v4->Add(a);
  }
  auto* v6 = b.mutable_ipv6addresses();
  v6->Reserve(int(v6_.size()));
  v6Pos_.resize(v6_.size());
  for (const auto& [k, ordinal] : v6_) {
    v6Pos_[size_t(ordinal)] = v6->size();
    v6->Add()->assign(k);
  }
  auto* macs = b.mutable_macaddresses();
  macs->Reserve(int(mac_.size()));
  macPos_.resize(mac_.size());
  for (const auto& [m, ordinal] : mac_) {
    macPos_[size_t(ordinal)] = macs->size();
    macs->Add(m);
  }
  const auto position = [&](IPType t, int32_t ordinal) -> int32_t {
    switch (t) {
      case IPType::IPv4:
        return v4Pos_[size_t(ordinal)];
      case IPType::IPv6:
        return v6Pos_[size_t(ordinal)];
      case IPType::None:
        break;
    }
    return -1;
  };
  for (RecordPositions& r : records_) {
    r.source = position(r.sourceType, r.source);
    r.dest = position(r.destType, r.dest);
    r.sourceMAC = macPos_[size_t(r.sourceMAC)];
    r.destMAC = macPos_[size_t(r.destMAC)];
  }
  b.set_requesttimeunixnano(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  batched_ = true;
}

namespace {
template <typename Map, typename Key>
int positionOf(const Map& m, const std::vector<int32_t>& positions, const Key& k, bool batched,
               std::string_view what) {
  auto it = m.find(k);
  if (!batched || it == m.end()) ConsistencyStop(what);
  return positions[size_t(it->second)];
}
}  // namespace

int TagRequestBatchBuilder::RequestIndexForIPv4Address(uint32_t a) const {
  return positionOf(v4_, v4Pos_, a, batched_, "Could not find v4 address in request batch");
}

int TagRequestBatchBuilder::RequestIndexForIPv6Address(std::string_view key) const {
  return positionOf(v6_, v6Pos_, key, batched_, "Could not find v6 address in request batch");
}

int TagRequestBatchBuilder::RequestIndexForMACAddress(uint64_t mac) const {
  return positionOf(mac_, macPos_, mac, batched_, "Could not find MAC address in request batch");
}

int IPAddressCount(const TagResponseBatch& r) {
  return r.ipv4tagindexes_size() + r.ipv6tagindexes_size();
}

void ResetBatch(TagResponseBatch& r, uint64_t batchID, int64_t requestTimeUnixNano) {
  r.set_batchid(batchID);
  r.set_requesttimeunixnano(requestTimeUnixNano);
  r.mutable_tags()->Clear();
  r.mutable_globalmappings()->Clear();
  r.mutable_ipv4tagindexes()->Clear();
  r.mutable_ipv6tagindexes()->Clear();
  r.mutable_macaddressindexes()->Clear();
  r.mutable_ipv4ipmappingindexes()->Clear();
  r.mutable_ipv6ipmappingindexes()->Clear();
  r.mutable_ipv4asns()->Clear();
  r.mutable_ipv6asns()->Clear();
}

}  // namespace flx::tagging
