// Build and pack: a producer fills 10000 typical records (addresses, ports, counters, four
// custom columns) in a reused arena, and the packer copies them into one batch and packs it.
#include <benchmark/benchmark.h>
#include <capnp/serialize-packed.h>
#include <kj/io.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encode.h"
#include "record/batch.h"

namespace flx::record {
namespace {

constexpr uint32_t RECORDS = 10000;

void fill(FLX r, uint32_t i) {
  r.SetTimestamp(1700000000 + i / 100);
  r.SetIpv4SrcAddr(0x0A000000 | (i & 0xFFFF));
  r.SetIpv4DstAddr(0xC0A80000 | ((i * 7) & 0xFFFF));
  r.SetL4SrcPort(1024 + (i % 50000));
  r.SetL4DstPort(443);
  r.SetProtocol(6);
  r.SetTcpFlags(0x18);
  r.SetInBytes(1500ULL * (i % 97 + 1));
  r.SetInPkts(i % 97 + 1);
  r.SetInputPort(3);
  r.SetOutputPort(7);
  r.SetSampleRate(100);
  r.SetDeviceId(1234);
  r.SetSampledPacketSize(1500);
  Custom_List l = NewCustomList(r.Seg(), 4);
  l.At(0).SetId(1);
  l.At(0).Value().SetUint32Val(i);
  l.At(1).SetId(2);
  l.At(1).Value().SetUint16Val(46);
  l.At(2).SetId(3);
  l.At(2).Value().SetStrVal("eth0");
  l.At(3).SetId(4);
  l.At(3).Value().SetUint64Val(i * 3ULL);
  r.SetCustom(l);
}

// n typical records built in the arena.
std::vector<FLX> prepared(Message& arena, uint32_t n) {
  std::vector<FLX> recs(n);
  for (uint32_t i = 0; i < n; i++) {
    recs[i] = NewFLX(arena.First());
    fill(recs[i], i);
  }
  return recs;
}

// Records built in the producer's arena, then copied into the batch and packed.
void BM_BuildAndPack(benchmark::State& state) {
  Message arena(RECORDS * 64);
  BatchWriter writer(RECORDS * 64 * 8);
  std::vector<FLX> recs(RECORDS);
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    arena.Reset();
    Segment* seg = arena.First();
    for (uint32_t i = 0; i < RECORDS; i++) {
      recs[i] = NewFLX(seg);
      fill(recs[i], i);
    }
    out.clear();
    writer.Pack(recs, &out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
  state.counters["batch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndPack)->Unit(benchmark::kMillisecond);

// The packer's part alone: copy prepared records into a batch and pack it.
void BM_PackOnly(benchmark::State& state) {
  Message arena(RECORDS * 64);
  std::vector<FLX> recs = prepared(arena, RECORDS);
  BatchWriter writer(RECORDS * 64 * 8);
  std::string out;
  for (auto _ : state) {
    out.clear();
    writer.Pack(recs, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_PackOnly)->Unit(benchmark::kMillisecond);

// The reading side of a post: a packed batch of 32768 records (the largest the packer closes)
// unpacked and read, as a flow server (the stand-in) or an mvflow client does with every post;
// each read copies the message into memory of its own and frees it again.
void BM_ReadLargeBatch(benchmark::State& state) {
  constexpr uint32_t N = 1u << 15;
  Message arena(N * 64);
  std::vector<FLX> recs = prepared(arena, N);
  BatchWriter writer(N * 64 * 8);
  std::string out;
  writer.Pack(recs, &out, true);
  const std::span<const uint8_t> packed(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  for (auto _ : state) {
    auto b = ReadBatch(packed, true);
    if (!b.ok()) {
      state.SkipWithError("the batch does not read back");
      break;
    }
    benchmark::DoNotOptimize(b->Records().Len());
  }
  state.SetItemsProcessed(state.iterations() * N);
  state.counters["packed_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_ReadLargeBatch)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4)->UseRealTime();

// The packing step alone on `m`: ours (0: the best loop this CPU has; 2, 3: the portable and the
// BMI2 loop) against the library's encoder (1).
void packEncoding(benchmark::State& state, const Message& m, uint32_t records) {
  static const std::pair<const char*, PackingPath> OURS[] = {
      {"ours", PackingPath::Best},
      {"library", PackingPath::Best},
      {"ours, portable loop", PackingPath::Portable},
      {"ours, bmi2 loop", PackingPath::Bmi2}};
  const auto& [label, path] = OURS[state.range(0)];
  if (!PackingPathSupported(path)) {
    state.SkipWithError("this CPU has no such loop");
    return;
  }
  UsePackingPath(path);
  std::string out;
  std::vector<kj::byte> buf(m.TotalWords() * 10 + 64);
  size_t bytes = 0;
  for (auto _ : state) {
    if (state.range(0) != 1) {
      out.clear();
      WritePacked(m, &out);
      bytes = out.size();
      benchmark::DoNotOptimize(out.data());
    } else {
      kj::ArrayOutputStream sink(kj::arrayPtr(buf.data(), buf.size()));
      capnp::_::PackedOutputStream packer(sink);
      uint32_t head[2] = {0, m.SegmentAt(0)->sizeWords()};
      packer.write(head, 8);
      packer.write(m.SegmentAt(0)->bytes(), m.SegmentAt(0)->sizeBytes());
      bytes = sink.getArray().size();
      benchmark::DoNotOptimize(buf.data());
    }
  }
  UsePackingPath(PackingPath::Best);
  state.SetItemsProcessed(state.iterations() * records);
  state.SetLabel(label);
  state.counters["packed_bytes_per_record"] = static_cast<double>(bytes) / records;
}

// The packing step alone on 10000 typical records.
void BM_PackEncodingOnly(benchmark::State& state) {
  BatchWriter writer(RECORDS * 64 * 8);
  writer.Begin(RECORDS);
  for (uint32_t i = 0; i < RECORDS; i++) fill(writer.Next(), i);
  packEncoding(state, writer.message(), RECORDS);
}
BENCHMARK(BM_PackEncodingOnly)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// A v9 record of flowgen's template as the flow road writes it: the fields the v9 adaptor sets
// (route prefixes cut from the masks), then what the client's decoder and packer add (sample rate
// and its rescaling, AS numbers cleared, the default geo, time, device, sampled packet size), built
// in place in an open batch as the reader builds it: the fields a flow server gets from bench/e2e.
void fillV9(FLX r, const flowgen::Flow& f) {
  auto prefix = [](uint32_t a, uint32_t len) { return len == 0 ? 0 : a & (~0u << (32 - len)); };
  r.SetInBytes(f.bytes);
  r.SetInPkts(f.packets);
  r.SetProtocol(f.protocol);
  r.SetTos(f.tos);
  r.SetTcpFlags(f.tcpFlags);
  r.SetL4SrcPort(f.srcPort);
  r.SetIpv4SrcAddr(f.srcAddr);
  r.SetInputPort(f.input);
  r.SetL4DstPort(f.dstPort);
  r.SetIpv4DstAddr(f.dstAddr);
  r.SetOutputPort(f.output);
  r.SetIpv4NextHop(f.nextHop);
  r.SetSrcRouteLength(f.srcMask);
  r.SetSrcRoutePrefix(prefix(f.srcAddr, f.srcMask));
  r.SetDstRouteLength(f.dstMask);
  r.SetDstRoutePrefix(prefix(f.dstAddr, f.dstMask));
  r.SetSampleRate(100);  // as the packer rescales it
  r.SetSampleAdj(true);
  r.SetSrcAs(0);
  r.SetDstAs(0);
  constexpr uint32_t DEFAULT_GEO = 11565;  // "--", the decoder's geo of an unknown address
  r.SetSrcGeo(DEFAULT_GEO);
  r.SetDstGeo(DEFAULT_GEO);
  r.SetTimestamp(1700000000);
  r.SetDeviceId(3);
  r.SetSampledPacketSize(static_cast<uint32_t>(f.bytes / std::max<uint64_t>(f.packets, 1)));
}

// The packing step alone on 10000 records of the flow road (fillV9).
void BM_PackEncodingV9Road(benchmark::State& state) {
  BatchWriter writer(static_cast<uint32_t>(BatchWriter::OpenBytes(RECORDS)));
  writer.BeginOpen(RECORDS);
  for (uint32_t i = 0; i < RECORDS; i++) {
    fillV9(writer.Slot(), flowgen::MakeFlow(1, i, 3600000));
    writer.Commit();
  }
  writer.Seal();
  packEncoding(state, writer.message(), RECORDS);
}
BENCHMARK(BM_PackEncodingV9Road)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// A producer that fills the batch's elements in place (no copy), then packs.
void BM_BuildInPlaceAndPack(benchmark::State& state) {
  BatchWriter writer(RECORDS * 64 * 8);
  std::string out;
  for (auto _ : state) {
    writer.Begin(RECORDS);
    for (uint32_t i = 0; i < RECORDS; i++) fill(writer.Next(), i);
    out.clear();
    writer.Finish(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_BuildInPlaceAndPack)->Unit(benchmark::kMillisecond);

// Records in a fresh message each, as adaptors that hand records across threads do.
void BM_BuildOwnMessageAndPack(benchmark::State& state) {
  BatchWriter writer(RECORDS * 64 * 8);
  std::vector<Record> recs(RECORDS);
  std::vector<FLX> views(RECORDS);
  std::string out;
  for (auto _ : state) {
    for (uint32_t i = 0; i < RECORDS; i++) {
      recs[i] = NewFLX();
      fill(recs[i], i);
      views[i] = recs[i];
    }
    out.clear();
    writer.Pack(views, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_BuildOwnMessageAndPack)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace flx::record

// The reader's open batch: N records built in place in slots of A arenas used in turn: 32 768
// records (the largest batch the packer opens) in five arenas, as a client's packer uses them
// (each last written a few batches earlier, so its memory is no longer in the caches), and 1024
// records in one arena (in the caches), and 32 768 records in an arena of fresh pages (a new
// client's first batches, or after an arena gave back its memory): a slot taken, a v9 record's
// fields written at their offsets, committed; then sealed. CPU time per record; the arenas are
// written once before.
void BM_OpenBatchSlots(benchmark::State& state) {
  const uint32_t N = uint32_t(state.range(0));
  const bool fresh = state.range(2) != 0;
  std::vector<std::unique_ptr<flx::record::BatchWriter>> arenas;
  for (int64_t i = 0; i < state.range(1); i++) {
    arenas.push_back(std::make_unique<flx::record::BatchWriter>(
        uint32_t(flx::record::BatchWriter::OpenBytes(N))));
    arenas.back()->BeginOpen(N);
    for (uint32_t k = 0; k < N; k++) arenas.back()->Slot(), arenas.back()->Commit();
    arenas.back()->Seal();
  }
  size_t turn = 0;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      arenas[turn % arenas.size()] = std::make_unique<flx::record::BatchWriter>(
          uint32_t(flx::record::BatchWriter::OpenBytes(N)));
      state.ResumeTiming();
    }
    flx::record::BatchWriter& w = *arenas[turn++ % arenas.size()];
    w.BeginOpen(N);
    for (uint32_t i = 0; i < N; i++) {
      flx::record::FLX r = w.Slot();
      r.SetIpv4SrcAddr(0x0A000001u + i);
      r.SetIpv4DstAddr(0xAC100001u);
      r.SetL4SrcPort(1024 + (i & 0xFFF));
      r.SetL4DstPort(443);
      r.SetProtocol(6);
      r.SetInBytes(1500ull * i);
      r.SetInPkts(i);
      r.SetInputPort(3);
      r.SetOutputPort(7);
      r.SetTos(32);
      r.SetTcpFlags(0x18);
      r.SetSampleRate(100);
      r.SetDeviceId(3);
      r.SetTimestamp(1700000000);
      r.SetIpv4NextHop(0xC0A80001u);
      r.SetSrcAs(64512);
      r.SetDstAs(64513);
      w.Commit();
    }
    w.Seal();
    benchmark::DoNotOptimize(w.Count());
  }
  state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_OpenBatchSlots)
    ->Args({1 << 15, 5, 0})
    ->Args({1024, 1, 0})
    ->Args({1 << 15, 1, 1})
    ->Unit(benchmark::kMicrosecond);
