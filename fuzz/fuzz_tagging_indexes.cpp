// Every field index kind driven through random sequences of adds, deletes, second adds,
// transactions, searches, status reports and resolution updates, the way the tag index drives
// them (slot positions from one tag id store, every index sees every change, changes inside a
// transaction). No sequence may reach a consistency stop, and after every commit each index's
// slot lists must agree with the store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "fuzz_tagging_common.h"
#include "tagging/field_index.h"
#include "tagging/flow_scan.h"
#include "tagging/inet_index.h"
#include "tagging/map_recycler.h"
#include "tagging/prefix_index.h"
#include "tagging/server_index.h"
#include "tagging/tag_id_store.h"
#include "tagging/tcp_flags_index.h"
#include "tagging/value_index.h"

using namespace flx;
using namespace flx::tagging;

namespace {

using fuzz::Input;

// A value near 0, near the middle or near the largest value of the type.
template <typename V>
V value(Input& in) {
  const V max = ~V(0);
  const V bases[] = {V(0), V(max / 2), V(max - 0xFFFF)};
  return V(bases[in.Byte() % 3] + V(in.U32() & 0xFFFF));
}

FlowTag makeTag(Input& in, uint64_t id) {
  FlowTag t;
  t.set_id(id);
  const uint8_t which = in.Byte();
  if (which & 1) {
    for (int n = in.Byte() % 4; n > 0; n--) t.add_protocols(in.Byte() % 8);
  }
  if (which & 2) {
    for (int n = in.Byte() % 3; n > 0; n--) {
      PortRange* r = t.add_portranges();
      r->set_start(value<uint32_t>(in));
      r->set_end(in.Byte() & 1 ? r->start() + in.Byte() : value<uint32_t>(in));
    }
    t.set_hasports(true);
  }
  if (which & 4) {
    for (int n = in.Byte() % 3; n > 0; n--) {
      FlexUint64Range* r = t.add_int6400();
      r->set_start(value<uint64_t>(in));
      r->set_end(in.Byte() & 1 ? r->start() + in.Byte() : value<uint64_t>(in));
    }
    t.set_hasint6400(true);
  }
  if (which & 8) t.set_tcpflags(in.Byte());
  if (which & 16) {
    for (int n = in.Byte() % 3; n > 0; n--) {
      FlexIPAddress* a = t.add_inet00();
      a->set_ip(in.Bytes(17));
      a->set_ipmask(in.Bytes(17));
    }
    t.set_hasinet00(t.inet00_size() > 0);
  }
  if (which & 32) {
    for (int n = in.Byte() % 3; n > 0; n--) {
      FlexStringMatch* m = t.add_str00();
      m->set_action(in.Byte() % 4);
      m->set_value(in.Bytes(6));
    }
    t.set_hasstr00(t.str00_size() > 0);
  }
  t.set_hasnexthopasnames(which & 64);
  t.set_hasinterfacenameregexes(which & 128);
  return t;
}

record::Record makeFlow(Input& in) {
  record::Record r = record::NewFLX();
  r.SetProtocol(in.Byte() % 8);
  r.SetL4SrcPort(value<uint32_t>(in)), r.SetL4DstPort(value<uint32_t>(in));
  r.SetTcpFlags(in.Byte());
  r.SetSrcNextHopAs(in.Byte() % 16), r.SetDstNextHopAs(in.Byte() % 16);
  r.SetInputPort(in.Byte() % 16), r.SetOutputPort(in.Byte() % 16);
  record::Custom_List l = record::NewCustomList(r.Seg(), 3);
  l.At(0).SetId(1000 + 0), l.At(0).Value().SetUint64Val(value<uint64_t>(in));
  const std::string text = in.Bytes(8);
  l.At(1).SetId(1000 + 12), l.At(1).Value().SetStrVal(text);
  const std::string addr = in.Bytes(18);
  l.At(2).SetId(1000 + 29);
  l.At(2).Value().SetAddrVal(
      record::Bytes(reinterpret_cast<const uint8_t*>(addr.data()), addr.size()));
  r.SetCustom(l);
  return r;
}

SetsPerTag perTagSets(Input& in) {
  SetsPerTag out;
  for (int n = in.Byte() % 8; n > 0; n--) {
    auto s = std::make_shared<Uint32Set>();
    for (int k = in.Byte() % 4; k > 0; k--) s->Insert(in.Byte() % 16);
    out[1 + in.Byte() % 32] = std::move(s);
  }
  return out;
}

// The slot lists of every index against the store.
void checkSlots(const TagIDStore& store, const std::vector<TagFieldIndex*>& indexes) {
  for (TagFieldIndex* ix : indexes) {
    const auto* base = dynamic_cast<const BaseFieldIndex*>(ix);
    const auto& indexed = ix->IndexedIDs();
    const auto& unindexed = base->UnindexedIDs();
    if (indexed.size() != store.Store().size() || unindexed.size() != indexed.size()) std::abort();
    int count = 0;
    for (size_t p = 0; p < indexed.size(); p++) {
      const uint64_t id = store.Store()[p];
      if (indexed[p] != 0) count++;
      if (indexed[p] != 0 && unindexed[p] != 0) std::abort();
      if (id != 0 && indexed[p] != id && unindexed[p] != id) std::abort();
      if (id == 0 && indexed[p] != 0) std::abort();
    }
    if (count != ix->IndexedTagCount()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InstallMapping();
  static MapRecycler recycler;
  Input in(data, size);

  // (A small store: the default room for 10 000 tags would be most of each run's cost.)
  TagIDStore store(nullptr, "", 64);
  std::vector<std::unique_ptr<TagFieldIndex>> owned;
  owned.push_back(NewPrefixFieldIndex(
      "str00", &recycler, [](const ClientFlowTag& t) -> const auto& { return t.Tag().str00(); },
      [](int f, const record::FLX&, const FlowScan& s) -> std::string_view {
        const record::CustomValue* v = s.GetFlexStrValue(f, 0);
        return v ? v->StrValBytes() : std::string_view();
      },
      [](ClientFlowTag& t) { t.MutableTag().set_hasstr00(false); }));
  owned.push_back(NewFlexInetFieldIndex(0, &recycler));
  owned.push_back(NewUint32Index(
      "protocol", &recycler,
      [](const ClientFlowTag& t) {
        return std::vector<uint32_t>(t.Tag().protocols().begin(), t.Tag().protocols().end());
      },
      [](int, bool, const record::FLX& f, const FlowScan&) { return f.Protocol(); },
      [](ClientFlowTag& t) { t.MutableTag().set_hasprotocols(false); }));
  owned.push_back(NewUint32RangeIndex(
      "port", &recycler,
      [](const ClientFlowTag& t) {
        std::vector<Uint32Range> out;
        if (t.Tag().hasports()) {
          for (const PortRange& p : t.Tag().portranges()) out.push_back({p.start(), p.end()});
        }
        return out;
      },
      [](int, bool src, const record::FLX& f, const FlowScan&) {
        return src ? f.L4SrcPort() : f.L4DstPort();
      },
      [](ClientFlowTag& t) { t.MutableTag().set_hasports(false); }));
  owned.push_back(NewUint64RangeIndex(
      "int64_00", &recycler,
      [](const ClientFlowTag& t) {
        std::vector<Uint64Range> out;
        if (t.Tag().hasint6400()) {
          for (const FlexUint64Range& p : t.Tag().int6400()) out.push_back({p.start(), p.end()});
        }
        return out;
      },
      [](int f, bool, const record::FLX&, const FlowScan& s) -> uint64_t {
        const record::CustomValue* v = s.GetFlexInt64Value(f, 0);
        return v ? v->Uint64Val() : 0;
      },
      [](ClientFlowTag& t) { t.MutableTag().set_hasint6400(false); }));
  owned.push_back(NewTCPFlagsIndex(&recycler));
  auto server = NewServerUint32Index(
      "nexthop_as_name", &recycler,
      [](const ClientFlowTag& t) { return t.Tag().hasnexthopasnames(); },
      [](int, bool src, const record::FLX& f, const FlowScan&) {
        return src ? f.SrcNextHopAs() : f.DstNextHopAs();
      },
      [](ClientFlowTag& t) { t.MutableTag().set_hasnexthopasnames(false); });
  auto snmp = NewSNMPInterfaceIndex(&recycler);
  std::vector<TagFieldIndex*> indexes;
  for (auto& ix : owned) indexes.push_back(ix.get());
  indexes.push_back(server.get());
  indexes.push_back(snmp.get());

  bool open = false;
  auto begin = [&] {
    if (open) return;
    for (TagFieldIndex* ix : indexes) ix->BeginTransaction();
    open = true;
  };
  auto commit = [&] {
    if (!open) return;
    for (TagFieldIndex* ix : indexes) ix->CommitTransaction();
    open = false;
    checkSlots(store, indexes);
  };

  for (int steps = 0; !in.Done() && steps < 400; steps++) {
    switch (in.Byte() % 9) {
      case 0:
        begin();
        break;
      case 1:
        commit();
        break;
      case 2:
      case 3: {  // an add; the store keeps the position of an id it holds (a second add)
        begin();
        ClientFlowTag cached(makeTag(in, 1 + in.Byte() % 32));
        const int pos = store.Add(cached.ID());
        for (TagFieldIndex* ix : indexes) {
          ix->AddTag(cached, pos);
          ix->MarkAsIndexed(cached);
        }
        break;
      }
      case 4: {
        begin();
        const uint64_t id = 1 + in.Byte() % 32;
        const int pos = store.Delete(id);
        if (pos < 0) break;
        for (TagFieldIndex* ix : indexes) ix->DeleteTag(id, pos);
        break;
      }
      case 5: {  // a search of every index on both sides, and the slot steps over the answers
        std::vector<record::Record> flows;
        for (int n = 1 + in.Byte() % 3; n > 0; n--) flows.push_back(makeFlow(in));
        const FlowScan scan = ScanFlows(std::span<const record::Record>(flows));
        for (int f = 0; f < int(flows.size()); f++) {
          for (bool src : {true, false}) {
            std::vector<uint64_t> working = store.GetWorkingSlice();
            bool first = true;
            for (TagFieldIndex* ix : indexes) {
              TagIDSetPtr m = ix->MatchedIDs(f, src, flows[size_t(f)], scan);
              std::vector<uint64_t> slots((store.Store().size() + 63) / 64, 0);
              ix->AddMatchedSlots(f, src, flows[size_t(f)], scan, slots);
              if (first) {
                ix->MarkUnindexedTagIDs(working, store.LastPosition());
                store.SetMatchedIDs(working, *m);
                first = false;
              } else {
                store.CollideSubsequentIndex(working, ix->IndexedIDs(), *m);
              }
              recycler.RecycleUint64BoolMap(std::move(m));
            }
            TagIDSet out;
            TagIDStore::ConvertWorkingToMap(working, out);
            store.AllTagIDsMap(out);
          }
        }
        break;
      }
      case 6:
        server->UpdateIndex(perTagSets(in));
        break;
      case 7: {
        ClientInterfacesCacheUpdate u;
        for (int n = in.Byte() % 8; n > 0; n--) {
          u.add_tagids(1 + in.Byte() % 32);
          if (in.Byte() & 1) {
            SNMPIDList* l = u.add_snmpids();
            for (int k = in.Byte() % 4; k > 0; k--) l->add_snmpids(in.Byte() % 16);
          }
        }
        snmp->UpdateFromClientInterfacesCacheUpdate(u);
        const SNMPIDMatcher m = snmp->TagMatchesSNMPIDFunc();
        (void)m(in.Byte() % 16, 1 + in.Byte() % 32);
        break;
      }
      case 8:
        for (TagFieldIndex* ix : indexes) (void)ix->Status().dump();
        if (in.Byte() & 1) snmp->ResetLocalCache();
        break;
    }
  }
  commit();
  return 0;
}
