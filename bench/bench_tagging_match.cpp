// The per-record tests of the tag model, one tag against one record (each run counts the heap
// allocations per test in allocs/test):
//   BM_SideFixed        a tag of seven fixed-field criteria (no patterns, no flexible columns)
//                       that the record passes: every step runs;
//   BM_SideFixedFails   the same tag against a record that fails its first criterion;
//   BM_SideNoCriteria   a tag without criteria against a record of 40 custom columns: the
//                       bitmask skips the columns;
//   BM_SideFlex/<at>    a tag of two flexible criteria, the record's constrained columns at
//                       position <at> of its 40 (the walk stops at the last constrained slot);
//   BM_SideASPathCached a tag of three AS-path patterns, the same path each time (the result
//                       cache answers);
//   BM_ASPathNoCache    the same three patterns run by the engine each time (community test
//                       without its cache), for comparison;
//   BM_SideFlexInet     an address criterion of 8 networks on a typed address column.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

#include "record/flx.h"
#include "tagging/flex_columns.h"
#include "tagging/flow_tag.h"
// Every allocation of the program is counted (allocs/test).
#include "alloc_count.h"

namespace {

using namespace flx;
using namespace flx::tagging;

constexpr uint32_t BASE = 1000;  // column id of slot s: BASE + s

void installMapping() {
  static const bool done = [] {
    std::map<uint32_t, std::string> m;
    for (int s = 0; s < FLEX_SLOT_COUNT; s++) m[BASE + uint32_t(s)] = FLEX_SLOTS[size_t(s)].name;
    return InitializeFlexColumnMappings(m).ok();
  }();
  if (!done) std::abort();
}

FlowTag fixedTag() {
  FlowTag t;
  t.set_hastcpflags(true), t.set_tcpflags(0x02);
  t.set_hasprotocols(true), t.add_protocols(17), t.add_protocols(6);
  t.set_hasports(true);
  for (uint32_t p : {22u, 53u, 443u}) {
    PortRange* r = t.add_portranges();
    r->set_start(p), r->set_end(p);
  }
  t.set_hasasns(true), t.add_asnranges()->set_start(64500), t.mutable_asnranges(0)->set_end(64510);
  t.set_hasvlans(true), t.add_vlanranges()->set_end(4000);
  t.set_hasmacs(true), t.add_macs(0x1111), t.add_macs(0xAABBCCDDEEFF);
  t.set_hascountries(true), t.add_countries(276), t.add_countries(840);
  return t;
}

record::Record record40() {
  record::Record r = record::NewFLX();
  r.SetTcpFlags(0x12), r.SetProtocol(6), r.SetL4SrcPort(443), r.SetL4DstPort(443);
  r.SetSrcAs(64505), r.SetDstAs(64500), r.SetVlanIn(10), r.SetVlanOut(10);
  r.SetSrcEthMac(0xAABBCCDDEEFF), r.SetDstEthMac(0xAABBCCDDEEFF);
  r.SetSrcGeo(840), r.SetDstGeo(276);
  r.SetSrcBgpAsPath("174 3356 7018 64512"), r.SetDstBgpAsPath("174 3356 7018 64512");
  record::Custom_List l = record::NewCustomList(r.Seg(), 40);
  for (uint32_t i = 0; i < 40; i++) {
    l.At(i).SetId(i + 1);  // no flexible column
    l.At(i).Value().SetUint32Val(i);
  }
  r.SetCustom(l);
  return r;
}

// The record with its constrained columns (STR03 and INT00) at position `at`.
record::Record flexRecord(uint32_t at) {
  record::Record r = record40();
  record::Custom_List l = r.Custom();
  l.At(at).SetId(BASE + FLEX_STR_SLOT + 3);
  l.At(at).Value().SetStrVal("Edge-Router-17");
  l.At(at + 1).SetId(BASE + FLEX_INT_SLOT);
  l.At(at + 1).Value().SetUint32Val(77);
  return r;
}

void run(benchmark::State& state, const ClientFlowTag& t, const record::FLX& f, bool want) {
  if (t.MatchesFlowSource(f) != want) state.SkipWithError("unexpected result");
  const int64_t before = allocations.load();
  for (auto _ : state) {
    bool m = t.MatchesFlowSource(f);
    benchmark::DoNotOptimize(m);
  }
  state.counters["allocs/test"] =
      benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
}

void BM_SideFixed(benchmark::State& state) {
  installMapping();
  const ClientFlowTag t = NewClientFlowTag(fixedTag());
  const record::Record r = record40();
  run(state, t, r, true);
}
BENCHMARK(BM_SideFixed);

void BM_SideFixedFails(benchmark::State& state) {
  installMapping();
  const ClientFlowTag t = NewClientFlowTag(fixedTag());
  record::Record r = record40();
  r.SetTcpFlags(0x10);
  run(state, t, r, false);
}
BENCHMARK(BM_SideFixedFails);

void BM_SideNoCriteria(benchmark::State& state) {
  installMapping();
  const ClientFlowTag t = NewClientFlowTag(FlowTag());
  const record::Record r = flexRecord(0);
  run(state, t, r, true);
}
BENCHMARK(BM_SideNoCriteria);

void BM_SideFlex(benchmark::State& state) {
  installMapping();
  FlowTag tag;
  tag.set_hasstr03(true);
  FlexStringMatch* m = tag.add_str03();
  m->set_action(2), m->set_value("edge-");
  tag.set_hasint00(true), tag.add_int00()->set_start(70), tag.mutable_int00(0)->set_end(80);
  const ClientFlowTag t = NewClientFlowTag(tag);
  const record::Record r = flexRecord(uint32_t(state.range(0)));
  run(state, t, r, true);
}
BENCHMARK(BM_SideFlex)->Arg(0)->Arg(19)->Arg(38);

void BM_SideASPathCached(benchmark::State& state) {
  installMapping();
  FlowTag tag;
  tag.set_hasbgpaspaths(true);
  for (const char* p : {"_701_", "^174_3356_", "_64512$"}) tag.add_bgpaspaths(p);
  const ClientFlowTag t = NewClientFlowTag(tag);
  const record::Record r = record40();
  run(state, t, r, true);
}
BENCHMARK(BM_SideASPathCached);

void BM_ASPathNoCache(benchmark::State& state) {
  installMapping();
  FlowTag tag;
  for (const char* p : {"_701_", "^174_3356_", "_64512$"}) tag.add_bgpcommunity(p);
  const ClientFlowTag t = NewClientFlowTag(tag);
  const std::string path = "174 3356 7018 64512";
  for (auto _ : state) {
    bool m = t.MatchesBGPCommunityNoCache(path);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ASPathNoCache);

void BM_SideFlexInet(benchmark::State& state) {
  installMapping();
  FlowTag tag;
  tag.set_hasinet01(true);
  for (uint8_t i = 0; i < 8; i++) {
    FlexIPAddress* a = tag.add_inet01();
    a->set_ip(std::string{char(10), char(i), 0, 0});
    a->set_ipmask(std::string{char(0xFF), char(0xFF), 0, 0});
  }
  const ClientFlowTag t = NewClientFlowTag(tag);
  record::Record r = record40();
  record::Custom_List l = r.Custom();
  l.At(5).SetId(BASE + FLEX_INET_SLOT + 1);
  const uint8_t typed[17] = {4, 10, 7, 1, 2};
  l.At(5).Value().SetAddrVal(typed);
  run(state, t, r, true);
}
BENCHMARK(BM_SideFlexInet);

}  // namespace
