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

void TagRequestBatchBuilder::AddIPv4Address(uint32_t a) { v4_.try_emplace(a, -1); }

void TagRequestBatchBuilder::AddIPv6Address(std::string_view key) {
  if (v6_.find(key) == v6_.end()) v6_.emplace(std::string(key), -1);
}

void TagRequestBatchBuilder::AddMACAddress(uint64_t mac) { mac_.try_emplace(mac, -1); }

void TagRequestBatchBuilder::Add(const FlowIP& ip) {
  if (ip.Type == IPType::IPv4) {
    AddIPv4Address(ip.IPv4);
  } else if (ip.Type == IPType::IPv6) {
    AddIPv6Address(ip.IPv6);
  }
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
  for (auto& [a, pos] : v4_) {
    pos = v4->size();
    v4->Add(a);
  }
  auto* v6 = b.mutable_ipv6addresses();
  v6->Reserve(int(v6_.size()));
  for (auto& [k, pos] : v6_) {
    pos = v6->size();
    v6->Add()->assign(k);
  }
  auto* macs = b.mutable_macaddresses();
  macs->Reserve(int(mac_.size()));
  for (auto& [m, pos] : mac_) {
    pos = macs->size();
    macs->Add(m);
  }
  b.set_requesttimeunixnano(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  batched_ = true;
}

namespace {
template <typename Map, typename Key>
int positionOf(const Map& m, const Key& k, bool batched, std::string_view what) {
  auto it = m.find(k);
  if (!batched || it == m.end() || it->second < 0) ConsistencyStop(what);
  return it->second;
}
}  // namespace

int TagRequestBatchBuilder::RequestIndexForIPv4Address(uint32_t a) const {
  return positionOf(v4_, a, batched_, "Could not find v4 address in request batch");
}

int TagRequestBatchBuilder::RequestIndexForIPv6Address(std::string_view key) const {
  return positionOf(v6_, key, batched_, "Could not find v6 address in request batch");
}

int TagRequestBatchBuilder::RequestIndexForMACAddress(uint64_t mac) const {
  return positionOf(mac_, mac, batched_, "Could not find MAC address in request batch");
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
