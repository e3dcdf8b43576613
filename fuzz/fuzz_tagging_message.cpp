// Every message the tagging service can send, through the decoder and what reads each member: the
// tags of answers and cache updates become client tags and are matched against records, the
// resolution updates are read into their tables, mappings and status requests are handled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_tagging_common.h"
#include "tagging/resolution.h"
#include "tagging/wire.h"

using namespace flx::tagging;

namespace {
const std::vector<flx::record::Record>& flows() {
  static const std::vector<flx::record::Record> f = {
      fuzz::MakeFlow("174 7018 3356", 7018), fuzz::MakeFlow("65000:1 65000:120", 12),
      fuzz::MakeFlow("", 0), fuzz::MakeFlow("\xff\xfe ABC abc", 0xFFFFFFFF)};
  return f;
}

// Tags from the service: matched, re-encoded, and made again from their encoding.
void useTag(const FlowTag& t, bool forCache) {
  ClientFlowTag ct = forCache ? NewClientFlowTagForLocalCache(t) : NewClientFlowTag(t);
  fuzz::MatchAll(ct, flows());
  (void)MatchesDeviceID(t, 7);
  (void)IsValid(t);
  auto b = MarshalWithTagID(t);
  if (!b.ok()) std::abort();
  auto again = UnmarshalFlowTag(std::string_view(*b).substr(8));
  if (!again.ok() || again->id() != t.id()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InstallMapping();
  auto m = UnmarshalClientServerMessage({reinterpret_cast<const char*>(data), size});
  if (!m.ok()) return 0;
  switch (m->Message_case()) {
    case ClientServerMessage::kTagResponseBatch: {
      const TagResponseBatch& a = m->tagresponsebatch();
      for (const SerializedFlowTag& s : a.tags()) {
        auto t = UnmarshalFlowTag(s.bytes());
        if (t.ok()) useTag(*t, false);
      }
      // Only that each decodes or is refused without harm: the mapping itself is not used.
      for (const SerializedIPMapping& s : a.globalmappings())
        UnmarshalIPMapping(s.bytes()).Ignore();
      break;
    }
    case ClientServerMessage::kClientCacheUpdate:
      for (const FlowTag& t : m->clientcacheupdate().creates()) useTag(t, true);
      break;
    case ClientServerMessage::kClientInterfacesCacheUpdate: {
      size_t missing = 0;
      const auto perTag = SNMPIDsForTagID(m->clientinterfacescacheupdate(), &missing);
      const auto perID = TagIDsForSNMPIDs(m->clientinterfacescacheupdate(), &missing);
      if (perTag.size() > size_t(m->clientinterfacescacheupdate().tagids_size())) std::abort();
      (void)perID;
      break;
    }
    case ClientServerMessage::kClientASNCacheUpdate: {
      size_t missing = 0;
      (void)LastHopASNIDsPerTag(m->clientasncacheupdate(), &missing);
      (void)NextHopASNIDsPerTag(m->clientasncacheupdate(), &missing);
      break;
    }
    case ClientServerMessage::kClientStatusRequest: {
      ClientServerMessage reply;
      reply.mutable_clientstatusresponse()->set_requestid(m->clientstatusrequest().requestid());
      reply.mutable_clientstatusresponse()->set_status("{}");
      if (UnmarshalClientServerMessage(Marshal(reply))->clientstatusresponse().requestid() !=
          m->clientstatusrequest().requestid()) {
        std::abort();
      }
      break;
    }
    case ClientServerMessage::kFlexibleColumnMappingsRequest: {
      const auto& map = m->flexiblecolumnmappingsrequest().flexiblecolumnmappings();
      FlexColumnTable table({map.begin(), map.end()});
      if (table.Size() > size_t(map.size())) std::abort();
      break;
    }
    default:  // the client's own messages, and none: decoded again from their encoding
      if (!UnmarshalClientServerMessage(Marshal(*m)).ok()) std::abort();
      break;
  }
  return 0;
}
