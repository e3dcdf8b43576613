#include "tagging/resolution.h"

#include <algorithm>
#include <memory>

namespace flx::tagging {

namespace {

// ids[i] with lists[i], for every i that has both; counts the ids without a list.
template <typename List, typename Fn>
void eachPair(const google::protobuf::RepeatedField<uint64_t>& ids,
              const google::protobuf::RepeatedPtrField<List>& lists, size_t* withoutList, Fn fn) {
  const int n = std::min(ids.size(), lists.size());
  for (int i = 0; i < n; i++) fn(ids[i], lists[i]);
  if (withoutList) *withoutList = size_t(ids.size() - n);
}

template <typename Values>
SharedUint32Set makeSet(const Values& values) {
  auto s = std::make_shared<Uint32Set>();
  s->Reserve(size_t(values.size()));
  for (uint32_t v : values) s->Insert(v);
  return s;
}

}  // namespace

SetsPerTag LastHopASNIDsPerTag(const ClientASNCacheUpdate& u, size_t* withoutList) {
  SetsPerTag out;
  eachPair(u.lasthoptagids(), u.lasthopasnids(), withoutList,
           [&](uint64_t id, const ASNIDList& l) { out[id] = makeSet(l.asnids()); });
  return out;
}

SetsPerTag NextHopASNIDsPerTag(const ClientASNCacheUpdate& u, size_t* withoutList) {
  SetsPerTag out;
  eachPair(u.nexthoptagids(), u.nexthopasnids(), withoutList,
           [&](uint64_t id, const ASNIDList& l) { out[id] = makeSet(l.asnids()); });
  return out;
}

SetsPerTag SNMPIDsForTagID(const ClientInterfacesCacheUpdate& u, size_t* withoutList) {
  SetsPerTag out;
  eachPair(u.tagids(), u.snmpids(), withoutList,
           [&](uint64_t id, const SNMPIDList& l) { out[id] = makeSet(l.snmpids()); });
  return out;
}

std::unordered_map<uint32_t, std::vector<uint64_t>> TagIDsForSNMPIDs(
    const ClientInterfacesCacheUpdate& u, size_t* withoutList) {
  std::unordered_map<uint32_t, std::vector<uint64_t>> out;
  eachPair(u.tagids(), u.snmpids(), withoutList, [&](uint64_t id, const SNMPIDList& l) {
    for (uint32_t snmp : l.snmpids()) out[snmp].push_back(id);
  });
  return out;
}

}  // namespace flx::tagging
