// The local tag cache driven through random sequences of the service's updates: replace-all,
// creates (new ids, cached ids, ids given twice, id 0, flags that disagree with their lists,
// networks and patterns that do not parse, wide ranges), deletes, AS-name and interface updates
// (lists shorter or longer than their ids), some of them decoded from raw bytes as the service's
// messages, tag updates applied as messages and as frames (as the service client applies them),
// with batches matched and the status written (as the client's status reply writes it)
// in between. No sequence may reach a consistency stop, the status must always be written as
// valid JSON, and the cache's tag count must agree with a plain model of the updates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_tagging_common.h"
#include "tagging/flow_scan.h"
#include "tagging/map_recycler.h"
#include "tagging/service_client.h"
#include "tagging/tag_cache.h"
#include "tagging/wire.h"

using namespace flx;
using namespace flx::tagging;

namespace {

using fuzz::Input;

uint32_t value32(Input& in) {
  const uint32_t bases[] = {0, 0x7FFFFFFF, 0xFFFF0000};
  return bases[in.Byte() % 3] + (in.U32() & 0xFFFF);
}

FlowTag makeTag(Input& in) {
  FlowTag t;
  t.set_id(in.Byte() % 40);  // 0 included, and ids that collide
  t.set_tag(in.Bytes(12));
  const uint8_t which = in.Byte(), more = in.Byte();
  if (which & 1) {
    for (int n = in.Byte() % 3; n > 0; n--) {
      PortRange* r = t.add_portranges();
      r->set_start(value32(in));
      // Short ranges (expanded) or wide ones (kept whole), not thousands of values a tag.
      r->set_end(in.Byte() & 1 ? r->start() + in.Byte() : r->start() + (in.U32() | 0x10000));
    }
  }
  if (which & 2) {
    for (int n = in.Byte() % 3; n > 0; n--) t.add_protocols(in.Byte() % 8);
  }
  if (which & 4) {
    for (int n = in.Byte() % 2; n >= 0; n--) {
      (in.Byte() & 1 ? t.add_nexthopv4s() : t.add_nexthopv6s())->assign(in.Bytes(20));
    }
    if (in.Byte() & 1) t.add_nexthopv4s("10.0.0.0/8");
  }
  if (which & 8) {
    FlexIPAddress* a = MutableFlexIPAddresses(t, FLEX_INET_SLOT + in.Byte() % 5)->Add();
    a->set_ip(in.Bytes(17));
    a->set_ipmask(in.Bytes(17));
  }
  if (which & 16) {
    FlexStringMatch* m = MutableFlexStringMatches(t, FLEX_STR_SLOT + in.Byte() % 17)->Add();
    m->set_action(in.Byte() % 4);
    m->set_value(in.Bytes(6));
  }
  if (which & 32) {
    auto* r = MutableFlexUint64Ranges(t, in.Byte() % 5)->Add();
    r->set_start(uint64_t(value32(in)) << (in.Byte() % 33));
    r->set_end(r->start() + in.Byte());
  }
  if (which & 64) t.add_bgpaspaths(in.Bytes(8));
  if (which & 128) t.add_lasthopasnames("x"), t.add_nexthopasnames("y");
  if (more & 1) t.add_interfacenameregexes("e");
  if (more & 2) t.set_tcpflags(in.Byte());
  if (more & 4) {
    t.set_iskvtag(true);
    TagKV* kv = (in.Byte() & 1 ? t.add_sourcetagkvs() : t.add_destinationtagkvs());
    kv->set_id(in.Byte() % 4);
    kv->set_value(in.U32());
  }
  t.set_edateunixnano(int64_t(in.U32()) - 0x7FFFFFFF);
  // Flags as the lists say, or as the input says.
  if (more & 8) {
    UpdateHasBools(t);
  } else {
    t.set_hasports(more & 16), t.set_hasprotocols(more & 32), t.set_hasnexthopv4s(more & 64);
    t.set_hasinterfacenameregexes(more & 128), t.set_haslasthopasnames(which & 1);
    t.set_hasnexthopasnames(which & 2), t.set_hasinet00(which & 4), t.set_hasstr00(which & 8);
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InstallMapping();
  Input in(data, size);
  MapRecycler recycler;
  TagCache cache(nullptr, "", nullptr, &recycler);
  std::map<uint64_t, bool> model;
  std::vector<record::Record> flows;
  for (uint32_t k = 0; k < 4; k++) flows.push_back(fuzz::MakeFlow("7018 3356 abc", 0x9E37 * k));
  const FlowScan scan = ScanFlows(std::span<const record::Record>(flows));
  const auto follow = [&](const ClientCacheUpdate& u) {
    if (u.replacescache()) model.clear();
    for (uint64_t id : u.deletes()) model.erase(id);
    for (const FlowTag& t : u.creates()) {
      if (CacheTakes(t)) model[t.id()] = true;
    }
  };
  // Either as a message or as the service client applies a frame: its view, each create
  // decoded from the frame as it is applied (and then kept packed when nothing reads it whole).
  const auto apply = [&](const ClientCacheUpdate& u, bool asFrame) {
    if (!asFrame) {
      cache.UpdateFromServerTags(u);
      follow(u);
      return;
    }
    ClientServerMessage m;
    *m.mutable_clientcacheupdate() = u;
    const std::string frame = m.SerializeAsString();  // the view points into it
    auto d = DecodeFrame(frame, size_t(cache.MaxUpdateTags()));
    if (!d.ok()) return;  // texts that are not UTF-8: the frame does not decode
    if (!d.value().cacheUpdate) std::abort();
    cache.UpdateFromServerTagsView(*d.value().cacheUpdate);
    follow(d.value().cacheUpdate->ToMessage());
  };
  for (int step = 0; step < 64 && !in.Done(); step++) {
    switch (in.Byte() % 8) {
      case 0: {  // a cache update as the service's bytes
        ClientCacheUpdate u;
        if (!u.ParseFromString(in.Bytes(200))) break;
        apply(u, true);
        break;
      }
      case 1:
      case 2: {  // creates and deletes built from the input
        const bool asFrame = step % 2 == 0;
        ClientCacheUpdate u;
        u.set_replacescache(in.Byte() % 8 == 0);
        for (int n = in.Byte() % 6; n > 0; n--) u.add_deletes(in.Byte() % 40);
        for (int n = in.Byte() % 6; n > 0; n--) *u.add_creates() = makeTag(in);
        apply(u, asFrame);
        break;
      }
      case 3: {
        ClientASNCacheUpdate u;
        if (in.Byte() & 1) {
          if (!u.ParseFromString(in.Bytes(100))) break;
        } else {
          for (int n = in.Byte() % 8; n > 0; n--) u.add_lasthoptagids(in.Byte() % 40);
          for (int n = in.Byte() % 8; n > 0; n--) u.add_lasthopasnids()->add_asnids(in.Byte());
          for (int n = in.Byte() % 8; n > 0; n--) u.add_nexthoptagids(in.Byte() % 40);
          for (int n = in.Byte() % 8; n > 0; n--) u.add_nexthopasnids()->add_asnids(in.Byte());
        }
        cache.UpdateFromASNCache(u);
        break;
      }
      case 4: {
        ClientInterfacesCacheUpdate u;
        if (in.Byte() & 1) {
          if (!u.ParseFromString(in.Bytes(100))) break;
        } else {
          for (int n = in.Byte() % 8; n > 0; n--) u.add_tagids(in.Byte() % 40);
          for (int n = in.Byte() % 8; n > 0; n--) u.add_snmpids()->add_snmpids(in.Byte() % 16);
        }
        cache.UpdateFromInterfacesCache(u);
        break;
      }
      case 5:
      case 6: {
        const LocalTagResults r =
            cache.FetchTags(std::span<const record::Record>(flows), 1 + in.Byte() % 3, scan);
        for (const std::string& s : r.SourceTags) {
          if (s.size() > MAX_TAG_TEXT) std::abort();
        }
        break;
      }
      case 7: {
        // The status as the service client writes it into its reply: tag texts are the
        // service's bytes, so bad UTF-8 must come out replaced, never fail the reply.
        auto text = StatusJSON(cache.Status());
        if (!text.ok() || !nlohmann::json::accept(text.value())) std::abort();
        (void)cache.LastHopASNIDsForTagID(in.Byte() % 40);
        (void)cache.TagMatchesSNMPIDFunc()(in.Byte(), in.Byte() % 40);
        break;
      }
    }
    if (cache.TagCount() != model.size()) std::abort();
  }
  return 0;
}
