// Decoding throughput of NetFlow v9 and IPFIX data records: templates are learnt once, then a
// corpus of data datagrams is decoded again and again. Reports data records per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "../tests/netflow/builder.h"
#include "netflow/decoder.h"

namespace {

using namespace flx::netflow;

using testing::Buf;

// A typical 20-field IPv4 template: (element id, length).
const std::vector<std::pair<uint16_t, uint16_t>> V9_FIELDS = {
    {1, 4},  {2, 4},  {4, 1},  {5, 1},  {6, 1},  {7, 2},  {8, 4},  {9, 1},  {10, 4}, {11, 2},
    {12, 4}, {13, 1}, {14, 4}, {15, 4}, {16, 4}, {17, 4}, {21, 4}, {22, 4}, {58, 2}, {61, 1}};
const std::vector<std::pair<uint16_t, uint16_t>> IPFIX_FIELDS = {
    {1, 8},  {2, 8},  {4, 1},  {5, 1},  {6, 2},  {7, 2},  {8, 4},   {9, 1},   {10, 4}, {11, 2},
    {12, 4}, {13, 1}, {14, 4}, {15, 4}, {16, 4}, {17, 4}, {152, 8}, {153, 8}, {58, 2}, {61, 1}};

size_t recordSize(const std::vector<std::pair<uint16_t, uint16_t>>& f) {
  size_t n = 0;
  for (auto [id, len] : f) n += len;
  return n;
}

Buf recordBytes(const std::vector<std::pair<uint16_t, uint16_t>>& f, uint32_t seed) {
  Buf r;
  for (auto [id, len] : f)
    for (uint16_t i = 0; i < len; i++) r.u8((seed * 31 + id * 7 + i) & 0xff);
  return r;
}

Buf templateBody(const std::vector<std::pair<uint16_t, uint16_t>>& f) {
  Buf t;
  t.u16(256).u16(f.size());
  for (auto [id, len] : f) t.u16(id).u16(len);
  return t;
}

constexpr size_t MTU_PAYLOAD = 1400;

struct Corpus {
  std::vector<uint8_t> templ;
  std::vector<std::vector<uint8_t>> data;
  size_t records = 0;  // data records in the whole corpus
};

Corpus v9Corpus() {
  Corpus c;
  Buf t = templateBody(V9_FIELDS);
  Buf tp;
  tp.u16(9).u16(1).u32(1000).u32(1700000000).u32(0).u32(1).u16(0).u16(t.b.size() + 4).raw(t.b);
  c.templ = tp.b;
  size_t per = (MTU_PAYLOAD - 24) / recordSize(V9_FIELDS);
  for (uint32_t d = 0; d < 64; d++) {
    Buf body;
    for (size_t i = 0; i < per; i++) body.raw(recordBytes(V9_FIELDS, d * 100 + uint32_t(i)).b);
    Buf p;
    p.u16(9).u16(per).u32(1000).u32(1700000000).u32(d).u32(1);
    p.u16(256).u16(body.b.size() + 4).raw(body.b);
    c.data.push_back(p.b);
    c.records += per;
  }
  return c;
}

Corpus ipfixCorpus() {
  Corpus c;
  Buf t = templateBody(IPFIX_FIELDS);
  Buf tp;
  tp.u16(10).u16(16 + 4 + t.b.size()).u32(1700000000).u32(0).u32(1);
  tp.u16(2).u16(t.b.size() + 4).raw(t.b);
  c.templ = tp.b;
  size_t per = (MTU_PAYLOAD - 20) / recordSize(IPFIX_FIELDS);
  for (uint32_t d = 0; d < 64; d++) {
    Buf body;
    for (size_t i = 0; i < per; i++) body.raw(recordBytes(IPFIX_FIELDS, d * 100 + uint32_t(i)).b);
    Buf p;
    p.u16(10).u16(16 + 4 + body.b.size()).u32(1700000000).u32(d).u32(1);
    p.u16(256).u16(body.b.size() + 4).raw(body.b);
    c.data.push_back(p.b);
    c.records += per;
  }
  return c;
}

// Touches a few values per record the way a flow adaptor would.
struct Sum : RecordVisitor {
  uint64_t total = 0;
  void OnRecord(const RecordView& r) override {
    for (const auto& f : r.fields) total += f.value.u;
  }
};

void run(benchmark::State& state, const Corpus& c, bool visitor) {
  auto s = session::New();
  Decoder d(s.get());
  Message m;
  if (d.Read(c.templ, m)) state.SkipWithError("template refused");
  // The corpus must decode whole before it is timed.
  size_t seen = 0;
  for (const auto& dg : c.data) {
    if (d.Read(dg, m)) state.SkipWithError("datagram failed");
    for (const auto& set : m.v9.DataFlowSets)
      seen += m.kind == MessageKind::V9 ? set.Records.size() : 0;
    for (const auto& set : m.ipfix.DataSets)
      seen += m.kind == MessageKind::Ipfix ? set.Records.size() : 0;
  }
  if (seen != c.records) state.SkipWithError("corpus did not decode whole");
  Sum sum;
  uint64_t records = 0;
  for (auto _ : state) {
    for (const auto& dg : c.data) {
      if (visitor) {
        d.Read(dg, m, &sum).Ignore();  // the corpus decodes whole (checked above)
      } else {
        d.Read(dg, m).Ignore();  // the corpus decodes whole (checked above)
        const auto& sets =
            m.kind == MessageKind::V9 ? m.v9.DataFlowSets.size() : m.ipfix.DataSets.size();
        benchmark::DoNotOptimize(sets);
      }
    }
    records += c.records;
  }
  benchmark::DoNotOptimize(sum.total);
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(int64_t(records));
}

void BM_V9_General(benchmark::State& s) { run(s, v9Corpus(), false); }
void BM_V9_Visitor(benchmark::State& s) { run(s, v9Corpus(), true); }
void BM_Ipfix_General(benchmark::State& s) { run(s, ipfixCorpus(), false); }
void BM_Ipfix_Visitor(benchmark::State& s) { run(s, ipfixCorpus(), true); }

BENCHMARK(BM_V9_General);
BENCHMARK(BM_V9_Visitor);
BENCHMARK(BM_Ipfix_General);
BENCHMARK(BM_Ipfix_Visitor);

}  // namespace
