// The tagging-service client's dispatcher on any frame: decoded with the protocol's limits, cache
// updates handed to a cache that reads every list, answers counted as the client counts them,
// nothing thrown, nothing fatal.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "tagging/request_builder.h"
#include "tagging/service_client.h"

using namespace flx::tagging;

namespace {
class ReadingCache : public TagCacheUpdater {
 public:
  void UpdateFromServerTags(const ClientCacheUpdate& u) override {
    for (const FlowTag& t : u.creates()) n += t.id() + t.tag().size();
    for (uint64_t id : u.deletes()) n += id;
  }
  void UpdateFromASNCache(const ClientASNCacheUpdate& u) override {
    for (const ASNIDList& l : u.lasthopasnids()) n += l.asnids_size();
    for (const ASNIDList& l : u.nexthopasnids()) n += l.asnids_size();
  }
  void UpdateFromInterfacesCache(const ClientInterfacesCacheUpdate& u) override {
    for (const SNMPIDList& l : u.snmpids()) n += l.snmpids_size();
  }
  size_t TagCount() const override { return 0; }
  nlohmann::json Status() const override { return nlohmann::json::object(); }
  uint64_t n = 0;
};

class CountingSink : public MessageSink {
 public:
  void StatusRequest(uint64_t id) override { n += id; }
  void Answer(std::shared_ptr<TagResponseBatch> r) override {
    n += uint64_t(IPAddressCount(*r));
    ResetBatch(*r, r->batchid() + 1, 0);
    if (IPAddressCount(*r) != 0) __builtin_trap();
  }
  void Unknown() override { n++; }
  void Undecodable(const flx::runtime::Error& err) override { n += err.message().size(); }
  uint64_t n = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadingCache cache;
  CountingSink sink;
  DispatchFrame(std::string_view(reinterpret_cast<const char*>(data), size), cache, sink);
  return 0;
}
