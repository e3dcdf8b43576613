// One field index's answer for one flow side (MatchedIDs with its set from the recycler, handed
// back after) with 10 000 tags, per kind. Counters: allocs/op (heap allocations per call, 0 once
// warm), ids/op (tags in the answer), B/tag (heap bytes the index holds per tag, measured by
// the allocator around the adds) and add_ns (wall time of the same answer added into a set the
// caller keeps, AddMatchedIDs, which skips the recycler).
//
//   BM_Range32Short      "port": 2 short ranges per tag (expanded), ports drawn from 0-65535
//   BM_Range32Wide       32-bit ranges of 10 002 to 110 000 values per tag (kept whole, in the
//                        block tree), values over the whole 32-bit space
//   BM_Range64Short      "int64_00": 2 short 64-bit ranges per tag, read from the flow scan
//   BM_Exact32           "protocol" as an exact-value index: 1-3 values per tag of 0-65535
//   BM_TCPFlags/<pct>    "tcp_flags": <pct> percent of the 10 000 tags with a flags criterion
//   BM_InetV4, BM_InetV6 "INET_00": one network per tag (/16 to /32 inside 10.0.0.0/8, or /48 to
//                        /128 inside 2001:db8::/32), addresses drawn inside the same block
//   BM_ASName            "nexthop_as_name": 1-3 resolved AS numbers per tag of 0-100 000
//   BM_Interface         "Interface": 1-2 resolved interfaces per tag of 0-20 000
//   BM_String/<len>      "STR00": 10 000 prefix and exact values of 3-12 letters; flow texts of
//                        <len> bytes that begin with a stored value (one walk of the text)
//   BM_StringTags/<n>    the same with <n> tags and 64-byte texts: the walk does not grow with
//                        the number of tags
//   BM_ScanFlows/<flex>  the flow scan of a batch of 32 768 records, <flex> of 12 columns
//                        flexible: its time a record and the bytes it holds a record (B/flow)
// In every kind but TCP flags a flow side matches a few tags (ids/op).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index_wiring.h"
#include "record/flx.h"
#include "tagging/flex_columns.h"
#include "tagging/inet_index.h"
#include "tagging/map_recycler.h"
#include "tagging/server_index.h"
#include "tagging/tag_id_store.h"
#include "tagging/tcp_flags_index.h"
// Every allocation of the program is counted (allocs/op).
#include "alloc_count.h"

namespace {

using namespace flx;
using namespace flx::tagging;
using namespace flx::tagging::testing;
using Rng = std::mt19937_64;

constexpr int TAGS = 10000;
constexpr int FLOWS = 4096;

void installMapping() {
  static const bool done = [] {
    std::map<uint32_t, std::string> m;
    for (int s = 0; s < FLEX_SLOT_COUNT; s++) m[1000 + uint32_t(s)] = FLEX_SLOTS[size_t(s)].name;
    return InitializeFlexColumnMappings(m).ok();
  }();
  if (!done) std::abort();
}

size_t heapInUse() { return mallinfo2().uordblks; }

// An index with its tags and a batch of flows to ask it about.
struct Setup {
  MapRecycler recycler;
  TagIDStore store{nullptr, ""};
  std::unique_ptr<TagFieldIndex> index;
  std::vector<record::Record> flows;
  FlowScan scan;
  double bytesPerTag = 0;

  // Adds the tags in one transaction and measures what the index holds afterwards.
  void add(const std::vector<FlowTag>& tags) {
    std::vector<ClientFlowTag> cts;
    cts.reserve(tags.size());
    for (const FlowTag& t : tags) cts.emplace_back(t);
    const size_t before = heapInUse();
    index->BeginTransaction();
    for (ClientFlowTag& t : cts) {
      index->AddTag(t, store.Add(t.ID()));
      index->MarkAsIndexed(t);
    }
    index->CommitTransaction();
    bytesPerTag = double(heapInUse() - before) / double(tags.size());
  }
  void finish() { scan = ScanFlows(std::span<const record::Record>(flows)); }
};

void runMatches(benchmark::State& state, Setup& s) {
  size_t ids = 0, f = 0;
  // Warm: every flow once, so that the recycler's sets have grown.
  for (int i = 0; i < FLOWS; i++) {
    s.recycler.RecycleUint64BoolMap(s.index->MatchedIDs(i, true, s.flows[size_t(i)], s.scan));
  }
  const int64_t a0 = allocations.load();
  for (auto _ : state) {
    TagIDSetPtr m = s.index->MatchedIDs(int(f), true, s.flows[f], s.scan);
    ids += m->Size();
    s.recycler.RecycleUint64BoolMap(std::move(m));
    f = (f + 1) % FLOWS;
  }
  const double n = double(state.iterations());
  state.counters["allocs/op"] = double(allocations.load() - a0) / n;
  state.counters["ids/op"] = double(ids) / n;
  state.counters["B/tag"] = s.bytesPerTag;
  // The same answers added into one set the caller keeps (AddMatchedIDs, no recycler).
  TagIDSet into;
  const int calls = 200000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; i++) {
    into.Clear();
    s.index->AddMatchedIDs(i % FLOWS, true, s.flows[size_t(i % FLOWS)], s.scan, into);
    benchmark::DoNotOptimize(into.Size());
  }
  state.counters["add_ns"] = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count()) /
                             calls;
}

record::Record newFlow() { return record::NewFLX(); }

void setCol(record::Record& r,
            const std::vector<std::pair<int, std::function<void(record::CustomValue)>>>& cols) {
  record::Custom_List l = record::NewCustomList(r.Seg(), uint32_t(cols.size()));
  for (uint32_t i = 0; i < cols.size(); i++) {
    l.At(i).SetId(1000 + uint32_t(cols[i].first));
    cols[i].second(l.At(i).Value());
  }
  r.SetCustom(l);
}

// --- ranges and values ---------------------------------------------------------------------------

void BM_Range32Short(benchmark::State& state) {
  Setup s;
  s.index = PortIndex(&s.recycler);
  Rng rng(1);
  std::vector<FlowTag> tags;
  for (int i = 1; i <= TAGS; i++) {
    FlowTag t;
    t.set_id(uint64_t(i));
    for (int k = 0; k < 2; k++) {
      PortRange* p = t.add_portranges();
      p->set_start(uint32_t(rng() % 65536));
      p->set_end(p->start() + uint32_t(rng() % 8));
    }
    t.set_hasports(true);
    tags.push_back(t);
  }
  s.add(tags);
  for (int i = 0; i < FLOWS; i++) {
    record::Record r = newFlow();
    r.SetL4SrcPort(uint32_t(rng() % 65536));
    s.flows.push_back(r);
  }
  s.finish();
  runMatches(state, s);
}
BENCHMARK(BM_Range32Short);

void BM_Range32Wide(benchmark::State& state) {
  Setup s;
  s.index = PortIndex(&s.recycler);
  Rng rng(2);
  std::vector<FlowTag> tags;
  for (int i = 1; i <= TAGS; i++) {
    FlowTag t;
    t.set_id(uint64_t(i));
    PortRange* p = t.add_portranges();
    p->set_start(uint32_t(rng() % 0xFFFE0000u));
    p->set_end(p->start() + 10002 + uint32_t(rng() % 100000));
    t.set_hasports(true);
    tags.push_back(t);
  }
  s.add(tags);
  for (int i = 0; i < FLOWS; i++) {
    record::Record r = newFlow();
    // Half the flows inside some tag's range, half anywhere.
    const FlowTag& t = tags[rng() % TAGS];
    r.SetL4SrcPort(i % 2 ? uint32_t(rng()) : t.portranges(0).start() + uint32_t(rng() % 10002));
    s.flows.push_back(r);
  }
  s.finish();
  runMatches(state, s);
}
BENCHMARK(BM_Range32Wide);

void BM_Range64Short(benchmark::State& state) {
  installMapping();
  Setup s;
  s.index = Int64Index(&s.recycler, 0);
  Rng rng(3);
  std::vector<FlowTag> tags;
  std::vector<uint64_t> starts;
  for (int i = 1; i <= TAGS; i++) {
    FlowTag t;
    t.set_id(uint64_t(i));
    for (int k = 0; k < 2; k++) {
      FlexUint64Range* x = t.add_int6400();
      x->set_start(rng());
      x->set_end(x->start() + rng() % 8);
      starts.push_back(x->start());
    }
    t.set_hasint6400(true);
    tags.push_back(t);
  }
  s.add(tags);
  for (int i = 0; i < FLOWS; i++) {
    record::Record r = newFlow();
    const uint64_t v = i % 2 ? rng() : starts[rng() % starts.size()];
    setCol(r, {{0, [v](record::CustomValue c) { c.SetUint64Val(v); }}});
    s.flows.push_back(r);
  }
  s.finish();
  runMatches(state, s);
}
BENCHMARK(BM_Range64Short);

void BM_Exact32(benchmark::State& state) {
  Setup s;
  s.index = ProtocolIndex(&s.recycler);
  Rng rng(4);
  std::vector<FlowTag> tags;
  for (int i = 1; i <= TAGS; i++) {
    FlowTag t;
    t.set_id(uint64_t(i));
    for (int k = 1 + int(rng() % 3); k > 0; k--) t.add_protocols(uint32_t(rng() % 65536));
    tags.push_back(t);
  }
  s.add(tags);
  for (int i = 0; i < FLOWS; i++) {
    record::Record r = newFlow();
    r.SetProtocol(uint32_t(rng() % 65536));
    s.flows.push_back(r);
  }
  s.finish();
  runMatches(state, s);
}
BENCHMARK(BM_Exact32);

void BM_TCPFlags(benchmark::State& state) {
  Setup s;
  s.index = NewTCPFlagsIndex(&s.recycler);
  Rng rng(5);
  std::vector<FlowTag> tags;
  for (int i = 1; i <= TAGS; i++) {
    FlowTag t;
    t.set_id(uint64_t(i));
    if (int(rng() % 100) < state.range(0)) t.set_tcpflags(uint32_t(1u << (rng() % 6)));
    tags.push_back(t);
  }
  s.add(tags);
  for (int i = 0; i < FLOWS; i++) {
    record::Record r = newFlow();
    r.SetTcpFlags(uint32_t(1u << (rng() % 6)));
    s.flows.push_back(r);
  }
  s.finish();
  runMatches(state, s);
}
BENCHMARK(BM_TCPFlags)->Arg(1)->Arg(100);

// --- addresses -----------------------------------------------------------------------------------

void inetBench(benchmark::State& state, bool v6) {
  installMapping();
  Setup s;
  s.index = NewFlexInetFieldIndex(0, &s.recycler);
  Rng rng(v6 ? 7 : 6);
  std::vector<FlowTag> tags;
  for (int i = 1; i <= TAGS; i++) {
    FlowTag t;
    t.set_id(uint64_t(i));
    FlexIPAddress* a = t.add_inet00();
    std::string ip(v6 ? 16 : 4, '\0'), mask(v6 ? 16 : 4, '\0');
    for (char& c : ip) c = char(rng());
    if (v6) {
      ip[0] = 0x20, ip[1] = 0x01, ip[2] = 0x0d, ip[3] = char(0xb8);
    } else {
      ip[0] = 10;
    }
    const size_t len = v6 ? 48 + rng() % 81 : 16 + rng() % 17;
    for (size_t b = 0; b < len; b++) mask[b / 8] = char(mask[b / 8] | (0x80 >> (b % 8)));
    for (size_t b = 0; b < ip.size(); b++) ip[b] = char(ip[b] & mask[b]);
    a->set_ip(ip);
    a->set_ipmask(mask);
    t.set_hasinet00(true);
    tags.push_back(t);
  }
  s.add(tags);
  for (int i = 0; i < FLOWS; i++) {
    record::Record r = newFlow();
    std::vector<uint8_t> addr(17, 0);
    addr[0] = v6 ? 6 : 4;
    // Some tag's network address with its last bytes random (for IPv4 all but the first two).
    const std::string& net = tags[rng() % TAGS].inet00(0).ip();
    for (size_t b = 0; b < net.size(); b++) {
      addr[1 + b] = b < (v6 ? 14u : 2u) ? uint8_t(net[b]) : uint8_t(rng());
    }
    setCol(r, {{29, [addr](record::CustomValue c) { c.SetAddrVal(addr); }}});
    s.flows.push_back(r);
  }
  s.finish();
  runMatches(state, s);
}
void BM_InetV4(benchmark::State& state) { inetBench(state, false); }
void BM_InetV6(benchmark::State& state) { inetBench(state, true); }
BENCHMARK(BM_InetV4);
BENCHMARK(BM_InetV6);

// --- server-resolved -----------------------------------------------------------------------------

void BM_ASName(benchmark::State& state) {
  Setup s;
  auto ix = NextHopASNameIndex(&s.recycler);
  ServerUint32Index* server = ix.get();
  s.index = std::move(ix);
  Rng rng(8);
  std::vector<FlowTag> tags;
  SetsPerTag resolved;
  for (int i = 1; i <= TAGS; i++) {
    FlowTag t;
    t.set_id(uint64_t(i));
    t.set_hasnexthopasnames(true);
    tags.push_back(t);
    auto set = std::make_shared<Uint32Set>();
    for (int k = 1 + int(rng() % 3); k > 0; k--) set->Insert(uint32_t(rng() % 100000));
    resolved[uint64_t(i)] = set;
  }
  const size_t before = heapInUse();
  server->UpdateIndex(resolved);
  const size_t table = heapInUse() - before;
  s.add(tags);
  s.bytesPerTag += double(table) / TAGS;
  for (int i = 0; i < FLOWS; i++) {
    record::Record r = newFlow();
    r.SetSrcNextHopAs(i % 2 ? uint32_t(rng() % 100000) : *resolved[1 + rng() % TAGS]->begin());
    s.flows.push_back(r);
  }
  s.finish();
  runMatches(state, s);
}
BENCHMARK(BM_ASName);

void BM_Interface(benchmark::State& state) {
  Setup s;
  auto ix = NewSNMPInterfaceIndex(&s.recycler);
  SNMPInterfaceIndex* snmp = ix.get();
  s.index = std::move(ix);
  Rng rng(9);
  std::vector<FlowTag> tags;
  ClientInterfacesCacheUpdate u;
  for (int i = 1; i <= TAGS; i++) {
    FlowTag t;
    t.set_id(uint64_t(i));
    t.set_hasinterfacenameregexes(true);
    tags.push_back(t);
    u.add_tagids(uint64_t(i));
    SNMPIDList* l = u.add_snmpids();
    for (int k = 1 + int(rng() % 2); k > 0; k--) l->add_snmpids(uint32_t(rng() % 20000));
  }
  const size_t before = heapInUse();
  snmp->UpdateFromClientInterfacesCacheUpdate(u);
  const size_t table = heapInUse() - before;
  s.add(tags);
  s.bytesPerTag += double(table) / TAGS;
  for (int i = 0; i < FLOWS; i++) {
    record::Record r = newFlow();
    r.SetInputPort(i % 2 ? uint32_t(rng() % 20000) : u.snmpids(int(rng() % TAGS)).snmpids(0));
    s.flows.push_back(r);
  }
  s.finish();
  runMatches(state, s);
}
BENCHMARK(BM_Interface);

// --- strings -------------------------------------------------------------------------------------

std::string word(Rng& rng, size_t n) {
  std::string w;
  for (size_t i = 0; i < n; i++) w.push_back(char('a' + rng() % 26));
  return w;
}

void stringBench(benchmark::State& state, int tagCount, size_t textLength) {
  installMapping();
  Setup s;
  s.index = StrIndex(&s.recycler, 0);
  Rng rng(10);
  std::vector<FlowTag> tags;
  std::vector<std::string> values;
  for (int i = 1; i <= tagCount; i++) {
    FlowTag t;
    t.set_id(uint64_t(i));
    FlexStringMatch* m = t.add_str00();
    m->set_action(rng() % 4 == 0 ? 1 : 2);
    m->set_value(word(rng, 3 + rng() % 10));
    // Upper case now and then: the index lower-cases both sides.
    if (rng() % 5 == 0) m->mutable_value()->at(0) = char(m->value()[0] - 32);
    values.push_back(m->value());
    t.set_hasstr00(true);
    tags.push_back(t);
  }
  s.add(tags);
  for (int i = 0; i < FLOWS; i++) {
    record::Record r = newFlow();
    std::string text = values[rng() % values.size()];
    text += word(rng, textLength > text.size() ? textLength - text.size() : 0);
    text.resize(textLength);
    setCol(r, {{12, [text](record::CustomValue c) { c.SetStrVal(text); }}});
    s.flows.push_back(r);
  }
  s.finish();
  runMatches(state, s);
}
void BM_String(benchmark::State& state) { stringBench(state, TAGS, size_t(state.range(0))); }
BENCHMARK(BM_String)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
void BM_StringTags(benchmark::State& state) { stringBench(state, int(state.range(0)), 64); }
BENCHMARK(BM_StringTags)->Arg(1000)->Arg(10000)->Arg(100000);

// --- the flow scan
// ---------------------------------------------------------------------------------

// ScanFlows of a batch of 32 768 records with 12 custom columns each, <flex> of them flexible
// (0, 3 or all 12): ns a record (items), B/flow (heap bytes the scan holds a record).
void BM_ScanFlows(benchmark::State& state) {
  installMapping();
  const int flex = int(state.range(0));
  std::vector<record::Record> flows;
  for (int i = 0; i < 32768; i++) {
    record::Record r = newFlow();
    std::vector<std::pair<int, std::function<void(record::CustomValue)>>> cols;
    for (int c = 0; c < 12; c++) {
      // Slots spread over the families; a column past <flex> is no flexible one (id 1000 + 40).
      const int slot = c < flex ? (c * 3 + i) % FLEX_SLOT_COUNT : 40;
      cols.emplace_back(slot, [c](record::CustomValue v) { v.SetUint32Val(uint32_t(c)); });
    }
    setCol(r, cols);
    flows.push_back(r);
  }
  // The scan's arrays are large: the allocator maps them (hblkhd).
  const auto held = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = held();
    FlowScan scan = ScanFlows(std::span<const record::Record>(flows));
    bytes = held() - before;
    benchmark::DoNotOptimize(scan.FlexColumnValue(7, 3));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(flows.size()));
  state.counters["B/flow"] = double(bytes) / double(flows.size());
}
BENCHMARK(BM_ScanFlows)->Arg(0)->Arg(3)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace
