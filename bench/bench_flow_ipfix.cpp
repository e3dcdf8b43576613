// NetFlow v9 and IPFIX datagrams through the adaptor into FLX records: a typical 20-field IPv4
// template announced once, then full data datagrams. Reports records per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "flow/ipfix_adaptor.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}
void putN(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

// (element, length) of a typical IPv4 flow template.
const std::pair<uint16_t, uint16_t> FIELDS[20] = {
    {8, 4},  {12, 4}, {15, 4}, {7, 2},  {11, 2}, {4, 1},  {6, 1},  {5, 1},  {1, 8},  {2, 8},
    {10, 4}, {14, 4}, {16, 4}, {17, 4}, {9, 1},  {13, 1}, {61, 1}, {21, 4}, {22, 4}, {58, 2}};
constexpr int RECORDS = 24;

Bytes record(uint32_t i) {
  Bytes r;
  for (auto [id, len] : FIELDS) {
    uint64_t v = id == 8 ? 0x0A000000u + i : id == 12 ? 0xC0A80000u + i : id * 7 + i;
    if (id == 9 || id == 13) v = 24;
    if (id == 61) v = 0;
    putN(r, v, len);
  }
  return r;
}

Bytes withSets(bool ipfix, const std::vector<Bytes>& sets) {
  Bytes body;
  for (const auto& s : sets) body.insert(body.end(), s.begin(), s.end());
  Bytes m;
  if (ipfix) {
    put16(m, 10);
    put16(m, uint32_t(body.size() + 16));
    put32(m, 1700000000);
    put32(m, 1);
    put32(m, 1);
  } else {
    put16(m, 9);
    put16(m, uint32_t(sets.size()));
    put32(m, 1000);
    put32(m, 1700000000);
    put32(m, 1);
    put32(m, 1);
  }
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes templateDatagram(bool ipfix) {
  Bytes s;
  put16(s, ipfix ? 2 : 0);
  put16(s, 4 + 4 + 4 * 20);
  put16(s, 256);
  put16(s, 20);
  for (auto [id, len] : FIELDS) {
    put16(s, id);
    put16(s, len);
  }
  return withSets(ipfix, {s});
}

Bytes dataDatagram(bool ipfix) {
  Bytes body;
  for (int i = 0; i < RECORDS; i++) {
    Bytes r = record(uint32_t(i));
    body.insert(body.end(), r.begin(), r.end());
  }
  Bytes s;
  put16(s, 256);
  put16(s, uint32_t(body.size() + 4));
  s.insert(s.end(), body.begin(), body.end());
  return withSets(ipfix, {s});
}

void run(benchmark::State& state, bool ipfix) {
  flx::runtime::Logger log(flx::runtime::Level::Off);
  flx::metrics::Registry reg;
  auto cc = flx::flow::NewCustomColumn({{"dscp", 1}});
  flx::flow::IPFix a(log, "1:bench:1", cc, flx::flow::EmptyExtensibleColumnSet(),
                     flx::flow::IPFixOptions{&reg, nullptr});
  a.Decode(templateDatagram(ipfix), nullptr);
  Bytes d = dataDatagram(ipfix);
  flx::flow::ClientFlowControl ctl;
  int64_t records = 0;
  for (auto _ : state) {
    auto res = a.Decode(d, &ctl);
    records += int64_t(res.records.size());
    benchmark::DoNotOptimize(res);
  }
  if (records != int64_t(state.iterations()) * RECORDS) state.SkipWithError("records lost");
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}

void BM_FlowV9Records(benchmark::State& state) { run(state, false); }
void BM_FlowIpfixRecords(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_FlowV9Records);
BENCHMARK(BM_FlowIpfixRecords);

}  // namespace
